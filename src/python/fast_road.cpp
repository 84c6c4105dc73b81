// The native methods of logging.Logger.
//
// A call checks the level as Logger.isEnabledFor does (the logger's
// `disabled`, then its `_cache`, which the logging module fills and clears
// itself; a level it has not cached yet is asked of isEnabledFor). A record
// that passes is written here only when the logging module's road would
// hand it to Handlers alone, each with its plain formatter, and nothing of
// that road could show: no filter on the logger or a handler, a handler of
// the chain neither a Handler nor a NullHandler (which does nothing with a
// record), no handler at all (lastResort), a record factory,
// a user's Logger class, a method of the classes replaced since the import,
// an attribute set on the logger itself, extra, exc_info or stack_info, a
// level without a name of the table. That is decided at each call, from the
// configuration as it stands while the interpreter lock is held and no
// Python code runs (the classes' methods through their version tags); when
// making the message or taking the thread's name for a JSON object ran
// Python code, which could have changed the configuration, it is decided
// again. Anything else is the logging module's own method, called with the
// call's arguments as they came, so that it finds the caller's frame, makes
// the record and reports errors exactly as without this road.
#include "fast_road.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "percent_format.hpp"
#include "progress_bars.hpp"
#include "py_api.hpp"
#include "record_line.hpp"
#include "record_out.hpp"
#include "thread_string.hpp"
#include "type_version.hpp"

namespace nb = nanobind;

namespace zodaroridiz {

namespace {

using py::interned;

// The methods, in the order of their levels; `log` takes its level first.
enum Method { debug, info, warning, error, critical, log, method_count };
constexpr const char* method_names[method_count] = {"debug", "info", "warning",
                                                     "error", "critical", "log"};
constexpr long method_levels[log] = {10, 20, 30, 40, 50};

// An entry of a class's or module's __dict__ as the import found it: the
// object it held, or null for a name it did not have.
struct Watched {
    PyObject* dict;
    PyObject* name;
    PyObject* value;

    // 1 when it holds it still, 0 when not, -1 with the error set.
    int holds() const {
        PyObject* now = PyDict_GetItemWithError(dict, name);
        if (now == nullptr && PyErr_Occurred()) return -1;
        return now == value;
    }
};

// 1 when every entry holds, 0 when one does not, -1 with the error set.
int all_hold(const std::vector<Watched>& entries) {
    for (const Watched& entry : entries) {
        const int held = entry.holds();
        if (held != 1) return held;
    }
    return 1;
}

// Entries of the dicts of a class and its bases, which hold while the
// class's version tag is one under which they were all found to hold: one
// read instead of a lookup per entry.
struct WatchedClass {
    PyTypeObject* type = nullptr;
    std::vector<Watched> entries;
    unsigned verified = 0;

