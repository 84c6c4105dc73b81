/*
 * Steps once through a handler's own __dict__ to collect the values that route judges it by, and
 * turns down a handler whose instance entries shadow a method a record would pass through.
 */
#include "handler_entries.hpp"

#include <algorithm>
#include <iterator>

#include "py_api.hpp"

namespace nb = nanobind;

namespace zodaroridiz {

namespace {

struct Names {
    PyObject *level, *filters, *formatter, *logger, *all_ranks_level;
    // What logging.Handler.__init__ sets beside them.
    PyObject* others[3];
    // Methods that the logging module's road would call on the instance.
    PyObject* methods[4];
};

// Built on the first call and kept for good, so later calls match keys by pointer alone.
const Names& names() {
    using py::interned;
    static const Names n{interned("level"),
                         interned("filters"),
                         interned("formatter"),
                         interned("logger"),
                         interned("all_ranks_level"),
                         {interned("_name"), interned("_closed"), interned("lock")},
                         {interned("handle"), interned("emit"), interned("filter"),
                          interned("format")}};
    return n;
}

}  // namespace

// Gives 1 when read, 0 for the logging module's road, -1 with the error set. The values are
// borrowed from the handler's dict, and a name not found leaves its field untouched.
int read_handler(PyObject* handler, HandlerEntries& out) {
    const Names& n = names();
    nb::object dict = nb::steal(PyObject_GenericGetDict(handler, nullptr));
    if (!dict.is_valid()) return -1;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
        if (key == n.level) {
            out.level = value;
        } else if (key == n.filters) {
            out.filters = value;
        } else if (key == n.formatter) {
            out.formatter = value;
        } else if (key == n.logger) {
            out.logger = value;
        } else if (key == n.all_ranks_level) {
            // An equal key that is another object, say a second "level" string, matches no branch
            // here; its field stays unset and route, finding null, returns 0.
            out.all_ranks_level = value;
        } else if (std::find(std::begin(n.others), std::end(n.others), key) == std::end(n.others)) {
            // setattr interns the name; one put in the dict otherwise is
            // the same name all the same.
            if (!PyUnicode_CheckExact(key)) return 0;
            // After handler.emit = f the dict holds "emit", so the result is 0; an unrelated
            // attribute is passed over.
            for (PyObject* method : n.methods) {
                if (key == method || PyUnicode_Compare(key, method) == 0) return 0;
            }
        }
    }
    return 1;
}

}  // namespace zodaroridiz
