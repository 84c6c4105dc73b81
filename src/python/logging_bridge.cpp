// Records of the standard logging module through a CppLogger.
//
// Handler is a Python subclass of logging.Handler (a nanobind class cannot
// be one) whose handle and emit are the native functions here, bound as
// methods: a record costs no Python frame of ours. For a Handler itself
// (not a subclass), handle calls filter() only when filters were added,
// and the message of a record without exception or stack text, under the
// handler's own default formatter, is made here and written at once;
// everything else goes through the methods the logging module documents,
// so a subclass or a formatter of the user's behaves as with any handler.
#include "logging_bridge.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/eval.h>

#include "cpp_logger.hpp"
#include "fast_road.hpp"
#include "handler_entries.hpp"
#include "logging_bridge_py.hpp"
#include "logging_methods.hpp"
#include "progress_bars.hpp"
#include "py_api.hpp"
#include "record_clock.hpp"
#include "record_line.hpp"
#include "record_out.hpp"

namespace nb = nanobind;

namespace zodaroridiz {

namespace {

using py::Attrs;
using py::as_str;
using py::call;
using py::interned;
using py::utf8;

// What the native functions use, made once at import and never released:
// records may come until the process ends.
struct Bridge {
    PyObject* handler_type;
    PyObject* plain_formatter;
    PyObject* formatter_type;
    PyObject* record_type;
    PyObject* record_keys;
    // Interned attribute and method names.
    PyObject *acquire, *args, *created, *emit, *exc_info,
        *exc_text, *filter, *filters, *format, *formatException, *formatStack,
        *formatter, *getMessage, *handleError, *levelname, *levelno, *lock, *msecs,
        *msg, *name, *release, *stack_info, *threadName;
};
const Bridge* bridge = nullptr;

bool plain_record(PyObject* record) {
    return Py_TYPE(record) == reinterpret_cast<PyTypeObject*>(bridge->record_type);
}

// Whether the handler is a Handler itself whose record may be made here:
// neither its class, nor the methods it and its plain formatter would call,
// nor its own attributes replace a method of the logging module's (or of
// Handler's); throws the Python error a check raised. Under a free-threaded
// interpreter, never: another thread may change the dicts read here.
bool plain_handler(PyObject* self) {
#ifdef Py_GIL_DISABLED
    (void)self;
    return false;
#else
    if (Py_TYPE(self) != reinterpret_cast<PyTypeObject*>(bridge->handler_type)) return false;
    int plain = logging_methods().handler_text_own();
    if (plain == 1) {
        HandlerEntries entries;
        plain = read_handler(self, entries);
    }
    if (plain < 0) throw nb::python_error();
    return plain == 1;
#endif
}

// The record's time as logging.Formatter.formatTime shows it.
bool record_time(const Attrs& record, SecondAndMilli& when) {
    nb::object created = record[bridge->created];
    if (!created.is_valid()) return false;
    const double seconds = PyFloat_AsDouble(created.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) return false;
    nb::object msecs = record[bridge->msecs];
    if (!msecs.is_valid()) return false;
    const double milli = PyFloat_AsDouble(msecs.ptr());
    if (milli == -1.0 && PyErr_Occurred()) return false;
    if (!shown_time(seconds, milli, when)) {
        PyErr_SetString(PyExc_ValueError, "record.created is not a time");
        return false;
    }
    return true;
}

// record.getMessage(): str(msg), then % args when there are any.
nb::object get_message(const Attrs& record) {
    const int own = plain_record(record.ptr()) ? logging_methods().record.holds() : 0;
    if (own < 0) return {};
    if (own == 0) return call(bridge->getMessage, record.ptr());  // a class's own
    nb::object text = as_str(record[bridge->msg]);
    if (!text.is_valid()) return {};
    nb::object args = record[bridge->args];
    if (!args.is_valid()) return {};
    const int any = PyObject_IsTrue(args.ptr());
    if (any < 0) return {};
    if (any == 0) return text;
    return nb::steal(PyUnicode_Format(text.ptr(), args.ptr()));
}

// How deep lists and dicts of an extra field are followed; one nested
// deeper (or holding itself) is written as its str().
constexpr int json_depth = 32;

// Appends the decimal or repr text that `text` holds (ASCII); false with the
// error set.
bool append_ascii(std::string& out, const nb::object& text) {
    if (!text.is_valid()) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) return false;
    out.append(data, static_cast<std::size_t>(size));
    return true;
}

// Appends `value` as JSON when it is None, a bool, an int, a float, a str,
// or a list, tuple or dict (with str keys) of those: 1. 0 when it is none
// of them, and what this call appended is to be dropped; -1 with the error
// set. It runs no Python code of the values' own (no __str__ or __repr__ of
// a user's class), so under the GIL the containers cannot change under it;
// without it, each list and dict is walked in its critical section.
int append_json_value(std::string& out, PyObject* value, int depth) {
    if (value == Py_None) {
        out.append("null");
        return 1;
    }
    if (PyBool_Check(value)) {
        out.append(value == Py_True ? "true" : "false");
        return 1;
    }
    if (PyLong_Check(value)) {
        return append_ascii(out, nb::steal(PyNumber_ToBase(value, 10))) ? 1 : -1;
    }
    if (PyFloat_Check(value)) {
        const double number = PyFloat_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) return -1;
        // JSON has no NaN or infinity: they are written as strings.
        if (std::isnan(number)) {
            out.append("\"NaN\"");
        } else if (std::isinf(number)) {
            out.append(number > 0 ? "\"Infinity\"" : "\"-Infinity\"");
        } else {
            // The shortest text that reads back as the same double.
            nb::object exact = nb::steal(PyFloat_FromDouble(number));
            if (!exact.is_valid() ||
                !append_ascii(out, nb::steal(PyObject_Repr(exact.ptr())))) {
                return -1;
            }
        }
        return 1;
    }
    if (PyUnicode_Check(value)) {
        std::string_view text;
        nb::object keep;
        if (!utf8(value, text, keep, "surrogatepass")) return -1;
        append_json_string(out, text);
        return 1;
    }
    if (depth >= json_depth) return 0;
    const bool list = PyList_Check(value);
    if (list || PyTuple_Check(value)) {
        const py::CriticalSection walking(value);
        out.push_back('[');
        // The size asked at each step: without the GIL, the list may change
        // while a nested section waits.
        for (Py_ssize_t i = 0; i < (list ? PyList_Size(value) : PyTuple_Size(value)); ++i) {
            if (i > 0) out.push_back(',');
            PyObject* item = list ? PyList_GetItem(value, i) : PyTuple_GetItem(value, i);
            if (item == nullptr) return -1;
            const nb::object held = nb::borrow(item);
            const int done = append_json_value(out, item, depth + 1);
            if (done != 1) return done;
        }
        out.push_back(']');
        return 1;
    }
    if (PyDict_Check(value)) {
        const py::CriticalSection walking(value);
        Py_ssize_t at = 0;
        PyObject *key, *item;
        out.push_back('{');
        for (bool first = true; PyDict_Next(value, &at, &key, &item); first = false) {
            if (!PyUnicode_Check(key)) return 0;
            const nb::object held_key = nb::borrow(key), held = nb::borrow(item);
            if (!first) out.push_back(',');
            if (append_json_value(out, key, depth + 1) != 1) return -1;
            out.push_back(':');
            const int done = append_json_value(out, item, depth + 1);
            if (done != 1) return done;
        }
        out.push_back('}');
        return 1;
    }
    return 0;
}

