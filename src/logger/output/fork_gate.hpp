// What lets fork() go ahead without waiting for any destination.
//
// A thread that holds a lock of the library is busy while it changes what
// the lock guards, and parked while it waits: for the system to take a
// write, for a file to open, for a lock another thread holds. It parks only
// where what its locks guard is consistent (a block of whole records, a
// logger whose settings and file belong together), and changes nothing
// while parked. fork() closes the gate: it waits for the busy threads to
// leave (they hold their locks for a memory copy), and a parked thread that
// wants to go on, or a thread that takes its first lock, waits until the
// fork is done. So the child sees no change half made, whatever the parked
// threads wait for, and resets every lock: none of their holders is in it.
//
// Signal handlers are outside the gate: their locks (try_lock_bounded) are
// not counted, and they end the process or let go before they return.
#pragma once

#include <atomic>

#include "waiting.hpp"

namespace zodaroridiz {

class ForkGate {
public:
    // A thread took a lock (OwnerLock's lock and try_lock), or let one go.
    // A parked thread's state is never 0: it neither enters nor leaves.
    static void took() noexcept {
        if (state_++ == 0) enter();
    }
    static void let_go() noexcept {
        if (--state_ == 0) leave();
    }

    // Before a wait: false when there is nothing to park (no lock held, or
    // parked already), and then unpark must not follow.
    static bool park() noexcept {
        if (state_ == 0 || state_ >= parked) return false;
        state_ += parked;
        leave();
        return true;
    }
    static void unpark() noexcept {
        state_ -= parked;
        if (state_ != 0) enter();
    }

    // Around fork(), by the forking thread, which holds no lock of the
    // library: close waits until no thread is busy.
    static void close() noexcept;
    static void open() noexcept { closed_.store(false, std::memory_order_release); }
    // In the child: the parent's other threads are not in it.
    static void reset_in_child() noexcept {
        busy_.store(0, std::memory_order_relaxed);
        closed_.store(false, std::memory_order_relaxed);
    }

private:
    // Sequentially consistent with close(): either close sees this thread
    // busy and waits, or this thread sees the gate closed and backs out.
    static void enter() noexcept {
        busy_.fetch_add(1);
        if (closed_.load()) [[unlikely]] wait_until_open();
    }
    static void leave() noexcept { busy_.fetch_sub(1, std::memory_order_release); }
    static void wait_until_open() noexcept;

    // This thread's state: the number of locks it holds, plus `parked`
    // while it is. Initial-exec: a load from the thread pointer on every
    // record.
    static constexpr unsigned parked = 1u << 30;
    [[gnu::visibility("hidden")]] static inline thread_local unsigned state_
        [[gnu::tls_model("initial-exec")]] = 0;
    // The threads that are busy, and whether a fork closed the gate.
    [[gnu::visibility("hidden")]] static inline std::atomic<int> busy_{0};
    [[gnu::visibility("hidden")]] static inline std::atomic<bool> closed_{false};
};

// A caller's wait (Patience::caller): the interpreter lock is given up and
// the thread parked until the end of the scope. Other patiences wait for
// nothing the gate or the interpreter must know of.
class ParkedWait {
public:
    explicit ParkedWait(Patience patience = Patience::caller) noexcept;
    ~ParkedWait() {
        if (parked_) ForkGate::unpark();
    }
    ParkedWait(const ParkedWait&) = delete;
    ParkedWait& operator=(const ParkedWait&) = delete;

private:
    bool parked_ = false;
};

}  // namespace zodaroridiz
