// CppLogger: a logger's settings, its main log file and its operations.
//
// The road of a record: log() drops it by level and by log_rank with integer
// comparisons alone; an accepted record has the head of its line built once
// (rank prefix first when asked, then the stamp, name and level: RecordHead,
// which within one second only rewrites the milliseconds), and the head and
// the message, copied from the caller's memory, go to the console sink and
// then to exactly one file: the call's new_file, or log_file when it is
// open. A record for log_file also goes to json_sink, as its JSON object
// (record_json.hpp), which the console takes instead of the line when
// console_format is "json". Sinks hold whole records until their block
// fills, a flush, or the flusher's delay (output/output.hpp).
//
// Threads: any number may call one logger at once. Its settings, its record
// heads and its log file are under `lock`, which every operation takes; a
// record that the filters drop is told from the gate, one word that holds
// what the filters need, without the lock. `lock` comes before every lock of
// the output path, and fork() takes every logger's (logger_list.hpp).
#pragma once

#include <atomic>
#include <exception>
#include <cstdint>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "record_json.hpp"
#include "record_line.hpp"
#include "output/output.hpp"

namespace zodaroridiz {

// What one reconfigure call passes. An empty member was not passed and leaves
// its setting as it is; so do the values that keep it (an empty name, path or
// mode, a -1 level, rank, world size or log_rank). auto_detect_env is no
// setting: left out, it names no launcher.
struct Reconfiguration {
    std::optional<std::string_view> name{};
    std::optional<std::string_view> file_path{};
    std::optional<std::string_view> mode{};
    std::optional<std::int32_t> level{};
    std::optional<bool> use_rank{};
    std::optional<std::int32_t> rank{};
    std::optional<std::int32_t> world_size{};
    std::string_view auto_detect_env = "none";
    std::optional<std::int32_t> log_rank{};
    // An empty json_file ends the JSON file.
    std::optional<std::string_view> json_file{};
    std::optional<std::string_view> console_format{};
};

// A logger's settings as they stand, copied out under its lock.
struct LoggerSettings {
    std::string name;
    std::string file_path;
    std::string mode;
    std::int32_t level;
    bool use_rank;
    std::int32_t rank;
    std::int32_t world_size;
    std::int32_t log_rank;
    std::string json_file;
    std::string console_format;
};

class CppLogger : public std::basic_streambuf<char> {
public:
    CppLogger(std::string_view name, std::string_view file_path,
              std::string_view mode, std::int32_t level, bool use_rank,
              std::int32_t rank, std::int32_t world_size,
              std::string_view auto_detect_env, std::int32_t log_rank,
              std::string_view json_file = "", std::string_view console_format = "text");
    ~CppLogger() override;

    CppLogger(const CppLogger&) = delete;
    CppLogger& operator=(const CppLogger&) = delete;

    void log(std::string_view msg, std::int32_t level, bool use_rank,
             std::string_view new_file);
    // A record that brings its own name, level name and time (one of the
    // standard logging module): filtered as log's records are, but
    // `every_rank` lets it through log_rank, then written to the console
    // and the log file behind its own head. `msg` carries its line feed.
    // Its JSON object takes its level name and message from `fields` when
    // given, and the members that only fields have.
    void log_record(std::string_view name, std::int32_t level,
                    std::string_view level_name, SecondAndMilli when,
                    std::string_view msg, bool every_rank,
                    const RecordFields* fields = nullptr);
    // Whether a record would be written as JSON: a caller gathers the
    // members of `fields` only then. Without the lock; a record whose
    // fields were not gathered has the members of the line alone.
    bool wants_json() const noexcept { return json_wanted_.load(std::memory_order_relaxed); }
    // The two filters, from the gate: the threshold, and log_rank unless
    // `every_rank`. Without the lock; an operation that passes them checks
    // again under it.
    bool accepts(std::int32_t level, bool every_rank) const noexcept {
        const std::uint64_t gate = gate_.load(std::memory_order_relaxed);
        return level >= static_cast<std::int32_t>(static_cast<std::uint32_t>(gate >> 1)) &&
               (every_rank || (gate & 1) != 0);
    }
    void flush() EXCLUDES(lock);
    void close() EXCLUDES(lock);
    void reconfigure(const Reconfiguration& asked) EXCLUDES(lock);
    LoggerSettings settings() EXCLUDES(lock);