    // As Watched::holds, for every entry.
    int holds() {
        const unsigned tag = type_version(type);
        if (tag != 0 && tag == verified) return 1;
        const int held = all_hold(entries);
        if (held == 1) {
            verified = tag != 0 ? tag : assigned_type_version(type, entries.front().name);
        }
        return held;
    }
};

// The entries of a Logger's own __dict__ in the order they are made
// (Filterer.__init__, then Logger.__init__, then getLogger's `manager`),
// which is the dict's order unless one was deleted and set again.
enum LoggerField {
    f_filters, f_name, f_level, f_parent, f_propagate, f_handlers, f_disabled, f_cache,
    f_manager, logger_field_count
};
constexpr const char* logger_field_names[logger_field_count] = {
    "filters", "name", "level", "parent", "propagate", "handlers", "disabled", "_cache",
    "manager"};

// What the native methods compare with, made once by start_fast_road and
// never released.
struct Road {
    PyTypeObject* logger_type;
    PyTypeObject* root_type;
    PyTypeObject* handler_type;
    PyTypeObject* null_handler_type;
    PyObject* plain_formatter;
    PyObject* mapping;  // collections.abc.Mapping
    PyObject* is_enabled_for;
    PyObject* standard[method_count];
    PyObject* levels[log];
    // What the road relies on in Logger and its base Filterer, in RootLogger
    // (for the root itself), in LogRecord, Handler and NullHandler; and the
    // record factory.
    WatchedClass logger_methods, root_methods, record_init, handler_handle, null_handle;
    Watched record_factory;
    // The logging module's globals.
    PyObject* logging_globals;
    // The names of a Logger's own __dict__, in the order of LoggerField.
    PyObject* logger_names[logger_field_count];
    // The other names of a Handler's own __dict__.
    PyObject* handler_names[3];
    PyObject *current_thread, *log_threads, *threading;
    PyObject *all_ranks_level, *exc_info, *extra, *formatter, *handle, *logger, *stack_info,
        *stacklevel;
};
Road* road = nullptr;

// The dict behind a class's __dict__ proxy (the limited API has no direct
// way to it), borrowed: a class keeps its dict for its whole life, and the
// classes watched here live while a logger does (its class and bases), or
// are held by the bridge (LogRecord, Handler). Holding Logger's would keep
// the root logger, its handlers and their CppLoggers past the interpreter's
// end.
PyObject* dict_of(nb::handle cls) {
    nb::object referents = nb::module_::import_("gc").attr("get_referents")(cls.attr("__dict__"));
    nb::handle dict = referents[0];
    if (!PyDict_CheckExact(dict.ptr())) throw nb::type_error("a class without a dict");
    return dict.ptr();
}

// The call as the logging module's own method gets it.
PyObject* standard_call(Method which, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_Size(kwnames) : 0);
    std::array<PyObject*, 16> small;
    std::vector<PyObject*> large;
    PyObject** all = small.data();
    if (total + 1 > static_cast<Py_ssize_t>(small.size())) {
        large.resize(static_cast<std::size_t>(total) + 1);
        all = large.data();
    }
    all[0] = self;
    if (total > 0) std::memcpy(all + 1, args, static_cast<std::size_t>(total) * sizeof(PyObject*));
    return PyObject_Vectorcall(road->standard[which], all, static_cast<std::size_t>(nargs) + 1,
                               kwnames);
}

// Whether a value of these keyword arguments leaves the line and the road
// as they are without it.
bool plain_keyword(PyObject* name, PyObject* value) {
    auto is = [name](PyObject* known) {
        return name == known || PyUnicode_Compare(name, known) == 0;
    };
    if (is(road->stacklevel)) return PyLong_CheckExact(value);  // only findCaller sees it
    if (is(road->exc_info) || is(road->stack_info)) return value == Py_None || value == Py_False;
    if (is(road->extra)) {
        return value == Py_None || (PyDict_CheckExact(value) && PyDict_Size(value) == 0);
    }
    return false;  // the logging module's method says what it makes of it
}

// An argument whose formatting and truth value run no Python code.
bool simple(PyObject* value) {
    return PyUnicode_CheckExact(value) || PyLong_CheckExact(value) ||
           PyFloat_CheckExact(value) || PyBool_Check(value) || value == Py_None;
}

// Where a record goes, when only Handlers would see it: those whose
// CppLogger takes it (possibly none).
struct Targets {
    std::array<RecordTarget, 4> items;
    std::size_t count = 0;
    bool json = false;  // one of them writes JSON
};

// A logger's own entries, borrowed from its __dict__: valid while no Python
// code runs.
struct LoggerEntries {
    PyObject* at[logger_field_count];

