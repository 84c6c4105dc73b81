// fork() with loggers and sinks in use. Nothing is waited for but threads
// in the middle of a change (the fork gate, output/fork_gate.hpp): a thread
// that waits for a destination, or for a lock, goes on in the parent once
// the fork is done, and the child resets the locks such threads hold.
#include "fork.hpp"

#include <pthread.h>

#include "console_reader.hpp"
#include "logger_list.hpp"
#include "output/ending_steps.hpp"

namespace zodaroridiz {

namespace {

// Before: the output path stops the flusher, writes out what it can without
// waiting and closes the gate. The loggers need nothing more: their locks
// are under the same gate.
void before_fork() { Endings::before_fork(); }

void after_fork_in_parent() { Endings::after_fork_in_parent(); }

// The gate and the output path first (Endings resets the gate), then the
// loggers whose locks come before theirs, and the wait for the console's
// reader, which holds none of the library's.
void after_fork_in_child() {
    Endings::after_fork_in_child();
    LoggerList::reset_in_child();
    ConsoleReader::reset_in_child();
}

}  // namespace

void install_fork_handlers() noexcept {
    static const bool installed = [] {
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return true;
    }();
    (void)installed;
}

}  // namespace zodaroridiz
