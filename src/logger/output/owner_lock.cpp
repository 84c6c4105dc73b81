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

void OwnerLock::wait_and_lock() noexcept {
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
