// The record lock of a shared pipe.
#include "pipe_lock.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "owner_lock.hpp"
#include "thread_safety.hpp"

namespace zodaroridiz {

namespace {

// Record locks belong to the process, not to a thread: a lock taken by a
// second thread would convert the first one's, and either unlock would drop
// both. So one thread of the process at a time works with them, under this
// lock, which also guards `kept_fd`.
constinit OwnerLock process_lock;
// The pipe whose own byte this process holds between short writes, or -1.
int kept_fd GUARDED_BY(process_lock) = -1;

enum class Range { whole, own_byte };

bool set_lock(int fd, short type, Range range, bool wait) noexcept {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    if (range == Range::own_byte) {  // start 0, length 0 is the whole pipe
        lock.l_start = 1 + static_cast<off_t>(getpid());
        lock.l_len = 1;
    }
    for (;;) {
        if (::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void let_go_of_kept() noexcept REQUIRES(process_lock) {
    if (kept_fd < 0) return;
    set_lock(kept_fd, F_UNLCK, Range::own_byte, false);
    kept_fd = -1;
}

// A bounded wait for the lock; true when taken.
bool take_within_patience(int fd, Range range) noexcept {
    const std::int64_t deadline = monotonic_ns() + handler_patience_ns;
    for (;;) {
        if (set_lock(fd, F_WRLCK, range, false)) return true;
        if ((errno != EAGAIN && errno != EACCES) || monotonic_ns() > deadline) return false;
        sched_yield();
    }
}

}  // namespace

// The guard holds process_lock from its construction to its destruction,
// and in a handler only when it got it: no analysis of the three.
PipeWriteGuard::PipeWriteGuard(int fd, std::size_t size) noexcept NO_THREAD_SAFETY_ANALYSIS
    : fd_(fd), in_handler_(false) {
    process_lock.lock();
    process_held_ = true;
    if (size > PIPE_BUF) {
        // Our own byte is let go first: two processes that each kept one
        // and wait for the whole pipe would wait for each other.
        let_go_of_kept();
        whole_held_ = set_lock(fd, F_WRLCK, Range::whole, true);
    } else if (kept_fd != fd) {
        let_go_of_kept();
        if (set_lock(fd, F_WRLCK, Range::own_byte, true)) kept_fd = fd;
    }
}

PipeWriteGuard::PipeWriteGuard(int fd, std::size_t size, InHandler) noexcept
    NO_THREAD_SAFETY_ANALYSIS : fd_(fd), in_handler_(true) {
    // A holder in this thread is the write this handler interrupted; the
    // handler writes beside it rather than wait for itself.
    process_held_ = process_lock.try_lock_bounded();
    if (!process_held_) return;
    if (size > PIPE_BUF) {
        let_go_of_kept();
        whole_held_ = take_within_patience(fd, Range::whole);
    } else if (kept_fd != fd) {
        let_go_of_kept();
        if (take_within_patience(fd, Range::own_byte)) kept_fd = fd;
    }
}

PipeWriteGuard::~PipeWriteGuard() NO_THREAD_SAFETY_ANALYSIS {
    if (whole_held_) set_lock(fd_, F_UNLCK, Range::whole, false);
    if (!process_held_) return;
    if (in_handler_) {
        process_lock.unlock_without_ending();
    } else {
        process_lock.unlock();
    }
}

bool let_go_of_pipe_lock() noexcept {
    if (!process_lock.try_lock()) return false;
    let_go_of_kept();
    process_lock.unlock();
    return true;
}

void let_go_of_pipe_lock(int fd) noexcept {
    OwnerLockGuard guard(process_lock);
    if (kept_fd == fd) let_go_of_kept();
}

// The child's only thread: the lock and what it guards are reset, not taken.
void forget_pipe_lock_in_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
    process_lock.reset_in_child();
    kept_fd = -1;
}

}  // namespace zodaroridiz
