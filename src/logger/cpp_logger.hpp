// CppLogger: a logger's settings, its main log file and its operations.
//
// The road of a record: log() drops it by level and by log_rank with integer
// comparisons alone; an accepted record has the head of its line built once
// (rank prefix first when asked, then the stamp, name and level: RecordHead,
// which within one second only rewrites the milliseconds), and the head and
// the message, copied from the caller's memory, go to the console sink and
// then to exactly one file: the call's new_file, or log_file when it is
// open. Sinks hold whole records until their block
// fills, a flush, or the flusher's delay (output/output.hpp).
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>

#include "record_line.hpp"
#include "output/output.hpp"

namespace zodaroridiz {

class CppLogger : public std::basic_streambuf<char> {
public:
    CppLogger(std::string_view name, std::string_view file_path,
              std::string_view mode, std::int32_t level, bool use_rank,
              std::int32_t rank, std::int32_t world_size,
              std::string_view auto_detect_env, std::int32_t log_rank);
    ~CppLogger() override;

    CppLogger(const CppLogger&) = delete;
    CppLogger& operator=(const CppLogger&) = delete;

    void log(std::string_view msg, std::int32_t level, bool use_rank,
             std::string_view new_file);
    void flush();
    void close();
    void reconfigure(std::string_view name, std::string_view file_path,
                     std::string_view mode, std::int32_t level, bool use_rank,
                     std::int32_t rank, std::int32_t world_size,
                     std::string_view auto_detect_env, std::int32_t log_rank);

    // Log files (log_files.cpp).
    void open_log_file();
    static void write_to_new_file(std::string_view head, std::string_view msg,
                                  std::string_view new_file);

    std::string name;
    std::string file_path;
    std::string mode;
    std::int32_t level;
    std::int32_t rank;
    std::int32_t world_size;
    std::int32_t log_rank;
    bool use_rank;
    // The main log file; closed when there is none.
    Sink log_file;

private:
    RecordHead head_;
};

}  // namespace zodaroridiz
