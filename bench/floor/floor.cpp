// The floors that the logger is measured against: `Floor.log` is the cost of
// the call alone (argument conversion included), `Writer.log` the call plus
// writing a line, formatted beforehand, through std::cout and a std::ofstream.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#ifndef FLOOR_PLAIN_INT32
#include "int32_arg.hpp"
#endif

namespace nb = nanobind;

namespace {

#ifdef FLOOR_PLAIN_INT32
using LevelArg = std::int32_t;
std::int32_t level_of(LevelArg level) { return level; }
#else
using LevelArg = zodaroridiz::Int32Arg;
std::int32_t level_of(LevelArg level) { return level.value; }
#endif

class Floor {
public:
    // Kept out of line so that the call really reaches a function.
    [[gnu::noinline]] void log(std::string_view msg, std::int32_t level,
                               bool use_rank, std::string_view new_file) {
        asm volatile("" ::"r"(msg.data()), "r"(level), "r"(use_rank),
                     "r"(new_file.data()));
    }
};

class Writer {
public:
    Writer(std::string_view file_path, std::string_view line)
        : line_(line), file_(std::string(file_path), std::ios::app) {}

    void log(std::string_view, std::int32_t, bool, std::string_view) {
        std::cout.write(line_.data(), static_cast<std::streamsize>(line_.size()));
        file_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    }

    void flush() {
        std::cout.flush();
        file_.flush();
    }

private:
    std::string line_;
    std::ofstream file_;
};

}  // namespace

// The same `log` signature, names and defaults as the library's binding.
template <typename T>
void def_log(nb::class_<T>& cls) {
    cls.def(
        "log",
        [](T& self, std::string_view msg, LevelArg level, bool use_rank,
           std::string_view new_file) {
            self.log(msg, level_of(level), use_rank, new_file);
        },
        nb::arg("msg"), nb::arg("level"), nb::arg("use_rank") = false,
        nb::arg("new_file") = "");
}

NB_MODULE(bench_floor, m) {
    nb::class_<Floor> floor(m, "Floor");
    floor.def(nb::init<>());
    def_log(floor);
    nb::class_<Writer> writer(m, "Writer");
    writer.def(nb::init<std::string_view, std::string_view>(),
               nb::arg("file_path"), nb::arg("line"));
    def_log(writer);
    writer.def("flush", &Writer::flush);
}
