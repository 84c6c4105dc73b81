// Races of one logger used by many threads at once, as the binding allows
// since calls give the interpreter lock up while they wait, for
// ThreadSanitizer: four threads log to one logger while a fifth switches its
// file and its JSON file between two paths each with reconfigure, flushes
// it and reads its settings, and a sixth logs to a second logger, some
// records to a new_file. Afterwards the two files of the first logger hold
// every record once, whole, each thread's in order in each file, and so do
// its two JSON files (one object a line); the second logger's file and its
// new_file hold theirs exactly.
//
//     logger_threads DIR >/dev/null
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cpp_logger.hpp"
#include "race_program.hpp"

namespace {

using zodaroridiz::CppLogger;

constexpr int writers = 4;
constexpr int per_writer = 20000;

int fail(const std::string& what) { return race_program::fail("logger_threads", what); }

using race_program::read_file;

std::string record(int writer, int number) {
    return std::to_string(writer) + ":" + std::to_string(number) + ":" +
           std::string(static_cast<std::size_t>(number % 200), 'x') + "\n";
}

// Adds the numbers of each writer's records in `text` to `seen`; false when
// a line is no whole record or a writer's records are out of order.
bool read_records(const std::string& text, std::map<int, std::vector<int>>& seen) {
    std::map<int, int> last;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const int writer = std::atoi(line.c_str());
        const int number = std::atoi(line.c_str() + line.find(':') + 1);
        if (line + "\n" != record(writer, number)) return false;
        if (last.count(writer) != 0 && number <= last[writer]) return false;
        last[writer] = number;
        seen[writer].push_back(number);
    }
    return true;
}

// The messages of the JSON objects in `text`, one a line, as the lines
// read_records reads; a line that is no whole object gives an empty result.
std::string json_messages(const std::string& text) {
    constexpr std::string_view start = "\"msg\":\"", end = "\",\"rank\":";
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t from = line.find(start), to = line.find(end);
        if (!line.starts_with("{\"time\":") || !line.ends_with("}") ||
            from == std::string::npos || to == std::string::npos) {
            return "torn\n";
        }
        out += line.substr(from + start.size(), to - from - start.size()) + "\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: logger_threads DIR");
    const std::string dir = argv[1];
    const std::string a = dir + "/a.log", b = dir + "/b.log";
    const std::string other = dir + "/other.log", extra = dir + "/extra.log";
    const std::string a_json = dir + "/a.jsonl", b_json = dir + "/b.jsonl";
    {
        CppLogger shared({.name = "shared", .file_path = a, .level = 0, .json_file = a_json});
        CppLogger second({.name = "second", .file_path = other, .mode = "w", .level = 0});
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                for (int n = 0; n < per_writer; ++n) shared.log(record(w, n), 0, false, "");
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < 400; ++i) {
                shared.reconfigure({.file_path = i % 2 == 0 ? b : a,
                                    .json_file = i % 2 == 0 ? b_json : a_json});
                shared.flush();
                if (shared.settings().name != "shared") std::abort();
            }
        });
        threads.emplace_back([&] {
            for (int n = 0; n < per_writer; ++n) {
                second.log(record(writers, n), 0, false, n % 100 == 0 ? extra : "");
            }
        });
        for (std::thread& t : threads) t.join();
    }
    std::map<int, std::vector<int>> seen;
    if (!read_records(read_file(a), seen) || !read_records(read_file(b), seen)) {
        return fail("a.log or b.log holds a torn record or one out of order");
    }
    std::map<int, std::vector<int>> seen_json;
    if (!read_records(json_messages(read_file(a_json)), seen_json) ||
        !read_records(json_messages(read_file(b_json)), seen_json)) {
        return fail("a.jsonl or b.jsonl holds a torn object or one out of order");
    }
    std::vector<int> all(per_writer);
    for (int n = 0; n < per_writer; ++n) all[static_cast<std::size_t>(n)] = n;
    for (int w = 0; w < writers; ++w) {
        for (auto* files : {&seen, &seen_json}) {
            std::vector<int>& numbers = (*files)[w];
            std::sort(numbers.begin(), numbers.end());
            if (numbers != all) return fail("the files of `shared` do not hold every record once");
        }
    }
    std::string in_other, in_extra;
    for (int n = 0; n < per_writer; ++n) (n % 100 == 0 ? in_extra : in_other) += record(writers, n);
    if (read_file(other) != in_other || read_file(extra) != in_extra) {
        return fail("other.log or extra.log does not hold its records exactly, in order");
    }
    std::fputs("logger_threads: ok\n", stderr);
    return 0;
}
