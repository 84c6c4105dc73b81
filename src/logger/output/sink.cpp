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

#include "fork_gate.hpp"
#include "pipe_lock.hpp"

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

// Whether `fd` takes a write now, for Patience::none.
bool writable_now(int fd) noexcept {
    pollfd out{fd, POLLOUT, 0};
    return ::poll(&out, 1, 0) > 0 && (out.revents & POLLOUT) != 0;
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
        // The process is ending (its exit, or a handler that interrupted
        // this write and left the end to it): the rest goes only if the
        // destination takes it soon.
        if (OwnerLock::ending() && !writable_soon(fd, deadline)) {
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

void Sink::adopt(int fd) noexcept {
    fd_ = fd;
    struct stat st{};
    const bool known = fstat(fd, &st) == 0;
    shared_pipe_ = known && S_ISFIFO(st.st_mode);
    // PIPE_BUF on a pipe, FIFO or socket: the most the kernel writes there
    // without interleaving another writer.
    block_ = known && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) ? PIPE_BUF : file_block;
    if (capacity_ > block_) {
        data_.reset();
        capacity_ = 0;
    }
    broken_ = false;
    cut_line_ = false;
    pending_ = 0;
}

Sink::Sink() noexcept { SinkRegistry::add(*this); }

Sink::~Sink() {
    close();
    SinkRegistry::remove(*this);
}

void Sink::open(int fd, SinkOptions options) {
    OwnerLockGuard guard(lock);
    options_ = options;
    adopt(fd);
}

// Every wait comes before the first change: a fork while this thread is
// parked sees the old descriptor or the new one, each with its block.
void Sink::switch_to(int fd) noexcept {
    // Also lets go of the old pipe's lock, which nothing takes again: the
    // owner adds no record until it returns.
    flush();
    const int old = fd_;
    {
        OwnerLockGuard guard(lock);
        // The owner holds what adds records: nothing came since the flush.
        adopt(fd);
    }
    if (options_.owns_fd) ::close(old);
}

bool Sink::add_other(std::string_view head, std::string_view message) {
    const std::size_t size = head.size() + message.size();
    if (fd_ < 0 || broken_) return false;
    if (options_.immediate || size > block_) {
        write_out(Patience::caller);
        hand_over(head, message, Patience::caller);
        // A short write keeps its pipe lock for the next one: the flusher's
        // pass lets go of it.
        return shared_pipe_;
    }
    if (pending_ + size > block_) write_out(Patience::caller);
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
    write_out(Patience::caller);
    // Before a close, as closing any descriptor of the pipe would drop the
    // record lock unseen.
    if (shared_pipe_) let_go_of_pipe_lock(fd_);
}

void Sink::close() noexcept {
    if (fd_ < 0) return;
    flush();
    const int fd = fd_;
    {
        OwnerLockGuard guard(lock);
        fd_ = -1;
    }
    if (options_.owns_fd) ::close(fd);
}

bool Sink::write_out(Patience patience) noexcept {
    if (pending_ == 0) return true;
    if (!hand_over({data_.get(), pending_}, {}, patience)) return false;
    pending_ = 0;
    return true;
}

bool Sink::hand_over(std::string_view first, std::string_view second,
                     Patience patience) noexcept {
    // What a closed or broken sink is handed is lost.
    if (fd_ < 0 || broken_) return true;
    if (patience == Patience::none && !writable_now(fd_)) return false;
    const std::string_view cut = cut_line_ ? "\n" : "";
    WriteResult result;
    {
        // The block and the sink are as consistent now as after the write:
        // a fork does not wait for it.
        const ParkedWait wait(patience);
        // C stdio is no business of a signal handler's.
        if (patience != Patience::handler && options_.before_write != nullptr) {
            options_.before_write();
        }
        if (!shared_pipe_) {
            result = write_all(fd_, cut, first, second);
        } else {
            PipeWriteGuard guard(fd_, cut.size() + first.size() + second.size(), patience);
            if (!guard.may_write()) return false;
            result = write_all(fd_, cut, first, second);
        }
    }
    note(result);
    return true;
}

void Sink::note(const WriteResult& result) noexcept {
    if (result.error == 0) {
        cut_line_ = false;
    } else {
        // The records of this write are lost; a later one may go through.
        if (result.written > 0) cut_line_ = !result.ends_line;
        broken_ = result.error == EPIPE;
    }
}

}  // namespace zodaroridiz
