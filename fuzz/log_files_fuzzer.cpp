// Random sequences of construction, log, flush, close, reconfigure and
// destruction on files in a temporary folder, against a model of where each
// accepted record must end up: every accepted record is found exactly once
// in its file and once on the console, and nothing else is found, no other
// file either. Some paths hold {rank}, which names a file per rank.
//
// Routes whose outcome is not defined record by record are left out: a file
// opened with mode "w" is never shared (its writer keeps its own offset and
// would overwrite the others).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "cpp_logger.hpp"
#include "output/output.hpp"

namespace {

namespace fs = std::filesystem;
using zodaroridiz::CppLogger;

// Path texts by index; kNoFile is the empty path.
enum : int { kNoFile = -1 };
constexpr std::array<const char*, 8> kFiles = {
    "a.log", "b.log", "sub/c.log", "deep/er/d.log",
    "blocker/e.log",  // "blocker" is a regular file: create_directories throws
    "dir{rank}/",     // a directory: the open fails
    "r{rank}.log", "{rank}/{{rank}}.log",
};
constexpr int kThrows = 4;
constexpr int kCannotOpen = 5;

fs::path root;
// Standard error of the core; never destroyed, since std::cerr writes to it
// until the very end of the process.
std::ostringstream& errors = *new std::ostringstream;

std::string path_of(int file) { return file == kNoFile ? "" : (root / kFiles[file]).string(); }

// The file that path text `file` names for `rank`: {rank} replaced by it.
std::string file_of(int file, std::int32_t rank) {
    std::string path = kFiles[file];
    for (std::size_t at; (at = path.find("{rank}")) != std::string::npos;) {
        path.replace(at, 6, std::to_string(rank));
    }
    return path;
}

struct Logger {
    std::unique_ptr<CppLogger> real;
    std::int32_t level;
    std::int32_t rank;
    std::int32_t log_rank;
    int stored = kNoFile;  // file_path, with its tokens
    std::string open;      // the file log_file has open; empty for none
    bool truncating = false;
    std::string mode;
};

class Run {
public:
    explicit Run(FuzzedDataProvider& in) : in_(in) {}

    void step() {
        switch (in_.ConsumeIntegralInRange(0, 5)) {
            case 0: create(); break;
            case 1: case 2: log(); break;
            case 3: if (auto* l = pick()) l->real->flush(); break;
            case 4: if (auto* l = pick()) { l->real->close(); l->open.clear(); } break;
            case 5: in_.ConsumeBool() ? reconfigure() : destroy(); break;
        }
    }

    void finish() {
        loggers_.clear();  // destruction flushes and closes
        zodaroridiz::console().flush();
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(root));
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> modelled{"blocker"};
        for (const auto& [name, records] : expected_) {
            modelled.push_back(name);
            compare(read((root / name).string()), records, name.c_str());
        }
        std::sort(modelled.begin(), modelled.end());
        check(found == modelled, "the files made are the files modelled");
        compare(read_console(), console_, "console");
        check(errors.str() == expected_errors_, "standard error");
    }

private:
    int pick_file() { return in_.ConsumeIntegralInRange(-1, static_cast<int>(kFiles.size()) - 1); }
    std::int32_t pick_small() { return in_.ConsumeIntegralInRange(-1, 2); }

    Logger* pick() {
        if (loggers_.empty()) return nullptr;
        return &loggers_[in_.ConsumeIntegralInRange<std::size_t>(0, loggers_.size() - 1)];
    }

    // Another logger has file `name` open, or has it open truncating.
    bool shared(const std::string& name, const Logger* self, bool truncating_only) const {
        return std::any_of(loggers_.begin(), loggers_.end(), [&](const Logger& l) {
            return &l != self && l.open == name && (!truncating_only || l.truncating);
        });
    }

    // Whether opening `file` with `mode` for `self` at `rank` stays within
    // the model.
    bool allowed(int file, const std::string& mode, const Logger* self, std::int32_t rank) const {
        if (file == kNoFile || file == kThrows || file == kCannotOpen) return true;
        return !shared(file_of(file, rank), self, mode != "w");
    }

    // The model of open_file, at the logger's rank; the real call has
    // just run.
    void opened(Logger& l, bool threw) {
        const int file = l.stored;
        check(threw == (file == kThrows), "directory failure thrown exactly for the blocked path");
        if (threw) return;
        if (file == kCannotOpen) {
            expected_errors_ += "Failed to open file: " + (root / file_of(file, l.rank)).string() + "\n";
            return;
        }
        l.open = file_of(file, l.rank);
        l.truncating = l.mode == "w";
        if (l.truncating) expected_[l.open].clear();
        expected_[l.open];  // made, if empty
    }

    void create() {
        if (loggers_.size() >= 4) return;
        Logger l;
        l.stored = pick_file();
        l.mode = in_.ConsumeBool() ? "a" : "w";
        l.level = in_.ConsumeIntegralInRange(-1, 3) * 10;
        l.rank = pick_small();
        l.log_rank = pick_small();
        // A rank of -1 is detected at construction; "none" reads nothing
        // and gives rank 0 (of 1).
        if (!allowed(l.stored, l.mode, nullptr, l.rank == -1 ? 0 : l.rank)) return;
        bool threw = false;
        try {
            const std::string path = path_of(l.stored);
            l.real = std::make_unique<CppLogger>(zodaroridiz::LoggerOptions{
                .name = "n", .file_path = path, .mode = l.mode, .level = l.level,
                .rank = l.rank, .world_size = 2, .log_rank = l.log_rank});
        } catch (const fs::filesystem_error&) {
            threw = true;
        }
        if (l.rank == -1) l.rank = 0;
        if (l.stored == kNoFile) {
            check(!threw, "no file, no failure");
        } else {
            opened(l, threw);
        }
        if (!threw) loggers_.push_back(std::move(l));
    }