    PyObject* operator[](LoggerField field) const { return at[field]; }
};

// Reads them in one pass: true when the dict holds those Logger.__init__
// sets, perhaps `manager`, and nothing else (which could be a method of the
// logger's own, or an attribute a subclass of the program's would read).
bool read_logger(PyObject* dict, LoggerEntries& out) {
    // Its size first: one step fewer than stepping until the end.
    const Py_ssize_t size = PyDict_Size(dict);
    if (size < f_manager || size > logger_field_count) return false;
    bool in_order = true;  // every entry so far in its usual place
    PyObject* const* names = road->logger_names;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (int step = 0; step < size && PyDict_Next(dict, &pos, &key, &value); ++step) {
        if (key == names[step]) {
            out.at[step] = value;
            continue;
        }
        // The fields before `step` hold the entries before it.
        if (in_order) std::fill(out.at + step, std::end(out.at), nullptr);
        in_order = false;
        int field = 0;
        while (field < logger_field_count && key != names[field]) ++field;
        if (field == logger_field_count) return false;
        out.at[field] = value;
    }
    if (in_order) {
        if (size == f_manager) out.at[f_manager] = nullptr;
        return true;
    }
    return std::all_of(out.at, out.at + f_manager, [](PyObject* v) { return v != nullptr; });
}

// cache[level], borrowed, as isEnabledFor reads the level cache; null when
// it is not there, or with the error set. A program asks for few levels, so
// the cache's first entries are searched for the same object first, which
// costs less than hashing and probing; an equal key of another object, or
// one further on, is found by the lookup.
PyObject* cached(PyObject* cache, PyObject* level) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (int step = 0; step < 4 && PyDict_Next(cache, &pos, &key, &value); ++step) {
        if (key == level) return value;
    }
    return PyDict_GetItemWithError(cache, level);
}

// A Handler's entries that the road reads, borrowed likewise.
struct HandlerEntries {
    PyObject *level = nullptr, *filters = nullptr, *formatter = nullptr, *logger = nullptr,
             *all_ranks_level = nullptr;
};

// Reads them in one pass: 1 when all are there, 0 when one is not or the
// handler has a handle of its own (which would be called), -1 with the
// error set.
int read_handler(PyObject* handler, HandlerEntries& out) {
    nb::object dict = nb::steal(PyObject_GenericGetDict(handler, nullptr));
    if (!dict.is_valid()) return -1;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    bool others = false;  // a key of none of the names Handler.__init__ sets
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
        if (key == road->logger_names[f_level]) {
            out.level = value;
        } else if (key == road->logger_names[f_filters]) {
            out.filters = value;
        } else if (key == road->formatter) {
            out.formatter = value;
        } else if (key == road->logger) {
            out.logger = value;
        } else if (key == road->all_ranks_level) {
            out.all_ranks_level = value;
        } else if (key == road->handle) {
            return 0;
        } else if (std::find(std::begin(road->handler_names), std::end(road->handler_names), key) ==
                   std::end(road->handler_names)) {
            others = true;
        }
    }
    // A key of another name may still be an equal "handle" made otherwise
    // than by setattr, which interns it.
    const int own_handle = others ? PyDict_Contains(dict.ptr(), road->handle) : 0;
    if (own_handle != 0) return own_handle < 0 ? -1 : 0;
    return out.level && out.filters && out.formatter && out.logger && out.all_ranks_level;
}

