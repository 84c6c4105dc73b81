// The native methods of logging.Logger.
//
// A call checks the level as Logger.isEnabledFor does (the logger's
// `disabled`, then its `_cache`, which the logging module fills and clears
// itself; a level it has not cached yet takes the logging module's road,
// which caches it). A record that passes is written here only when the
// logging module's road would hand it to Handlers alone, each with its
// plain formatter, and nothing of that road could show: no filter on the
// logger or a handler, a handler of the chain neither a Handler nor a
// NullHandler (which does nothing with a record), no handler at all
// (lastResort), a record factory, a user's Logger class, a method of the
// logging module's classes that is not its own (logging_methods.hpp), a
// method or an attribute set on the logger or a handler itself, extra,
// exc_info or stack_info, a level without a name of the table, a clock
// other than the interpreter's (record_clock.hpp), a message whose making
// would run Python code (a msg that is not a str, an argument of a class
// with a __str__ of its own).
//
// That is decided at each call, from the configuration as it stands while
// the interpreter lock is held and no Python code runs: every object the
// decision reads is of a built-in type whose comparisons and hashes are
// native (dict keys that are exact str or int, levels that are exact int),
// the classes' methods through their version tags. The one piece of Python
// code before the line is written, the thread's name for a JSON object,
// is followed by the decision again. Anything else is the logging module's
// own method, called with the call's arguments as they came, so that it
// finds the caller's frame, makes the record and reports errors exactly as
// without this road.
#include "fast_road.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "handler_entries.hpp"
#include "logging_methods.hpp"
#include "native_method.hpp"
#include "percent_format.hpp"
#include "progress_bars.hpp"
#include "py_api.hpp"
#include "record_clock.hpp"
#include "record_line.hpp"
#include "record_out.hpp"
#include "thread_string.hpp"

namespace nb = nanobind;

namespace zodaroridiz {

namespace {

using py::interned;

// The methods, in the order of their levels; `log` takes its level first.
enum Method { debug, info, warning, error, critical, log, method_count };
constexpr const char* method_names[method_count] = {"debug", "info", "warning",
                                                     "error", "critical", "log"};
constexpr long method_levels[log] = {10, 20, 30, 40, 50};

// How many loggers a record's chain may have on this road; a longer one
// takes the logging module's.
constexpr int chain_bound = 1000;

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
    // The bridge's _standard_methods: the logging module's own methods,
    // which a call hands over to.
    PyObject* standard;
    PyObject* method_names[method_count];
    PyObject* levels[log];
    // The record factory, which setLogRecordFactory sets, and LogRecord.
    py::DictSlot record_factory{nullptr};
    PyObject* record_type;
    // The logging module's globals.
    PyObject* logging_globals;
    // The names of a Logger's own __dict__, in the order of LoggerField.
    PyObject* logger_names[logger_field_count];
    PyObject *current_thread, *log_threads, *threading;
    PyObject *exc_info, *extra, *stack_info, *stacklevel;
};
Road* road = nullptr;

// The call as the logging module's own method gets it.
PyObject* standard_call(Method which, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    nb::object method = nb::borrow(PyDict_GetItemWithError(road->standard, road->method_names[which]));
    if (!method.is_valid()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no standard method");
        return nullptr;
    }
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
    return PyObject_Vectorcall(method.ptr(), all, static_cast<std::size_t>(nargs) + 1, kwnames);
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

// Whether str(msg) % args, and the record's test of a single mapping, run
// no Python code: a simple msg with simple arguments, tuples of them, or a
// dict of str keys and simple values as the single argument. Anything else
// is made by the logging module's road, which makes it once and reports
// its failure.
bool plain_message(PyObject* msg, PyObject* const* args, Py_ssize_t count) {
    if (!simple(msg)) return false;
    if (count == 1 && PyDict_CheckExact(args[0])) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(args[0], &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key) || !simple(value)) return false;
        }
        return true;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* arg = args[i];
        if (simple(arg)) continue;
        if (!PyTuple_CheckExact(arg)) return false;
        const Py_ssize_t size = PyTuple_Size(arg);
        for (Py_ssize_t j = 0; j < size; ++j) {
            if (!simple(PyTuple_GetItem(arg, j))) return false;
        }
    }
    return true;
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