// Whether the message is made here as record.getMessage(): the text a
// Handler's own default formatter makes of a record without exception or
// stack text. 1 or 0, -1 with the error set.
int made_here(const Attrs& self, const Attrs& record, bool exact) {
    if (!exact) return 0;
    nb::object formatter = self[bridge->formatter];
    if (!formatter.is_valid()) return -1;
    if (formatter.ptr() != bridge->plain_formatter) return 0;
    for (PyObject* name : {bridge->exc_info, bridge->exc_text, bridge->stack_info}) {
        nb::object value = record[name];
        const int set = value.is_valid() ? PyObject_IsTrue(value.ptr()) : -1;
        if (set != 0) return set < 0 ? -1 : 0;
    }
    return 1;
}

// self.format(record), which must be a str.
nb::object formatted(const Attrs& self, const Attrs& record) {
    nb::object text = call(bridge->format, self.ptr(), record.ptr());
    if (text.is_valid() && !PyUnicode_Check(text.ptr())) {
        PyErr_SetString(PyExc_TypeError, "Handler.format() returned no str");
        return {};
    }
    return text;
}

// Runs `body` (false with the error set) holding the handler's lock, the
// I/O lock of logging.Handler, which is None for a handler without one.
template <typename Body>
bool locked(const Attrs& self, Body&& body) {
    nb::object lock = self[bridge->lock];
    if (!lock.is_valid()) return false;
    if (lock.is_none()) return body();
    if (!call(bridge->acquire, lock.ptr()).is_valid()) return false;
    const bool done = body();
    PyObject* error = done ? nullptr : PyErr_GetRaisedException();
    const bool released = call(bridge->release, lock.ptr()).is_valid();
    if (error != nullptr) {
        if (!released) PyErr_Clear();  // the body's error is the one to report
        PyErr_SetRaisedException(error);
    }
    return done && released;
}

}  // namespace

