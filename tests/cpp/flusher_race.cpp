// Races of the output path, for ThreadSanitizer: two threads, each with its
// own logger, add records to the shared console and to log files while the
// flusher thread writes them out; they pause now and then so that the
// flusher wakes in the middle of a burst, and switch and close files, so
// sinks join and leave the registry under the flusher. Afterwards every
// record must be in its file exactly once, in order.
//
//     flusher_race DIR >/dev/null
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cpp_logger.hpp"
#include "race_program.hpp"

namespace {

using zodaroridiz::CppLogger;

int fail(const std::string& what) { return race_program::fail("flusher_race", what); }

using race_program::read_file;

// One thread's work: `rounds` rounds of records, alternating between the
// files `first` and `first + 1`; returns what each file must hold.
std::vector<std::string> log_rounds(const std::string& dir, int first) {
    constexpr int rounds = 30;
    constexpr int per_round = 2000;
    const auto path = [&](int file) { return dir + "/" + std::to_string(first + file) + ".log"; };
    std::vector<std::string> expected(2);
    CppLogger log({.name = "race", .file_path = path(0), .mode = "w", .level = 0});
    for (int round = 0; round < rounds; ++round) {
        const int file = round % 2;
        log.reconfigure({.file_path = path(file), .mode = round == 1 ? "w" : "a"});
        for (int i = 0; i < per_round; ++i) {
            const std::string msg = std::to_string(first) + ":" + std::to_string(round) + ":" +
                                    std::to_string(i) +
                                    std::string(static_cast<std::size_t>(i % 300), 'x') + "\n";
            log.log(msg, 0, false, "");
            expected[static_cast<std::size_t>(file)] += msg;
            // Now and then a pause longer than the flusher's delay.
            if (i == per_round / 2 && round % 4 == first % 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(80));
            }
        }
        if (round % 5 == 4) log.close();  // the next reconfigure opens it again
    }
    return expected;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: flusher_race DIR");
    const std::string dir = argv[1];
    std::vector<std::string> second;
    std::thread other([&] { second = log_rounds(dir, 2); });
    const std::vector<std::string> first = log_rounds(dir, 0);
    other.join();
    const std::vector<std::string> expected{first[0], first[1], second[0], second[1]};
    for (std::size_t file = 0; file < expected.size(); ++file) {
        const std::string path = dir + "/" + std::to_string(file) + ".log";
        if (read_file(path) != expected[file]) {
            return fail(path + " does not hold its records exactly once, in order");
        }
    }
    std::fputs("flusher_race: ok\n", stderr);
    return 0;
}
