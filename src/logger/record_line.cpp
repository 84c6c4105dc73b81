// Record line layout: "date time,ms | name | LEVEL | message".
#include "record_line.hpp"

#include <charconv>
#include <ctime>

namespace zodaroridiz {

std::string_view level_name(std::int32_t level) noexcept {
    for (const LevelRow& row : level_table) {
        if (row.level == level) return row.name;
    }
    return {};
}

void TimestampCache::append(std::string& out, Clock::time_point when) {
    // Whole milliseconds since the epoch, truncated, so that the millisecond
    // field always belongs to the second that is written beside it.
    const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(
                                when.time_since_epoch()).count();
    std::int64_t second = ms / 1000;
    std::int64_t milli = ms % 1000;
    if (milli < 0) {  // before the epoch: floor, not truncation toward zero
        milli += 1000;
        second -= 1;
    }
    if (second != second_) {
        const std::time_t t = static_cast<std::time_t>(second);
        std::tm local{};
        localtime_r(&t, &local);
        if (std::strftime(text_.data(), text_.size(), "%Y-%m-%d %H:%M:%S",
                          &local) != 19) {
            text_.fill('?');  // a year beyond four digits: keep the width
        }
        second_ = second;
    }
    const char stamp[4] = {',', static_cast<char>('0' + milli / 100),
                           static_cast<char>('0' + milli / 10 % 10),
                           static_cast<char>('0' + milli % 10)};
    out.append(text_.data(), 19);
    out.append(stamp, 4);
}

void format_record(std::string& out, TimestampCache& stamps,
                   std::string_view name, std::string_view msg,
                   std::int32_t level, Clock::time_point when) {
    if (level == 0) {
        out.append(msg);
        return;
    }
    stamps.append(out, when);
    out.append(" | ");
    out.append(name);
    out.append(" | ");
    out.append(level_name(level));
    out.append(" | ");
    out.append(msg);
}

void append_rank_prefix(std::string& out, std::int32_t rank,
                        std::int32_t world_size) {
    // "-2147483648" is the longest 32-bit decimal: 11 bytes.
    char digits[12];
    out.push_back('[');
    out.append(digits, std::to_chars(digits, digits + sizeof digits, rank).ptr);
    out.push_back('/');
    out.append(digits,
               std::to_chars(digits, digits + sizeof digits, world_size).ptr);
    out.append("] ");
}

}  // namespace zodaroridiz
