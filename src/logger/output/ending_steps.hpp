// What only the process's endings call: the output path's steps around
// fork(), for the core's one fork handler (fork.cpp), and the write-out of
// a process about to end, for the exit handler and the binding's
// multiprocessing hook. Not part of the face (output.hpp): nothing else
// includes it.
#pragma once

#include <csignal>

namespace zodaroridiz {

class Endings {
public:
    // Before fork(): the flusher stopped, what can be written without
    // waiting written, then the fork gate closed (fork_gate.hpp). Nothing
    // here waits for a destination or for a thread that waits for one.
    static void before_fork() noexcept;
    // The parent's records still pending are its own to write: the gate
    // opens, and the flusher is armed again when something was left.
    static void after_fork_in_parent() noexcept;
    // Every lock reset, the parent's pending records forgotten, no flusher.
    static void after_fork_in_child() noexcept;

    // Every sink written out, each lock and each destination waited for a
    // bounded time (Patience::ending), the interpreter lock given up; from
    // here on every write of the process waits a bounded time only.
    static void write_out_before_exit() noexcept;

    // The exit handler: the flusher stopped for good, then the write-out.
    static void at_exit();
    // A signal's handler and the deferred end of one (endings.cpp).
    static void on_signal(int signal, siginfo_t* info, void* context);
    static void end_process_by(int signal) noexcept;

private:
    // Whether before_fork left something pending.
    static inline bool left_after_fork_ = false;
};

}  // namespace zodaroridiz
