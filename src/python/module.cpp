// The Python module: docstrings and the binding of CppLogger.
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "core_call.hpp"
#include "cpp_logger.hpp"
#include "int32_arg.hpp"
#include "leak_warnings.hpp"
#include "logging_bridge.hpp"
#include "passed_arg.hpp"
#include "process_hooks.hpp"
#include "progress_bars.hpp"

namespace nb = nanobind;
using zodaroridiz::CoreCall;
using zodaroridiz::CppLogger;
using zodaroridiz::LoggerSettings;
using zodaroridiz::Int32Arg;
using zodaroridiz::Passed;
using zodaroridiz::ProgressBars;

namespace {

// The docstrings are part of the interface and kept byte for byte,
// indentation and trailing blanks included.
constexpr const char* module_doc = R"doc(
        A C++ based logging module for Python

        This module provides a logging system implemented in C++ with Python bindings.
        It supports file and console logging, rank-based logging for
        distributed systems, and various log levels.

        Key Features:
        - File and console logging
        - Support for distributed systems with rank-based logging
        - Multiple log levels (DEBUG, INFO, WARNING, ERROR, CRITICAL)
        - Automatic environment detection for distributed systems
        - High-performance C++ implementation with Python interface

        Example usage:
            import _fernwick
            
            # Create a logger
            logger = _fernwick.CppLogger("MyLogger", "logfile.log", level=20)
            
            # Log messages
            logger.log("This is an info message", 20)
            logger.log("This is a warning", 30)
            
            # Close the logger
            logger.close()

        For more detailed information on each class and method, use Python's help() function.
    )doc";

constexpr const char* init_doc = R"doc(
                Initialize a new CppLogger instance.

                Args:
                    name (str): The name of the logger.
                    file_path (str, optional): Path to the log file. Defaults to "".
                    mode (str, optional): File opening mode. Defaults to "a" (append).
                    level (int, optional): Logging level. Defaults to -1 (no change).
                    use_rank (bool, optional): Whether to use rank-based logging. Defaults to False.
                    rank (int, optional): Process rank for distributed logging. Defaults to 0.
                    world_size (int, optional): Total number of processes. Defaults to 1.
                    auto_detect_env (str, optional): Environment for auto-detecting rank and world size. Defaults to "none".
                    log_rank (int, optional): Specific rank to log on. Defaults to -1 (log on all ranks).

                The logging levels are:
                    10: DEBUG
                    20: INFO
                    30: WARNING
                    40: ERROR
                    50: CRITICAL

                For distributed logging, set use_rank to True and provide rank and world_size,
                or set auto_detect_env to automatically detect these from the environment.
            )doc";

constexpr const char* close_doc = R"doc(
                 Close the log file if it's open.

                 This method should be called when you're done logging to ensure all data is written
                 and system resources are properly released.
             )doc";

constexpr const char* log_doc = R"doc(
                 Log a message with specified level and options.

                 Args:
                     msg (str): The message to log.
                     level (int): The log level for this message.
                     use_rank (bool, optional): Whether to include rank information for this message. Defaults to False.
                     new_file (str, optional): Optional new file to log this message to. Defaults to "".

                 This method checks if the given level is greater than or equal to the logger's level
                 before actually logging the message. If a new_file is specified, the message will be
                 logged to that file instead of the default log file.
             )doc";

constexpr const char* flush_doc = R"doc(
                 Flush the logger, writing any buffered data.

                 This method ensures that all pending log messages are immediately written to the
                 output stream (file or console). It's useful when you need to ensure all logs
                 are written before a potential crash or when you're about to read the log file.
             )doc";

constexpr const char* reconfigure_doc = R"doc(
                Reconfigure the logger with new settings.

                Args:
                    name (str, optional): New logger name. Defaults to "".
                    file_path (str, optional): New path to the log file. Defaults to "".
                    mode (str, optional): New file opening mode. Defaults to "a" (append).
                    level (int, optional): New logging level. Defaults to -1 (no change).
                    use_rank (bool, optional): Whether to use rank-based logging. Defaults to False.
                    rank (int, optional): New process rank for distributed logging. Defaults to 0.
                    world_size (int, optional): New total number of processes. Defaults to 1.
                    auto_detect_env (str, optional): New environment for auto-detecting rank and world size. Defaults to "none".
                    log_rank (int, optional): Specific rank to log on. Defaults to -1 (log on all ranks).

                This method updates the logger's configuration. If a parameter is not provided, the
                corresponding setting will not be changed.

                Note:
                    The logging level is an integer value, where:
                        - 0: NOTSET
                        - 10: DEBUG
                        - 20: INFO
                        - 30: WARNING
                        - 40: ERROR
                        - 50: CRITICAL
            )doc";

// A reconfigure parameter that keeps its setting when left out; the
// signature shows `shown`, the documented default.
auto keeps_when_omitted(const char* name, const char* shown) {
    return nb::arg(name).sig(shown) = zodaroridiz::not_passed;
}

std::optional<std::int32_t> passed_int(const Passed<Int32Arg>& arg) {
    if (!arg.value) return std::nullopt;
    return arg.value->value;
}

