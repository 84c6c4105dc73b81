// The Python module: its start-up and the binding of CppLogger.
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "core_call.hpp"
#include "cpp_logger.hpp"
#include "docstrings.hpp"
#include "int32_arg.hpp"
#include "leak_warnings.hpp"
#include "literal_arg.hpp"
#include "logging_bridge.hpp"
#include "passed_arg.hpp"
#include "process_hooks.hpp"
#include "progress_bars.hpp"

namespace nb = nanobind;
using zodaroridiz::CoreCall;
using zodaroridiz::CppLogger;
using zodaroridiz::LoggerSettings;
using zodaroridiz::Int32Arg;
using zodaroridiz::LiteralArg;
using zodaroridiz::Passed;
using zodaroridiz::ProgressBars;
using namespace zodaroridiz::docstrings;

namespace {

namespace literals = zodaroridiz::literals;
using Mode = LiteralArg<literals::Mode>;
using Launcher = LiteralArg<literals::Launcher>;
using ConsoleFormat = LiteralArg<literals::ConsoleFormat>;

// A reconfigure parameter that keeps its setting when left out; the
// signature shows `shown`, the documented default.
auto keeps_when_omitted(const char* name, const char* shown) {
    // The real default is the not_passed object; `shown` only replaces it in the printed
    // signature. This is what separates the two cases: reconfigure(level=-1) passes -1 on, while
    // reconfigure() leaves the level unset, though help() shows -1 as the default for both.
    return nb::arg(name).sig(shown) = zodaroridiz::not_passed;
}

// Unwraps the argument for reconfigure's settings: a parameter left out gives nullopt and rank=3
// gives 3. Zero and -1 are ordinary values here, so only the empty optional may stand for "left
// out".
std::optional<std::int32_t> passed_int(const Passed<Int32Arg>& arg) {
    if (!arg.value) return std::nullopt;
    return arg.value->value;
}

// The same for a parameter that takes one of a fixed set of strings; one template serves both mode
// and console_format.
template <typename Values>
std::optional<std::string_view> passed_text(const Passed<LiteralArg<Values>>& arg) {
    if (!arg.value) return std::nullopt;
    return arg.value->value;
}

// A level that None leaves out.
std::optional<std::int32_t> optional_level(const std::optional<Int32Arg>& arg) {
    // For the constructor, None and a missing argument are the same thing, since None is the
    // default there. reconfigure has to tell them apart and goes through passed_level.
    if (!arg) return std::nullopt;
    return arg->value;
}

// Two optionals, because None is itself a value here. Left out: the outer one is empty. None: the
// outer one holds an empty inner one. 40: both are filled, with 40 inside. Flattening them would
// make an explicit None look like an omitted parameter.
std::optional<std::optional<std::int32_t>> passed_level(
    const Passed<std::optional<Int32Arg>>& arg) {
    if (!arg.value) return std::nullopt;
    // optional_level's result becomes the inner optional, so the outer one is filled even when
    // that result is empty.
    return optional_level(*arg.value);
}

// The settings as they stand: another thread may be in the middle of a
// reconfigure, which the logger's lock waits out.
LoggerSettings settings_of(CppLogger& self) {
    // The settings are returned by value, and the copy is complete before `call` goes out of
    // scope. The caller therefore holds a snapshot that a later reconfigure does not touch.
    CoreCall call;
    return self.settings();
}

// A setting as a read-only attribute. The getter carries the name, which
// Python's refusal of an assignment quotes.
template <typename T>
void read_only(nb::class_<CppLogger>& cls, const char* name, T LoggerSettings::*member,
               const char* doc) {
    // The lambda returns a plain value, not a reference: the settings it reads from are a
    // temporary that is gone when the getter returns. Each attribute read takes a fresh snapshot,
    // so two reads in a row may see different configurations.
    cls.def_prop_ro(
        name, [member](CppLogger& self) { return settings_of(self).*member; }, nb::name(name),
        doc);
    // A property set on a class after its creation misses __set_name__,
    // from which Python 3.12 names it in that refusal (3.13 asks the getter).
    cls.attr(name).attr("__set_name__")(cls, name);
}

// The one place that hands a log() record to the core, with or without bars. It does not ask the
// gate itself: the log binding has called accepts before either road leads here.
void write_log(CppLogger& self, std::string_view msg, std::int32_t level, bool use_rank,
               std::string_view new_file) {
    CoreCall call;
    self.log_passed(msg, level, use_rank, new_file);
}

// Kept out of line so that the callbacks and the error path below add nothing to the body of log,
// which runs for every record.
[[gnu::noinline]] void log_beside_bars(CppLogger& self, std::string_view msg,
                                       std::int32_t level, bool use_rank,
                                       std::string_view new_file) {
    // The gate and the write go in as callbacks, which leaves it to ProgressBars when each of them
    // runs relative to its handling of the bars. Both capture by reference, so they must not
    // outlive this call.
    if (!ProgressBars::write_beside_bars(
            [&] { return self.accepts(level, zodaroridiz::RankRule::logger); },
            [&] { write_log(self, msg, level, use_rank, new_file); })) {
        // python_error takes over the pending Python error, so a false result has to come with one
        // set.
        throw nb::python_error();
    }
}

// The first placeholder takes the class name and the others follow the order of the arguments in
// __repr__; they are matched by position, so a setting added to one must be added at the same
// place in the other. A logger named run starts as CppLogger(name='run', file_path=''.
constexpr const char* repr_format =
    "{}(name={!r}, file_path={!r}, mode={!r}, level={!r}, use_rank={!r}, "
    "rank={!r}, world_size={!r}, log_rank={!r}, json_file={!r}, console_format={!r}, "
    "all_ranks_level={!r})";

}  // namespace

