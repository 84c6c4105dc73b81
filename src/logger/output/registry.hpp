// Every sink of the process, for everything that writes them all out: the
// flusher, fork, exit and signal handlers.
#pragma once

#include "intrusive_list.hpp"
#include "owner_lock.hpp"
#include "thread_safety.hpp"
#include "waiting.hpp"

namespace zodaroridiz {

class Endings;

// An intrusive list (intrusive_list.hpp). Its lock and the entries':
// locks.hpp, 3 and 4.
class SinkRegistry {
public:
    class Entry;

private:
    using List = IntrusiveList<Entry>;

public:
    // What the registry needs of a sink: its lock and its write-out. A sink
    // is one (sink.hpp); the registry knows nothing more of it.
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
        friend List;

        // Hands every pending record to the system as `patience` allows;
        // false when Patience::none passed the destination over. With
        // Patience::handler, write(2) alone: async-signal-safe.
        virtual bool write_out(Patience patience) noexcept REQUIRES(lock) = 0;
        // In the child of fork(): the pending records are the parent's,
        // which writes them.
        virtual void forget_pending() noexcept = 0;

        List::Links links_;
    };

    static void add(Entry& sink) noexcept EXCLUDES(List::lock);
    // Takes the sink off the list; its owner has written it out.
    static void remove(Entry& sink) noexcept EXCLUDES(List::lock);

    // The flusher's pass, and fork's: every sink written out that can be
    // without waiting (Patience::none). A sink whose lock another thread
    // holds, or whose destination cannot take its block now, is passed
    // over, and so is everything while another thread holds the registry's
    // lock: the flusher never waits for a destination, nor for a thread
    // that does (and a signal handler that interrupted that thread never
    // waits behind a flusher that waits for it). False when something was
    // passed over.
    static bool write_out_idle() noexcept EXCLUDES(List::lock);

private:
    // What only the endings call (endings.cpp: exit, fork, signal handlers
    // and the binding's multiprocessing hook, through ending_steps.hpp).
    friend class Endings;

    // In the child of fork(): every lock reset, the parent's pending
    // records forgotten.
    static void reset_in_child() noexcept;

    // Write-outs for a process about to end, each lock waited for a
    // bounded time (Patience::ending or Patience::handler). A sink whose
    // lock this thread holds (a handler interrupted a record being added or
    // written out) is passed over, and so is everything when this thread
    // holds the registry's lock.
    struct Ending {
        Patience patience = Patience::handler;
        // Keep every lock taken, so that no other thread starts a write
        // that the process's end would cut short; else let them go (for a
        // handler after which the process may go on, and for exit and a
        // worker's finalizer, which then run an ending that a handler left
        // to them).
        bool hold = false;
        // Not 0: when this thread holds a lock, write nothing and leave the
        // ending to that lock (its holder ends the process by this signal
        // when it lets go, OwnerLock::defer); false is then returned.
        int defer_signal = 0;
    };
    static bool write_out_for_ending(Ending ending) noexcept;
};

}  // namespace zodaroridiz