// Whether the road is the native one: 1 with `out` filled, 0 when the record
// takes the logging module's road, -1 with the error set. As
// Logger.callHandlers walks the chain from the logger with `self`.
int route(const LoggerEntries& self, std::int32_t level, Targets& out) {
    out.count = 0;
    out.json = false;
    int found = 0;
    PyObject* handlers = self[f_handlers];
    PyObject* propagate = self[f_propagate];
    PyObject* parent = self[f_parent];
    nb::object dict;  // the __dict__ of a parent, which holds the three
    for (int depth = 0; depth < 1000; ++depth) {
        if (!PyList_CheckExact(handlers)) return 0;
        const Py_ssize_t n = PyList_Size(handlers);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* handler = PyList_GetItem(handlers, i);
            ++found;
            if (Py_TYPE(handler) == road->null_handler_type) {
                // A NullHandler takes the record and does nothing, unless a
                // handle of its own would be called.
                const py::Attrs attrs(handler, true);
                int held = attrs.has_own(road->handle);
                if (held != 0) return held < 0 ? -1 : 0;
                held = road->null_handle.holds();
                if (held != 1) return held;
                continue;
            }
            if (Py_TYPE(handler) != road->handler_type) return 0;
            HandlerEntries entries;
            const int read = read_handler(handler, entries);
            if (read != 1) return read;
            if (!PyLong_CheckExact(entries.level)) return 0;
            std::int32_t threshold = 0;
            if (!py::to_level(entries.level, threshold)) return -1;
            if (level < threshold) continue;
            // Filters or a formatter would show.
            if (!PyList_CheckExact(entries.filters) || PyList_Size(entries.filters) != 0) return 0;
            if (entries.formatter != road->plain_formatter) return 0;
            if (out.count == out.items.size()) return 0;
            RecordTarget& target = out.items[out.count];
            // A handler that cannot say where it writes: the logging
            // module's road reports it.
            if (!record_target(entries.logger, entries.all_ranks_level, level, target)) {
                PyErr_Clear();
                return 0;
            }
            if (target.accepts(level)) {
                out.json = out.json || target.logger->wants_json();
                ++out.count;
            }
        }
        if (propagate == Py_False || (PyLong_CheckExact(propagate) && PyObject_Not(propagate))) break;
        if (propagate != Py_True && !PyLong_CheckExact(propagate)) return 0;
        if (parent == Py_None) break;
        if (Py_TYPE(parent) != road->logger_type && Py_TYPE(parent) != road->root_type) return 0;
        dict = nb::steal(PyObject_GenericGetDict(parent, nullptr));
        if (!dict.is_valid()) return -1;
        handlers = PyDict_GetItemWithError(dict.ptr(), road->logger_names[f_handlers]);
        propagate = handlers ? PyDict_GetItemWithError(dict.ptr(), road->logger_names[f_propagate]) : nullptr;
        parent = propagate ? PyDict_GetItemWithError(dict.ptr(), road->logger_names[f_parent]) : nullptr;
        if (parent == nullptr) return PyErr_Occurred() ? -1 : 0;
    }
    return found > 0 ? 1 : 0;
}

// What the rest of the road needs of the logger: 1 with `targets` and
// `name`, 0 for the logging module's road, -1 with the error set.
int decide(const LoggerEntries& self, bool root, std::int32_t level, Targets& targets,
           nb::object& name) {
    int held = road->logger_methods.holds();
    if (held == 1 && root) held = road->root_methods.holds();
    if (held == 1) held = road->record_init.holds();
    if (held == 1) held = road->handler_handle.holds();
    if (held == 1) held = road->record_factory.holds();
    if (held != 1) return held;
    PyObject* filters = self[f_filters];
    if (!PyList_CheckExact(filters) || PyList_Size(filters) != 0) return 0;
    if (!PyUnicode_CheckExact(self[f_name])) return 0;
    name = nb::borrow(self[f_name]);
    return route(self, level, targets);
}