// A parent's entries that callHandlers reads (handlers, propagate, parent):
// one step each where they usually are, else by read_logger. Its other
// entries are not read, and no key is compared but by identity, so none
// of the program's runs code here.
bool read_parent(PyObject* dict, LoggerEntries& out) {
    Py_ssize_t pos = f_parent;
    PyObject *key, *value;
    for (int field = f_parent; field <= f_handlers; ++field) {
        if (!PyDict_Next(dict, &pos, &key, &value) || key != road->logger_names[field]) {
            return read_logger(dict, out);
        }
        out.at[field] = value;
    }
    return true;
}

// The same for a logger object of the logging module's own classes, with
// `dict` holding its __dict__: 1, 0 for the logging module's road, -1 with
// the error set.
int read_logger_of(PyObject* logger, nb::object& dict, LoggerEntries& out) {
    dict = nb::steal(PyObject_GenericGetDict(logger, nullptr));
    if (!dict.is_valid()) return -1;
    return read_logger(dict.ptr(), out) ? 1 : 0;
}

// cache[level] as isEnabledFor reads the level cache, borrowed; null when
// it is not there or when looking it up could run Python code: a key that
// is not an exact int, whose __eq__ the lookup may call. A program asks for
// few levels, so the entries are stepped through, each compared as the
// same object first, which costs less than hashing and probing; an equal
// int of another object is found by the lookup.
PyObject* cached(PyObject* cache, PyObject* level) {
    Py_ssize_t pos = 0;
    PyObject *key, *value, *found = nullptr;
    while (PyDict_Next(cache, &pos, &key, &value)) {
        if (!PyLong_CheckExact(key)) return nullptr;
        if (key == level) found = value;
    }
    return found != nullptr ? found : PyDict_GetItemWithError(cache, level);
}

// A level the road compares natively: an exact int, whose comparison runs
// no Python code; false for the logging module's road.
bool native_level(PyObject* value, std::int32_t& out) {
    return PyLong_CheckExact(value) && py::to_level(value, out);
}

// Whether the road is the native one: 1 with `out` filled, 0 when the record
// takes the logging module's road, -1 with the error set. As
// Logger.callHandlers walks the chain from the logger with `self`.
int route(const LoggerEntries& self, std::int32_t level, Targets& out) {
    out.count = 0;
    out.json = false;
    int found = 0;
    LoggerEntries at = self;
    nb::object dict;  // the __dict__ of a parent, which holds its entries
    for (int depth = 0; depth < chain_bound; ++depth) {
        PyObject* handlers = at[f_handlers];
        if (!PyList_CheckExact(handlers)) return 0;
        const Py_ssize_t n = PyList_Size(handlers);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* handler = PyList_GetItem(handlers, i);
            ++found;
            HandlerEntries entries;
            std::int32_t threshold = 0;
            if (Py_TYPE(handler) == road->null_handler_type) {
                // A NullHandler takes the record and does nothing, unless a
                // handle of its own would be called, or its level compares
                // otherwise than an int's.
                const int read = read_handler(handler, entries);
                if (read != 1) return read;
                if (entries.level == nullptr || !native_level(entries.level, threshold)) return 0;
                const int held = logging_methods().null_handler.holds();
                if (held != 1) return held;
                continue;
            }
            if (Py_TYPE(handler) != road->handler_type) return 0;
            const int read = read_handler(handler, entries);
            if (read != 1) return read;
            if (!entries.level || !entries.filters || !entries.formatter || !entries.logger ||
                !entries.all_ranks_level || !native_level(entries.level, threshold)) {
                return 0;
            }
            if (level < threshold) continue;
            // Filters or a formatter would show.
            if (!PyList_CheckExact(entries.filters) || PyList_Size(entries.filters) != 0) return 0;
            if (entries.formatter != road->plain_formatter) return 0;
            if (entries.all_ranks_level != Py_None && !PyLong_CheckExact(entries.all_ranks_level)) {
                return 0;
            }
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
        PyObject* propagate = at[f_propagate];
        if (propagate == Py_False || (PyLong_CheckExact(propagate) && PyObject_Not(propagate))) {
            return found > 0 ? 1 : 0;
        }
        if (propagate != Py_True && !PyLong_CheckExact(propagate)) return 0;
        PyObject* parent = at[f_parent];
        if (parent == Py_None) return found > 0 ? 1 : 0;
        if (Py_TYPE(parent) != road->logger_type && Py_TYPE(parent) != road->root_type) return 0;
        dict = nb::steal(PyObject_GenericGetDict(parent, nullptr));
        if (!dict.is_valid()) return -1;
        if (!read_parent(dict.ptr(), at)) return 0;
    }
    return 0;  // past the bound
}