    void log() {
        Logger* l = pick();
        if (l == nullptr) return;
        const std::int32_t level = in_.ConsumeIntegralInRange(0, 3) * 10 - in_.ConsumeIntegralInRange(0, 1);
        int new_file = in_.ConsumeBool() ? pick_file() : kNoFile;
        if (new_file != kNoFile && shared(file_of(new_file, l->rank), nullptr, true)) new_file = kNoFile;
        const std::string id = std::to_string(next_id_++);
        bool threw = false;
        try {
            l->real->log("#" + id + "\n", level, in_.ConsumeBool(), path_of(new_file));
        } catch (const fs::filesystem_error&) {
            threw = true;
        }
        check(threw == (new_file == kThrows && accepted(*l, level)), "log throws only for the blocked path");
        if (!accepted(*l, level)) return;
        console_.push_back(id);
        if (new_file == kCannotOpen) {
            expected_errors_ += "Failed to open new file: " + (root / file_of(new_file, l->rank)).string() + "\n";
        } else if (new_file >= 0 && new_file != kThrows) {
            expected_[file_of(new_file, l->rank)].push_back(id);
        } else if (new_file == kNoFile && !l->open.empty()) {
            expected_[l->open].push_back(id);
        }
    }

    static bool accepted(const Logger& l, std::int32_t level) {
        return level >= l.level && (l.log_rank == -1 || l.log_rank == l.rank);
    }

    void reconfigure() {
        Logger* l = pick();
        if (l == nullptr) return;
        const int file = pick_file();
        const std::string mode = std::array<const char*, 3>{"", "a", "w"}[in_.ConsumeIntegralInRange(0, 2)];
        const std::int32_t level = in_.ConsumeBool() ? -1 : in_.ConsumeIntegralInRange(0, 3) * 10;
        const std::int32_t rank = pick_small();
        const std::int32_t log_rank = pick_small();
        const std::string new_mode = mode.empty() ? l->mode : mode;
        const std::int32_t new_rank = rank == -1 ? l->rank : rank;
        // The same text is the same path, whatever rank it names now.
        const bool reopens = file != kNoFile && file != l->stored;
        if (reopens && !allowed(file, new_mode, l, new_rank)) return;
        bool threw = false;
        try {
            l->real->reconfigure({.name = "", .file_path = path_of(file), .mode = mode,
                                 .level = level, .use_rank = false, .rank = rank,
                                 .world_size = 2, .log_rank = log_rank});
        } catch (const fs::filesystem_error&) {
            threw = true;
        }
        // The new path is opened last, with every other setting made.
        l->mode = new_mode;
        l->rank = new_rank;
        if (level != -1) l->level = level;
        if (log_rank != -1) l->log_rank = log_rank;
        if (reopens) {
            l->stored = file;
            l->open.clear();
            opened(*l, threw);
        } else {
            check(!threw, "reconfigure without a new path does not throw");
        }
    }

    void destroy() {
        if (loggers_.empty()) return;
        loggers_.erase(loggers_.begin() +
                       in_.ConsumeIntegralInRange<std::ptrdiff_t>(0, loggers_.size() - 1));
    }

    static std::string read(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }

    static std::string read_console() {
        std::string text;
        char block[1 << 16];
        check(lseek(STDOUT_FILENO, 0, SEEK_SET) == 0, "console rewind");
        for (ssize_t n; (n = ::read(STDOUT_FILENO, block, sizeof block)) > 0;) text.append(block, n);
        return text;
    }

    // Each line holds one record and ends with its "#id"; a torn, doubled,
    // lost or stray record makes the sorted id lists differ.
    static void compare(const std::string& text, std::vector<std::string> want, const char* where) {
        std::vector<std::string> got;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            check(end != std::string::npos, "unterminated line");
            const std::string line = text.substr(start, end - start);
            const std::size_t hash = line.find('#');
            check(hash != std::string::npos && line.find('#', hash + 1) == std::string::npos,
                  "a line that is not one record");
            got.push_back(line.substr(hash + 1));
            start = end + 1;
        }
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        if (got != want) std::fprintf(stderr, "in %s: %zu records, %zu expected\n", where, got.size(), want.size());
        check(got == want, "records differ from the model");
    }

    FuzzedDataProvider& in_;
    std::vector<Logger> loggers_;
    // Records by file, relative to the folder; every file made has an entry.
    std::map<std::string, std::vector<std::string>> expected_;
    std::vector<std::string> console_;
    std::string expected_errors_;
    std::uint64_t next_id_ = 0;
};

void reset_folder() {
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream(root / "blocker") << "a file, not a directory\n";
    errors.str("");
    // The console goes to a file of its own, emptied for every input.
    check(ftruncate(STDOUT_FILENO, 0) == 0 && lseek(STDOUT_FILENO, 0, SEEK_SET) == 0,
          "console reset");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where possible: every input creates and removes its files.
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr) base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string folder = std::string(base) + "/zodaroridiz-fuzz-XXXXXX";
    check(mkdtemp(folder.data()) != nullptr, "temporary folder");
    root = fs::path(folder) / "files";
    const int console = open((fs::path(folder) / "console").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    check(console >= 0 && dup2(console, STDOUT_FILENO) == STDOUT_FILENO, "console file");
    close(console);
    std::cerr.rdbuf(errors.rdbuf());
    static const fs::path keep = folder;
    std::atexit([] { std::error_code ignored; fs::remove_all(keep, ignored); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reset_folder();
    FuzzedDataProvider in(data, size);
    Run run(in);
    for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps) run.step();
    run.finish();
    return 0;
}
