// Rank, world size and local rank from the arguments or from launcher
// environments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zodaroridiz {

struct RankInfo {
    std::int32_t rank;
    std::int32_t world_size;
    // The rank among the processes of one node; the rank itself where the
    // launcher tells none (ranks given by hand, a row without the variable).
    std::int32_t local_rank;
};

struct LauncherRow {
    std::string name;
    std::string rank_variable;
    std::string size_variable;
    // Empty for a launcher that sets no local rank.
    std::string local_rank_variable;
};

inline constexpr std::size_t launcher_count = 10;

// The launchers in the order that "all" tries them. Built on first use.
const std::array<LauncherRow, launcher_count>& launcher_table();

// Both given (neither is -1): returned untouched, the rank as local rank.
// Otherwise all three come from the environment of the launcher named by
// `auto_detect_env` ("all" or "" try every row in order), falling back to
// rank 0 of 1.
RankInfo resolve_rank(std::int32_t rank, std::int32_t world_size,
                      std::string_view auto_detect_env);

// The rank arguments of construction or reconfigure as they take them, and
// whether they call resolve_rank with them.
struct RankRequest {
    std::int32_t rank;
    std::int32_t world_size;
    bool detect;
};

// Construction detects whenever a value is -1, whatever use_rank says, so
// that log_rank compares with the real rank; with both given, resolve_rank
// hands them back untouched.
RankRequest construction_rank_request(std::int32_t rank,
                                      std::int32_t world_size,
                                      std::string_view auto_detect_env);

// In reconfigure a rank or world size left out or -1 keeps the stored value.
// It detects when a launcher is named and the two are left out or given as
// the defaults 0 and 1 (as construction does), or when the call passes
// use_rank=True with a -1. A value left out is -1 in the request.
RankRequest reconfigure_rank_request(std::optional<bool> use_rank,
                                     std::optional<std::int32_t> rank,
                                     std::optional<std::int32_t> world_size,
                                     std::string_view auto_detect_env);

// Nothing unless the row's rank and world-size variables are both set; the
// local rank is the rank when its variable is not set. Throws
// std::invalid_argument or std::out_of_range when a value is no 32-bit
// decimal integer, converting the world size first, then the rank, then
// the local rank.
std::optional<RankInfo> read_env_pair(const LauncherRow& row);

// Base-10 conversion with the semantics of std::stoi: leading white space,
// one sign, the digits; the rest is ignored. Throws std::invalid_argument
// ("invalid stoi argument") or std::out_of_range ("stoi argument out of
// range") with those exact texts on every platform.
std::int32_t parse_int32(std::string_view text);

}  // namespace zodaroridiz