// str(msg) % args as LogRecord and getMessage make it: 1 made, and 2 when
// that ran Python code; 0 for the logging module's road (which reports the
// error again); -1 with an error to raise, one the logging module would not
// hand to handleError either.
int make_message(PyObject* msg, PyObject* const* args, Py_ssize_t nargs, nb::object& out) {
    bool ran_python = !PyUnicode_CheckExact(msg);
    nb::object text = py::as_str(nb::borrow(msg));
    if (text.is_valid() && nargs > 0) {
        nb::object values;
        // A single non-empty mapping is the mapping itself (LogRecord).
        bool mapping = false;
        if (nargs == 1 && !simple(args[0])) {
            ran_python = true;
            int is_mapping = PyDict_CheckExact(args[0]) ? 1 : PyObject_IsInstance(args[0], road->mapping);
            if (is_mapping > 0) is_mapping = PyObject_IsTrue(args[0]);
            if (is_mapping < 0) text = {};
            mapping = is_mapping > 0;
        }
        for (Py_ssize_t i = 0; i < nargs && !ran_python; ++i) ran_python = !simple(args[i]);
        if (text.is_valid()) {
            values = mapping ? nb::borrow(args[0])
                             : nb::steal(PyTuple_New(nargs));
            if (values.is_valid() && !mapping) {
                for (Py_ssize_t i = 0; i < nargs; ++i) {
                    PyTuple_SetItem(values.ptr(), i, Py_NewRef(args[i]));
                }
            }
            text = values.is_valid() ? nb::steal(PyUnicode_Format(text.ptr(), values.ptr()))
                                     : nb::object();
        }
    }
    if (!text.is_valid()) {
        // What Handler.emit hands to handleError.
        if (!PyErr_ExceptionMatches(PyExc_Exception) ||
            PyErr_ExceptionMatches(PyExc_RecursionError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    out = std::move(text);
    return ran_python ? 2 : 1;
}

// The thread's name for a JSON object, as LogRecord takes it:
// threading.current_thread().name while logging.logThreads is set, else
// none. False when that raised or made no str: the logging module's road
// then raises or writes what it makes of it.
bool thread_name(nb::object& out) {
    auto failed = [] {
        PyErr_Clear();
        return false;
    };
    PyObject* on = PyDict_GetItemWithError(road->logging_globals, road->log_threads);
    const int set = on != nullptr ? PyObject_IsTrue(on) : -1;
    if (set < 0) return failed();
    if (set == 0) {
        out = nb::none();
        return true;
    }
    PyObject* threading = PyDict_GetItemWithError(road->logging_globals, road->threading);
    if (threading == nullptr) return failed();
    nb::object current = py::call(road->current_thread, threading);
    if (!current.is_valid()) return failed();
    out = py::get(current.ptr(), road->logger_names[f_name]);
    if (!out.is_valid() || !PyUnicode_CheckExact(out.ptr())) return failed();
    return true;
}

SecondAndMilli now() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<unsigned>(ts.tv_nsec / 1'000'000)};
}

// Inline into each method: `which` is then a constant.
[[gnu::always_inline]] inline PyObject* native_call(Method which, PyObject* self,
                                                    PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
    auto standard = [&] { return standard_call(which, self, args, nargs, kwnames); };
    PyTypeObject* type = Py_TYPE(self);
    const bool root = type == road->root_type;
    if (type != road->logger_type && !root) return standard();
    const Py_ssize_t first = which == log ? 1 : 0;
    if (nargs < first + 1) return standard();
    PyObject* level_object = which == log ? args[0] : road->levels[which];
    if (!PyLong_CheckExact(level_object)) return standard();
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_Size(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (!plain_keyword(PyTuple_GetItem(kwnames, i), args[nargs + i])) return standard();
        }
    }
    int held = road->logger_methods.holds();
    if (held == 1 && root) held = road->root_methods.holds();
    if (held != 1) return held < 0 ? nullptr : standard();

    nb::object dict = nb::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict.is_valid()) return nullptr;
    LoggerEntries entries;
    if (!read_logger(dict.ptr(), entries)) return standard();
    PyObject* disabled = entries[f_disabled];
    if (disabled == Py_True) Py_RETURN_NONE;
    if (disabled != Py_False) return standard();
    PyObject* cache = entries[f_cache];
    if (!PyDict_CheckExact(cache)) return standard();
    PyObject* enabled = cached(cache, level_object);
    if (enabled == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        PyObject* call_args[] = {self, level_object};
        nb::object asked = nb::steal(PyObject_Vectorcall(road->is_enabled_for, call_args, 2, nullptr));
        if (!asked.is_valid()) return nullptr;
        const int yes = PyObject_IsTrue(asked.ptr());
        if (yes <= 0) return yes < 0 ? nullptr : Py_NewRef(Py_None);
        // It ran Python code, which may have changed the logger.
        if (!read_logger(dict.ptr(), entries)) return standard();
    } else if (enabled != Py_True) {
        if (enabled == Py_False) Py_RETURN_NONE;
        return standard();
    }

    std::int32_t level = 0;
    if (!py::to_level(level_object, level)) return nullptr;
    const std::string_view level_text = level_name(level);
    if (level_text.empty()) return standard();
    // With a tqdm bar on screen, Handler's road clears and redraws it.
    if (ProgressBars::shown()) [[unlikely]] return standard();
    Targets targets;
    nb::object name;
    int decided = decide(entries, root, level, targets, name);
    if (decided != 1) return decided < 0 ? nullptr : standard();
    if (targets.count == 0) Py_RETURN_NONE;  // every CppLogger drops it
    // After Python code ran, which may have changed the configuration: 1,
    // or `decided` for the logging module's road (0) or an error (-1).
    auto decide_again = [&] {
        if (!read_logger(dict.ptr(), entries)) return 0;
        return decide(entries, root, level, targets, name);
    };

    // The message: the common conversions straight into a thread's own
    // buffer, anything else by str() and str's own %.
    PyObject* msg = args[first];
    PyObject* const* values = args + first + 1;
    const Py_ssize_t count = nargs - first - 1;
    // For a JSON object, the thread's name, as the record takes it before
    // its message is made; that runs Python code, which may have changed
    // the configuration, so the road is decided again.
    nb::object thread, thread_kept;
    const bool gathered = targets.json;
    if (gathered) {
        if (!thread_name(thread)) return standard();
        decided = decide_again();
        if (decided != 1) return decided < 0 ? nullptr : standard();
    }
    thread_local ThreadString direct_buffer [[gnu::tls_model("initial-exec")]];
    std::string& direct = direct_buffer.get();
    direct.clear();
    std::string_view message;
    bool terminated = false;
    nb::object text, message_kept;
    if (count > 0 && !(count == 1 && PyDict_CheckExact(values[0])) &&
        percent_format(msg, values, count, direct)) {
        direct.push_back('\n');
        message = direct;
        terminated = true;
    } else {
        const int made = make_message(msg, values, count, text);
        if (made <= 0) return made < 0 ? nullptr : standard();
        if (made == 2) {
            decided = decide_again();
            if (decided != 1) return decided < 0 ? nullptr : standard();
        }
        if (!py::utf8(text, message, message_kept)) return nullptr;
    }
    if (targets.count == 0) Py_RETURN_NONE;  // decided again: every CppLogger drops it
    // A JSON target that appeared while Python code ran.
    if (targets.json && !gathered) return standard();
    std::string_view name_bytes;
    nb::object name_kept;
    if (!py::utf8(name, name_bytes, name_kept)) return nullptr;
    RecordFields fields;
    nb::object json_kept;
    if (gathered) {
        fields.level_name = level_text;
        fields.msg = terminated ? message.substr(0, message.size() - 1) : message;
        // Lone surrogates: the object's string escapes them as \uXXXX.
        if (message_kept.is_valid() && !py::utf8(text, fields.msg, json_kept, "surrogatepass")) {
            return nullptr;
        }
        if (!thread.is_none()) {
            std::string_view thread_bytes;
            if (!py::utf8(thread, thread_bytes, thread_kept, "surrogatepass")) return nullptr;
            fields.thread = thread_bytes;
        }
    }
    const FinishedRecord record{name_bytes, level, level_text, now(), message, terminated,
                                gathered ? &fields : nullptr};
    for (std::size_t i = 0; i < targets.count; ++i) write_finished(targets.items[i], record);
    Py_RETURN_NONE;
}