    OwnerLock lock;
    std::string name GUARDED_BY(lock);
    std::string file_path GUARDED_BY(lock);
    std::string mode GUARDED_BY(lock);
    std::int32_t level GUARDED_BY(lock);
    std::int32_t rank GUARDED_BY(lock);
    std::int32_t world_size GUARDED_BY(lock);
    // The launcher's local rank when it gave one with the rank, else the rank.
    std::int32_t local_rank GUARDED_BY(lock);
    std::int32_t log_rank GUARDED_BY(lock);
    bool use_rank GUARDED_BY(lock);
    // The main log file; closed when there is none. Opened and closed under
    // `lock`; its records are under its own.
    Sink log_file;
    // The path of the JSON file, with its tokens; "" for none.
    std::string json_file GUARDED_BY(lock);
    // console_format is "json".
    bool console_json GUARDED_BY(lock) = false;
    // The JSON file, opened and closed as log_file.
    Sink json_sink;

private:
    friend class LoggerList;

    // Log files (log_files.cpp). Both open their path with its tokens
    // ({rank}, {world_size}, {local_rank}, {host}, {pid}) replaced.
    // Each opens `path`, with the logger's mode, into `sink`.
    void open_file(Sink& sink, const std::string& path) REQUIRES(lock);
    void write_to_new_file(std::string_view head, std::string_view msg,
                           std::string_view new_file) const REQUIRES(lock);
    // Whether a record takes a JSON object: the console's, or the JSON
    // file's when the record goes to the log file.
    bool takes_json(bool to_log_file) const REQUIRES(lock) {
        return console_json || (to_log_file && json_sink.is_open());
    }
    // The line to the console, then to the log file when it is open and
    // `to_log_file`: a record that takes no JSON.
    void write_line(std::string_view head, std::string_view msg, bool to_log_file)
        REQUIRES(lock);
    // A record that takes JSON (takes_json): the console gets its line or
    // its object `json`, the log file its line and the JSON file its object,
    // each when it is open and `to_log_file`.
    [[gnu::always_inline]] void write_record(std::string_view head, std::string_view msg,
                                             bool to_log_file, const JsonLine& json)
        REQUIRES(lock) {
        bool pending = console_json ? console().write(json.head, json.body)
                                    : console().write(head, msg);
        if (to_log_file && log_file.is_open()) pending |= log_file.write(head, msg);
        if (to_log_file && json_sink.is_open()) pending |= json_sink.write(json.head, json.body);
        if (pending) Flusher::arm_if_idle();
    }
    // log()'s record with its JSON object, apart from log() so that a
    // record without JSON does not carry its setup.
    [[gnu::noinline]] void write_with_json(std::string_view head, std::string_view msg,
                                           bool to_log_file, std::int32_t level,
                                           SecondAndMilli when) REQUIRES(lock);
    // reconfigure's switch of `path` (the log file's or the JSON file's) to
    // `new_path`; an empty one opens nothing. A failure to create its
    // directories is kept in `failed`, unless one is kept already.
    void switch_file(Sink& sink, std::string& path, std::string_view new_path,
                     std::exception_ptr& failed) REQUIRES(lock);
    void close_files() REQUIRES(lock) {
        log_file.close();
        json_sink.close();
        update_json_wanted();
    }
    void update_json_wanted() REQUIRES(lock) {
        json_wanted_.store(console_json || json_sink.is_open(), std::memory_order_relaxed);
    }
    // After a change of the level, the rank or log_rank.
    void update_gate() REQUIRES(lock) {
        const bool writes = log_rank == -1 || log_rank == rank;
        gate_.store(std::uint64_t{static_cast<std::uint32_t>(level)} << 1 | writes,
                    std::memory_order_relaxed);
    }

    RecordHead head_ GUARDED_BY(lock);
    GivenRecordHead given_head_ GUARDED_BY(lock);
    JsonRecord json_ GUARDED_BY(lock);
    std::atomic<bool> json_wanted_{false};
    // The threshold in bits 1 to 32, whether this rank writes in bit 0.
    std::atomic<std::uint64_t> gate_{0};
    // Links of the list of loggers (logger_list.hpp).
    CppLogger* prev_ = nullptr;
    CppLogger* next_ = nullptr;
};

}  // namespace zodaroridiz
