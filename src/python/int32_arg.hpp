// An `int` parameter converted the way int() converts: exact ints in the
// 32-bit range directly; any other object but a float through int(), so that
// True, "20", b"20" and objects with __int__ are accepted as well.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

namespace zodaroridiz {

struct Int32Arg {
    std::int32_t value;
};

}  // namespace zodaroridiz

namespace nanobind::detail {

template <>
struct type_caster<zodaroridiz::Int32Arg> {
    NB_TYPE_CASTER(zodaroridiz::Int32Arg, const_name("int"))

    template <typename Flags>
    bool from_python(handle src, Flags flags, cleanup_list* cleanup) noexcept {
        make_caster<std::int32_t> exact;
        if (PyLong_CheckExact(src.ptr())) {
            if (!exact.from_python(src, flags, cleanup)) return false;
            value.value = exact.value;
            return true;
        }
        if (!(flags & static_cast<Flags>(cast_flags::convert)) ||
            PyFloat_Check(src.ptr())) {
            return false;
        }
        PyObject* converted = PyNumber_Long(src.ptr());
        if (converted == nullptr) {
            PyErr_Clear();
            return false;
        }
        const bool fits = exact.from_python(handle(converted), flags, cleanup);
        Py_DECREF(converted);
        if (fits) value.value = exact.value;
        return fits;
    }
};

}  // namespace nanobind::detail
