// One destination of records: standard output, or one open log file.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "owner_lock.hpp"
#include "registry.hpp"
#include "thread_safety.hpp"

namespace zodaroridiz {

// What write_all handed to the system: everything, or `written` bytes before
// the descriptor refused the rest with `error`.
struct WriteResult {
    std::size_t written;
    int error;
    // Whether the bytes written end on a line boundary (or none were written).
    bool ends_line;
};

// Writes the parts in order to `fd`, in one writev(2) when the system takes
// them whole, going on after short writes, interruptions and a full
// non-blocking pipe. Async-signal-safe.
WriteResult write_all(int fd, std::string_view first, std::string_view second = {},
                      std::string_view third = {}) noexcept;

// How a sink writes to its descriptor; the defaults are a log file's.
struct SinkOptions {
    // The sink closes the descriptor when it is closed.
    bool owns_fd = false;
    // Each record goes to the system at once (a terminal, an unbuffered C
    // stdout), as a stream without a buffer would.
    bool immediate = false;
    // Runs before each write, outside signal handlers: the console hands
    // over what C stdio holds, so output of other code that came first
    // stays first.
    void (*before_write)() noexcept = nullptr;
};

// Collects whole records in a block the library owns and hands them to the
// descriptor in one write(2) that ends on a record boundary, so that
// writers sharing a file or a pipe never tear each other's lines. A block
// is PIPE_BUF bytes on a pipe, FIFO or socket (the most the kernel writes
// there without interleaving another writer) and 64 KiB elsewhere; a
// record larger than the block goes alone, in one write. An immediate sink
// (a terminal, an unbuffered C stdout) writes each record at once.
//
// Every change to the block happens under `lock`, so a background flusher
// or a signal handler that takes it sees whole records only; a handler that
// interrupted the holder itself defers instead (owner_lock.hpp). Every sink
// is on the registry, which the flusher and the endings write out.
//
// A write that fails loses the records it held and nothing more: the next
// one is tried again (a full disk may have room by then), on a line of its
// own when the failure cut one. A reader that has gone (EPIPE) does not come
// back, and the sink then writes nothing until it is opened again. On a
// pipe, every write holds the pipe's record lock (pipe_lock.hpp).
class Sink final : public SinkRegistry::Entry {
public:
    static constexpr std::size_t file_block = std::size_t{64} << 10;

    // On the registry from construction to destruction, open or not, so
    // that opening, switching and closing never wait for the registry.
    Sink() noexcept;
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Starts writing to `fd`; `sink.open(fd, {.owns_fd = true})` for a log
    // file.
    void open(int fd, SinkOptions options) EXCLUDES(lock);
    bool is_open() const noexcept { return fd_ >= 0; }
    // An open sink's owner: writes its records out, then goes on with `fd`
    // in place of its descriptor (closed after, when the sink owns it),
    // staying on the registry, so that no one sees it closed in between.
    void switch_to(int fd) noexcept EXCLUDES(lock);

    // Adds one record: its head and its message. The caller holds its
    // logger's lock, which counts for the fork gate. True when the flusher has
    // work (the record was left pending, or a pipe lock kept), so the caller
    // arms it (once for all the sinks a record went to). Always inline, as the copy into a block with room
    // is what almost every record takes (clang of the release build would
    // call it out of line).
    [[nodiscard, gnu::always_inline]] bool write(std::string_view head,
                                                 std::string_view message) EXCLUDES(lock) {
        const std::size_t size = head.size() + message.size();
        // An empty record (level 0, no message) adds nothing, and the block
        // of a sink that has taken none yet is not there to copy it into.
        if (size == 0) return false;
        OwnerLockGuard guard(lock, Nesting::inside);
        if (fd_ >= 0 && !broken_ && !options_.immediate &&
            pending_ + size <= capacity_) [[likely]] {
            copy_in(head, message);
            return true;
        }
        return add_other(head, message);
    }
    // Hands every pending record to the system.
    void flush() noexcept EXCLUDES(lock);
    // Flushes, then closes an owned descriptor. Closing a closed sink does
    // nothing.
    void close() noexcept EXCLUDES(lock);

private:
    bool write_out(Patience patience) noexcept override REQUIRES(lock);
    void forget_pending() noexcept override NO_THREAD_SAFETY_ANALYSIS { pending_ = 0; }

    // The settings that follow from the descriptor: a shared pipe, a block
    // size. The block is dropped when it is larger than the new size.
    void adopt(int fd) noexcept REQUIRES(lock);

    // The rest of write(), under `lock`: a closed, broken or immediate
    // sink, a record larger than the block, a full block or one to grow.
    // True as write() returns.
    bool add_other(std::string_view head, std::string_view message) REQUIRES(lock);
    // Appends the record to the block, which has room for it.
    void copy_in(std::string_view head, std::string_view message) noexcept REQUIRES(lock) {
        char* at = data_.get() + pending_;
        std::memcpy(at, head.data(), head.size());
        std::memcpy(at + head.size(), message.data(), message.size());
        pending_ += head.size() + message.size();
    }
    void reserve(std::size_t size) REQUIRES(lock);
    // Hands `first` and `second` to the system as one write, under the
    // pipe's record lock on a pipe, and notes a failure; false when
    // Patience::none passed the destination over and nothing was written.
    bool hand_over(std::string_view first, std::string_view second, Patience patience) noexcept
        REQUIRES(lock);
    void note(const WriteResult& result) noexcept REQUIRES(lock);

    // Its settings: changed by its owner alone, under `lock` (open,
    // switch_to, close), so the owner reads them without it (is_open() on
    // the hot path) and others with it.
    int fd_ = -1;
    SinkOptions options_;
    std::size_t block_ = file_block;
    // A pipe or FIFO, which other processes may write too.
    bool shared_pipe_ = false;
    // Its block and state, which the flusher and the endings change too.
    // The pipe's reader has gone: nothing more can be written.
    bool broken_ GUARDED_BY(lock) = false;
    // A failed write stopped inside a line: the next write ends it first.
    bool cut_line_ GUARDED_BY(lock) = false;
    std::unique_ptr<char[]> data_ GUARDED_BY(lock);
    std::size_t capacity_ GUARDED_BY(lock) = 0;
    std::size_t pending_ GUARDED_BY(lock) = 0;
};

}  // namespace zodaroridiz