// Runs at import, and an exception thrown by a step makes the import fail. The order matters: the
// sentinel has to exist before reconfigure is bound, and the class before the logging bridge is
// added.
NB_MODULE(zodaroridiz, m) {
    m.doc() = module_doc;
    CoreCall::install();
    zodaroridiz::install_process_hooks();
    zodaroridiz::install_leak_warnings();
    // A fresh object() that equals nothing a caller could pass by accident. keeps_when_omitted
    // reads it while reconfigure is being bound below, and release() keeps its reference for good.
    zodaroridiz::not_passed = nb::module_::import_("builtins").attr("object")().release();

    nb::class_<CppLogger> cls(m, "CppLogger");
    cls
        .def(
            "__init__",
            [](CppLogger* self, std::string_view name, std::string_view file_path,
               Mode mode, Int32Arg level, bool use_rank,
               Int32Arg rank, Int32Arg world_size,
               Launcher auto_detect_env, Int32Arg log_rank,
               std::string_view json_file, ConsoleFormat console_format,
               std::optional<Int32Arg> all_ranks_level) {
                CoreCall call;
                // nanobind has already allocated the storage inside the Python object, so the
                // logger is constructed in place. The designated initializers must keep the order
                // in which the settings struct declares its fields.
                new (self) CppLogger({.name = name,
                                      .file_path = file_path,
                                      .mode = mode.value,
                                      .level = level.value,
                                      .use_rank = use_rank,
                                      .rank = rank.value,
                                      .world_size = world_size.value,
                                      .auto_detect_env = auto_detect_env.value,
                                      .log_rank = log_rank.value,
                                      .json_file = json_file,
                                      .console_format = console_format.value,
                                      .all_ranks_level = optional_level(all_ranks_level)});
            },
            nb::arg("name"), nb::arg("file_path") = "", nb::arg("mode") = "a",
            nb::arg("level") = -1, nb::arg("use_rank") = false,
            nb::arg("rank") = 0, nb::arg("world_size") = 1,
            nb::arg("auto_detect_env") = "none", nb::arg("log_rank") = -1,
            nb::kw_only(), nb::arg("json_file") = "", nb::arg("console_format") = "text",
            nb::arg("all_ranks_level").none() = nb::none(), init_doc)
        .def(
            "close",
            [](CppLogger& self) {
                CoreCall call;
                self.close();
            },
            close_doc)
        .def(
            "log",
            [](CppLogger& self, std::string_view msg, Int32Arg level,
               bool use_rank, std::string_view new_file) {
                // A dropped record is told here, by the gate: no core call,
                // no bars flag, no call into the core.
                if (!self.accepts(level.value, zodaroridiz::RankRule::logger)) return;
                // Asked only for a record that the gate let through. With no bars shown, the usual
                // case, the record goes straight to write_log.
                if (ProgressBars::shown()) [[unlikely]] {
                    return log_beside_bars(self, msg, level.value, use_rank, new_file);
                }
                write_log(self, msg, level.value, use_rank, new_file);
            },
            nb::arg("msg"), nb::arg("level"), nb::arg("use_rank") = false,
            nb::arg("new_file") = "", log_doc)
        .def(
            "flush",
            [](CppLogger& self) {
                CoreCall call;
                self.flush();
            },
            flush_doc)
        .def(
            "reconfigure",
            [](CppLogger& self, Passed<std::string_view> name,
               Passed<std::string_view> file_path, Passed<Mode> mode,
               Passed<Int32Arg> level, Passed<bool> use_rank,
               Passed<Int32Arg> rank, Passed<Int32Arg> world_size,
               Launcher auto_detect_env, Passed<Int32Arg> log_rank,
               Passed<std::string_view> json_file, Passed<ConsoleFormat> console_format,
               Passed<std::optional<Int32Arg>> all_ranks_level) {
                {
                    CoreCall call;
                    // An empty field means that the parameter was left out: reconfigure(rank=3)
                    // fills rank and leaves the other optional ones empty. auto_detect_env is the
                    // exception, as it has a real default, "none", and is passed on at every call.
                    // If this throws, level_changed below is not reached.
                    self.reconfigure({.name = name.value,
                                      .file_path = file_path.value,
                                      .mode = passed_text(mode),
                                      .level = passed_int(level),
                                      .use_rank = use_rank.value,
                                      .rank = passed_int(rank),
                                      .world_size = passed_int(world_size),
                                      .auto_detect_env = auto_detect_env.value,
                                      .log_rank = passed_int(log_rank),
                                      .json_file = json_file.value,
                                      .console_format = passed_text(console_format),
                                      .all_ranks_level = passed_level(all_ranks_level)});
                }
                // Python code, with the interpreter lock back.
                if (level.value && level.value->value != -1) zodaroridiz::level_changed(self);
            },
            keeps_when_omitted("name", "''"),
            keeps_when_omitted("file_path", "''"),
            keeps_when_omitted("mode", "'a'"),
            keeps_when_omitted("level", "-1"),
            keeps_when_omitted("use_rank", "False"),
            keeps_when_omitted("rank", "0"),
            keeps_when_omitted("world_size", "1"),
            nb::arg("auto_detect_env") = "none",
            keeps_when_omitted("log_rank", "-1"), nb::kw_only(),
            keeps_when_omitted("json_file", "''"),
            keeps_when_omitted("console_format", "'text'"),
            keeps_when_omitted("all_ranks_level", "None"),
            reconfigure_doc)
        .def("__repr__",
             [](nb::pointer_and_handle<CppLogger> self) {
                 // One snapshot serves all the fields, so the text cannot mix settings from before
                 // and after a reconfigure in another thread.
                 const LoggerSettings l = settings_of(*self.p);
                 // The name is read from the object's own type, so a subclass shows its own name.
                 // An empty all_ranks_level is printed as None.
                 return nb::str(repr_format)
                     .format(self.h.type().attr("__name__"), l.name, l.file_path,
                             l.mode, l.level, l.use_rank, l.rank, l.world_size,
                             l.log_rank, l.json_file, l.console_format,
                             l.all_ranks_level);
             })
        .def("__enter__",
             [](nb::pointer_and_handle<CppLogger> self) { return nb::borrow(self.h); },
             nb::sig("def __enter__(self) -> typing.Self"))
        .def(
            "__exit__",
            [](CppLogger& self, nb::handle, nb::handle, nb::handle) {
                // The exception arguments are ignored and nothing is returned, which Python sees
                // as None: an exception raised in the with block goes on to the caller.
                CoreCall call;
                // Flushed first, while the logger is still open.
                self.flush();
                self.close();
            },
            nb::arg("exc_type").none(), nb::arg("exc_value").none(),
            nb::arg("traceback").none(),
            nb::sig("def __exit__(self, exc_type: type[BaseException] | None, "
                    "exc_value: BaseException | None, "
                    "traceback: types.TracebackType | None) -> None"));

    // These attributes mirror the constructor's parameters except auto_detect_env, which has
    // neither an attribute nor a place in the repr. A new setting needs a line here as well as in
    // the constructor, reconfigure and the repr.
    read_only(cls, "name", &LoggerSettings::name, "The logger's name.");
    read_only(cls, "file_path", &LoggerSettings::file_path,
              "The path of the main log file; \"\" when there is none.");
    read_only(cls, "mode", &LoggerSettings::mode,
              "The mode of the next log file opened (\"w\" truncates).");
    read_only(cls, "level", &LoggerSettings::level,
              "The threshold: a record with a lower level is dropped.");
    read_only(cls, "use_rank", &LoggerSettings::use_rank,
              "Whether every line starts with the rank prefix.");
    read_only(cls, "rank", &LoggerSettings::rank, "This process's rank, given or detected.");
    read_only(cls, "world_size", &LoggerSettings::world_size,
              "The number of processes, given or detected.");
    read_only(cls, "log_rank", &LoggerSettings::log_rank,
              "The one rank that writes, or -1 when every rank does.");
    read_only(cls, "json_file", &LoggerSettings::json_file,
              "The path of the file of JSON lines; \"\" when there is none.");
    read_only(cls, "console_format", &LoggerSettings::console_format,
              "What the console gets: \"text\" lines or \"json\" objects.");
    // For example, with log_rank=0 and all_ranks_level=40, rank 3 is let through for a record of
    // level 40 but not for one of level 30.
    read_only(cls, "all_ranks_level", &LoggerSettings::all_ranks_level,
              "Records at or above it pass log_rank on every rank; None when there is none.");

    // Has to follow the class binding, because the bridge expects to find CppLogger in `m`.
    zodaroridiz::add_logging_bridge(m);
    ProgressBars::install(m);
}
