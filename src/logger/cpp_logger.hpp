// CppLogger: a logger's settings, its main log file and its operations.
//
// The road of a record: log() drops it by level and by log_rank with integer
// comparisons alone; an accepted record has the head of its line built once
// (rank prefix first when asked, then the stamp, name and level: RecordHead,
// which within one second only rewrites the milliseconds), and the head and
// the message, copied from the caller's memory, go to the console sink and
// then to exactly one file: the call's new_file, or the log file when it is
// open. A record for the log file also goes to the JSON file, as its JSON
// object (record_json.hpp), which the console takes instead of the line
// when console_format is "json". Sinks hold whole records until their block
// fills, a flush, or the flusher's delay (output/output.hpp).
//
// Threads: any number may call one logger at once. Its lock (the locks'
// table: output/locks.hpp) guards its settings, its record heads and its
// log file, and every operation takes it; a record that the filters drop is
// told from the gate (gated_settings.hpp) without it. A change waits for
// what it waits for (a file to open, the old file to be written out) before
// it changes anything, so a fork while it waits sees the logger as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "gated_settings.hpp"
#include "output/output.hpp"
#include "record_json.hpp"
#include "record_line.hpp"

namespace zodaroridiz {

// What a logger is made with: the constructor's parameters and defaults.
struct LoggerOptions {
    std::string_view name;
    std::string_view file_path = "";
    std::string_view mode = "a";
    std::int32_t level = -1;
    bool use_rank = false;
    std::int32_t rank = 0;
    std::int32_t world_size = 1;
    std::string_view auto_detect_env = "none";
    std::int32_t log_rank = -1;
    std::string_view json_file = "";
    // "text" or "json"; any other value is refused (std::invalid_argument).
    std::string_view console_format = "text";
    std::optional<std::int32_t> all_ranks_level{};
};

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
    // Passed empty, it ends the all-ranks threshold.
    std::optional<std::optional<std::int32_t>> all_ranks_level{};
};

class CppLogger : public std::basic_streambuf<char> {
public:
    explicit CppLogger(const LoggerOptions& options);
    ~CppLogger() override;

    CppLogger(const CppLogger&) = delete;
    CppLogger& operator=(const CppLogger&) = delete;

    void log(std::string_view msg, std::int32_t level, bool use_rank,
             std::string_view new_file) EXCLUDES(settings_.lock) {
        if (accepts(level, RankRule::logger)) log_passed(msg, level, use_rank, new_file);
    }
    // log() for a record that accepts() passed already, without the lock:
    // a caller that tells dropped records itself, before any other work.
    // The filters are asked again under the lock.
    void log_passed(std::string_view msg, std::int32_t level, bool use_rank,
                    std::string_view new_file) EXCLUDES(settings_.lock);
    // A record that brings its own name, level name and time (one of the
    // standard logging module): filtered as log's records are, but with
    // `rule` deciding on log_rank, then written to the console
    // and the log file behind its own head. `msg` carries its line feed.
    // Its JSON object takes its level name and message from `fields` when
    // given, and the members that only fields have.
    void log_record(std::string_view name, std::int32_t level,
                    std::string_view level_name, SecondAndMilli when,
                    std::string_view msg, RankRule rule,
                    const RecordFields* fields = nullptr) EXCLUDES(settings_.lock);
    // Whether a record would be written as JSON: a caller gathers the
    // members of `fields` only then. Without the lock; a record whose
    // fields were not gathered has the members of the line alone.
    bool wants_json() const noexcept { return json_wanted_.load(std::memory_order_relaxed); }
    // The two filters, from the gate, without the lock.
    bool accepts(std::int32_t level, RankRule rule) const noexcept {
        return settings_.accepts(level, rule);
    }
    void flush() EXCLUDES(settings_.lock);
    void close() EXCLUDES(settings_.lock);
    void reconfigure(const Reconfiguration& asked) EXCLUDES(settings_.lock);
    // A copy, taken under the lock.
    LoggerSettings settings() EXCLUDES(settings_.lock);

private:
    friend class LoggerList;
    friend IntrusiveList<CppLogger>;

