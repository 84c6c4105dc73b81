// Whether the methods that Handler's native text and the native road of
// logging.Logger stand in for are still the logging module's own (or
// Handler's own): a class whose method was replaced, before this module's
// import or after it, has its records made by the methods themselves.
//
// A method counts as the logging module's own when it is a plain function
// whose globals are the logging module's dict, whose code comes from the
// logging module's file and has the expected qualified name: a wrapper of
// an error tracker or a test's patch is none of that, and putting the
// original back makes it count again. Each class is checked through its
// version tag (type_version.hpp): the names are looked up again only after
// the class or a base changed.
#pragma once

#include <vector>

#include <nanobind/nanobind.h>

#include "type_version.hpp"

namespace zodaroridiz {

// Reads what the checks compare with from the logging module; before
// own_function and watch_logging_methods.
void start_own_functions();

// Whether `value` is the logging module's own function `qualname` (a str
// such as "Logger.info"). Runs no Python code.
bool own_function(PyObject* value, PyObject* qualname);

// An entry of a class's __dict__ that the native code relies on.
struct WatchedEntry {
    enum Kind { absent, logging_own, this_object };
    PyObject* dict;      // borrowed: the class lives as long as the process
    PyObject* name;      // interned
    Kind kind;
    PyObject* expected;  // the qualified name (logging_own) or the object
};

// Entries of the dicts of a class and its bases, which hold while the
// class's version tag is one under which they were all found to hold.
class WatchedClass {
public:
    WatchedClass() = default;
    explicit WatchedClass(PyTypeObject* type) : type_(type) {}
    // `cls` is the class or a base of it whose dict holds (or lacks) `name`.
    void add(nanobind::handle cls, const char* name, WatchedEntry::Kind kind,
             nanobind::handle expected = {});
    // 1 when every entry holds, 0 when one does not, -1 with the error set.
    // Inline: the native road asks at every call.
    int holds() {
        const unsigned tag = type_version(type_);
        return tag != 0 && tag == verified_ ? 1 : check(tag);
    }

private:
    // Reads the entries; `tag` is the class's tag before.
    int check(unsigned tag);

    PyTypeObject* type_ = nullptr;
    std::vector<WatchedEntry> entries_;
    unsigned verified_ = 0;
};

// The classes the native code watches, made by watch_logging_methods.
struct LoggingMethods {
    // Logger (with Filterer) and RootLogger: the methods of the road from
    // a call to callHandlers.
    WatchedClass logger, root;
    // LogRecord.__init__, which the road stands in for when it makes no
    // record.
    WatchedClass record_init;
    // What Handler's handle, emit and its plain formatter's format would
    // call: Handler's handle and emit, logging.Handler.format,
    // Filterer.filter, LogRecord.getMessage, Formatter.format and the
    // methods it calls for a record without exception or stack text.
    WatchedClass handler, record, formatter, style;
    // NullHandler.handle.
    WatchedClass null_handler;

    // Whether a plain Handler's record may be made natively: 1, 0, -1 with
    // the error set.
    int handler_text_own() {
        int held = handler.holds();
        if (held == 1) held = record.holds();
        if (held == 1) held = formatter.holds();
        if (held == 1) held = style.holds();
        return held;
    }
};

// Once the bridge's source has run in `scope` (Handler, _handle, _emit).
void watch_logging_methods(const nanobind::dict& scope);

namespace internal {
extern LoggingMethods* logging_methods;
}  // namespace internal

// The watched classes; valid after watch_logging_methods.
inline LoggingMethods& logging_methods() { return *internal::logging_methods; }

}  // namespace zodaroridiz
