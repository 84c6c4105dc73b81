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

// The longest name in the level table.
constexpr std::size_t longest_level_name = [] {
    std::size_t longest = 0;
    for (const LevelRow& row : level_table) {
        longest = row.name.size() > longest ? row.name.size() : longest;
    }
    return longest;
}();

}  // namespace

std::string_view level_name(std::int32_t level) noexcept {
    for (const LevelRow& row : level_table) {
        if (row.level == level) return row.name;
    }
    return {};
}

char* TimestampCache::write(char* at, Clock::time_point when) {
    const auto [second, milli] = split_time(when);
    if (second != second_) {
        // Converted again at every new second: a daylight-saving change, or
        // a time zone set through tzset, shows from the next second on.
        const std::time_t t = static_cast<std::time_t>(second);
        std::tm local{};
        localtime_r(&t, &local);
        if (std::strftime(text_.data(), text_.size(), "%Y-%m-%d %H:%M:%S",
                          &local) != 19) {
            text_.fill('?');  // a year beyond four digits: keep the width
        }
        second_ = second;
    }
    std::memcpy(at, text_.data(), 19);
    at[19] = ',';
    put_milli(at + 20, milli);
    return at + stamp_size;
}

void format_record_head(std::string& out, TimestampCache& stamps,
                        std::string_view name, std::int32_t level,
                        Clock::time_point when) {
    if (level == 0) return;
    // Three appends into the reserved head: the short pieces are put
    // together on the stack first, and no byte is written twice.
    char head[TimestampCache::stamp_size + bar.size()];
    put(stamps.write(head, when), bar);
    out.append(head, sizeof head);
    out.append(name);
    char middle[2 * bar.size() + longest_level_name];
    const char* end = put(put(put(middle, bar), level_name(level)), bar);
    out.append(middle, static_cast<std::size_t>(end - middle));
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

}  // namespace zodaroridiz
