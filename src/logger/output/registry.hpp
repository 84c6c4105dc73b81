// The open sinks of the process, for everything that writes them all out:
// the flusher, fork, exit and signal handlers.
#pragma once

#include "owner_lock.hpp"

namespace zodaroridiz {

// An intrusive list (links live in each entry), so adding and removing
// never allocate or throw. Its lock is taken before any entry's lock.
class SinkRegistry {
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

        // Both with `lock` held. The flusher, fork and exit paths: every
        // pending record, handed to the system.
        virtual void write_out_locked() noexcept = 0;
        // Signal handlers: write(2) alone, nothing else.
        virtual void write_out_in_handler() noexcept = 0;

        Entry* prev_ = nullptr;
        Entry* next_ = nullptr;
    };

    static void add(Entry& entry) noexcept;
    // Writes the entry out and takes it off the list.
    static void remove(Entry& entry) noexcept;

    // Hands every pending record of every sink to the system.
    static void write_out_all() noexcept;
    // The flusher's pass: like write_out_all, but a sink whose lock another
    // thread holds is passed over rather than waited for, so that a signal
    // handler that interrupted the holder never waits behind a flusher that
    // waits for it. False when a sink was passed over.
    static bool write_out_idle() noexcept;

    // Around fork(): the parent's records are written out before, and no
    // lock is held by a thread that the child does not have.
    static void lock_all_and_write_out() noexcept;
    static void unlock_all() noexcept;
    static void reset_in_child() noexcept;

    // Async-signal-safe write-out for a process that `signal` ends. With
    // `keep_locks`, every lock stays held, so no other thread starts a
    // write that the process's end would cut short. With `may_defer`, a
    // lock that this thread itself holds (the handler interrupted a write-
    // out or a record being added) takes the ending over: nothing is
    // written here, the holder ends the process when it lets go, and false
    // is returned. Without it, such sinks are skipped.
    static bool write_out_for_ending(int signal, bool keep_locks, bool may_defer) noexcept;
};

}  // namespace zodaroridiz