template <Method which>
PyObject* native_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    try {
        return native_call(which, self, args, nargs, kwnames);
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

template <std::size_t... which>
std::array<PyCFunction, method_count> method_table(std::index_sequence<which...>) {
    return {reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&native_method<static_cast<Method>(which)>))...};
}

}  // namespace

nb::dict native_logger_methods() {
    static const auto functions = method_table(std::make_index_sequence<method_count>{});
    nb::handle logger_class = nb::module_::import_("logging").attr("Logger");
    nb::dict methods;
    for (int i = 0; i < method_count; ++i) {
        // The logging module's docstring under the signature help() shows.
        nb::object standard = logger_class.attr(method_names[i]);
        const std::string doc =
            std::string(method_names[i]) +
            (i == log ? "($self, level, msg, *args, **kwargs)\n--\n\n"
                      : "($self, msg, *args, **kwargs)\n--\n\n") +
            nb::cast<std::string>(nb::str(standard.attr("__doc__")));
        auto* def = new PyMethodDef{method_names[i], functions[static_cast<std::size_t>(i)],
                                    METH_FASTCALL | METH_KEYWORDS, strdup(doc.c_str())};
        nb::object method = nb::steal(PyDescr_NewMethod(
            reinterpret_cast<PyTypeObject*>(logger_class.ptr()), def));
        if (!method.is_valid()) throw nb::python_error();
        methods[method_names[i]] = method;
    }
    return methods;
}

