// Record lines and rank prefixes for arbitrary names, messages, levels and
// clock readings, compared with a layout built independently of the code
// under test (calendar arithmetic instead of localtime/strftime, in UTC).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "record_line.hpp"

namespace {

using namespace std::chrono;
using zodaroridiz::Clock;

// Rounds down with floor rather than casting, so readings before 1970 still split into a day and a
// non-negative time of day: -1 ms becomes day -1 plus 86399999 ms, printed as 1969-12-31
// 23:59:59,999.
std::string reference_stamp(Clock::time_point when) {
    const auto ms = floor<milliseconds>(when.time_since_epoch());
    const auto day = floor<days>(ms);
    const year_month_day date{sys_days{day}};
    const hh_mm_ss time{ms - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld,%03ld",
                  static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()),
                  static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()),
                  static_cast<long>(time.subseconds().count()));
    return text;
}

// Levels outside the table give an empty name, which leaves two separators with nothing between
// them in the expected line.
std::string reference_level_name(std::int32_t level) {
    switch (level) {
        case 0: return "NOTSET";
        case 10: return "DEBUG";
        case 20: return "INFO";
        case 30: return "WARNING";
        case 40: return "ERROR";
        case 50: return "CRITICAL";
        default: return "";
    }
}

std::int32_t pick_level(FuzzedDataProvider& in) {
    static constexpr std::int32_t near[] = {0, 10, 20, 30, 40, 50, -1, 5, 60,
                                            INT32_MIN, INT32_MAX};
    // A level drawn from the whole 32-bit range would hardly ever hit a named one, so about half
    // the draws come from the table, which also holds unnamed neighbours and both extremes.
    return in.ConsumeBool() ? in.PickValueInArray(near)
                            : in.ConsumeIntegral<std::int32_t>();
}

// Mostly small steps from the previous reading, so that the cached second is
// hit, missed by one, and left behind in either direction.
Clock::time_point next_time(FuzzedDataProvider& in, Clock::time_point last) {
    if (in.ConsumeBool()) {
        // A raw tick count can land anywhere in the clock's range, including long before 1970.
        return Clock::time_point{Clock::duration{in.ConsumeIntegral<std::int64_t>()}};
    }
    const auto step = nanoseconds{in.ConsumeIntegralInRange<std::int64_t>(
        -3'000'000'000, 3'000'000'000)};
    const auto limit = Clock::time_point::max() - seconds{10};
    // The bounds are moved by the step before comparing, because computing last + step first could
    // overflow, which is undefined for signed ticks. The ten-second margin exceeds the largest
    // step of three, so the shifted bounds stay representable too.
    if ((step > nanoseconds::zero() && last > limit - step) ||
        (step < nanoseconds::zero() && last < Clock::time_point::min() + seconds{10} - step)) {
        // Repeating the reading also exercises the case where the time has not moved.
        return last;
    }
    return last + duration_cast<Clock::duration>(step);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reference computes in UTC, so the process zone must have offset zero before the first
    // stamp is made; tzset makes the C library take up the new value.
    setenv("TZ", "UTC0", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // These three live for one input: state carries over from record to record in the loop, but
    // not into the next input, so a failure depends on its own bytes alone.
    zodaroridiz::TimestampCache stamps;
    zodaroridiz::RecordHead head;
    zodaroridiz::GivenRecordHead given;
    bool head_known = false;
    std::string head_name;
    std::int32_t head_rank = 0;
    std::int32_t head_world_size = 0;
    Clock::time_point when{};
    // When the data runs out in mid-round, the remaining draws return fixed defaults, so the last
    // round is still checked in full.
    while (in.remaining_bytes() > 0) {
        const std::string before = in.ConsumeRandomLengthString(16);
        const std::string name = in.ConsumeRandomLengthString(64);
        const std::string msg = in.ConsumeRandomLengthString(512);
        const std::int32_t level = pick_level(in);
        when = next_time(in, when);

        std::string out = before;
        zodaroridiz::format_record(out, stamps, name, msg, level, when);
        // Level 0 stands for the bare message. Otherwise, level 20 with name "n" and message "hi"
        // at the epoch gives "1970-01-01 00:00:00,000 | n | INFO | hi" after the earlier text.
        const std::string expected =
            level == 0 ? before + msg
                       : before + reference_stamp(when) + " | " + name + " | " +
                             reference_level_name(level) + " | " + msg;
        check(out == expected, "record line differs from the layout");
        check(zodaroridiz::level_name(level) ==
                  (level == 0 ? "NOTSET" : reference_level_name(level)),
              "level name");

        const auto rank = in.ConsumeIntegral<std::int32_t>();
        const auto world_size = in.ConsumeIntegral<std::int32_t>();
        std::string prefix = before;
        zodaroridiz::append_rank_prefix(prefix, rank, world_size);
        // Two INT32_MIN values make the longest prefix, 26 characters and the terminator, so 32
        // bytes suffice.
        char text[32];
        std::snprintf(text, sizeof text, "[%d/%d] ", rank, world_size);
        check(prefix == before + text, "rank prefix");

        // The kept head: the logger's fields change only with forget().
        if (!head_known || in.ConsumeBool()) {
            // Copies are kept because name, rank and world_size are drawn anew each round, while
            // build must get the same values until the next forget().
            head_name = name;
            head_rank = rank;
            head_world_size = world_size;
            head.forget();
            head_known = true;
        }
        const bool prefixed = in.ConsumeBool();
        char head_prefix[32];
        std::snprintf(head_prefix, sizeof head_prefix, "[%d/%d] ", head_rank, head_world_size);
        const std::string expected_head =
            (prefixed ? std::string(head_prefix) : std::string()) +
            (level == 0 ? std::string()
                        : reference_stamp(when) + " | " + head_name + " | " +
                              reference_level_name(level) + " | ");
        // Level, prefix flag and time vary between calls without a forget(), so a head that reused
        // a stale one of them would fail here.
        check(head.build(head_name, head_rank, head_world_size, prefixed, level, when) ==
                  expected_head,
              "kept record head differs from the layout");

        // The head of a record that brings its own name, level name and time.
        const std::string given_level = in.ConsumeRandomLengthString(16);
        const auto [second, milli] = zodaroridiz::split_time(when);
        // Uses this round's rank and name with no forget() in between, and expects the stamp even
        // when level is 0, since only the given level name counts.
        check(given.build(rank, world_size, prefixed, name, given_level, {second, milli}) ==
                  (prefixed ? std::string(text) : std::string()) + reference_stamp(when) +
                      " | " + name + " | " + given_level + " | ",
              "given record head differs from the layout");
    }
    return 0;
}
