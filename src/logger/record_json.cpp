// The JSON object of a record and the escaping of its strings.
#include "record_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "host_name.hpp"

namespace zodaroridiz {

namespace {

// 0: a byte copied as it is; 1: one escaped; 2: a byte of a multi-byte
// form, or of none.
constexpr std::array<unsigned char, 256> byte_class = [] {
    std::array<unsigned char, 256> c{};
    for (int b = 0; b < 0x20; ++b) c[b] = 1;
    c['"'] = c['\\'] = 1;
    for (int b = 0x80; b < 0x100; ++b) c[b] = 2;
    return c;
}();

// The length of the well-formed UTF-8 form that `s` starts with (s[0] is
// not ASCII), or 0 (Unicode's table 3-7: no overlong forms, no
// surrogates, nothing beyond U+10FFFF).
std::size_t utf8_length(const unsigned char* s, std::size_t n) noexcept {
    auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
        return i < n && s[i] >= lo && s[i] <= hi;
    };
    auto tail = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (!in(i, 0x80, 0xBF)) return false;
        }
        return true;
    };
    const unsigned b = s[0];
    if (b >= 0xC2 && b <= 0xDF) return tail(1, 2) ? 2 : 0;
    if (b == 0xE0) return in(1, 0xA0, 0xBF) && tail(2, 3) ? 3 : 0;
    if (b == 0xED) return in(1, 0x80, 0x9F) && tail(2, 3) ? 3 : 0;
    if (b >= 0xE1 && b <= 0xEF) return tail(1, 3) ? 3 : 0;
    if (b == 0xF0) return in(1, 0x90, 0xBF) && tail(2, 4) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return tail(1, 4) ? 4 : 0;
    if (b == 0xF4) return in(1, 0x80, 0x8F) && tail(2, 4) ? 4 : 0;
    return 0;
}

// Sixteen bytes as one vector: GCC's and clang's generic vectors, which
// become SSE2 on x86-64 and NEON on ARM.
using Block = signed char __attribute__((vector_size(16)));

// Whether one of the 16 bytes at `at` needs more than a copy: a control
// character, a quote, a backslash, or a byte beyond ASCII (negative as a
// signed char, so below 0x20 too).
bool block_needs_care(const unsigned char* at) noexcept {
    Block bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    const Block care = (bytes < 0x20) | (bytes == '"') | (bytes == '\\');
    std::uint64_t halves[2];
    std::memcpy(halves, &care, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The end of the run from `at` on that is copied as it is: ASCII that needs
// no escape and well-formed UTF-8.
std::size_t plain_run(const unsigned char* s, std::size_t at, std::size_t n) noexcept {
    for (;;) {
        while (at + 16 <= n && !block_needs_care(s + at)) at += 16;
        // The last bytes as the block that ends the text, when it has one.
        if (at + 16 > n && n >= 16 && !block_needs_care(s + n - 16)) return n;
        while (at < n && byte_class[s[at]] == 0) ++at;
        if (at == n || byte_class[s[at]] == 1) return at;
        const std::size_t length = utf8_length(s + at, n - at);
        if (length == 0) return at;
        at += length;
    }
}

void put_u_escape(std::string& out, unsigned code) {
    constexpr char hex[] = "0123456789abcdef";
    const char text[6] = {'\\', 'u', hex[code >> 12 & 15], hex[code >> 8 & 15],
                          hex[code >> 4 & 15], hex[code & 15]};
    out.append(text, sizeof text);
}

void put_escaped(std::string& out, unsigned char b) {
    switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: put_u_escape(out, b);
    }
}

void append_decimal(std::string& out, std::int64_t value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, static_cast<std::size_t>(end - text));
}

// What ends an object and its line.
constexpr std::string_view object_end = "}\n";

constexpr std::array<std::string_view, 13> fixed_keys{
    "time", "level", "levelno", "name", "msg", "rank", "world_size",
    "local_rank", "host", "pid", "thread", "exc", "stack"};

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t plain = plain_run(s, i, n);
        out.append(text.data() + i, plain - i);
        i = plain;
        if (i == n) break;
        if (byte_class[s[i]] == 1) {
            put_escaped(out, s[i]);
            ++i;
        } else if (s[i] == 0xED && i + 2 < n && s[i + 1] >= 0xA0 && s[i + 1] <= 0xBF &&
                   s[i + 2] >= 0x80 && s[i + 2] <= 0xBF) {
            put_u_escape(out, 0xD000u | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu));
            i += 3;
        } else {
            put_u_escape(out, 0xDC00u | s[i]);
            ++i;
        }
    }
}

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    append_json_text(out, text);
    out.push_back('"');
}