void start_fast_road(const nb::dict& scope) {
    nb::module_ logging = nb::module_::import_("logging");
    nb::handle logger_class = logging.attr("Logger");
    nb::handle root_class = logging.attr("RootLogger");
    nb::handle handler_class = scope["Handler"];
    auto kept = [](nb::handle object) { return object.inc_ref().ptr(); };
    auto type = [](nb::handle cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr()); };

    start_type_versions();
    auto* r = new Road{};
    r->logger_type = type(logger_class);
    r->root_type = type(root_class);
    r->handler_type = type(handler_class);
    r->null_handler_type = type(kept(logging.attr("NullHandler")));
    r->plain_formatter = kept(scope["_plain"]);
    r->mapping = kept(nb::module_::import_("collections.abc").attr("Mapping"));
    r->is_enabled_for = kept(logger_class.attr("isEnabledFor"));
    nb::handle standard = scope["_standard_methods"];
    for (int i = 0; i < method_count; ++i) r->standard[i] = kept(standard[method_names[i]]);
    for (int i = 0; i < log; ++i) r->levels[i] = PyLong_FromLong(method_levels[i]);
    for (auto [member, text] : std::initializer_list<std::pair<PyObject* Road::*, const char*>>{
             {&Road::current_thread, "current_thread"}, {&Road::log_threads, "logThreads"},
             {&Road::threading, "threading"}, {&Road::all_ranks_level, "all_ranks_level"},
             {&Road::exc_info, "exc_info"}, {&Road::extra, "extra"},
             {&Road::formatter, "formatter"}, {&Road::handle, "handle"},
             {&Road::logger, "logger"}, {&Road::stack_info, "stack_info"},
             {&Road::stacklevel, "stacklevel"}}) {
        r->*member = interned(text);
    }
    for (int i = 0; i < logger_field_count; ++i) r->logger_names[i] = interned(logger_field_names[i]);
    const char* handler_names[] = {"_name", "_closed", "lock"};
    for (std::size_t i = 0; i < std::size(handler_names); ++i) {
        r->handler_names[i] = interned(handler_names[i]);
    }

    auto watch = [&type](WatchedClass& into, nb::handle cls, std::initializer_list<const char*> names) {
        into.type = type(cls);
        PyObject* dict = dict_of(cls);
        for (const char* name : names) {
            PyObject* key = interned(name);
            PyObject* value = PyDict_GetItemWithError(dict, key);
            if (value == nullptr && PyErr_Occurred()) throw nb::python_error();
            into.entries.push_back({dict, key, value != nullptr ? Py_NewRef(value) : nullptr});
        }
    };
    // Logger.filter is Filterer's: Logger's tag covers both dicts, its
    // entries name both.
    const auto methods = {"isEnabledFor", "_log", "makeRecord", "findCaller", "handle",
                          "callHandlers", "filter"};
    watch(r->logger_methods, logger_class, methods);
    r->logger_methods.entries.push_back(
        {dict_of(logging.attr("Filterer")), interned("filter"),
         kept(logging.attr("Filterer").attr("filter"))});
    watch(r->root_methods, root_class, methods);
    watch(r->record_init, logging.attr("LogRecord"), {"__init__"});
    watch(r->handler_handle, handler_class, {"handle"});
    watch(r->null_handle, logging.attr("NullHandler"), {"handle"});
    // The record factory, which setLogRecordFactory sets.
    r->logging_globals = PyModule_GetDict(logging.ptr());
    r->record_factory = {r->logging_globals, interned("_logRecordFactory"),
                         kept(logging.attr("LogRecord"))};

    road = r;
}

}  // namespace zodaroridiz
