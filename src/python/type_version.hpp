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

namespace internal {

// The head of PyTypeObject from CPython 3.12 to 3.15 (Include/cpython/
// object.h), up to the field after the tag.
struct TypeHead {
    void* object_head[3];  // ob_refcnt, ob_type, ob_size
    const char* tp_name;
    Py_ssize_t tp_basicsize, tp_itemsize;
    void* tp_dealloc;
    Py_ssize_t tp_vectorcall_offset;
    void* from_getattr_to_as_buffer[13];
    unsigned long tp_flags;
    void* from_doc_to_weaklist[25];
    void* tp_del;
    unsigned int tp_version_tag;
    void* tp_finalize;
};

// Set by start_type_versions.
extern bool type_versions_readable;

}  // namespace internal

// Checks the layout once; true when tags can be read.
bool start_type_versions();

// The class's tag, 0 when it has none now or tags cannot be read. Inline:
// the native road reads it at every call.
inline unsigned type_version(PyTypeObject* type) noexcept {
    if (!internal::type_versions_readable) return 0;
    return reinterpret_cast<const internal::TypeHead*>(type)->tp_version_tag;
}

// The tag after a lookup through the class has given it one (0 when the
// interpreter gives none, as when a class ran out of tags). Runs no Python
// code: `name` must be found on the class or a base as a plain function or
// be absent from the metaclass, as the native road's names are.
unsigned assigned_type_version(PyTypeObject* type, PyObject* name);

}  // namespace zodaroridiz
