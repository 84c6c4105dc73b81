// A logger's settings and its gate: the copy of its two filters that a
// record is told apart by without the logger's lock.
#pragma once

#include <atomic>
#include <cstdint>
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
};

// The settings change through set() alone, which updates the gate with
// them: no change can leave the gate behind.
class GatedSettings {
public:
    // The logger's lock: its settings, its record heads and its log file.
    OwnerLock lock;

    const LoggerSettings& get() const REQUIRES(lock) { return settings_; }
    void set(LoggerSettings next) REQUIRES(lock) {
        settings_ = std::move(next);
        const bool writes = settings_.log_rank == -1 || settings_.log_rank == settings_.rank;
        gate_.store(std::uint64_t{static_cast<std::uint32_t>(settings_.level)} << 1 | writes,
                    std::memory_order_relaxed);
    }

    // The threshold, and log_rank unless `every_rank`. Without the lock; an
    // operation that passes checks again under it.
    bool accepts(std::int32_t level, bool every_rank) const noexcept {
        const std::uint64_t gate = gate_.load(std::memory_order_relaxed);
        return level >= static_cast<std::int32_t>(static_cast<std::uint32_t>(gate >> 1)) &&
               (every_rank || (gate & 1) != 0);
    }

private:
    LoggerSettings settings_ GUARDED_BY(lock);
    // The threshold in bits 1 to 32, whether this rank writes in bit 0.
    std::atomic<std::uint64_t> gate_{0};
};

}  // namespace zodaroridiz
