/*
 * Tests on a throwaway class whether the version tag can be read at its assumed offset, first by
 * comparing neighbouring slots, then by watching the tag change. The outcome is one shared flag,
 * which assigned_type_version and the inline type_version consult. Until start_type_versions has
 * run, both return 0.
 */
#include "type_version.hpp"

namespace zodaroridiz {

namespace internal {
bool type_versions_readable = false;
}  // namespace internal

namespace {

using internal::TypeHead;

unsigned read_tag(PyTypeObject* type) noexcept {
    return reinterpret_cast<const TypeHead*>(type)->tp_version_tag;
}

bool slot_is(PyTypeObject* type, int slot, void* field) {
    return PyType_GetSlot(type, slot) == field;
}

}  // namespace

bool start_type_versions() {
    // A class of our own with a finalizer: the slots that the limited API
    // reads must be where the head says, and its tag must behave as a tag.
    namespace nb = nanobind;
    bool& readable = internal::type_versions_readable;
    nb::dict body;
    body["__del__"] = nb::cpp_function([](nb::handle) {}, nb::is_method());
    body["probe"] = nb::int_(0);
    nb::object probe = nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))(
        "probe", nb::tuple(), body);
    auto* type = reinterpret_cast<PyTypeObject*>(probe.ptr());
    const auto* head = reinterpret_cast<const TypeHead*>(type);
    // tp_del lies just before the tag and tp_finalize just after, so matching both pins its place.
    // The __del__ above keeps the tp_finalize comparison from passing as null against null.
    readable = head->tp_finalize != nullptr && slot_is(type, Py_tp_finalize, head->tp_finalize) &&
               slot_is(type, Py_tp_del, head->tp_del) &&
               slot_is(type, Py_tp_dealloc, head->tp_dealloc) &&
               head->tp_flags == PyType_GetFlags(type) &&
               head->object_head[1] == reinterpret_cast<void*>(&PyType_Type);
    if (!readable) return false;
    nb::str name("probe");
    const unsigned first = assigned_type_version(type, name.ptr());
    // Must reset the tag: 812, 0, 813 would pass, 812 throughout would fail.
    probe.attr("probe") = nb::int_(1);
    const unsigned changed = read_tag(type);
    const unsigned second = assigned_type_version(type, name.ptr());
    readable = first != 0 && changed == 0 && second != 0 && second != first;
    return readable;
}

unsigned assigned_type_version(PyTypeObject* type, PyObject* name) {
    if (!internal::type_versions_readable) return 0;
    // Looked up only to make the interpreter assign a tag, so a missing attribute is no error.
    PyObject* found = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name);
    if (found == nullptr) {
        PyErr_Clear();
    } else {
        Py_DECREF(found);
    }
    return read_tag(type);
}

}  // namespace zodaroridiz
