// The one point where a finished record of the logging module, from a
// Handler or from the native road of logging.Logger, goes to the core.
#pragma once

#include <cstdint>
#include <string_view>

#include <nanobind/nanobind.h>

#include "cpp_logger.hpp"
#include "py_api.hpp"
#include "record_line.hpp"

namespace zodaroridiz {

// A record as the line shows it.
struct FinishedRecord {
    std::string_view name;
    std::int32_t level;
    std::string_view level_name;
    SecondAndMilli when;
    std::string_view message;  // with its line feed when `terminated`
    bool terminated = false;
    // What its JSON object has beyond the line, when it was gathered
    // (RecordJsonFields, for a CppLogger that writes JSON).
    const RecordFields* fields = nullptr;
};

// Where a Handler sends a record of `level`: its CppLogger (kept alive by
// `owner`) and who decides whether the record passes log_rank on every rank.
struct RecordTarget {
    nanobind::object owner;
    CppLogger* logger = nullptr;
    RankRule rule = RankRule::logger;

    // Whether the CppLogger's filters take a record of `level`.
    bool accepts(std::int32_t level) const noexcept {
        return logger->accepts(level, rule);
    }
};

// The target of a Handler, from its `logger` and `all_ranks_level`;
// false with the Python error set.
bool record_target(const py::Attrs& handler, std::int32_t level, RecordTarget& out);
// The same from the values of those two attributes.
bool record_target(nanobind::handle owner, nanobind::handle all_ranks_level, std::int32_t level,
                   RecordTarget& out);

// Writes the record through the target's CppLogger; may give the
// interpreter lock up while it waits.
void write_finished(const RecordTarget& target, const FinishedRecord& record);

}  // namespace zodaroridiz
