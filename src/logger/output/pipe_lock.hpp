// Whole records on a pipe that several processes write: the kernel keeps a
// write of up to PIPE_BUF bytes in one piece, but splits a longer one when
// the pipe is full, and other writers' records then land inside it. Writers
// that use this library hold a POSIX record lock on the pipe around their
// writes: the whole pipe for a write longer than PIPE_BUF, and for a shorter
// one one byte of the lock's range that is this process's own (a shared
// read lock would need a descriptor open for reading, which the write end of
// a pipe is not). Short writes still go side by side; a long one goes alone.
// Writers that do not take the lock (a print) are not held back by it.
//
// A lock costs two system calls, more than the write of a block: the byte
// of short writes is kept from one write to the next, and let go at the
// flusher's next pass (or a flush, a long write, the sink's close), so a
// long write of another process waits at most about the flusher's delay.
#pragma once

#include <cstddef>

#include "waiting.hpp"

namespace zodaroridiz {

class PipeWriteGuard {
public:
    // A caller waits for the lock (F_SETLKW), parked. With Patience::none
    // the guard takes it only if no one holds it, and may_write() says
    // whether it did. The process's end and handlers (async-signal-safe)
    // wait a bounded time, then write without the lock rather than not at
    // all. A system that refuses record locks on the pipe gets the write
    // without one.
    PipeWriteGuard(int fd, std::size_t size, Patience patience) noexcept;
    ~PipeWriteGuard();
    PipeWriteGuard(const PipeWriteGuard&) = delete;
    PipeWriteGuard& operator=(const PipeWriteGuard&) = delete;

    bool may_write() const noexcept { return may_write_; }

private:
    int fd_;
    Patience patience_;
    bool process_held_ = false;
    bool whole_held_ = false;
    bool may_write_ = true;
};

// Lets go of the byte that short writes keep. The flusher's pass: false
// when another thread is writing to a pipe now (try again later).
bool let_go_of_pipe_lock() noexcept;
// The same, waiting for such a writer; before `fd` is closed, as closing
// any descriptor of the pipe would drop the lock unseen.
void let_go_of_pipe_lock(int fd) noexcept;
// In the child of fork(), which inherits no record lock.
void forget_pipe_lock_in_child() noexcept;

}  // namespace zodaroridiz
