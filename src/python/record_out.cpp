// A finished record of the logging module to the core.
#include "record_out.hpp"

#include <string>

#include "core_call.hpp"
#include "thread_string.hpp"

namespace nb = nanobind;

namespace zodaroridiz {

bool record_target(const py::Attrs& handler, std::int32_t level, RecordTarget& out) {
    static PyObject* const logger_name = py::interned("logger");
    static PyObject* const all_ranks_level_name = py::interned("all_ranks_level");
    nb::object owner = handler[logger_name];
    if (!owner.is_valid()) return false;
    nb::object all_ranks_level = handler[all_ranks_level_name];
    return all_ranks_level.is_valid() && record_target(owner, all_ranks_level, level, out);
}

bool record_target(nb::handle owner, nb::handle all_ranks_level, std::int32_t level,
                   RecordTarget& out) {
    // The exact class and a constructed object: its pointer without
    // nanobind's search of the class hierarchy.
    static const nb::handle exact = nb::type<CppLogger>();
    CppLogger* logger = nullptr;
    if (owner.type().is(exact) && nb::inst_ready(owner)) {
        logger = nb::inst_ptr<CppLogger>(owner);
    } else if (!nb::try_cast(owner, logger) || logger == nullptr) {
        PyErr_SetString(PyExc_TypeError, "Handler.logger is not a CppLogger");
        return false;
    }
    // A Handler without an all_ranks_level of its own leaves it to the CppLogger.
    RankRule rule = RankRule::logger;
    if (!all_ranks_level.is_none()) {
        std::int32_t threshold = 0;
        if (!py::to_level(all_ranks_level, threshold)) return false;
        rule = level >= threshold ? RankRule::every_rank : RankRule::log_rank;
    }
    out = {nb::borrow(owner), logger, rule};
    return true;
}

void write_finished(const RecordTarget& target, const FinishedRecord& record) {
    // The message and its line feed as one piece. A thread's own: the call
    // below may give the interpreter lock up.
    thread_local ThreadString line_buffer [[gnu::tls_model("initial-exec")]];
    std::string_view piece = record.message;
    if (!record.terminated) {
        std::string& line = line_buffer.get();
        line.assign(record.message);
        line.push_back('\n');
        piece = line;
    }
    CoreCall call;
    target.logger->log_record(record.name, record.level, record.level_name, record.when,
                              piece, target.rule, record.fields);
}

}  // namespace zodaroridiz
