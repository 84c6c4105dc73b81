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


namespace zodaroridiz {

namespace {

std::size_t block_for(int fd) noexcept {
    struct stat st{};
    if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        return PIPE_BUF;
    }
    return Sink::file_block;
}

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

}  // namespace

bool write_all(int fd, std::string_view first, std::string_view second) noexcept {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    iovec* part = parts;
    int count = 2;
    while (count > 0) {
        if (part->iov_len == 0) {
            ++part;
            --count;
            continue;
        }
        ssize_t n = ::writev(fd, part, count);
        if (n > 0) {
            for (; n > 0 && static_cast<std::size_t>(n) >= part->iov_len; ++part, --count) {
                n -= static_cast<ssize_t>(part->iov_len);
            }
            if (n > 0) {
                part->iov_base = static_cast<char*>(part->iov_base) + n;
                part->iov_len -= static_cast<std::size_t>(n);
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                   wait_until_writable(fd)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void Sink::open(int fd, SinkOptions options) {
    fd_ = fd;
    options_ = options;
    block_ = block_for(fd);
    {
        // Off the registry, nobody else sees the sink: the lock costs
        // nothing here and keeps the rule without exception.
        OwnerLockGuard guard(lock);
        failed_ = false;
        pending_ = 0;
    }
    SinkRegistry::add(*this);
}

bool Sink::add_other(std::string_view head, std::string_view message) {
    const std::size_t size = head.size() + message.size();
    if (fd_ < 0 || failed_) return false;
    if (options_.immediate || size > block_) {
        write_out();
        if (failed_) return false;
        if (options_.before_write != nullptr) options_.before_write();
        failed_ = !write_all(fd_, head, message);
        return false;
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
}

void Sink::close() noexcept {
    if (fd_ < 0) return;
    // Written out and out of the registry: no flusher or handler sees it
    // any more.
    SinkRegistry::remove(*this);
    if (options_.owns_fd) ::close(fd_);
    fd_ = -1;
}

void Sink::write_out() noexcept {
    if (pending_ == 0) return;
    if (options_.before_write != nullptr) options_.before_write();
    write_pending();
}

void Sink::write_pending() noexcept {
    if (pending_ == 0) return;
    if (fd_ >= 0 && !failed_) failed_ = !write_all(fd_, {data_.get(), pending_});
    pending_ = 0;
}

}  // namespace zodaroridiz
