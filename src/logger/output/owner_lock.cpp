// Waiting for an OwnerLock, in normal code and in signal handlers.
#include "owner_lock.hpp"


#include <ctime>
#include <sched.h>

namespace zodaroridiz {

std::int64_t monotonic_ns() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

namespace {

// A hint to the processor that this thread spins: on a core shared with
// another thread, that thread runs meanwhile.
inline void spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#elif defined(__powerpc64__)
    asm volatile("or 27,27,27" ::: "memory");
#endif
}

// How many reads a waiter spins for before it parks: about the time a
// holder takes for its memory copy, a fraction of the cost of parking
// (giving the interpreter lock up, the fork gate's counter, sched_yield).
constexpr int spins_before_parking = 200;

}  // namespace

void OwnerLock::wait_and_lock() noexcept {
    // A bounded spin, not parked: a fork waits for it no longer than for a
    // holder's copy, and the holder, which never waits for the interpreter
    // lock, lets go without this thread giving it up. Reads before each
    // exchange, so that spinners do not take the line from the holder.
    for (int spin = 0; spin < spins_before_parking; ++spin) {
        spin_hint();
        if (owner_.load(std::memory_order_relaxed) == 0 && acquire()) return;
    }
    // Whoever waits for a lock has changed nothing since its last one.
    const ParkedWait wait;
    const std::uintptr_t self = me();
    // Holders keep the lock for a memory copy or one write(2): yielding
    // lets a holder on the same core finish. A write can wait long for a
    // pipe that a slow reader drains; then sleep rather than spin.
    int tries = 0;
    for (std::uintptr_t expected = 0;
         !owner_.compare_exchange_weak(expected, self, std::memory_order_acquire,
                                       std::memory_order_relaxed);
         expected = 0) {
        if (++tries < 100) {
            sched_yield();
        } else {
            const timespec pause{0, 100'000};
            nanosleep(&pause, nullptr);
        }
    }
}

bool OwnerLock::try_lock_bounded() noexcept {
    const std::uintptr_t self = me();
    std::int64_t deadline = 0;
    for (;;) {
        std::uintptr_t expected = 0;
        if (owner_.compare_exchange_strong(expected, self, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            return true;
        }
        if (expected == self) return false;
        const std::int64_t now = monotonic_ns();
        if (deadline == 0) deadline = now + handler_patience_ns;
        if (now > deadline) return false;
        sched_yield();
    }
}

void OwnerLock::run_deferred() noexcept {
    const int signal = deferred_signal_.exchange(0, std::memory_order_relaxed);
    if (signal != 0) end_deferred(signal);
}

}  // namespace zodaroridiz