bool RecordJsonFields::text_of(nb::handle value, std::string_view& out) {
    nb::object text = as_str(nb::borrow(value));
    if (!text.is_valid()) return false;
    nb::object bytes;
    if (!utf8(text, out, bytes, "surrogatepass")) return false;
    keep_.push_back(std::move(text));
    if (bytes.is_valid()) keep_.push_back(std::move(bytes));
    return true;
}

bool RecordJsonFields::add_extra(PyObject* key, PyObject* value) {
    std::string_view name;
    if (!text_of(key, name)) return false;
    const std::size_t start = values_.size();
    const int done = append_json_value(values_, value, 0);
    if (done < 0) return false;
    if (done == 0) {
        values_.resize(start);
        std::string_view text;
        if (!text_of(value, text)) return false;
        append_json_string(values_, text);
    }
    spans_.push_back({name, {start, values_.size() - start}});
    return true;
}

bool RecordJsonFields::gather(PyObject* record_object, PyObject* formatter,
                              std::int32_t level, std::string_view level_name,
                              PyObject* message) {
    const Attrs record(record_object, plain_record(record_object));
    // The logging module names a level it does not know "Level N": it has
    // no name, and the object gives its number.
    fields_.level_name =
        level_name == "Level " + std::to_string(level) ? std::string_view{} : level_name;
    nb::object made = message != nullptr ? nb::borrow(message) : get_message(record);
    if (!made.is_valid() || !text_of(made, fields_.msg)) return false;

    nb::object thread = record[bridge->threadName];
    if (!thread.is_valid()) return false;
    if (!thread.is_none()) {
        std::string_view name;
        if (!text_of(thread, name)) return false;
        fields_.thread = name;
    }
    // A formatter that is no logging.Formatter may have no formatException:
    // the default one makes the traceback then.
    const int standard = PyObject_IsInstance(formatter, bridge->formatter_type);
    if (standard < 0) return false;
    if (!standard) formatter = bridge->plain_formatter;
    // The traceback as format() caches it in exc_text, else made from
    // exc_info; the stack through formatStack.
    nb::object exc_text = record[bridge->exc_text];
    if (!exc_text.is_valid()) return false;
    int set = PyObject_IsTrue(exc_text.ptr());
    if (set < 0) return false;
    if (set == 0) {
        nb::object exc_info = record[bridge->exc_info];
        if (!exc_info.is_valid() || (set = PyObject_IsTrue(exc_info.ptr())) < 0) return false;
        if (set) exc_text = call(bridge->formatException, formatter, exc_info.ptr());
    }
    if (set && (!exc_text.is_valid() || !text_of(exc_text, fields_.exc))) return false;
    nb::object stack = record[bridge->stack_info];
    if (!stack.is_valid() || (set = PyObject_IsTrue(stack.ptr())) < 0) return false;
    if (set) {
        stack = call(bridge->formatStack, formatter, stack.ptr());
        if (!stack.is_valid() || !text_of(stack, fields_.stack)) return false;
    }

    // The attributes a plain record has not, in the order they were set.
    // Collected first: making a value's str() may run code that changes
    // the record's dict.
    nb::object dict = nb::steal(PyObject_GenericGetDict(record_object, nullptr));
    if (!dict.is_valid()) {
        PyErr_Clear();  // a record without a __dict__ has no extra fields
    } else {
        std::vector<std::pair<nb::object, nb::object>> own;
        {
            const py::CriticalSection walking(dict.ptr());
            Py_ssize_t at = 0;
            PyObject *key, *value;
            while (PyDict_Next(dict.ptr(), &at, &key, &value)) {
                if (!PyUnicode_CheckExact(key)) continue;
                const int plain = PySet_Contains(bridge->record_keys, key);
                if (plain < 0) return false;
                if (!plain) own.emplace_back(nb::borrow(key), nb::borrow(value));
            }
        }
        for (const auto& [k, v] : own) {
            if (!add_extra(k.ptr(), v.ptr())) return false;
        }
    }
    extra_.clear();
    for (const auto& [key, span] : spans_) {
        extra_.push_back({key, std::string_view(values_).substr(span.first, span.second)});
    }
    fields_.extra = extra_;
    return true;
}

