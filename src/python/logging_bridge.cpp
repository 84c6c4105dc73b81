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

#include <nanobind/eval.h>

#include "core_call.hpp"
#include "cpp_logger.hpp"
#include "progress_bars.hpp"
#include "record_line.hpp"

namespace nb = nanobind;

namespace zodaroridiz {

namespace {

constexpr const char* source = R"py(
import logging
import sys

# The formatter a Handler starts with: its text is made natively.
_plain = logging.Formatter()


class Handler(logging.Handler):
    """A logging.Handler that writes records through a CppLogger.

    Each record becomes the CppLogger's line with the record's own time,
    name and level name, "date time,ms | name | LEVEL | message" and a line
    feed, where the message is what a plain logging.Formatter() makes of
    the record (getMessage(), then the traceback and stack_info). It takes
    the CppLogger's road: its threshold, log_rank and rank prefix, then its
    console and log file, one whole record among its own. Records at or
    above all_ranks_level pass log_rank on every rank.

    The handler starts with a plain logging.Formatter() set; one set with
    setFormatter makes the message instead. close() flushes but leaves the
    CppLogger open: it stays its owner's.
    """

    handle = _handle
    emit = _emit

    # Annotations as text, which the stub generator copies as they are.
    def __init__(self, logger: "CppLogger", level: "int | str" = logging.NOTSET, *,
                 all_ranks_level: "int | str | None" = None) -> None:
        if not isinstance(logger, CppLogger):
            raise TypeError(f"logger must be a CppLogger, not {type(logger).__name__}")
        super().__init__(level)
        self.logger = logger
        self.all_ranks_level = (None if all_ranks_level is None
                                else logging._checkLevel(all_ranks_level))
        self.formatter = _plain

    def flush(self) -> None:
        """Hands the CppLogger's pending records to the system."""
        self.logger.flush()

    def close(self) -> None:
        """Flushes and retires the handler; the CppLogger stays open."""
        self.flush()
        super().close()


def _take_over_console_loggers():
    streams = [s for s in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__)
               if s is not None]
    for logger in list(logging.root.manager.loggerDict.values()):
        if not isinstance(logger, logging.Logger):
            continue  # a placeholder of a dotted name
        consoles = [h for h in logger.handlers if isinstance(h, logging.StreamHandler)
                    and any(h.stream is s for s in streams)]
        for h in consoles:
            h.flush()
            logger.removeHandler(h)
            h.close()
        if consoles:
            logger.propagate = True


def capture(logger: "CppLogger", level: "int | str" = logging.INFO, *,
            warnings: bool = True, all_ranks_level: "int | str | None" = None,
            take_over: bool = False) -> "Handler":
    """Sends the records of the logging module, and warnings, through `logger`.

    Makes a Handler for `logger` (with `all_ranks_level`), puts it on the
    root logger in place of the root's handlers, which are closed, and sets
    the root's level to `level`, as logging.basicConfig(force=True) does.
    With `warnings`, warnings.warn goes through it too
    (logging.captureWarnings). With `take_over`, loggers that write to
    sys.stdout or sys.stderr themselves through a StreamHandler lose those
    handlers and propagate to the root, so their records come through the
    handler as well: call it after the imports that configure them.
    Returns the handler.
    """
    handler = Handler(logger, all_ranks_level=all_ranks_level)
    if take_over:
        _take_over_console_loggers()
    logging.basicConfig(handlers=[handler], level=level, force=True)
    if warnings:
        logging.captureWarnings(True)
    return handler
)py";

// What the native functions use, made once at import and never released:
// records may come until the process ends.
struct Bridge {
    PyObject* handler_type;
    PyObject* plain_formatter;
    PyObject* record_type;
    // Interned attribute and method names.
    PyObject *acquire, *all_ranks_level, *args, *created, *emit, *exc_info,
        *exc_text, *filter, *filters, *format, *formatter, *getMessage,
        *handleError, *levelname, *levelno, *lock, *logger, *msecs, *msg, *name,
        *release, *stack_info;
};
const Bridge* bridge = nullptr;

