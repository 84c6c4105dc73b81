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
// Whether fcntl waits for another process's lock.
enum class Block { wait, no };

bool set_lock(int fd, short type, Range range, Block block) noexcept {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    if (range == Range::own_byte) {  // start 0, length 0 is the whole pipe
        lock.l_start = 1 + static_cast<off_t>(getpid());
        lock.l_len = 1;
    }
    // Another process's lock is a wait for a destination: parked.
    const ParkedWait wait(block == Block::wait ? Patience::caller : Patience::none);
    for (;;) {
        if (::fcntl(fd, block == Block::wait ? F_SETLKW : F_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void let_go_of_kept() noexcept REQUIRES(process_lock) {
    if (kept_fd < 0) return;
    set_lock(kept_fd, F_UNLCK, Range::own_byte, Block::no);
    kept_fd = -1;
}

// Takes the record lock as `patience` allows; true when taken.
bool take(int fd, Range range, Patience patience) noexcept {
    if (patience == Patience::caller) return set_lock(fd, F_WRLCK, range, Block::wait);
    if (patience == Patience::none) return set_lock(fd, F_WRLCK, range, Block::no);
    const std::int64_t deadline = monotonic_ns() + handler_patience_ns;
    for (;;) {
        if (set_lock(fd, F_WRLCK, range, Block::no)) return true;
        if ((errno != EAGAIN && errno != EACCES) || monotonic_ns() > deadline) return false;
        sched_yield();
    }
}

// Outside the fork gate: the lock taken by try_lock_bounded, let go without
// an ending.
bool bounded(Patience patience) noexcept {
    return patience == Patience::ending || patience == Patience::handler;
}

}  // namespace

// The guard holds process_lock from its construction to its destruction,
// when it got it: no analysis of the two.
PipeWriteGuard::PipeWriteGuard(int fd, std::size_t size, Patience patience) noexcept
    NO_THREAD_SAFETY_ANALYSIS : fd_(fd), patience_(patience) {
    if (patience == Patience::caller) {
        process_lock.lock();
        process_held_ = true;
    } else if (patience == Patience::none) {
        process_held_ = process_lock.try_lock();
        may_write_ = process_held_;
    } else {
        // A holder in this thread is the write this handler interrupted;
        // the handler writes beside it rather than wait for itself.
        process_held_ = process_lock.try_lock_bounded();
    }
    if (!process_held_) return;
    if (size > PIPE_BUF) {
        // Our own byte is let go first: two processes that each kept one
        // and wait for the whole pipe would wait for each other.
        let_go_of_kept();
        whole_held_ = take(fd, Range::whole, patience);
        if (patience == Patience::none) may_write_ = whole_held_;
    } else if (kept_fd != fd) {
        let_go_of_kept();
        if (take(fd, Range::own_byte, patience)) {
            kept_fd = fd;
        } else if (patience == Patience::none) {
            may_write_ = false;
        }
    }
}

PipeWriteGuard::~PipeWriteGuard() NO_THREAD_SAFETY_ANALYSIS {
    if (whole_held_) set_lock(fd_, F_UNLCK, Range::whole, Block::no);
    if (!process_held_) return;
    if (bounded(patience_)) {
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