namespace {

// Whether the handler is a Handler itself, whose text may be made here, or
// a subclass of it.
enum class HandlerKind : bool { subclass, exact };
// Who holds the handler's lock while a Python formatter runs: emit()'s
// caller (logging.Handler.handle), or try_emit itself (our handle()).
enum class HandlerLock : bool { held_by_caller, taken_here };

// The record's line through the handler's CppLogger, when its filters take
// it.
bool try_emit(const Attrs& self, const Attrs& record, HandlerKind kind, HandlerLock lock) {
    const bool exact = kind == HandlerKind::exact;
    nb::object levelno = record[bridge->levelno];
    std::int32_t level = 0;
    if (!levelno.is_valid() || !py::to_level(levelno, level)) return false;
    RecordTarget target;
    if (!record_target(self, level, target)) return false;
    if (!target.accepts(level)) return true;

    // `message`: the text is record.getMessage() itself.
    auto write = [&](nb::object text, bool message) {
        std::string_view msg, name, level_text = level_name(level);
        nb::object msg_bytes, name_bytes, level_bytes;
        if (!text.is_valid() || !utf8(text, msg, msg_bytes)) return false;
        nb::object name_text = as_str(record[bridge->name]);
        if (!name_text.is_valid() || !utf8(name_text, name, name_bytes)) return false;
        if (level_text.empty()) {  // a level of the program's own
            nb::object levelname = as_str(record[bridge->levelname]);
            if (!levelname.is_valid() || !utf8(levelname, level_text, level_bytes)) return false;
        }
        SecondAndMilli when{};
        if (!record_time(record, when)) return false;
        RecordJsonFields json;
        const bool gathered = target.logger->wants_json();
        if (gathered) {
            nb::object formatter = self[bridge->formatter];
            if (!formatter.is_valid() ||
                !json.gather(record.ptr(), formatter.ptr(), level, level_text,
                             message ? text.ptr() : nullptr)) {
                return false;
            }
        }
        auto write_line = [&] {
            write_finished(target, {name, level, level_text, when, msg, false,
                                    gathered ? &json.fields() : nullptr});
        };
        if (ProgressBars::shown()) [[unlikely]] {
            return ProgressBars::write_beside_bars([] { return true; }, write_line);
        }
        write_line();
        return true;
    };
    const int here = made_here(self, record, exact);
    if (here < 0) return false;
    // The handler's lock serialises emit() with what other threads do under
    // it. A text made here needs none: the line is written right after it,
    // with no Python code in between, so nothing can come between the two.
    if (here) return write(get_message(record), true);
    auto format_and_write = [&] { return write(formatted(self, record), false); };
    return lock == HandlerLock::taken_here ? locked(self, format_and_write)
                                           : format_and_write();
}

// Hands the raised error to self.handleError(record), as logging.Handler's
// emit does: errors of Exception's kind but RecursionError. handleError
// reads the exception being handled and the stack from its traceback,
// which starts at the calling frame. False when the error stays raised.
bool report(PyObject* self, PyObject* record) {
    if (!PyErr_ExceptionMatches(PyExc_Exception) ||
        PyErr_ExceptionMatches(PyExc_RecursionError)) {
        return false;
    }
    if (PyFrameObject* frame = PyEval_GetFrame()) PyTraceBack_Here(frame);
    PyObject* error = PyErr_GetRaisedException();
    PyObject* outer = PyErr_GetHandledException();
    PyErr_SetHandledException(error);
    const bool reported = call(bridge->handleError, self, record).is_valid();
    PyErr_SetHandledException(outer);
    Py_XDECREF(outer);
    Py_DECREF(error);
    return reported;
}

nb::object handle_record(nb::handle self_h, nb::handle record_h) {
    PyObject* self = self_h.ptr();
    PyObject* record = record_h.ptr();
    const bool exact = plain_handler(self);
    const Attrs self_attrs(self, exact);
    nb::object passed;
    if (exact) {
        nb::object filters = self_attrs[bridge->filters];
        const int any = filters.is_valid() ? PyObject_IsTrue(filters.ptr()) : -1;
        if (any < 0) throw nb::python_error();
        passed = any ? call(bridge->filter, self, record) : nb::borrow(record_h);
    } else {
        passed = call(bridge->filter, self, record);
    }
    const int pass = passed.is_valid() ? PyObject_IsTrue(passed.ptr()) : -1;
    if (pass < 0) throw nb::python_error();
    if (pass == 0) return passed;
    // A filter may hand back a record to use in place of this one.
    if (passed.ptr() != record) {
        const int replaced = PyObject_IsInstance(passed.ptr(), bridge->record_type);
        if (replaced < 0) throw nb::python_error();
        if (replaced) record = passed.ptr();
    }
    const bool done =
        exact ? try_emit(self_attrs, Attrs(record, plain_record(record)), HandlerKind::exact,
                         HandlerLock::taken_here) ||
                    report(self, record)
              : locked(self_attrs, [&] { return call(bridge->emit, self, record).is_valid(); });
    if (!done) throw nb::python_error();
    return passed;
}

void emit_record(nb::handle self, nb::handle record) {
    const bool exact = plain_handler(self.ptr());
    if (!try_emit(Attrs(self.ptr(), exact), Attrs(record.ptr(), plain_record(record.ptr())),
                  exact ? HandlerKind::exact : HandlerKind::subclass,
                  HandlerLock::held_by_caller) &&
        !report(self.ptr(), record.ptr())) {
        throw nb::python_error();
    }
}

constexpr const char* handle_doc =
    "Filters the record as logging.Handler.handle does, then writes it, with\n"
    "the handler's lock held while format() runs Python code. Returns what\n"
    "filter() returned.";

constexpr const char* emit_doc =
    "Writes the record through the CppLogger, after its threshold and\n"
    "log_rank; a failure goes to handleError().";

// The bridge's source's _level_changed.
PyObject* level_hook = nullptr;

}  // namespace

