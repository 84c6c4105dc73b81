// The wait for standard output's reader.
#include "console_reader.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/output.hpp"

namespace zodaroridiz {

namespace {

bool stdout_is_pipe() noexcept {
    struct stat st {};
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The watch on one terminal's device, made again for another terminal.
class TerminalWatch {
public:
    // Starts watching `terminal` with no write seen yet; false when it
    // cannot be watched.
    bool restart(int terminal) noexcept {
        struct stat st {};
        if (fstat(terminal, &st) != 0) return false;
        if (fd_ < 0 || st.st_rdev != device_) {
            close();
            fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd_ < 0) return false;
            std::array<char, 32> path{};
            std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", terminal);
            if (inotify_add_watch(fd_, path.data(), IN_MODIFY) < 0) {
                close();
                return false;
            }
            device_ = st.st_rdev;
        }
        (void)written();
        return true;
    }

    // Whether a write came since the last call, waiting for one at most
    // `timeout_ms`.
    bool written(int timeout_ms = 0) noexcept {
        pollfd p{fd_, POLLIN, 0};
        if (timeout_ms > 0) {
            Waiting::begin();
            if (poll(&p, 1, timeout_ms) <= 0) return false;
        }
        bool seen = false;
        std::array<char, 4096> events{};
        while (read(fd_, events.data(), events.size()) > 0) seen = true;
        return seen;
    }

    void close() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    dev_t device_ = 0;
};

// The callers' shared state: they come one at a time under a display's
// lock, and the mutex makes that sure.
struct ReaderState {
    std::mutex lock;
    TerminalWatch terminal;
    // Between watch() and hand_over(), when the terminal is watched.
    bool watching = false;
    // Set by a wait that reached its limit: no call waits for that again
    // until it is seen (the pipe empty, a write of the reader's).
    bool pipe_stalled = false;
    bool terminal_silent = false;
};
ReaderState state;

std::unique_lock<std::mutex> lock_state() noexcept {
    std::unique_lock held(state.lock, std::try_to_lock);
    if (!held.owns_lock()) {
        Waiting::begin();
        held.lock();
    }
    return held;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) noexcept {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Until the pipe is empty or the deadline: false when it is not.
bool wait_for_empty_pipe(std::chrono::steady_clock::time_point deadline) noexcept {
    // A reader that is running takes the bytes within microseconds, one
    // that waits for a processor within milliseconds: the pause doubles
    // from 10 us, to at most 1 ms.
    long pause_ns = 10'000;
    for (;;) {
        int unread = 0;
        if (ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0 || unread == 0) return true;
        if (state.pipe_stalled || std::chrono::steady_clock::now() >= deadline) return false;
        Waiting::begin();
        const timespec pause{0, pause_ns};
        nanosleep(&pause, nullptr);
        if (pause_ns < 1'000'000) pause_ns *= 2;
    }
}

}  // namespace

void ConsoleReader::watch(int terminal) noexcept {
    const auto held = lock_state();
    state.watching =
        stdout_is_pipe() && isatty(terminal) == 1 && state.terminal.restart(terminal);
}

void ConsoleReader::hand_over(std::chrono::milliseconds limit) noexcept {
    console().flush();
    if (!stdout_is_pipe()) return;
    const auto held = lock_state();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    state.pipe_stalled = !wait_for_empty_pipe(deadline);
    if (!state.watching || state.pipe_stalled) return;
    state.watching = false;
    state.terminal_silent =
        !state.terminal.written(state.terminal_silent ? 0 : remaining_ms(deadline));
}

void ConsoleReader::reset_in_child() noexcept {
    // The forking thread alone: another may have held the lock, and the
    // watch's descriptor shares its events with the parent's.
    std::construct_at(&state.lock);
    state.terminal.close();
    state.watching = state.pipe_stalled = state.terminal_silent = false;
}

}  // namespace zodaroridiz
