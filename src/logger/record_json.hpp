// The JSON object of a record, one line a record, for log engines:
// {"time":..., "level":..., "levelno":..., "name":..., "msg":..., "rank":...,
//  "world_size":..., "local_rank":..., "host":..., "pid":..., then what a
// record of the logging module adds}. Every string goes through one escaper
// (append_json_text), so each line is strict JSON whatever the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "record_line.hpp"

namespace zodaroridiz {

// Appends `text` as the inside of a JSON string. Well-formed UTF-8 is
// copied; a quote, a backslash and the control characters are escaped (NUL
// as \u0000). Text without a UTF-8 form is written as escapes, never
// dropped: a surrogate in the 3-byte form Python's "surrogatepass" gives
// becomes its \uXXXX, and any other byte that is not UTF-8 becomes \udcXX,
// the lone surrogate Python's "surrogateescape" decodes it to.
void append_json_text(std::string& out, std::string_view text);

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

// A member that the caller made the value of: `value` is JSON text already;
// `key` is escaped here.
struct JsonMember {
    std::string_view key;
    std::string_view value;
};

// What a record of the logging module brings beside its line.
struct RecordFields {
    // The level's name for "level"; empty for a level without one, which
    // writes the number.
    std::string_view level_name;
    // The message alone, without the traceback.
    std::string_view msg;
    // The thread's name, when the record has one.
    std::optional<std::string_view> thread;
    // The traceback and the stack; empty when the record has none.
    std::string_view exc;
    std::string_view stack;
    // The record's own attributes. One whose key is a member written above
    // is left out.
    std::span<const JsonMember> extra;
};

// Whether `key` is a member that every object, or a logging record's, has.
bool fixed_json_key(std::string_view key) noexcept;

// The two pieces of one object, for Sink::write: `head` ends inside the
// message's string, `body` holds the rest and the line feed.
struct JsonLine {
    std::string_view head;
    std::string_view body;
};

// Builds a logger's objects into buffers it keeps. The head (time, level,
// name) is kept from one record to the next like RecordHead's: within one
// second only the milliseconds are rewritten. The members of the process
// (rank to pid) are made once: forget_process() when the rank, the world
// size or the process (fork) changes, forget_name() for a new name.
class JsonRecord {
public:
    // The object of a CppLogger record.
    JsonLine build(std::string_view name, std::int32_t level, SecondAndMilli when,
                   std::string_view msg, std::int32_t rank, std::int32_t world_size,
                   std::int32_t local_rank);
    // The object of a record that brings its own name, level name and time,
    // and, when `fields` is given, its own members.
    JsonLine build_given(std::string_view name, std::int32_t level,
                         std::string_view level_name, SecondAndMilli when,
                         std::string_view msg, const RecordFields* fields,
                         std::int32_t rank, std::int32_t world_size,
                         std::int32_t local_rank);
    void forget_name() noexcept { head_valid_ = false; }
    void forget_process() noexcept { process_valid_ = false; }

private:
    void build_head(std::string_view name, std::int32_t level,
                    std::string_view level_name, SecondAndMilli when);
    // The message's string from `msg` (one trailing line feed left out)
    // into body_, after which process_ goes.
    void start_body(std::string_view msg, std::int32_t rank, std::int32_t world_size,
                    std::int32_t local_rank);

    // "YYYY-mm-ddTHH:MM:SS" and the offset "+hh:mm" of the last second seen.
    struct LocalTime {
        std::int64_t second = INT64_MIN;
        std::array<char, 19> date_time{};
        std::array<char, 6> offset{};
    };
    void convert(std::int64_t second);

    std::string head_;
    std::string body_;
    // The members of the process, from the end of the message's string to
    // the end of the object and its line.
    std::string process_;
    LocalTime time_;
    std::int64_t head_second_ = 0;
    std::int32_t head_level_ = 0;
    bool head_valid_ = false;
    bool process_valid_ = false;
    // Where the milliseconds stand in head_.
    std::size_t milli_at_ = 0;
};

}  // namespace zodaroridiz
