// parse_int32 against a reference built on strtol, the conversion whose
// semantics it keeps: value, or which exception with which text.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "check.hpp"
#include "rank.hpp"

namespace {

enum class Outcome { value, invalid, out_of_range };

struct Result {
    Outcome outcome;
    long value;
};

// The text as getenv would hand it over: up to its first NUL byte.
Result reference(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(start, &end, 10);
    if (end == start) return {Outcome::invalid, 0};
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return {Outcome::out_of_range, 0};
    }
    return {Outcome::value, value};
}

Result tested(const std::string& text) {
    try {
        return {Outcome::value, zodaroridiz::parse_int32(text)};
    } catch (const std::invalid_argument& e) {
        check(std::string(e.what()) == "invalid stoi argument", "invalid_argument text");
        return {Outcome::invalid, 0};
    } catch (const std::out_of_range& e) {
        check(std::string(e.what()) == "stoi argument out of range", "out_of_range text");
        return {Outcome::out_of_range, 0};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Result want = reference(text);
    const Result got = tested(text);
    check(got.outcome == want.outcome, "outcome differs from strtol");
    check(got.value == want.value, "value differs from strtol");
    return 0;
}
