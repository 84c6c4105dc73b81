// Waiting at the fork gate.
#include "fork_gate.hpp"

#include <ctime>
#include <sched.h>

#include "waiting.hpp"

namespace zodaroridiz {

namespace {

// Busy threads hold their locks for a memory copy, and fork takes a few
// milliseconds: yield first, then sleep briefly.
void pause_briefly(int& tries) noexcept {
    if (++tries < 100) {
        sched_yield();
    } else {
        const timespec nap{0, 50'000};
        nanosleep(&nap, nullptr);
    }
}

}  // namespace

void ForkGate::close() noexcept {
    closed_.store(true);
    int tries = 0;
    while (busy_.load() != 0) pause_briefly(tries);
}

void ForkGate::wait_until_open() noexcept {
    int tries = 0;
    for (;;) {
        // Not busy while it waits: the fork goes on.
        busy_.fetch_sub(1);
        Waiting::begin();
        while (closed_.load(std::memory_order_acquire)) pause_briefly(tries);
        busy_.fetch_add(1);
        if (!closed_.load()) return;
    }
}

ParkedWait::ParkedWait(Patience patience) noexcept {
    if (patience != Patience::caller) return;
    Waiting::begin();
    parked_ = ForkGate::park();
}

}  // namespace zodaroridiz