    // Where a line goes besides the console.
    enum class Also { log_file, nothing };

    // Opens the file of `settings.file_path`, its tokens ({rank},
    // {world_size}, {local_rank}, {host}, {pid}) replaced and its missing
    // directories made, with `settings.mode` (log_files.cpp). Changes
    // nothing of the logger: a caller waits here, parked. -1, reported on
    // standard error, when the file cannot be opened; throws when the
    // directories cannot be made.
    // The JSON file opens so too, from `file`.
    static int open_log_file(const LoggerSettings& settings, const std::string& file);
    void write_to_new_file(std::string_view head, std::string_view msg,
                           std::string_view new_file) const REQUIRES(settings_.lock);
    inline void write_line(std::string_view head, std::string_view msg, Also also)
        REQUIRES(settings_.lock);
    // Whether a record takes a JSON object: the console's, or the JSON
    // file's when the record goes to the log file.
    bool takes_json(Also also) const REQUIRES(settings_.lock) {
        return console_json_ || (also == Also::log_file && json_sink_.is_open());
    }
    // A record that takes JSON: the console gets its line or its object
    // `json`, the log file its line and the JSON file its object, each when
    // it is open and `also` names the log file.
    [[gnu::always_inline]] void write_record(std::string_view head, std::string_view msg,
                                             Also also, const JsonLine& json)
        REQUIRES(settings_.lock) {
        bool pending = console_json_ ? console().write(json.head, json.body)
                                     : console().write(head, msg);
        if (also == Also::log_file && log_file_.is_open()) pending |= log_file_.write(head, msg);
        if (also == Also::log_file && json_sink_.is_open()) {
            pending |= json_sink_.write(json.head, json.body);
        }
        if (pending) Flusher::arm_if_idle();
    }
    // log()'s record with its JSON object, apart from log() so that a
    // record without JSON does not carry its setup.
    [[gnu::noinline]] void write_with_json(std::string_view head, std::string_view msg,
                                           Also also, std::int32_t level, SecondAndMilli when)
        REQUIRES(settings_.lock);
    // The one path by which the settings change. The log file first, when
    // `file` is given: switched to that descriptor, or closed for -1; it
    // waits for what it waits for before it changes anything. Then the
    // settings and the gate, which wait for nothing.
    // reconfigure's opening of `path` for `sink` (the log file's or the JSON
    // file's): the descriptor to commit, -1 for none (an empty path, or one
    // whose directories could not be made: that failure is kept in
    // `failed`, unless one is kept already).
    std::optional<int> open_switched(Sink& sink, const LoggerSettings& next,
                                     const std::string& path, std::exception_ptr& failed)
        REQUIRES(settings_.lock);
    // `json`, when given, switches the JSON file the same way.
    void commit(LoggerSettings next, std::optional<int> file = std::nullopt,
                std::optional<int> json = std::nullopt) REQUIRES(settings_.lock);

    GatedSettings settings_;
    RecordHead head_ GUARDED_BY(settings_.lock);
    GivenRecordHead given_head_ GUARDED_BY(settings_.lock);
    // The main log file; closed when there is none. Opened and closed under
    // the logger's lock; its records are under its own.
    Sink log_file_ GUARDED_BY(settings_.lock);
    // The JSON file, opened, switched and closed as the log file.
    Sink json_sink_ GUARDED_BY(settings_.lock);
    // console_format is "json".
    bool console_json_ GUARDED_BY(settings_.lock) = false;
    JsonRecord json_ GUARDED_BY(settings_.lock);
    std::atomic<bool> json_wanted_{false};
    // Links of the list of loggers (logger_list.hpp).
    IntrusiveList<CppLogger>::Links links_;
};

}  // namespace zodaroridiz