// The settings as they stand: another thread may be in the middle of a
// reconfigure, which the logger's lock waits out.
LoggerSettings settings_of(CppLogger& self) {
    CoreCall call;
    return self.settings();
}

// A setting as a read-only attribute. The getter carries the name, which
// Python's refusal of an assignment quotes.
template <typename T>
void read_only(nb::class_<CppLogger>& cls, const char* name, T LoggerSettings::*member,
               const char* doc) {
    cls.def_prop_ro(
        name, [member](CppLogger& self) { return settings_of(self).*member; }, nb::name(name),
        doc);
    // A property set on a class after its creation misses __set_name__,
    // from which Python 3.12 names it in that refusal (3.13 asks the getter).
    cls.attr(name).attr("__set_name__")(cls, name);
}

void write_log(CppLogger& self, std::string_view msg, std::int32_t level, bool use_rank,
               std::string_view new_file) {
    CoreCall call;
    self.log(msg, level, use_rank, new_file);
}

[[gnu::noinline]] void log_beside_bars(CppLogger& self, std::string_view msg,
                                       std::int32_t level, bool use_rank,
                                       std::string_view new_file) {
    if (!ProgressBars::write_beside_bars(
            [&] { return self.accepts(level, false); },
            [&] { write_log(self, msg, level, use_rank, new_file); })) {
        throw nb::python_error();
    }
}

constexpr const char* repr_format =
    "{}(name={!r}, file_path={!r}, mode={!r}, level={!r}, use_rank={!r}, "
    "rank={!r}, world_size={!r}, log_rank={!r})";

}  // namespace

NB_MODULE(zodaroridiz, m) {
    m.doc() = module_doc;
    CoreCall::install();
    zodaroridiz::Waiting::set_hook(&CoreCall::give_up_interpreter_lock);
    zodaroridiz::install_process_hooks();
    zodaroridiz::install_leak_warning_check();
    zodaroridiz::not_passed = nb::module_::import_("builtins").attr("object")().release();

    nb::class_<CppLogger> cls(m, "CppLogger");
    cls
        .def(
            "__init__",
            [](CppLogger* self, std::string_view name, std::string_view file_path,
               std::string_view mode, Int32Arg level, bool use_rank,
               Int32Arg rank, Int32Arg world_size,
               std::string_view auto_detect_env, Int32Arg log_rank) {
                CoreCall call;
                new (self) CppLogger(name, file_path, mode, level.value,
                                     use_rank, rank.value, world_size.value,
                                     auto_detect_env, log_rank.value);
            },
            nb::arg("name"), nb::arg("file_path") = "", nb::arg("mode") = "a",
            nb::arg("level") = -1, nb::arg("use_rank") = false,
            nb::arg("rank") = 0, nb::arg("world_size") = 1,
            nb::arg("auto_detect_env") = "none", nb::arg("log_rank") = -1,
            init_doc)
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
               Passed<std::string_view> file_path, Passed<std::string_view> mode,
               Passed<Int32Arg> level, Passed<bool> use_rank,
               Passed<Int32Arg> rank, Passed<Int32Arg> world_size,
               std::string_view auto_detect_env, Passed<Int32Arg> log_rank) {
                CoreCall call;
                self.reconfigure({.name = name.value,
                                  .file_path = file_path.value,
                                  .mode = mode.value,
                                  .level = passed_int(level),
                                  .use_rank = use_rank.value,
                                  .rank = passed_int(rank),
                                  .world_size = passed_int(world_size),
                                  .auto_detect_env = auto_detect_env,
                                  .log_rank = passed_int(log_rank)});
            },
            keeps_when_omitted("name", "''"),
            keeps_when_omitted("file_path", "''"),
            keeps_when_omitted("mode", "'a'"),
            keeps_when_omitted("level", "-1"),
            keeps_when_omitted("use_rank", "False"),
            keeps_when_omitted("rank", "0"),
            keeps_when_omitted("world_size", "1"),
            nb::arg("auto_detect_env") = "none",
            keeps_when_omitted("log_rank", "-1"), reconfigure_doc)
        .def("__repr__",
             [](nb::pointer_and_handle<CppLogger> self) {
                 const LoggerSettings l = settings_of(*self.p);
                 return nb::str(repr_format)
                     .format(self.h.type().attr("__name__"), l.name, l.file_path,
                             l.mode, l.level, l.use_rank, l.rank, l.world_size,
                             l.log_rank);
             })
        .def("__enter__",
             [](nb::pointer_and_handle<CppLogger> self) { return nb::borrow(self.h); },
             nb::sig("def __enter__(self) -> typing.Self"))
        .def(
            "__exit__",
            [](CppLogger& self, nb::handle, nb::handle, nb::handle) {
                CoreCall call;
                self.flush();
                self.close();
            },
            nb::arg("exc_type").none(), nb::arg("exc_value").none(),
            nb::arg("traceback").none(),
            nb::sig("def __exit__(self, exc_type: type[BaseException] | None, "
                    "exc_value: BaseException | None, "
                    "traceback: types.TracebackType | None) -> None"));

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

    zodaroridiz::add_logging_bridge(m);
    ProgressBars::install(m);
}
