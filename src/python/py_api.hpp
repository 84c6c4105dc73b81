// Small helpers over the C API of the stable ABI that the binding's files
// share. Each returns null or false with the Python error set.
#pragma once

#include <cstdint>
#include <string_view>

#include <nanobind/nanobind.h>

namespace zodaroridiz::py {

namespace nb = nanobind;

inline nb::object get(PyObject* obj, PyObject* name) {
    return nb::steal(PyObject_GetAttr(obj, name));
}

inline nb::object call(PyObject* method, PyObject* self) {
    PyObject* args[] = {nullptr, self};
    return nb::steal(PyObject_VectorcallMethod(
        method, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline nb::object call(PyObject* method, PyObject* self, PyObject* arg) {
    PyObject* args[] = {nullptr, self, arg};
    return nb::steal(PyObject_VectorcallMethod(
        method, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// str(value), which for an exact str is the object itself.
inline nb::object as_str(nb::object value) {
    if (!value.is_valid() || PyUnicode_CheckExact(value.ptr())) return value;
    return nb::steal(PyObject_Str(value.ptr()));
}

// The UTF-8 bytes of a str. A lone surrogate, which has none, is written as
// `errors` makes it: for a line its backslash escape, for JSON the 3 bytes
// of "surrogatepass", which the JSON escaper writes as its \uXXXX. `keep`
// holds the bytes made for that case.
inline bool utf8(nb::handle text, std::string_view& out, nb::object& keep,
                 const char* errors = "backslashreplace") {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
        out = {data, static_cast<std::size_t>(size)};
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    keep = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", errors));
    if (!keep.is_valid()) return false;
    char* data = nullptr;
    if (PyBytes_AsStringAndSize(keep.ptr(), &data, &size) < 0) return false;
    out = {data, static_cast<std::size_t>(size)};
    return true;
}

// A level as an int32: the logging module allows any int, and one beyond
// the range compares as the nearest end of it.
inline bool to_level(nb::handle value, std::int32_t& out) {
    int overflow = 0;
    long long level = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (level == -1 && overflow == 0 && PyErr_Occurred()) return false;
    if (overflow != 0) {
        out = overflow < 0 ? INT32_MIN : INT32_MAX;
    } else if (level < INT32_MIN || level > INT32_MAX) {
        out = level < 0 ? INT32_MIN : INT32_MAX;
    } else {
        out = static_cast<std::int32_t>(level);
    }
    return true;
}

// An entry of a dict that is read often, such as a module's global: read
// at the position it was last found at, one step instead of hashing and
// probing a large dict. The key found there is checked to be the name, so
// a dict changed since reads right all the same.
class DictSlot {
public:
    explicit DictSlot(PyObject* name) : name_(name) {}
    // The value, borrowed; null when the dict has none, or with the error set.
    PyObject* get(PyObject* dict) {
        Py_ssize_t at = pos_;
        PyObject *key, *value;
        if (PyDict_Next(dict, &at, &key, &value) && key == name_) return value;
        for (at = 0; pos_ = at, PyDict_Next(dict, &at, &key, &value);) {
            if (key == name_) return value;
        }
        pos_ = 0;
        return PyDict_GetItemWithError(dict, name_);  // an equal key of another object
    }

private:
    PyObject* name_;
    Py_ssize_t pos_ = 0;
};

// An object whose attributes are read. Those of an object of a class known
// to define no descriptor of the names read are looked up in its __dict__,
// a few times cheaper than getattr.
class Attrs {
public:
    Attrs(PyObject* obj, bool plain_class) : obj_(obj) {
#ifdef Py_GIL_DISABLED
        // A value borrowed from the dict may go while another thread
        // replaces it: getattr, which hands a reference back.
        plain_class = false;
#endif
        if (plain_class) {
            dict_ = nb::steal(PyObject_GenericGetDict(obj, nullptr));
            if (!dict_.is_valid()) PyErr_Clear();  // getattr then says why
        }
    }
    nb::object operator[](PyObject* name) const {
        if (dict_.is_valid()) {
            if (PyObject* value = PyDict_GetItemWithError(dict_.ptr(), name)) {
                return nb::borrow(value);
            }
            if (PyErr_Occurred()) return {};
        }
        return get(obj_, name);
    }
    PyObject* ptr() const { return obj_; }
    // Whether the object's own __dict__ holds `name`: 1, 0, or -1 with the
    // error set (also when there is no __dict__ to look in).
    int has_own(PyObject* name) const {
        if (!dict_.is_valid()) {
            PyErr_SetString(PyExc_TypeError, "an object without a __dict__");
            return -1;
        }
        return PyDict_Contains(dict_.ptr(), name);
    }

private:
    PyObject* obj_;
    nb::object dict_;
};

// Holds `object`'s critical section where there is no GIL, so that
// another thread's change to a list or dict waits until a walk of it ends;
// under the GIL, nothing. A nested section may suspend this one while it
// waits: a walk keeps a strong reference to what it goes into.
class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
    explicit CriticalSection(PyObject* object) { PyCriticalSection_Begin(&section_, object); }
    ~CriticalSection() { PyCriticalSection_End(&section_); }
#else
    explicit CriticalSection(PyObject*) {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

// An interned name, made at import and kept to the end.
inline PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw nb::python_error();
    return name;
}

}  // namespace zodaroridiz::py
