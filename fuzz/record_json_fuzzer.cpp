// The JSON escaper for arbitrary bytes, against a decoder written apart from
// it: the string must be strict JSON (no byte below 0x20, UTF-8 throughout,
// only the escapes RFC 8259 allows) and decode to the code points the input
// stands for: its well-formed UTF-8 as it is, a surrogate in Python's
// "surrogatepass" form as that surrogate, and any other byte B as U+DC00+B.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "record_json.hpp"

namespace {

// The code point of the UTF-8 form at `at` and its length; 0 for none
// (overlong forms, surrogates and values beyond U+10FFFF are none).
std::size_t decode_utf8(std::string_view s, std::size_t at, std::uint32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    const unsigned b = byte(0);
    std::size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3
                                      : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || at + length > s.size()) return 0;
    code = length == 1 ? b : b & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// What the input stands for, by the rules above.
std::vector<std::uint32_t> expected(std::string_view s) {
    std::vector<std::uint32_t> out;
    for (std::size_t at = 0; at < s.size();) {
        std::uint32_t code = 0;
        if (const std::size_t length = decode_utf8(s, at, code)) {
            out.push_back(code);
            at += length;
            continue;
        }
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
        if (byte(0) == 0xED && at + 2 < s.size() && byte(1) >= 0xA0 && byte(1) <= 0xBF &&
            (byte(2) & 0xC0) == 0x80) {
            out.push_back(0xD000u | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu));
            at += 3;
            continue;
        }
        out.push_back(0xDC00u | byte(0));
        ++at;
    }
    return out;
}

unsigned hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    check(c >= 'a' && c <= 'f', "a \\u escape with a digit that is no hex digit");
    return static_cast<unsigned>(c - 'a' + 10);
}

// The code points of the JSON string `json`, quotes included, checked to be
// strict.
std::vector<std::uint32_t> decode_json(std::string_view json) {
    check(json.size() >= 2 && json.front() == '"' && json.back() == '"', "no quotes around");
    const std::string_view inside = json.substr(1, json.size() - 2);
    std::vector<std::uint32_t> out;
    for (std::size_t at = 0; at < inside.size();) {
        const char c = inside[at];
        check(static_cast<unsigned char>(c) >= 0x20, "a control character left unescaped");
        check(c != '"', "a quote left unescaped");
        if (c != '\\') {
            std::uint32_t code = 0;
            const std::size_t length = decode_utf8(inside, at, code);
            check(length != 0, "bytes that are no UTF-8 in the output");
            out.push_back(code);
            at += length;
            continue;
        }
        check(at + 1 < inside.size(), "a backslash that ends the string");
        const char kind = inside[at + 1];
        static constexpr std::string_view simple = "\"\\bfnrt", meaning = "\"\\\b\f\n\r\t";
        if (const std::size_t i = simple.find(kind); i != std::string_view::npos) {
            out.push_back(static_cast<unsigned char>(meaning[i]));
            at += 2;
            continue;
        }
        check(kind == 'u' && at + 6 <= inside.size(), "an escape JSON does not have");
        std::uint32_t code = 0;
        for (std::size_t i = 2; i < 6; ++i) code = code << 4 | hex_digit(inside[at + i]);
        out.push_back(code);
        at += 6;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string json = "kept";
    zodaroridiz::append_json_string(json, input);
    check(json.starts_with("kept"), "append_json_string replaced what was there");
    const std::vector<std::uint32_t> got = decode_json(std::string_view(json).substr(4));
    // Two escapes next to each other may stand for a pair of surrogates that
    // a JSON reader joins; code points are compared one by one as written.
    check(got == expected(input), "the string does not stand for the input");
    return 0;
}
