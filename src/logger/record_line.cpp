// Record line layout: "date time,ms | name | LEVEL | message".
#include "record_line.hpp"

#include <cstring>
#include <ctime>

namespace zodaroridiz {

namespace {

// Copies `text` to `at` and returns the end of the copy. An empty view may
// hold a null pointer (the name of an unnamed level), which memcpy must not
// be given even for no bytes.
char* put(char* at, std::string_view text) noexcept {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// The separator between the fields of a line.
constexpr std::string_view bar = " | ";

// Writes the decimal text of `value`, minus sign included, and returns its
// end: at most 11 bytes.
char* put_decimal(char* at, std::int32_t value) noexcept {
    std::uint32_t magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        *at++ = '-';
        magnitude = 0u - magnitude;
    }
    char digits[10];
    char* first = digits + sizeof digits;
    do {
        *--first = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    return put(at, {first, static_cast<std::size_t>(digits + sizeof digits - first)});
}

}  // namespace

std::string_view level_name(std::int32_t level) noexcept {
    for (const LevelRow& row : level_table) {
        if (row.level == level) return row.name;
    }
    return {};
}

char* TimestampCache::write(char* at, SecondAndMilli when) {
    if (when.second != second_) {
        // Converted again at every new second: a daylight-saving change, or
        // a time zone set through tzset, shows from the next second on.
        const std::time_t t = static_cast<std::time_t>(when.second);
        std::tm local{};
        localtime_r(&t, &local);
        if (std::strftime(text_.data(), text_.size(), "%Y-%m-%d %H:%M:%S",
                          &local) != 19) {
            text_.fill('?');  // a year beyond four digits: keep the width
        }
        second_ = when.second;
    }
    std::memcpy(at, text_.data(), 19);
    at[19] = ',';
    put_milli(at + 20, when.milli);
    return at + stamp_size;
}

void format_record_head(std::string& out, TimestampCache& stamps,
                        std::string_view name, std::string_view level_name,
                        SecondAndMilli when) {
    // One resize of the reserved head, then the pieces in place.
    const std::size_t start = out.size();
    out.resize(start + TimestampCache::stamp_size + name.size() +
               level_name.size() + 3 * bar.size());
    char* at = stamps.write(out.data() + start, when);
    put(put(put(put(put(at, bar), name), bar), level_name), bar);
}

void append_rank_prefix(std::string& out, std::int32_t rank,
                        std::int32_t world_size) {
    // "[-2147483648/-2147483648] " is the longest prefix: 26 bytes.
    char text[26];
    char* at = text;
    *at++ = '[';
    at = put_decimal(at, rank);
    *at++ = '/';
    at = put_decimal(at, world_size);
    *at++ = ']';
    *at++ = ' ';
    out.append(text, static_cast<std::size_t>(at - text));
}

std::string_view RecordHead::rebuild(std::string_view name, std::int32_t rank,
                                     std::int32_t world_size, bool prefixed,
                                     std::int32_t level, Clock::time_point when,
                                     std::int64_t second) {
    text_.clear();
    const std::size_t room = name.size() + head_overhead;
    if (text_.capacity() < room) text_.reserve(room);
    if (prefixed) append_rank_prefix(text_, rank, world_size);
    milli_at_ = text_.size() + TimestampCache::stamp_size - 3;
    format_record_head(text_, stamps_, name, level, when);
    second_ = second;
    level_ = level;
    prefixed_ = prefixed;
    valid_ = true;
    return text_;
}

std::string_view GivenRecordHead::rebuild(std::int32_t rank,
                                          std::int32_t world_size, bool prefixed,
                                          std::string_view name,
                                          std::string_view level_name,
                                          SecondAndMilli when) {
    text_.clear();
    if (prefixed) append_rank_prefix(text_, rank, world_size);
    milli_at_ = text_.size() + TimestampCache::stamp_size - 3;
    format_record_head(text_, stamps_, name, level_name, when);
    name_.assign(name);
    level_name_.assign(level_name);
    second_ = when.second;
    rank_ = rank;
    world_size_ = world_size;
    prefixed_ = prefixed;
    return text_;
}

}  // namespace zodaroridiz
