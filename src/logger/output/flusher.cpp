// The flusher thread.
#include "flusher.hpp"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "pipe_lock.hpp"
#include "registry.hpp"

namespace zodaroridiz {

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    bool running = false;
    bool stopping = false;
    bool exited = false;
};

// Never destroyed: the exit handler stops the thread, and static
// destructors may run after it. A fork child starts a new one: the thread
// and a holder of the mutex may be the parent's.
State* current = new State;

State& state() { return *current; }

}  // namespace

void Flusher::arm() noexcept {
    if (armed_.exchange(true, std::memory_order_relaxed)) return;
    State& s = state();
    std::lock_guard<std::mutex> hold(s.mutex);
    if (!s.running && !s.exited) {
        // The thread starts with every signal blocked, so no handler ever
        // runs on it.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            s.thread = std::thread([] {
                State& s = state();
                std::unique_lock<std::mutex> hold(s.mutex);
                for (;;) {
                    s.wake.wait(hold, [&] {
                        return s.stopping || armed_.load(std::memory_order_relaxed);
                    });
                    if (s.wake.wait_for(hold, delay, [&] { return s.stopping; })) return;
                    hold.unlock();
                    armed_.store(false, std::memory_order_relaxed);
                    // A sink passed over, or a pipe lock in use, is tried
                    // again after another delay.
                    const bool all_written = SinkRegistry::write_out_idle();
                    if (!let_go_of_pipe_lock() || !all_written) {
                        armed_.store(true, std::memory_order_relaxed);
                    }
                    hold.lock();
                }
            });
            s.running = true;
        } catch (const std::system_error&) {
            // No thread to be had: records wait for their block to fill or
            // for the next flush.
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    s.wake.notify_one();
}

void Flusher::stop() noexcept {
    State& s = state();
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        if (!s.running) return;
        s.stopping = true;
    }
    s.wake.notify_one();
    // Short: the thread waits for no destination.
    s.thread.join();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.stopping = false;
    s.running = false;
    // What is pending now is the caller's to write; the next record arms
    // a new thread.
    armed_.store(false, std::memory_order_relaxed);
}

void Flusher::reset_in_child() noexcept {
    current = new State;
    armed_.store(false, std::memory_order_relaxed);
}

void Flusher::stop_for_exit() noexcept {
    {
        std::lock_guard<std::mutex> hold(state().mutex);
        state().exited = true;
    }
    stop();
}

}  // namespace zodaroridiz