// What the rest of the road needs of the logger: 1 with `targets` and
// `name`, 0 for the logging module's road, -1 with the error set.
int decide(const LoggerEntries& self, bool root, std::int32_t level, Targets& targets,
           nb::object& name) {
    LoggingMethods& methods = logging_methods();
    int held = methods.logger.holds();
    if (held == 1 && root) held = methods.root.holds();
    if (held == 1) held = methods.record_init.holds();
    if (held == 1) held = methods.handler_text_own();
    if (held != 1) return held;
    PyObject* factory = road->record_factory.get(road->logging_globals);
    if (factory != road->record_type) return factory == nullptr && PyErr_Occurred() ? -1 : 0;
    PyObject* filters = self[f_filters];
    if (!PyList_CheckExact(filters) || PyList_Size(filters) != 0) return 0;
    if (!PyUnicode_CheckExact(self[f_name])) return 0;
    name = nb::borrow(self[f_name]);
    return route(self, level, targets);
}

// str(msg) % args as LogRecord and getMessage make it, for a plain_message:
// 1 made; 0 for the logging module's road (which reports the error); -1
// with an error to raise, one the logging module would not hand to
// handleError either.
int make_message(PyObject* msg, PyObject* const* args, Py_ssize_t nargs, nb::object& out) {
    nb::object text = py::as_str(nb::borrow(msg));
    if (text.is_valid() && nargs > 0) {
        // A single non-empty mapping is the mapping itself (LogRecord).
        nb::object values;
        if (nargs == 1 && PyDict_CheckExact(args[0]) && PyDict_Size(args[0]) > 0) {
            values = nb::borrow(args[0]);
        } else {
            values = nb::steal(PyTuple_New(nargs));
            if (!values.is_valid()) return -1;
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                PyTuple_SetItem(values.ptr(), i, Py_NewRef(args[i]));
            }
        }
        text = nb::steal(PyUnicode_Format(text.ptr(), values.ptr()));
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
    return 1;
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
    // Held: the truth value and the call may run code that replaces them.
    nb::object on = nb::borrow(PyDict_GetItemWithError(road->logging_globals, road->log_threads));
    const int set = on.is_valid() ? PyObject_IsTrue(on.ptr()) : -1;
    if (set < 0) return failed();
    if (set == 0) {
        out = nb::none();
        return true;
    }
    nb::object threading =
        nb::borrow(PyDict_GetItemWithError(road->logging_globals, road->threading));
    if (!threading.is_valid()) return failed();
    nb::object current = py::call(road->current_thread, threading.ptr());
    if (!current.is_valid()) return failed();
    out = py::get(current.ptr(), road->logger_names[f_name]);
    if (!out.is_valid() || !PyUnicode_CheckExact(out.ptr())) return failed();
    return true;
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
    LoggingMethods& methods = logging_methods();
    int held = methods.logger.holds();
    if (held == 1 && root) held = methods.root.holds();
    if (held != 1) return held < 0 ? nullptr : standard();

    nb::object dict;
    LoggerEntries entries;
    int read = read_logger_of(self, dict, entries);
    if (read != 1) return read < 0 ? nullptr : standard();
    PyObject* disabled = entries[f_disabled];
    if (disabled == Py_True) Py_RETURN_NONE;
    if (disabled != Py_False) return standard();
    PyObject* cache = entries[f_cache];
    if (!PyDict_CheckExact(cache)) return standard();
    PyObject* enabled = cached(cache, level_object);
    if (enabled != Py_True) {
        if (enabled == Py_False) Py_RETURN_NONE;
        return standard();  // isEnabledFor decides, and caches what it decided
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
    // The record's time, read where LogRecord reads it; a clock of a test's
    // is called by the logging module's road, even for a record every
    // CppLogger drops.
    SecondAndMilli when{};
    const int clocked = logging_now(when);
    if (clocked != 1) return clocked < 0 ? nullptr : standard();
    if (targets.count == 0) Py_RETURN_NONE;  // every CppLogger drops it

    PyObject* msg = args[first];
    PyObject* const* values = args + first + 1;
    const Py_ssize_t count = nargs - first - 1;
    if (!plain_message(msg, values, count)) return standard();
    // For a JSON object, the thread's name, as the record takes it before
    // its message is made; that runs Python code, which may have changed
    // the configuration, so the road is decided again.
    nb::object thread, thread_kept;
    const bool gathered = targets.json;
    if (gathered) {
        if (!thread_name(thread)) return standard();
        read = read_logger_of(self, dict, entries);
        decided = read == 1 ? decide(entries, root, level, targets, name) : read;
        if (decided != 1) return decided < 0 ? nullptr : standard();
        if (targets.count == 0) Py_RETURN_NONE;
    }
    // The message: the common conversions straight into a thread's own
    // buffer, anything else by str's own %.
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
        if (!py::utf8(text, message, message_kept)) return nullptr;
    }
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
    const FinishedRecord record{name_bytes, level, level_text, when, message, terminated,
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
std::array<vectorcallfunc, method_count> method_table(std::index_sequence<which...>) {
    return {&vectorcall_of<&native_method<static_cast<Method>(which)>>...};
}

}  // namespace

nb::dict native_logger_methods() {
    static const auto functions = method_table(std::make_index_sequence<method_count>{});
    nb::handle logger_class = nb::module_::import_("logging").attr("Logger");
    nb::dict methods;
    for (int i = 0; i < method_count; ++i) {
        methods[method_names[i]] = stand_in(functions[static_cast<std::size_t>(i)],
                                            logger_class.attr(method_names[i]));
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

    auto* r = new Road{};
    r->logger_type = type(logger_class);
    r->root_type = type(root_class);
    r->handler_type = type(handler_class);
    r->null_handler_type = type(kept(logging.attr("NullHandler")));
    r->plain_formatter = kept(scope["_plain"]);
    r->standard = kept(scope["_standard_methods"]);
    for (int i = 0; i < method_count; ++i) r->method_names[i] = interned(method_names[i]);
    for (int i = 0; i < log; ++i) r->levels[i] = PyLong_FromLong(method_levels[i]);
    for (auto [member, text] : std::initializer_list<std::pair<PyObject* Road::*, const char*>>{
             {&Road::current_thread, "current_thread"}, {&Road::log_threads, "logThreads"},
             {&Road::threading, "threading"}, {&Road::exc_info, "exc_info"},
             {&Road::extra, "extra"}, {&Road::stack_info, "stack_info"},
             {&Road::stacklevel, "stacklevel"}}) {
        r->*member = interned(text);
    }
    for (int i = 0; i < logger_field_count; ++i) r->logger_names[i] = interned(logger_field_names[i]);
    r->logging_globals = PyModule_GetDict(logging.ptr());
    r->record_factory = py::DictSlot(interned("_logRecordFactory"));
    r->record_type = kept(logging.attr("LogRecord"));
    road = r;
}

}  // namespace zodaroridiz
