// The version tag of a class: the interpreter sets it to 0 whenever the
// class or one of its bases changes (an attribute set or deleted on the
// class) and gives it a number never given before at the next lookup of an
// attribute through it. The same non-zero tag twice therefore means the
// class's dict and its bases' dicts are as they were.
//
// The limited API does not show the field. The native road runs only on the
// versions it was written for (3.12 to 3.15), whose PyTypeObject has it at
// the same place; start_type_versions checks that place on this interpreter,
// and where the check fails every tag reads as 0: the caller then reads the
// dicts themselves.
#pragma once

#include <nanobind/nanobind.h>

namespace zodaroridiz {

// Checks the layout once; true when tags can be read.
bool start_type_versions();

// The class's tag, 0 when it has none now or tags cannot be read.
unsigned type_version(PyTypeObject* type) noexcept;

// The tag after a lookup through the class has given it one (0 when the
// interpreter gives none, as when a class ran out of tags). Runs no Python
// code: `name` must be found on the class or a base as a plain function or
// be absent from the metaclass, as the native road's names are.
unsigned assigned_type_version(PyTypeObject* type, PyObject* name);

}  // namespace zodaroridiz