void level_changed(CppLogger& logger) {
    nb::object self = nb::find(&logger);
    if (level_hook != nullptr && self.is_valid()) nb::borrow(level_hook)(self);
}

void add_logging_bridge(nb::module_& m) {
    start_own_functions();
    start_logging_clock();
    nb::dict scope;
    scope["__name__"] = m.attr("__name__");
    scope["CppLogger"] = m.attr("CppLogger");
    scope["_handle"] = nb::cpp_function(
        handle_record, nb::is_method(), nb::name("handle"),
        nb::sig("def handle(self, record: logging.LogRecord) -> logging.LogRecord | bool"),
        handle_doc);
    scope["_emit"] = nb::cpp_function(
        emit_record, nb::is_method(), nb::name("emit"),
        nb::sig("def emit(self, record: logging.LogRecord) -> None"), emit_doc);
    scope["_native_methods"] = native_logger_methods();
    scope["_own_function"] = nb::cpp_function(
        [](nb::handle value, nb::str qualname) { return own_function(value.ptr(), qualname.ptr()); },
        nb::sig("def _own_function(value: object, qualname: str) -> bool"));
    nb::exec(nb::str(logging_bridge_source), scope);
    m.attr("Handler") = scope["Handler"];
    m.attr("capture") = scope["capture"];
    m.attr("restore_logging") = scope["restore_logging"];
    watch_logging_methods(scope);
    start_fast_road(scope);
    level_hook = scope["_level_changed"].inc_ref().ptr();

    auto kept = [](nb::handle object) { return object.inc_ref().ptr(); };
    bridge = new Bridge{
        kept(scope["Handler"]),
        kept(scope["_plain"]),
        kept(nb::module_::import_("logging").attr("Formatter")),
        kept(nb::module_::import_("logging").attr("LogRecord")),
        kept(scope["_record_keys"]),
        interned("acquire"), interned("args"),
        interned("created"), interned("emit"), interned("exc_info"),
        interned("exc_text"), interned("filter"), interned("filters"),
        interned("format"), interned("formatException"), interned("formatStack"),
        interned("formatter"), interned("getMessage"),
        interned("handleError"), interned("levelname"), interned("levelno"),
        interned("lock"), interned("msecs"), interned("msg"),
        interned("name"), interned("release"), interned("stack_info"),
        interned("threadName"),
    };
}

}  // namespace zodaroridiz
