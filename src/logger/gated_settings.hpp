// A logger's settings and its gate: the copy of its two filters that a
// record is told apart by without the logger's lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "output/output.hpp"

namespace zodaroridiz {

// A logger's settings as they stand.
struct LoggerSettings {
    std::string name;
    std::string file_path;
    std::string mode;
    std::int32_t level = -1;
    bool use_rank = false;
    std::int32_t rank = 0;
    std::int32_t world_size = 1;
    // The launcher's local rank when it gave one with the rank, else the rank.
    std::int32_t local_rank = 0;
    std::int32_t log_rank = -1;
    // The path of the JSON file, with its tokens; "" for none.
    std::string json_file;
    // "text" or "json".
    std::string console_format = "text";
    // Records at or above it pass log_rank on every rank; none when empty.
    std::optional<std::int32_t> all_ranks_level;
};

// Who decides whether a record passes log_rank on every rank: the logger's
// all_ranks_level, or its caller (a Handler with an all_ranks_level of its
// own), for or against.
enum class RankRule : std::uint8_t { logger, every_rank, log_rank };

// The settings change through set() alone, which updates the gate with
// them: no change can leave the gate behind.
class GatedSettings {
public:
    // The logger's lock: its settings, its record heads and its log file.
    OwnerLock lock;

    const LoggerSettings& get() const REQUIRES(lock) { return settings_; }
    void set(LoggerSettings next) REQUIRES(lock) {
        settings_ = std::move(next);
        const std::int64_t level = settings_.level;
        const auto& all_ranks = settings_.all_ranks_level;
        const bool writes = settings_.log_rank == -1 || settings_.log_rank == settings_.rank;
        rank_threshold_.store(writes      ? level
                              : all_ranks ? std::max<std::int64_t>(level, *all_ranks)
                                          : never,
                              std::memory_order_relaxed);
        gate_.store(std::uint64_t{static_cast<std::uint32_t>(settings_.level)} << 1 | writes,
                    std::memory_order_relaxed);
    }

    // The threshold, then log_rank as `rule` has it. Without the lock; an
    // operation that passes checks again under it. A set() between the two
    // reads cannot make a verdict that no settings would give: each outcome
    // comes from one word, the gate's or the rank threshold's.
    bool accepts(std::int32_t level, RankRule rule) const noexcept {
        const std::uint64_t gate = gate_.load(std::memory_order_relaxed);
        if (level < static_cast<std::int32_t>(static_cast<std::uint32_t>(gate >> 1))) return false;
        if ((gate & 1) != 0 || rule == RankRule::every_rank) return true;
        // Read only on a rank that log_rank silences: a writing rank's
        // records do not pay for it.
        return rule == RankRule::logger &&
               level >= rank_threshold_.load(std::memory_order_relaxed);
    }

private:
    // Above every level.
    static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

    LoggerSettings settings_ GUARDED_BY(lock);
    // The threshold in bits 1 to 32, whether this rank writes in bit 0.
    std::atomic<std::uint64_t> gate_{0};
    // The level from which a record passes both filters by the logger's own
    // rule: the threshold where this rank writes; where log_rank silences
    // it, the higher of the threshold and all_ranks_level, or `never`.
    std::atomic<std::int64_t> rank_threshold_{never};
};

}  // namespace zodaroridiz
