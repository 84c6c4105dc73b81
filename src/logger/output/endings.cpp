// Exit, fork and signal handlers over the registry of sinks.
#include "endings.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "ending_steps.hpp"
#include "flusher.hpp"
#include "fork_gate.hpp"
#include "owner_lock.hpp"
#include "pipe_lock.hpp"
#include "registry.hpp"

namespace zodaroridiz {

namespace {

// Signals whose default action ends the process. SIGPIPE is left out: its
// cause is a console nobody reads, where a last write-out cannot help.
constexpr std::array ending_signals{
    SIGHUP, SIGINT,  SIGQUIT, SIGILL,  SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
};

// Signals that report a fault of the running code: the process ends
// whatever handler runs (returning re-runs the faulting instruction), and
// they cannot wait for a critical section of the very thread that faulted.
bool is_fault(int signal) noexcept {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL ||
           signal == SIGABRT || signal == SIGSYS;
}

// The actions that were in place when ours were installed.
std::array<struct sigaction, NSIG> previous{};

bool is_handler(const struct sigaction& action) noexcept {
    return (action.sa_flags & SA_SIGINFO) != 0 ||
           (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

// The init process of a PID namespace (a container's entry point) ignores
// every signal left at its default action, except a fault the kernel
// raises.
bool default_action_ends_process(int signal, const siginfo_t* info) noexcept {
    return getpid() != 1 || (is_fault(signal) && info != nullptr && info->si_code > 0);
}

void reset_and_raise(int signal) noexcept {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    // Inside the handler the signal is blocked: it is delivered, with the
    // default action, when the handler returns.
    raise(signal);
}

void install_signal_handlers() noexcept {
    struct sigaction ours{};
    ours.sa_sigaction = Endings::on_signal;
    // One ending at a time: a second signal waits until the first is done
    // (faults cannot be held back and are not).
    sigemptyset(&ours.sa_mask);
    for (const int signal : ending_signals) {
        if (!is_fault(signal)) sigaddset(&ours.sa_mask, signal);
    }
    for (const int signal : ending_signals) {
        struct sigaction& before = previous[static_cast<std::size_t>(signal)];
        if (sigaction(signal, nullptr, &before) != 0) continue;
        if (!is_handler(before) && before.sa_handler == SIG_IGN) continue;
        // System calls restart after our handler as they did after the one
        // before it (Python's own do not: a blocked read() must return for
        // Ctrl-C to raise KeyboardInterrupt). Where the default action
        // ends the process, they do not either: a write that a handler
        // interrupted and deferred the ending to must get control back to
        // give a stalled destination up (write_all).
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK |
                        (is_handler(before) ? before.sa_flags & SA_RESTART : 0);
        sigaction(signal, &ours, nullptr);
    }
}

}  // namespace

void install_endings() noexcept {
    static const bool installed = [] {
        std::atexit(Endings::at_exit);
        OwnerLock::on_deferred_ending(Endings::end_process_by);
        install_signal_handlers();
        return true;
    }();
    (void)installed;
}

void Endings::on_signal(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const struct sigaction& before = previous[static_cast<std::size_t>(signal)];
    if (is_handler(before)) {
        // The earlier handler decides whether the process ends. A fault
        // ends it nearly always (faulthandler prints and re-raises): write
        // out first, then let it run.
        if (is_fault(signal)) SinkRegistry::write_out_for_ending({});
        if ((before.sa_flags & SA_SIGINFO) != 0) {
            before.sa_sigaction(signal, info, context);
        } else {
            before.sa_handler(signal);
        }
    } else if (default_action_ends_process(signal, info)) {
        // A fault cannot wait for the critical section it interrupted (the
        // faulting code would run again); any other signal leaves the end
        // to the interrupted holder.
        bool written = true;
        if (is_fault(signal)) {
            SinkRegistry::write_out_for_ending({.hold = true});
        } else {
            written = SinkRegistry::write_out_for_ending({.hold = true, .defer_signal = signal});
        }
        if (written) reset_and_raise(signal);
    }
    errno = saved_errno;
}

// The deferred end of a signal handler that interrupted a write-out: every
// sink written out, then the process ended by `signal`'s default action.
void Endings::end_process_by(int signal) noexcept {
    SinkRegistry::write_out_for_ending({.hold = true});
    reset_and_raise(signal);
}

void Endings::before_fork() noexcept {
    Flusher::stop();
    bool all = SinkRegistry::write_out_idle();
    // The stopped flusher would have let go of a kept pipe lock.
    all &= let_go_of_pipe_lock();
    left_after_fork_ = !all;
    ForkGate::close();
}

void Endings::after_fork_in_parent() noexcept {
    ForkGate::open();
    if (left_after_fork_) Flusher::arm_if_idle();
}

// The flusher was stopped before the fork: the child starts its own at its
// first record.
void Endings::after_fork_in_child() noexcept {
    ForkGate::reset_in_child();
    SinkRegistry::reset_in_child();
    forget_pipe_lock_in_child();
    Flusher::reset_in_child();
}

void Endings::at_exit() {
    Flusher::stop_for_exit();
    write_out_before_exit();
}

void Endings::write_out_before_exit() noexcept {
    Waiting::begin();
    OwnerLock::begin_ending();
    SinkRegistry::write_out_for_ending({.patience = Patience::ending});
}

}  // namespace zodaroridiz
