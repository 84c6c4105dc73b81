// Launcher table, environment lookup and the decimal conversion.
#include "rank.hpp"

#include <cstdlib>
#include <stdexcept>

namespace zodaroridiz {

const std::array<LauncherRow, launcher_count>& launcher_table() {
    // A function-local static is built once, safely against concurrent first
    // use, built again after a throwing attempt, and released at exit.
    // Rows added later stand after the first six, so that an environment one
    // of those matches resolves as it always did.
    static const std::array<LauncherRow, launcher_count> table{{
        {"horovod", "HOROVOD_RANK", "HOROVOD_SIZE", "HOROVOD_LOCAL_RANK"},
        {"mpirun", "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE", "OMPI_COMM_WORLD_LOCAL_RANK"},
        {"torchrun", "RANK", "WORLD_SIZE", "LOCAL_RANK"},
        {"slurm", "SLURM_PROCID", "SLURM_NTASKS", "SLURM_LOCALID"},
        {"nccl", "NCCL_RANK", "NCCL_WORLD_SIZE", ""},
        {"general", "RANK", "WORLD_SIZE", "LOCAL_RANK"},
        {"mpich", "PMI_RANK", "PMI_SIZE", "MPI_LOCALRANKID"},
        {"mvapich", "MV2_COMM_WORLD_RANK", "MV2_COMM_WORLD_SIZE", "MV2_COMM_WORLD_LOCAL_RANK"},
        {"jsrun", "JSM_NAMESPACE_RANK", "JSM_NAMESPACE_SIZE", "JSM_NAMESPACE_LOCAL_RANK"},
        {"flux", "FLUX_TASK_RANK", "FLUX_JOB_SIZE", "FLUX_TASK_LOCAL_ID"},
    }};
    return table;
}

std::int32_t parse_int32(std::string_view text) {
    std::size_t i = 0;
    const auto is_space = [](char c) {
        return c == ' ' || (c >= '\t' && c <= '\r');
    };
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t first_digit = i;
    // The magnitude saturates just past the 32-bit range, so that any number
    // of digits can be read without overflowing.
    constexpr std::int64_t limit = std::int64_t{INT32_MAX} + 2;
    std::int64_t magnitude = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (magnitude < limit) magnitude = magnitude * 10 + (text[i] - '0');
        ++i;
    }
    if (i == first_digit) throw std::invalid_argument("invalid stoi argument");
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) {
        throw std::out_of_range("stoi argument out of range");
    }
    return static_cast<std::int32_t>(value);
}

std::optional<RankInfo> read_env_pair(const LauncherRow& row) {
    const char* rank_text = std::getenv(row.rank_variable.c_str());
    if (rank_text == nullptr) return std::nullopt;
    const char* size_text = std::getenv(row.size_variable.c_str());
    if (size_text == nullptr) return std::nullopt;
    const std::int32_t world_size = parse_int32(size_text);
    const std::int32_t rank = parse_int32(rank_text);
    const char* local_text = row.local_rank_variable.empty()
                                 ? nullptr
                                 : std::getenv(row.local_rank_variable.c_str());
    const std::int32_t local_rank =
        local_text == nullptr ? rank : parse_int32(local_text);
    return RankInfo{rank, world_size, local_rank};
}

RankInfo resolve_rank(std::int32_t rank, std::int32_t world_size,
                      std::string_view auto_detect_env) {
    if (rank != -1 && world_size != -1) return {rank, world_size, rank};
    const auto& table = launcher_table();
    const bool walk_all = auto_detect_env.empty() || auto_detect_env == "all";
    for (const LauncherRow& row : table) {
        if (!walk_all && row.name != auto_detect_env) continue;
        if (auto found = read_env_pair(row)) {
            return *found;
        }
        if (!walk_all) break;
    }
    return {0, 1, 0};
}

namespace {

// Rank 0 of 1 is what a caller who never set them passes: with a launcher
// named, they ask for that launcher's values rather than for rank 0 of 1.
bool defaults_with_launcher(std::int32_t rank, std::int32_t world_size,
                            std::string_view auto_detect_env) {
    return rank == 0 && world_size == 1 && auto_detect_env != "none";
}

}  // namespace

RankRequest construction_rank_request(std::int32_t rank,
                                      std::int32_t world_size,
                                      std::string_view auto_detect_env) {
    if (defaults_with_launcher(rank, world_size, auto_detect_env)) {
        return {-1, -1, true};
    }
    return {rank, world_size, rank == -1 || world_size == -1};
}

RankRequest reconfigure_rank_request(std::optional<bool> use_rank,
                                     std::optional<std::int32_t> rank,
                                     std::optional<std::int32_t> world_size,
                                     std::string_view auto_detect_env) {
    if (defaults_with_launcher(rank.value_or(0), world_size.value_or(1),
                               auto_detect_env)) {
        return {-1, -1, true};
    }
    const bool detect =
        use_rank == true && (rank == -1 || world_size == -1);
    return {rank.value_or(-1), world_size.value_or(-1), detect};
}

}  // namespace zodaroridiz
