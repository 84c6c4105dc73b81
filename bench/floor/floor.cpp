// The floors that the logger is measured against: `Floor.log` is the cost of
// the call alone (argument conversion included), `Writer.log` the call plus
// writing a line, formatted beforehand, through std::cout and a std::ofstream,
// and `Limit.log` the practical limit: a fixed head and the message copied
// into two blocks that go to the kernel in one write(2) each when full.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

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

// Hands every byte of `parts` to the kernel; more than one call only when
// the kernel takes less (a signal, a full disk).
void write_all(int fd, iovec* parts, int count) {
    while (count > 0) {
        ssize_t done = ::writev(fd, parts, count);
        if (done < 0) return;
        for (; count > 0 && static_cast<std::size_t>(done) >= parts->iov_len; ++parts, --count)
            done -= static_cast<ssize_t>(parts->iov_len);
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= static_cast<std::size_t>(done);
        }
    }
}

// Whole records of one destination, written out when the next would not fit;
// a record larger than the block goes alone, in one write.
class Block {
public:
    static constexpr std::size_t capacity = 64 * 1024;

    explicit Block(int fd) : fd_(fd), data_(capacity) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    void append(std::string_view head, std::string_view msg) {
        const std::size_t size = head.size() + msg.size();
        if (used_ + size > capacity) write_out();
        if (size > capacity) {
            iovec parts[] = {{const_cast<char*>(head.data()), head.size()},
                             {const_cast<char*>(msg.data()), msg.size()}};
            write_all(fd_, parts, 2);
            return;
        }
        std::memcpy(data_.data() + used_, head.data(), head.size());
        std::memcpy(data_.data() + used_ + head.size(), msg.data(), msg.size());
        used_ += size;
    }

    void write_out() {
        if (used_ == 0) return;
        iovec all{data_.data(), used_};
        write_all(fd_, &all, 1);
        used_ = 0;
    }

private:
    int fd_;
    std::size_t used_ = 0;
    std::vector<char> data_;
};

class Limit {
public:
    Limit(std::string_view file_path, std::string_view head)
        : head_(head),
          fd_(::open(std::string(file_path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)),
          console_(STDOUT_FILENO), file_(fd_) {}
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;
    ~Limit() {
        flush();
        if (fd_ >= 0) ::close(fd_);
    }

    void log(std::string_view msg, std::int32_t, bool, std::string_view) {
        console_.append(head_, msg);
        file_.append(head_, msg);
    }

    void flush() {
        console_.write_out();
        file_.write_out();
    }

private:
    std::string head_;
    int fd_;
    Block console_;
    Block file_;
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
    nb::class_<Limit> limit(m, "Limit");
    limit.def(nb::init<std::string_view, std::string_view>(),
              nb::arg("file_path"), nb::arg("head"));
    def_log(limit);
    limit.def("flush", &Limit::flush);
}
