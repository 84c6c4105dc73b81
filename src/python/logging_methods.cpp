#include "logging_methods.hpp"

#include <initializer_list>
#include <string>

#include <nanobind/stl/string.h>

#include "py_api.hpp"

namespace nb = nanobind;

namespace zodaroridiz {

namespace internal {
LoggingMethods* logging_methods = nullptr;
}  // namespace internal

namespace {

using py::get;
using py::interned;

// What own_function compares with, made once and never released.
struct OwnReference {
    PyObject* globals;  // the logging module's dict, which lives with it
    PyObject* file;
    PyTypeObject* function_type;
    PyTypeObject* code_type;
    PyObject *globals_name, *code_name, *qualname_name, *filename_name;
};
const OwnReference* reference = nullptr;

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

// The attribute when it is an exact str, else none; every attribute read
// here is a member of a built-in type, which runs no Python code.
nb::object text_attr(PyObject* obj, PyObject* name) {
    nb::object value = get(obj, name);
    if (!value.is_valid()) PyErr_Clear();
    return value.is_valid() && PyUnicode_CheckExact(value.ptr()) ? value : nb::object();
}

}  // namespace

void start_own_functions() {
    nb::module_ logging = nb::module_::import_("logging");
    nb::module_ types = nb::module_::import_("types");
    auto type = [](nb::handle cls) { return reinterpret_cast<PyTypeObject*>(cls.inc_ref().ptr()); };
    reference = new OwnReference{
        PyModule_GetDict(logging.ptr()), logging.attr("__file__").inc_ref().ptr(),
        type(types.attr("FunctionType")), type(types.attr("CodeType")),
        interned("__globals__"), interned("__code__"), interned("co_qualname"),
        interned("co_filename")};
}

bool own_function(PyObject* value, PyObject* qualname) {
    const OwnReference& r = *reference;
    if (value == nullptr || Py_TYPE(value) != r.function_type) return false;
    nb::object globals = get(value, r.globals_name);
    nb::object code = get(value, r.code_name);
    if (!globals.is_valid() || !code.is_valid()) {
        PyErr_Clear();
        return false;
    }
    if (globals.ptr() != r.globals || Py_TYPE(code.ptr()) != r.code_type) return false;
    nb::object name = text_attr(code.ptr(), r.qualname_name);
    nb::object file = text_attr(code.ptr(), r.filename_name);
    return name.is_valid() && file.is_valid() && PyUnicode_Compare(name.ptr(), qualname) == 0 &&
           PyUnicode_Compare(file.ptr(), r.file) == 0;
}

void WatchedClass::add(nb::handle cls, const char* name, WatchedEntry::Kind kind,
                       nb::handle expected) {
    entries_.push_back({dict_of(cls), interned(name), kind, expected.inc_ref().ptr()});
}

int WatchedClass::check(unsigned tag) {
    for (const WatchedEntry& entry : entries_) {
        PyObject* now = PyDict_GetItemWithError(entry.dict, entry.name);
        if (now == nullptr && PyErr_Occurred()) return -1;
        const bool held = entry.kind == WatchedEntry::absent        ? now == nullptr
                          : entry.kind == WatchedEntry::this_object ? now == entry.expected
                                                                    : own_function(now, entry.expected);
        if (!held) return 0;
    }
    verified_ = tag != 0 ? tag : assigned_type_version(type_, entries_.front().name);
    return 1;
}

void watch_logging_methods(const nb::dict& scope) {
    start_type_versions();
    nb::module_ logging = nb::module_::import_("logging");
    auto type = [](nb::handle cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr()); };
    auto* m = new LoggingMethods{};
    using Kind = WatchedEntry;
    auto own = [](nb::handle cls, const char* name) {
        return nb::str((nb::cast<std::string>(cls.attr("__qualname__")) + "." + name).c_str());
    };
    nb::handle logger = logging.attr("Logger"), root = logging.attr("RootLogger"),
               filterer = logging.attr("Filterer");
    m->logger = WatchedClass(type(logger));
    m->root = WatchedClass(type(root));
    for (const char* name : {"isEnabledFor", "_log", "makeRecord", "findCaller", "handle",
                             "callHandlers"}) {
        m->logger.add(logger, name, Kind::logging_own, own(logger, name));
        m->root.add(root, name, Kind::absent);
    }
    // Logger.filter is Filterer's: Logger's tag covers both dicts.
    m->logger.add(logger, "filter", Kind::absent);
    m->logger.add(filterer, "filter", Kind::logging_own, own(filterer, "filter"));
    m->root.add(root, "filter", Kind::absent);

    nb::handle record = logging.attr("LogRecord");
    m->record_init = WatchedClass(type(record));
    m->record_init.add(record, "__init__", Kind::logging_own, own(record, "__init__"));
    m->record = WatchedClass(type(record));
    m->record.add(record, "getMessage", Kind::logging_own, own(record, "getMessage"));

    nb::handle handler = scope["Handler"], base = logging.attr("Handler");
    m->handler = WatchedClass(type(handler));
    m->handler.add(handler, "handle", Kind::this_object, scope["_handle"]);
    m->handler.add(handler, "emit", Kind::this_object, scope["_emit"]);
    for (const char* name : {"format", "filter"}) m->handler.add(handler, name, Kind::absent);
    m->handler.add(base, "format", Kind::logging_own, own(base, "format"));
    m->handler.add(base, "filter", Kind::absent);
    m->handler.add(filterer, "filter", Kind::logging_own, own(filterer, "filter"));

    // Formatter.format of a record without exception or stack text: its
    // usesTime and formatMessage, which call its style's.
    nb::handle formatter = logging.attr("Formatter");
    nb::handle style = nb::handle(scope["_plain"]).attr("_style").type();
    m->formatter = WatchedClass(type(formatter));
    for (const char* name : {"format", "usesTime", "formatMessage"}) {
        m->formatter.add(formatter, name, Kind::logging_own, own(formatter, name));
    }
    m->style = WatchedClass(type(style));
    for (const char* name : {"usesTime", "format", "_format"}) {
        m->style.add(style, name, Kind::logging_own, own(style, name));
    }

    nb::handle null_handler = logging.attr("NullHandler");
    m->null_handler = WatchedClass(type(null_handler));
    m->null_handler.add(null_handler, "handle", Kind::logging_own, own(null_handler, "handle"));
    internal::logging_methods = m;
}

}  // namespace zodaroridiz
