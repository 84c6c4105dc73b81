// The text of one record: level names, the date-time stamp and the rank prefix.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <time.h>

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

// The time of a record: the C library's clock directly, which Clock::now()
// reaches only through a call into the C++ runtime.
inline Clock::time_point record_time() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// A time point as its whole second since the epoch and the milliseconds
// within that second.
struct SecondAndMilli {
    std::int64_t second;
    unsigned milli;
};

inline SecondAndMilli split_time(Clock::time_point when) noexcept {
    // Whole milliseconds since the epoch, floored, so that the millisecond
    // field always belongs to the second that is written beside it.
    const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(
                                when.time_since_epoch()).count();
    std::int64_t second = ms / 1000;
    std::int64_t milli = ms % 1000;
    if (milli < 0) {  // before the epoch: floor, not truncation toward zero
        milli += 1000;
        second -= 1;
    }
    return {second, static_cast<unsigned>(milli)};
}

// The three digits of the milliseconds.
inline void put_milli(char* at, unsigned milli) noexcept {
    at[0] = static_cast<char>('0' + milli / 100);
    at[1] = static_cast<char>('0' + milli / 10 % 10);
    at[2] = static_cast<char>('0' + milli % 10);
}

// Remembers the formatted local date-time of the last whole second seen, so
// that a burst of records within one second converts and formats it once.
// Keyed on the exact second: a daylight-saving change or a new time zone
// (tzset) shows from the next second on.
class TimestampCache {
public:
    static constexpr std::size_t stamp_size = 23;

    // Writes "YYYY-mm-dd HH:MM:SS,mmm" (stamp_size bytes) for the time at
    // `at`; returns the end of it.
    char* write(char* at, SecondAndMilli when);
    char* write(char* at, Clock::time_point when) { return write(at, split_time(when)); }

private:
    std::int64_t second_ = INT64_MIN;
    std::array<char, 20> text_{};
};

// Appends the head of a record line, everything before the message:
// "stamp | name | level_name | ". The message always ends the line, so it
// can be copied straight from the caller's memory to each destination.
void format_record_head(std::string& out, TimestampCache& stamps,
                        std::string_view name, std::string_view level_name,
                        SecondAndMilli when);

// The head of a CppLogger record: the level's name from the table, and
// nothing for level 0, whose line is the bare message (`when` is then not
// read).
inline void format_record_head(std::string& out, TimestampCache& stamps,
                               std::string_view name, std::int32_t level,
                               Clock::time_point when) {
    if (level != 0) format_record_head(out, stamps, name, level_name(level), split_time(when));
}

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
    // Always inline (like Sink::write): within one second only the
    // milliseconds change.
    [[gnu::always_inline]] std::string_view build(
        std::string_view name, std::int32_t rank, std::int32_t world_size,
        bool prefixed, std::int32_t level, Clock::time_point when) {
        // Level 0 has no stamp: its head depends on the prefix alone.
        const SecondAndMilli now = level == 0 ? SecondAndMilli{0, 0} : split_time(when);
        if (valid_ && now.second == second_ && level == level_ && prefixed == prefixed_) [[likely]] {
            if (level != 0) put_milli(text_.data() + milli_at_, now.milli);
            return text_;
        }
        return rebuild(name, rank, world_size, prefixed, level, when, now.second);
    }
    void forget() noexcept { valid_ = false; }

private:
    std::string_view rebuild(std::string_view name, std::int32_t rank,
                             std::int32_t world_size, bool prefixed,
                             std::int32_t level, Clock::time_point when,
                             std::int64_t second);

    std::string text_;
    TimestampCache stamps_;
    std::int64_t second_ = 0;
    std::int32_t level_ = 0;
    bool prefixed_ = false;
    bool valid_ = false;
    // Where the milliseconds stand in text_.
    std::size_t milli_at_ = 0;
};

// The head of a record that brings its own name, level name and time (one
// of the standard logging module): rank prefix when asked, then the head
// of format_record_head. Kept like RecordHead's: the next record of the same
// second, name, level name and prefix only rewrites the milliseconds.
class GivenRecordHead {
public:
    std::string_view build(std::int32_t rank, std::int32_t world_size,
                           bool prefixed, std::string_view name,
                           std::string_view level_name, SecondAndMilli when) {
        if (!text_.empty() && when.second == second_ && prefixed == prefixed_ &&
            (!prefixed || (rank == rank_ && world_size == world_size_)) && name == name_ &&
            level_name == level_name_) [[likely]] {
            put_milli(text_.data() + milli_at_, when.milli);
            return text_;
        }
        return rebuild(rank, world_size, prefixed, name, level_name, when);
    }

private:
    std::string_view rebuild(std::int32_t rank, std::int32_t world_size,
                             bool prefixed, std::string_view name,
                             std::string_view level_name, SecondAndMilli when);

    std::string text_;  // empty until the first record
    TimestampCache stamps_;
    // What the kept head was made of.
    std::string name_, level_name_;
    std::int64_t second_ = 0;
    std::int32_t rank_ = 0, world_size_ = 0;
    bool prefixed_ = false;
    std::size_t milli_at_ = 0;
};

// Room reserved for a head beyond the name: the fixed pieces take 32 bytes,
// the longest level name 8, a rank prefix at most 26.
inline constexpr std::size_t head_overhead = 64 + 26;

}  // namespace zodaroridiz