// --- small helpers; each returns null or false with the Python error set

nb::object get(PyObject* obj, PyObject* name) {
    return nb::steal(PyObject_GetAttr(obj, name));
}

nb::object call(PyObject* method, PyObject* self) {
    PyObject* args[] = {nullptr, self};
    return nb::steal(PyObject_VectorcallMethod(
        method, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object call(PyObject* method, PyObject* self, PyObject* arg) {
    PyObject* args[] = {nullptr, self, arg};
    return nb::steal(PyObject_VectorcallMethod(
        method, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// str(value), which for an exact str is the object itself.
nb::object as_str(nb::object value) {
    if (!value.is_valid() || PyUnicode_CheckExact(value.ptr())) return value;
    return nb::steal(PyObject_Str(value.ptr()));
}

// The UTF-8 bytes of a str; a lone surrogate, which has none, is written as
// its backslash escape. `keep` holds the bytes made for that case.
bool utf8(nb::handle text, std::string_view& out, nb::object& keep) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
        out = {data, static_cast<std::size_t>(size)};
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    keep = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!keep.is_valid()) return false;
    char* data = nullptr;
    if (PyBytes_AsStringAndSize(keep.ptr(), &data, &size) < 0) return false;
    out = {data, static_cast<std::size_t>(size)};
    return true;
}

// A level as an int32: the logging module allows any int, and one beyond
// the range compares as the nearest end of it.
bool to_level(nb::handle value, std::int32_t& out) {
    int overflow = 0;
    long long level = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (level == -1 && overflow == 0 && PyErr_Occurred()) return false;
    if (overflow != 0) {
        out = overflow < 0 ? INT32_MIN : INT32_MAX;
    } else if (level < INT32_MIN || level > INT32_MAX) {
        out = level < 0 ? INT32_MIN : INT32_MAX;
    } else {
        out = static_cast<std::int32_t>(level);
    }
    return true;
}

// An object whose attributes are read. Those of a Handler or a LogRecord of
// the exact class (neither defines a descriptor of the names read here) are
// looked up in its __dict__, a few times cheaper than getattr.
class Attrs {
public:
    Attrs(PyObject* obj, bool plain_class) : obj_(obj) {
        if (plain_class) {
            dict_ = nb::steal(PyObject_GenericGetDict(obj, nullptr));
            if (!dict_.is_valid()) PyErr_Clear();  // getattr then says why
        }
    }
    nb::object operator[](PyObject* name) const {
        if (dict_.is_valid()) {
            if (PyObject* value = PyDict_GetItemWithError(dict_.ptr(), name)) {
                return nb::borrow(value);
            }
            if (PyErr_Occurred()) return {};
        }
        return get(obj_, name);
    }
    PyObject* ptr() const { return obj_; }

private:
    PyObject* obj_;
    nb::object dict_;
};

bool plain_record(PyObject* record) {
    return Py_TYPE(record) == reinterpret_cast<PyTypeObject*>(bridge->record_type);
}

bool exact_handler(PyObject* self) {
    return Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(bridge->handler_type);
}

// The record's time as logging.Formatter.formatTime shows it: the second
// of time.localtime(record.created), which floors, and the whole
// milliseconds of record.msecs.
bool record_time(const Attrs& record, SecondAndMilli& when) {
    nb::object created = record[bridge->created];
    if (!created.is_valid()) return false;
    const double seconds = std::floor(PyFloat_AsDouble(created.ptr()));
    if (seconds == -1.0 && PyErr_Occurred()) return false;
    nb::object msecs = record[bridge->msecs];
    if (!msecs.is_valid()) return false;
    const double milli = PyFloat_AsDouble(msecs.ptr());
    if (milli == -1.0 && PyErr_Occurred()) return false;
    if (!(std::fabs(seconds) < 1e17)) {  // NaN included
        PyErr_SetString(PyExc_ValueError, "record.created is not a time");
        return false;
    }
    when.second = static_cast<std::int64_t>(seconds);
    when.milli = milli >= 999 ? 999u : milli > 0 ? static_cast<unsigned>(milli) : 0u;
    return true;
}

// record.getMessage(): str(msg), then % args when there are any.
nb::object get_message(const Attrs& record) {
    if (!plain_record(record.ptr())) {
        return call(bridge->getMessage, record.ptr());  // a factory's own class
    }
    nb::object text = as_str(record[bridge->msg]);
    if (!text.is_valid()) return {};
    nb::object args = record[bridge->args];
    if (!args.is_valid()) return {};
    const int any = PyObject_IsTrue(args.ptr());
    if (any < 0) return {};
    if (any == 0) return text;
    return nb::steal(PyUnicode_Format(text.ptr(), args.ptr()));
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

// The record's line through the handler's CppLogger, when its filters take
// it; when `take_lock`, the handler's lock is held while a Python
// formatter runs and the line is written.
bool try_emit(const Attrs& self, const Attrs& record, bool exact, bool take_lock) {
    nb::object target = self[bridge->logger];
    if (!target.is_valid()) return false;
    CppLogger* logger = nullptr;
    if (!nb::try_cast(target, logger) || logger == nullptr) {
        PyErr_SetString(PyExc_TypeError, "Handler.logger is not a CppLogger");
        return false;
    }
    nb::object levelno = record[bridge->levelno];
    std::int32_t level = 0;
    if (!levelno.is_valid() || !to_level(levelno, level)) return false;
    nb::object all_ranks_level = self[bridge->all_ranks_level];
    if (!all_ranks_level.is_valid()) return false;
    bool every_rank = false;
    if (!all_ranks_level.is_none()) {
        std::int32_t threshold = 0;
        if (!to_level(all_ranks_level, threshold)) return false;
        every_rank = level >= threshold;
    }
    if (!logger->accepts(level, every_rank)) return true;

    auto write = [&](nb::object text) {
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
        // The message and its line feed as one piece. A thread's own: the
        // call below may give the interpreter lock up.
        thread_local std::string line;
        line.assign(msg);
        line.push_back('\n');
        auto write_line = [&] {
            CoreCall call;
            logger->log_record(name, level, level_text, when, line, every_rank);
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
    if (here) return write(get_message(record));
    auto format_and_write = [&] { return write(formatted(self, record)); };
    return take_lock ? locked(self, format_and_write) : format_and_write();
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
    const bool exact = exact_handler(self);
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
        exact ? try_emit(self_attrs, Attrs(record, plain_record(record)), true, true) ||
                    report(self, record)
              : locked(self_attrs, [&] { return call(bridge->emit, self, record).is_valid(); });
    if (!done) throw nb::python_error();
    return passed;
}

void emit_record(nb::handle self, nb::handle record) {
    const bool exact = exact_handler(self.ptr());
    if (!try_emit(Attrs(self.ptr(), exact), Attrs(record.ptr(), plain_record(record.ptr())),
                  exact, false) &&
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

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw nb::python_error();
    return name;
}

}  // namespace

void add_logging_bridge(nb::module_& m) {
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
    nb::exec(nb::str(source), scope);
    m.attr("Handler") = scope["Handler"];
    m.attr("capture") = scope["capture"];

    auto kept = [](nb::handle object) { return object.inc_ref().ptr(); };
    bridge = new Bridge{
        kept(scope["Handler"]),
        kept(scope["_plain"]),
        kept(nb::module_::import_("logging").attr("LogRecord")),
        interned("acquire"), interned("all_ranks_level"), interned("args"),
        interned("created"), interned("emit"), interned("exc_info"),
        interned("exc_text"), interned("filter"), interned("filters"),
        interned("format"), interned("formatter"), interned("getMessage"),
        interned("handleError"), interned("levelname"), interned("levelno"),
        interned("lock"), interned("logger"), interned("msecs"), interned("msg"),
        interned("name"), interned("release"), interned("stack_info"),
    };
}

}  // namespace zodaroridiz