bool fixed_json_key(std::string_view key) noexcept {
    for (std::string_view fixed : fixed_keys) {
        if (key == fixed) return true;
    }
    return false;
}

void JsonRecord::convert(std::int64_t second) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&t, &local);
    char text[20];
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 19) {
        std::memcpy(time_.date_time.data(), text, 19);
    } else {
        time_.date_time.fill('?');  // a year beyond four digits: keep the width
    }
    // RFC 3339 has no seconds in an offset; the few zones that had them
    // (local mean times before 1900) lose them.
    long east = local.tm_gmtoff;
    time_.offset[0] = east < 0 ? '-' : '+';
    if (east < 0) east = -east;
    const long hours = std::min(east / 3600, 99L), minutes = east / 60 % 60;
    time_.offset[1] = static_cast<char>('0' + hours / 10);
    time_.offset[2] = static_cast<char>('0' + hours % 10);
    time_.offset[3] = ':';
    time_.offset[4] = static_cast<char>('0' + minutes / 10);
    time_.offset[5] = static_cast<char>('0' + minutes % 10);
    time_.second = second;
}

void JsonRecord::build_head(std::string_view name, std::int32_t level,
                            std::string_view level_name, SecondAndMilli when) {
    if (when.second != time_.second) convert(when.second);
    head_.clear();
    head_.append(R"({"time":")");
    head_.append(time_.date_time.data(), time_.date_time.size());
    head_.push_back('.');
    milli_at_ = head_.size();
    head_.append("000");
    put_milli(head_.data() + milli_at_, when.milli);
    head_.append(time_.offset.data(), time_.offset.size());
    head_.append(R"(","level":")");
    if (level_name.empty()) {
        append_decimal(head_, level);
    } else {
        append_json_text(head_, level_name);
    }
    head_.append(R"(","levelno":)");
    append_decimal(head_, level);
    head_.append(R"(,"name":")");
    append_json_text(head_, name);
    head_.append(R"(","msg":")");
}

void JsonRecord::start_body(std::string_view msg, std::int32_t rank,
                            std::int32_t world_size, std::int32_t local_rank) {
    if (!process_valid_) {
        process_.assign(R"(","rank":)");
        append_decimal(process_, rank);
        process_.append(R"(,"world_size":)");
        append_decimal(process_, world_size);
        process_.append(R"(,"local_rank":)");
        append_decimal(process_, local_rank);
        process_.append(R"(,"host":)");
        append_json_string(process_, short_host_name());
        process_.append(R"(,"pid":)");
        append_decimal(process_, ::getpid());
        process_.append(object_end);
        process_valid_ = true;
    }
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    body_.clear();  // keeps its room: a record like the last makes no allocation
    append_json_text(body_, msg);
}

JsonLine JsonRecord::build(std::string_view name, std::int32_t level, SecondAndMilli when,
                           std::string_view msg, std::int32_t rank,
                           std::int32_t world_size, std::int32_t local_rank) {
    if (head_valid_ && when.second == head_second_ && level == head_level_) [[likely]] {
        put_milli(head_.data() + milli_at_, when.milli);
    } else {
        build_head(name, level, zodaroridiz::level_name(level), when);
        head_second_ = when.second;
        head_level_ = level;
        head_valid_ = true;
    }
    start_body(msg, rank, world_size, local_rank);
    body_.append(process_);
    return {head_, body_};
}

JsonLine JsonRecord::build_given(std::string_view name, std::int32_t level,
                                 std::string_view level_name, SecondAndMilli when,
                                 std::string_view msg, const RecordFields* fields,
                                 std::int32_t rank, std::int32_t world_size,
                                 std::int32_t local_rank) {
    build_head(name, level, fields != nullptr ? fields->level_name : level_name, when);
    head_valid_ = false;  // the head of build() is gone
    start_body(fields != nullptr ? fields->msg : msg, rank, world_size, local_rank);
    body_.append(process_, 0, process_.size() - object_end.size());
    if (fields != nullptr) {
        auto member = [this](std::string_view key, std::string_view text) {
            body_.append(",\"");
            body_.append(key);
            body_.append("\":");
            append_json_string(body_, text);
        };
        if (fields->thread) member("thread", *fields->thread);
        if (!fields->exc.empty()) member("exc", fields->exc);
        if (!fields->stack.empty()) member("stack", fields->stack);
        for (const JsonMember& extra : fields->extra) {
            if (fixed_json_key(extra.key)) continue;
            body_.push_back(',');
            append_json_string(body_, extra.key);
            body_.push_back(':');
            body_.append(extra.value);
        }
    }
    body_.append(object_end);
    return {head_, body_};
}

}  // namespace zodaroridiz
