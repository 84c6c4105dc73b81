// Whole-record console output on file descriptor 1.
#include "console.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <unistd.h>

#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#define ZODARORIDIZ_HAS_STDIO_EXT 1
#endif

namespace zodaroridiz {

namespace {

// C standard output unbuffered (python -u, PYTHONUNBUFFERED) or line
// buffered asks for prompt output.
bool c_stdout_wants_prompt_output() {
#ifdef ZODARORIDIZ_HAS_STDIO_EXT
    return __fbufsize(stdout) == 1 || __flbf(stdout) != 0;
#else
    return false;
#endif
}

// Standard output may be non-blocking (a flag on a file description that
// other processes share); a full pipe then refuses the write instead of
// waiting, and the record would be lost. Wait for room as a blocking
// descriptor would.
bool wait_until_writable() {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    for (;;) {
        if (::poll(&out, 1, -1) >= 0) return (out.revents & POLLNVAL) == 0;
        if (errno != EINTR) return false;
    }
}

}  // namespace

Console& Console::instance() {
    // Never destroyed: the exit handler flushes it after static destructors
    // of other translation units may have run.
    static Console* console = new Console();
    return *console;
}

// One block is at most PIPE_BUF bytes, the size the kernel writes to a pipe
// without interleaving another writer.
Console::Console()
    : block_(PIPE_BUF),
      immediate_(isatty(STDOUT_FILENO) == 1 ||
                 c_stdout_wants_prompt_output()) {}

void Console::write(std::string_view record) {
    if (failed_) return;
    if (immediate_ || record.size() > block_) {
        hand_over();
        write_out(record.data(), record.size());
        return;
    }
    if (pending_.size() + record.size() > block_) hand_over();
    pending_.append(record);
}

void Console::flush() {
    hand_over();
    std::cout.flush();
}

void Console::hand_over() {
    if (pending_.empty()) return;
    write_out(pending_.data(), pending_.size());
    pending_.clear();
}

void Console::write_out(const char* data, std::size_t size) {
    if (failed_) return;
    // Whatever other code put into the C++ or C stream goes first.
    std::cout.flush();
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_writable()) continue;
            failed_ = true;  // like a stream: stay failed, skip later writes
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace zodaroridiz
