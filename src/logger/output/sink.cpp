// Whole-record blocks and their write-out.
#include "sink.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "pipe_lock.hpp"
#include "waiting.hpp"

namespace zodaroridiz {

namespace {

// A descriptor may be non-blocking (a flag on a file description that other
// processes share); a full pipe then refuses the write instead of waiting,
// and the record would be lost. Wait for room as a blocking one would.
bool wait_until_writable(int fd) noexcept {
    pollfd out{fd, POLLOUT, 0};
    for (;;) {
        if (::poll(&out, 1, -1) >= 0) return (out.revents & POLLNVAL) == 0;
        if (errno != EINTR) return false;
    }
}

// Whether `fd` takes a write before `deadline`, which is set at the first
// call. Async-signal-safe.
bool writable_soon(int fd, std::int64_t& deadline) noexcept {
    const std::int64_t now = monotonic_ns();
    if (deadline == 0) deadline = now + handler_patience_ns;
    pollfd out{fd, POLLOUT, 0};
    const int ms = static_cast<int>(std::max<std::int64_t>(0, deadline - now) / 1'000'000);
    return ::poll(&out, 1, ms) > 0 && (out.revents & (POLLERR | POLLNVAL)) == 0;
}

}  // namespace

WriteResult write_all(int fd, std::string_view first, std::string_view second,
                      std::string_view third) noexcept {
    iovec parts[3] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()},
                      {const_cast<char*>(third.data()), third.size()}};
    iovec* part = parts;
    int count = 3;
    WriteResult result{0, 0, true};
    std::int64_t deadline = 0;
    while (count > 0) {
        if (part->iov_len == 0) {
            ++part;
            --count;
            continue;
        }
        // A handler that interrupted this write left the process's end to
        // it: the rest goes only if the destination takes it soon.
        if (OwnerLock::ending_deferred() && !writable_soon(fd, deadline)) {
            result.error = ETIMEDOUT;
            return result;
        }
        ssize_t n = ::writev(fd, part, count);
        if (n > 0) {
            result.written += static_cast<std::size_t>(n);
            for (; n > 0 && static_cast<std::size_t>(n) >= part->iov_len; ++part, --count) {
                n -= static_cast<ssize_t>(part->iov_len);
                result.ends_line = static_cast<const char*>(part->iov_base)[part->iov_len - 1] == '\n';
            }
            if (n > 0) {
                part->iov_base = static_cast<char*>(part->iov_base) + n;
                part->iov_len -= static_cast<std::size_t>(n);
                result.ends_line = static_cast<const char*>(part->iov_base)[-1] == '\n';
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                   wait_until_writable(fd)) {
            continue;
        } else {
            result.error = n < 0 ? errno : EIO;
            return result;
        }
    }
    return result;
}

void Sink::open(int fd, SinkOptions options) {
    fd_ = fd;
    options_ = options;
    struct stat st{};
    const bool known = fstat(fd, &st) == 0;
    shared_pipe_ = known && S_ISFIFO(st.st_mode);
    // PIPE_BUF on a pipe, FIFO or socket: the most the kernel writes there
    // without interleaving another writer.
    block_ = known && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) ? PIPE_BUF : file_block;
    {
        // Off the registry, nobody else sees the sink: the lock costs
        // nothing here and keeps the rule without exception.
        OwnerLockGuard guard(lock);
        broken_ = false;
        cut_line_ = false;
        pending_ = 0;
    }
    SinkRegistry::add(*this);
}

bool Sink::add_other(std::string_view head, std::string_view message) {
    const std::size_t size = head.size() + message.size();
    if (fd_ < 0 || broken_) return false;
    if (options_.immediate || size > block_) {
        write_out();
        if (options_.before_write != nullptr) options_.before_write();
        hand_over(head, message, false);
        // A short write keeps its pipe lock for the next one: the flusher's
        // pass lets go of it.
        return shared_pipe_;
    }
    if (pending_ + size > block_) write_out();
    if (capacity_ < pending_ + size) reserve(pending_ + size);
    copy_in(head, message);
    return true;
}

void Sink::reserve(std::size_t size) {
    std::size_t capacity = std::max<std::size_t>(capacity_ * 2, 4096);
    while (capacity < size) capacity *= 2;
    capacity = std::max(std::min(capacity, block_), size);
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (pending_ > 0) std::memcpy(data.get(), data_.get(), pending_);
    data_ = std::move(data);
    capacity_ = capacity;
}

void Sink::flush() noexcept {
    OwnerLockGuard guard(lock);
    write_out();
    if (shared_pipe_) let_go_of_pipe_lock(fd_);
}

void Sink::close() noexcept {
    if (fd_ < 0) return;
    // Written out and out of the registry: no flusher or handler sees it
    // any more.
    SinkRegistry::remove(*this);
    if (shared_pipe_) let_go_of_pipe_lock(fd_);
    if (options_.owns_fd) ::close(fd_);
    fd_ = -1;
}

void Sink::write_out() noexcept {
    if (pending_ == 0) return;
    if (options_.before_write != nullptr) options_.before_write();
    write_block(false);
}

void Sink::write_pending() noexcept { write_block(true); }

void Sink::write_block(bool in_handler) noexcept {
    if (pending_ == 0) return;
    if (fd_ >= 0) hand_over({data_.get(), pending_}, {}, in_handler);
    pending_ = 0;
}

void Sink::hand_over(std::string_view first, std::string_view second, bool in_handler) noexcept {
    if (broken_) return;
    if (!in_handler) Waiting::begin();
    if (!shared_pipe_) return hand_over_unlocked(first, second);
    const std::size_t size = first.size() + second.size() + (cut_line_ ? 1 : 0);
    if (in_handler) {
        PipeWriteGuard guard(fd_, size, PipeWriteGuard::InHandler{});
        hand_over_unlocked(first, second);
    } else {
        PipeWriteGuard guard(fd_, size);
        hand_over_unlocked(first, second);
    }
}

void Sink::hand_over_unlocked(std::string_view first, std::string_view second) noexcept {
    const WriteResult result = write_all(fd_, cut_line_ ? "\n" : "", first, second);
    if (result.error == 0) {
        cut_line_ = false;
    } else {
        // The records of this write are lost; a later one may go through.
        if (result.written > 0) cut_line_ = !result.ends_line;
        broken_ = result.error == EPIPE;
    }
}

}  // namespace zodaroridiz
