// The text of one record: level names, the date-time stamp and the rank prefix.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zodaroridiz {

struct LevelRow {
    std::int32_t level;
    std::string_view name;
};

inline constexpr std::array<LevelRow, 6> level_table{{
    {0, "NOTSET"},
    {10, "DEBUG"},
    {20, "INFO"},
    {30, "WARNING"},
    {40, "ERROR"},
    {50, "CRITICAL"},
}};

// The name of a level, or an empty view for a level without a row.
std::string_view level_name(std::int32_t level) noexcept;

using Clock = std::chrono::system_clock;

// Remembers the formatted local date-time of the last whole second seen, so
// that a burst of records within one second converts and formats it once.
// Keyed on the exact second: a daylight-saving change or a new time zone
// (tzset) shows from the next second on.
class TimestampCache {
public:
    static constexpr std::size_t stamp_size = 23;

    // Writes "YYYY-mm-dd HH:MM:SS,mmm" (stamp_size bytes) for the time point
    // at `at`; returns the end of it.
    char* write(char* at, Clock::time_point when);

private:
    std::int64_t second_ = INT64_MIN;
    std::array<char, 20> text_{};
};

// Appends the head of the record line, everything before the message:
// "stamp | name | LEVEL | " for a non-zero level, nothing for level 0 (its
// line is the bare message). `when` is read only for non-zero levels. The
// message always ends the line, so it can be copied straight from the
// caller's memory to each destination.
void format_record_head(std::string& out, TimestampCache& stamps,
                        std::string_view name, std::int32_t level,
                        Clock::time_point when);

// Appends the whole record line: its head, then the message.
inline void format_record(std::string& out, TimestampCache& stamps,
                          std::string_view name, std::string_view msg,
                          std::int32_t level, Clock::time_point when) {
    format_record_head(out, stamps, name, level, when);
    out.append(msg);
}

// Appends "[rank/world_size] ".
void append_rank_prefix(std::string& out, std::int32_t rank,
                        std::int32_t world_size);

// The head of a logger's last record (rank prefix included), kept so that
// the next record of the same second, level and prefix only rewrites the
// three digits of the milliseconds. The name, rank and world size are the
// logger's: forget() when they change.
class RecordHead {
public:
    std::string_view build(std::string_view name, std::int32_t rank,
                           std::int32_t world_size, bool prefixed,
                           std::int32_t level, Clock::time_point when);
    void forget() noexcept { valid_ = false; }

private:
    std::string text_;
    TimestampCache stamps_;
    std::int64_t second_ = 0;
    std::int32_t level_ = 0;
    bool prefixed_ = false;
    bool valid_ = false;
    // Where the milliseconds stand in text_.
    std::size_t milli_at_ = 0;
};

// Room reserved for a head beyond the name: the fixed pieces take 32 bytes,
// the longest level name 8, a rank prefix at most 26.
inline constexpr std::size_t head_overhead = 64 + 26;

}  // namespace zodaroridiz
