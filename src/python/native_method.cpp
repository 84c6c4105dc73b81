#include "native_method.hpp"

#include <cstddef>

namespace nb = nanobind;

namespace zodaroridiz {

namespace {

struct StandIn {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* function;
    PyObject* weak_references;
};

StandIn& of(PyObject* self) { return *reinterpret_cast<StandIn*>(self); }

// types.MethodType, set with the type.
PyObject* method_type = nullptr;

// As a function binds: fetched from a class, itself; from an instance, a
// method of that instance.
PyObject* bind(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    PyObject* args[] = {self, instance};
    return PyObject_Vectorcall(method_type, args, 2, nullptr);
}

// Its own attributes (those of its type), else the function's.
PyObject* get_attribute(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return PyObject_GetAttr(of(self).function, name);
}

int set_attribute(PyObject* self, PyObject* name, PyObject* value) {
    return PyObject_SetAttr(of(self).function, name, value);
}

// __doc__ and __module__, which its type's dict holds too.
PyObject* get_forwarded(PyObject* self, void* name) {
    return PyObject_GetAttrString(of(self).function, static_cast<const char*>(name));
}

PyObject* get_class(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(of(self).function)));
}

PyObject* repr(PyObject* self) {
    nb::object qualname = nb::steal(PyObject_GetAttrString(of(self).function, "__qualname__"));
    if (!qualname.is_valid()) return nullptr;
    return PyUnicode_FromFormat("<function %S at %p>", qualname.ptr(), self);
}

// Pickled by reference: the name it is found under in its module.
PyObject* reduce(PyObject* self, PyObject*) {
    return PyObject_GetAttrString(of(self).function, "__qualname__");
}

// The function it holds is never cleared while it lives (no tp_clear: the
// function, its globals or the class's dict break a cycle through it), so
// that every attribute read finds it.
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(of(self).function);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (of(self).weak_references != nullptr) PyObject_ClearWeakRefs(self);
    Py_CLEAR(of(self).function);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(StandIn, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(StandIn, weak_references), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef getsets[] = {
    {"__class__", get_class, nullptr, nullptr, nullptr},
    {"__doc__", get_forwarded, nullptr, nullptr, const_cast<char*>("__doc__")},
    {"__module__", get_forwarded, nullptr, nullptr, const_cast<char*>("__module__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef methods[] = {{"__reduce__", reduce, METH_NOARGS, nullptr},
                         {nullptr, nullptr, 0, nullptr}};

PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(bind)},
    {Py_tp_getattro, reinterpret_cast<void*>(get_attribute)},
    {Py_tp_setattro, reinterpret_cast<void*>(set_attribute)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_members, members},
    {Py_tp_getset, getsets},
    {Py_tp_methods, methods},
    {0, nullptr}};

PyType_Spec stand_in_shape = {
    "zodaroridiz.native_method", sizeof(StandIn), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots};

// Made at the first stand-in and kept to the end.
PyTypeObject* stand_in_type() {
    static PyTypeObject* type = [] {
        method_type = nb::module_::import_("types").attr("MethodType").inc_ref().ptr();
        PyObject* made = PyType_FromSpec(&stand_in_shape);
        if (made == nullptr) throw nb::python_error();
        return reinterpret_cast<PyTypeObject*>(made);
    }();
    return type;
}

}  // namespace

PyObject* internal::call_function(PyObject* stand_in, PyObject* const* args, std::size_t nargsf,
                                  PyObject* kwnames) {
    return PyObject_Vectorcall(of(stand_in).function, args, nargsf, kwnames);
}

nb::object stand_in(vectorcallfunc call, nb::handle function) {
    nb::object made = nb::steal(PyType_GenericAlloc(stand_in_type(), 0));
    if (!made.is_valid()) throw nb::python_error();
    StandIn& self = of(made.ptr());
    self.vectorcall = call;
    self.function = Py_NewRef(function.ptr());
    return made;
}

}  // namespace zodaroridiz
