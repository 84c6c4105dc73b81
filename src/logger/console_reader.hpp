// Standard output through a pipe whose reader copies it to a terminal
// (`| tee run.log`, `| cat`), while this process draws on that terminal.
//
// What this process draws there and what the reader copies reach the
// terminal in the order of their writes, and the reader writes when it is
// scheduled. So a caller that drew, hands records to the pipe and means to
// draw again below them waits until the reader has taken them from the pipe
// and written to the terminal: the terminal tells (an inotify watch on its
// device sees every process's write to it).
#pragma once

#include <chrono>

namespace zodaroridiz {

class ConsoleReader {
public:
    // Before the records: when standard output is a pipe and `terminal` a
    // terminal, forgets the writes to it so far (this process's own), so
    // that a later one is the reader's.
    static void watch(int terminal) noexcept;

    // Writes out every pending console record and, when standard output is
    // a pipe, waits until its reader has taken all the pipe holds and,
    // after watch(), written to the terminal, or `limit` has passed. A
    // reader that stopped reading (a pager waiting for a key), or one that
    // writes elsewhere (`| gzip > f`), is waited for once: later calls wait
    // for it no more until it is seen doing so again. A caller: it may wait
    // (Waiting::begin), with no lock of the library held.
    static void hand_over(std::chrono::milliseconds limit) noexcept;

    // In the child of fork(), from the fork handler.
    static void reset_in_child() noexcept;
};

}  // namespace zodaroridiz
