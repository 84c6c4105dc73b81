// A lock that knows its holder, so that a signal handler can tell "another
// thread is writing, wait for it" from "I interrupted myself in the middle
// of this, waiting would hang".
#pragma once

#include <atomic>
#include <cstdint>

#include "fork_gate.hpp"
#include "thread_safety.hpp"

namespace zodaroridiz {

// The monotonic clock in nanoseconds; async-signal-safe.
std::int64_t monotonic_ns() noexcept;

// How long a dying process waits for a writer that does not let go (one
// stuck on a pipe nobody reads) before it gives that destination up.
inline constexpr std::int64_t handler_patience_ns = 2'000'000'000;

// How a lock counts for the fork gate (fork_gate.hpp): by itself, or inside
// a lock that the thread holds and that counted (a sink's lock on the hot
// path, under its logger's), which keeps the thread busy already.
enum class Nesting { counted, inside };

class CAPABILITY("lock") OwnerLock {
public:
    // Outside signal handlers: lock, try_lock and unlock tell the fork gate,
    // and a wait for the lock parks the thread.
    void lock(Nesting nesting = Nesting::counted) noexcept ACQUIRE() {
        if (!acquire()) [[unlikely]] wait_and_lock();
        if (nesting == Nesting::counted) ForkGate::took();
    }
    bool try_lock() noexcept TRY_ACQUIRE(true) {
        if (!acquire()) return false;
        ForkGate::took();
        return true;
    }
    // Releases; then, if a signal handler found this lock held by this
    // thread and deferred the end of the process to here, ends it now.
    void unlock(Nesting nesting = Nesting::counted) noexcept RELEASE() {
        owner_.store(0, std::memory_order_release);
        if (nesting == Nesting::counted) ForkGate::let_go();
        if (deferred_signal_.load(std::memory_order_relaxed) != 0) [[unlikely]] {
            run_deferred();
        }
    }

    // Async-signal-safe: waits a bounded time for another thread to let go;
    // false when it did not, or at once when this thread holds the lock
    // (waiting for itself would hang). With unlock_without_ending, outside
    // the fork gate: for handlers and the process's end.
    bool try_lock_bounded() noexcept TRY_ACQUIRE(true);
    // Async-signal-safe: releases without running a deferred ending.
    void unlock_without_ending() noexcept RELEASE() {
        owner_.store(0, std::memory_order_release);
    }
    // Outside signal handlers, for a lock taken by try_lock_bounded:
    // releases it and returns the signal whose ending a handler deferred to
    // this holder (0 for none). The holder ends the process by it with
    // end_deferred once it has let go of its other locks; left on the lock,
    // the ending would fall to whichever thread takes it next, the flusher
    // among them, whose signals are blocked.
    [[nodiscard]] int unlock_taking_deferred() noexcept RELEASE() {
        owner_.store(0, std::memory_order_release);
        return deferred_signal_.exchange(0, std::memory_order_relaxed);
    }
    static void end_deferred(int signal) noexcept {
        if (auto* end = deferred_ending_.load(std::memory_order_relaxed)) end(signal);
    }
    bool held_by_me() const noexcept {
        return owner_.load(std::memory_order_relaxed) == me();
    }
    // Called by a handler that interrupted this lock's holder (this thread):
    // the process is ended by `signal` as soon as the holder lets go, by
    // the function set with on_deferred_ending.
    void defer(int signal) noexcept {
        deferred_signal_.store(signal, std::memory_order_relaxed);
        begin_ending();
    }
    // Whether the process is ending (its exit began, or a handler deferred
    // the end to an unlock): a holder that waits for the system then waits
    // a bounded time only.
    static bool ending() noexcept { return ending_.load(std::memory_order_relaxed); }
    static void begin_ending() noexcept { ending_.store(true, std::memory_order_relaxed); }
    // In the child of fork(): the parent's holder was the forking thread,
    // which continues in the child without its critical section.
    void reset_in_child() noexcept {
        deferred_signal_.store(0, std::memory_order_relaxed);
        owner_.store(0, std::memory_order_relaxed);
    }

    // What ends a process whose ending was deferred to an unlock; set once,
    // by the endings, before they install a signal handler. The lock knows
    // nothing of signals and sinks itself.
    static void on_deferred_ending(void (*end)(int) noexcept) noexcept {
        deferred_ending_.store(end, std::memory_order_relaxed);
    }

private:
    // This thread's identity: the address of a variable of its own, unique
    // among the live threads as pthread_self() is, and the forking
    // thread's in a fork child. Initial-exec: an offset from the thread
    // pointer, no call, and safe in a handler.
    static std::uintptr_t me() noexcept { return reinterpret_cast<std::uintptr_t>(&self_); }
    bool acquire() noexcept {
        std::uintptr_t expected = 0;
        return owner_.compare_exchange_strong(expected, me(), std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void wait_and_lock() noexcept;
    void run_deferred() noexcept;

    [[gnu::visibility("hidden")]] static inline thread_local char self_
        [[gnu::tls_model("initial-exec")]] = 0;
    std::atomic<std::uintptr_t> owner_{0};
    std::atomic<int> deferred_signal_{0};
    static inline std::atomic<void (*)(int) noexcept> deferred_ending_{nullptr};
    static inline std::atomic<bool> ending_{false};
};

// RAII holder for code outside signal handlers.
class SCOPED_CAPABILITY OwnerLockGuard {
public:
    explicit OwnerLockGuard(OwnerLock& lock, Nesting nesting = Nesting::counted) noexcept
        ACQUIRE(lock) : lock_(lock), nesting_(nesting) {
        lock_.lock(nesting_);
    }
    ~OwnerLockGuard() RELEASE() { lock_.unlock(nesting_); }
    OwnerLockGuard(const OwnerLockGuard&) = delete;
    OwnerLockGuard& operator=(const OwnerLockGuard&) = delete;

private:
    OwnerLock& lock_;
    const Nesting nesting_;
};

}  // namespace zodaroridiz
