// Records of the standard logging module and of warnings through a
// CppLogger: zodaroridiz.Handler, zodaroridiz.capture and the native road
// of logging.Logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "record_json.hpp"

namespace zodaroridiz {

class CppLogger;

// Adds Handler, capture and restore_logging to `m`, which holds CppLogger
// already.
void add_logging_bridge(nanobind::module_& m);

// After reconfigure changed the level of `logger`: the root logger's level
// follows it when capture() made its Handler.
void level_changed(CppLogger& logger);

// What a logging record's JSON object has beyond its line, gathered only for
// a logger that writes JSON (CppLogger::wants_json): the level's name, the
// message alone, "thread", "exc", "stack" and the record's own attributes.
class RecordJsonFields {
public:
    // Reads them from `record`. `message` is record.getMessage() when the
    // caller made it (null: made here); `formatter`, the handler's, makes
    // "exc" and "stack" with its formatException and formatStack, as its
    // format() would (the default formatter does for None or an object that
    // is no logging.Formatter); `level_name` is the line's. False with the
    // Python error set.
    bool gather(PyObject* record, PyObject* formatter, std::int32_t level,
                std::string_view level_name, PyObject* message);
    // Its views stay valid while this object lives.
    const RecordFields& fields() const noexcept { return fields_; }

private:
    // The UTF-8 bytes of str(value) for JSON, held by this object.
    bool text_of(nanobind::handle value, std::string_view& out);
    // Appends the extra field `key`: `value` as JSON, or its str().
    bool add_extra(PyObject* key, PyObject* value);

    std::vector<nanobind::object> keep_;
    // The extra fields' JSON values back to back, and where each stands.
    std::string values_;
    std::vector<std::pair<std::string_view, std::pair<std::size_t, std::size_t>>> spans_;
    std::vector<JsonMember> extra_;
    RecordFields fields_;
};

}  // namespace zodaroridiz
