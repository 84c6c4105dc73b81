// A native callable that stands in a class's dict for one of the class's
// Python functions, and that programs can treat as that function.
//
// Called as `obj.method(...)` it gets `obj` first without a bound method
// being made (it is a method descriptor to the interpreter); fetched from an
// instance it binds like a function, for an object of any class. Every
// attribute it does not define itself is the function's, read and set
// there: `__name__`, `__qualname__`, `__doc__`, `__module__`, `__code__`,
// `__defaults__`, `__dict__`... and its `__class__` is the function's class,
// so that inspect, mock's autospec, help() and functools.wraps see a
// function with the function's signature. It pickles by reference, as the
// function does. A call without any argument goes to the function, which
// reports it.
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>

namespace zodaroridiz {

// A call's native body: `self` is the first argument, `args` the others,
// followed by the values of `kwnames`, as with METH_FASTCALL | METH_KEYWORDS.
using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

namespace internal {

// A stand-in's call without any argument: the function's.
PyObject* call_function(PyObject* stand_in, PyObject* const* args, std::size_t nargsf,
                        PyObject* kwnames);

}  // namespace internal

// The vectorcall of a stand-in whose calls are `body`'s; a template, so that
// the interpreter's call reaches the body without another indirect call.
template <FastMethod body>
PyObject* vectorcall_of(PyObject* stand_in, PyObject* const* args, std::size_t nargsf,
                        PyObject* kwnames) {
    const auto nargs = static_cast<Py_ssize_t>(nargsf & ~PY_VECTORCALL_ARGUMENTS_OFFSET);
    if (nargs == 0) [[unlikely]] {
        return internal::call_function(stand_in, args, nargsf, kwnames);
    }
    return body(args[0], args + 1, nargs - 1, kwnames);
}

// The stand-in for `function` whose calls are `call`'s (a vectorcall_of).
nanobind::object stand_in(vectorcallfunc call, nanobind::handle function);

}  // namespace zodaroridiz
