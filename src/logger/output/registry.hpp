// The open sinks of the process, for everything that writes them all out:
// the flusher, fork, exit and signal handlers.
#pragma once

#include "owner_lock.hpp"
#include "thread_safety.hpp"

namespace zodaroridiz {

// An intrusive list (links live in each entry), so adding and removing
// never allocate or throw. Its lock is taken before any entry's lock.
class SinkRegistry {
    // First: the entries' links name it.
    static constinit inline OwnerLock lock_;

public:
    // What the registry needs of a sink: its lock and its two write-outs.
    // A sink is one (sink.hpp); the registry knows nothing more of it.
    class Entry {
    public:
        OwnerLock lock;

    protected:
        Entry() = default;
        ~Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        friend class SinkRegistry;

        // Both with `lock` held. Hands every pending record to the system,
        // with whatever the sink does before a write.
        virtual void write_out() noexcept REQUIRES(lock) = 0;
        // The same with write(2) alone, nothing else: async-signal-safe.
        virtual void write_pending() noexcept REQUIRES(lock) = 0;

        Entry* prev_ GUARDED_BY(lock_) = nullptr;
        Entry* next_ GUARDED_BY(lock_) = nullptr;
    };

    static void add(Entry& sink) noexcept EXCLUDES(lock_);
    // Writes the sink out and takes it off the list.
    static void remove(Entry& sink) noexcept EXCLUDES(lock_, sink.lock);

    // Hands every pending record of every sink to the system.
    static void write_out_all() noexcept EXCLUDES(lock_);
    // The flusher's pass: like write_out_all, but a sink whose lock another
    // thread holds is passed over rather than waited for, so that a signal
    // handler that interrupted the holder never waits behind a flusher that
    // waits for it. False when a sink was passed over.
    static bool write_out_idle() noexcept EXCLUDES(lock_);

    // Around fork(): the parent's records are written out before, and no
    // lock is held by a thread that the child does not have. Every lock is
    // held from the first call to the second (or the third, in the child),
    // which the analysis cannot follow.
    static void lock_all_and_write_out() noexcept;
    static void unlock_all() noexcept;
    static void reset_in_child() noexcept;

    // Async-signal-safe write-outs for a process about to end, with
    // write(2) alone. Each writes out every sink whose lock it gets within
    // a bounded wait; a sink whose lock this thread holds (the handler
    // interrupted a record being added or written out) is passed over, and
    // so is everything when this thread holds the registry's lock.
    //
    // Then lets every lock go: for a handler after which the process may
    // go on (one installed before ours decides).
    static void write_out_and_let_go() noexcept;
    // Then keeps every lock it took, so that no other thread starts a
    // write that the process's end would cut short.
    static void write_out_and_hold() noexcept;
    // Like write_out_and_hold, unless this thread holds a lock: then
    // nothing is written, that lock takes the ending over (the holder ends
    // the process by `signal` when it lets go, OwnerLock::defer), and false
    // is returned.
    static bool write_out_and_hold_or_defer(int signal) noexcept;

private:
    struct Ending {
        bool hold = false;
        int defer_signal = 0;  // 0: pass over what this thread holds
    };
    static bool write_out_for_ending(Ending ending) noexcept;

    static inline Entry* head_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace zodaroridiz
