// The bounded delay: records left in a block reach the system soon after
// they were logged, also when no record follows.
#pragma once

#include <atomic>
#include <chrono>

namespace zodaroridiz {

class Endings;

// A background thread that sleeps until a record is left pending, waits
// `delay`, then writes out every sink. At high rates the blocks fill and
// are written by the logging thread first, so the writes stay batched; with
// nothing pending it waits without a timeout, so an idle process stays
// idle. It blocks every signal (handlers run on the program's threads),
// waits for no destination (a block that cannot be written now is tried
// again after another delay), and is stopped before fork() and at exit, so
// a process that forks holds no thread of ours at that moment.
class Flusher {
public:
    static constexpr std::chrono::milliseconds delay{50};

    // Called by the hot path after a record was left pending in a block
    // (Sink::write said so).
    static void arm_if_idle() noexcept {
        if (!armed_.load(std::memory_order_relaxed)) arm();
    }

private:
    // What only the endings call (fork and exit).
    friend class Endings;

    // Joins the thread, which takes no longer than a pass that waits for
    // nothing; what is pending is the caller's to write, or to arm for.
    static void stop() noexcept;
    // At exit: stopped for good.
    static void stop_for_exit() noexcept;
    // In the child of fork(): no thread, nothing due.
    static void reset_in_child() noexcept;

    static void arm() noexcept;

    // Whether a write-out is due: set by the first record that finds it
    // clear, cleared by the thread before it writes out. A sink's lock
    // orders the two, so a record is either written by that write-out or
    // arms the next one.
    static inline std::atomic<bool> armed_{false};
};

}  // namespace zodaroridiz
