// The entries of a handler's own __dict__ that native code reads, in one
// pass that runs no Python code.
#pragma once

#include <nanobind/nanobind.h>

namespace zodaroridiz {

// Borrowed from the handler's dict: valid while no Python code runs.
struct HandlerEntries {
    PyObject *level = nullptr, *filters = nullptr, *formatter = nullptr, *logger = nullptr,
             *all_ranks_level = nullptr;
};

// 1 with those of `out` the dict has; 0 when a method of the handler's own
// would be called (handle, emit, filter or format set on the instance) or a
// key is not an exact str (comparing it could run Python code); -1 with the
// error set.
int read_handler(PyObject* handler, HandlerEntries& out);

}  // namespace zodaroridiz
