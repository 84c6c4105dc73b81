// fork() beside threads that wait for a destination and threads that change
// a logger, for ThreadSanitizer. One thread logs to a FIFO that nobody reads
// until the end, so it waits in a write holding the logger's lock and the
// sink's; another switches a second logger between two settings (name and
// file together) in one reconfigure each. Meanwhile the main thread forks:
// each fork returns promptly, and each child finds the second logger whole
// (its name matching its file) and can log and flush through both. At the
// end the FIFO is read: every record of the waiting thread is there once.
//
//     fork_race DIR >/dev/null
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cpp_logger.hpp"
#include "race_program.hpp"

namespace {

using zodaroridiz::CppLogger;

constexpr int forks = 40;
constexpr int records = 4000;

int fail(const std::string& what) { return race_program::fail("fork_race", what); }

std::string record(int number) { return "r" + std::to_string(number) + "\n"; }

// The child's check; its exit status.
int in_child(CppLogger& waiting, CppLogger& changing, const std::string& dir, int number) {
    const zodaroridiz::LoggerSettings now = changing.settings();
    if (now.file_path != dir + "/" + now.name + ".log") return 2;
    changing.log("child " + std::to_string(number) + "\n", 0, false,
                 dir + "/child" + std::to_string(number) + ".log");
    changing.flush();
    // The parent's pending records are not the child's: nothing of them
    // may come out here, and the child's own go nowhere it waits for.
    waiting.reconfigure({.level = 10});
    return waiting.settings().level == 10 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: fork_race DIR");
    const std::string dir = argv[1];
    const std::string fifo = dir + "/stalled.fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0) return fail("mkfifo");
    const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::string received;
    {
        CppLogger waiting({.name = "w", .file_path = fifo, .level = 0});
        CppLogger changing({.name = "a", .file_path = dir + "/a.log", .level = 0});
        std::thread writer([&] {
            for (int n = 0; n < records; ++n) waiting.log(record(n), 0, false, "");
        });
        std::atomic<bool> stop{false};
        std::thread switcher([&] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string name = i % 2 == 0 ? "b" : "a";
                changing.reconfigure({.name = name, .file_path = dir + "/" + name + ".log"});
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the FIFO is full
        for (int number = 0; number < forks; ++number) {
            const auto start = std::chrono::steady_clock::now();
            const pid_t pid = fork();
            if (pid == 0) _exit(in_child(waiting, changing, dir, number));
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) {
                return fail("fork waited for the stalled FIFO");
            }
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                return fail("child " + std::to_string(number) + " ended with status " +
                            std::to_string(status));
            }
        }
        stop.store(true);
        switcher.join();
        std::thread reader([&] {
            fcntl(read_end, F_SETFL, 0);
            char buffer[65536];
            for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) != 0;) {
                if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
            }
        });
        writer.join();
        waiting.close();
        reader.join();
    }
    ::close(read_end);
    std::string expected;
    for (int n = 0; n < records; ++n) expected += record(n);
    if (received != expected) return fail("the FIFO does not hold every record once, in order");
    for (int number = 0; number < forks; ++number) {
        const std::string text =
            race_program::read_file(dir + "/child" + std::to_string(number) + ".log");
        if (text != "child " + std::to_string(number) + "\n") {
            return fail("child " + std::to_string(number) + "'s new_file holds " + text);
        }
    }
    std::fputs("fork_race: ok\n", stderr);
    return 0;
}
