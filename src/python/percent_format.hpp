// `msg % args` for the conversions a logging call uses most, written as
// UTF-8 straight into a buffer: no intermediate str, no second encoding.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

namespace zodaroridiz {

// Appends the UTF-8 of `format % args` to `out` when `format` is an exact str
// whose conversions are all %%, or %s, %d, %i, %f or %.Nf without flags or
// width, each with an argument of an exact builtin type that str's own %
// would treat the same way (str, int, float), as many as there are
// conversions. Runs no Python code. False, with `out` as it was and no error
// set, for anything else: the caller then asks str's own %.
bool percent_format(PyObject* format, PyObject* const* args, Py_ssize_t nargs, std::string& out);

}  // namespace zodaroridiz
