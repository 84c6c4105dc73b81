#include "record_clock.hpp"

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <nanobind/nanobind.h>

#include "py_api.hpp"

namespace nb = nanobind;

namespace zodaroridiz {

namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;

struct LoggingClock {
    PyObject* logging_globals;
    py::DictSlot time_global;  // "time"
    PyObject* function_name;   // "time_ns" or "time"
    py::DictSlot function;     // function_name in the time module's dict
    bool nanoseconds;          // LogRecord takes time.time_ns() (3.13 on)
    const void* interpreter;   // the base of the object the C API lives in
    // The last module, its dict, and function found to be the
    // interpreter's own, held so that their addresses cannot be taken by
    // other objects.
    nb::object module, function_found;
    PyObject* module_dict = nullptr;
    PyCFunction code = nullptr;
};
LoggingClock* clock_ = nullptr;

const void* object_base(const void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// Whether the C function is the time module's, not an extension's that
// patched it: compiled into the interpreter, or the time module's own file.
bool interpreter_code(PyCFunction code) {
    Dl_info info{};
    const void* address = reinterpret_cast<const void*>(code);
    if (dladdr(address, &info) == 0) return false;
    if (info.dli_fbase == clock_->interpreter) return true;
    const char* file = info.dli_fname != nullptr ? std::strrchr(info.dli_fname, '/') : nullptr;
    return file != nullptr && std::strncmp(file, "/time.", 6) == 0;
}

// Whether `function`, found in the dict of `module`, is the time module's
// own function of that name.
bool adopt(PyObject* module, PyObject* function) {
    if (!PyModule_CheckExact(module) || !PyCFunction_CheckExact(function)) return false;
    static PyObject* const self_name = py::interned("__self__");
    static PyObject* const name_name = py::interned("__name__");
    nb::object self = py::get(function, self_name);
    nb::object name = py::get(function, name_name);
    if (!self.is_valid() || !name.is_valid()) {
        PyErr_Clear();
        return false;
    }
    PyCFunction code = PyCFunction_GetFunction(function);
    if (self.ptr() != module || !PyUnicode_CheckExact(name.ptr()) ||
        PyUnicode_Compare(name.ptr(), clock_->function_name) != 0 || !interpreter_code(code)) {
        return false;
    }
    clock_->module = nb::borrow(module);
    clock_->module_dict = PyModule_GetDict(module);
    clock_->function_found = nb::borrow(function);
    clock_->code = code;
    return true;
}

}  // namespace

bool shown_time(double created, double msecs, SecondAndMilli& out) noexcept {
    const double second = std::floor(created);
    if (!(std::fabs(second) < 1e17)) return false;  // NaN included
    out.second = static_cast<std::int64_t>(second);
    out.milli = msecs >= 999 ? 999u : msecs > 0 ? static_cast<unsigned>(msecs) : 0u;
    return true;
}

void start_logging_clock() {
    const bool nanoseconds = Py_Version >= 0x030D0000;
    PyObject* function_name = py::interned(nanoseconds ? "time_ns" : "time");
    clock_ = new LoggingClock{PyModule_GetDict(nb::module_::import_("logging").ptr()),
                              py::DictSlot(py::interned("time")),
                              function_name,
                              py::DictSlot(function_name),
                              nanoseconds,
                              object_base(reinterpret_cast<const void*>(&PyLong_FromLong)),
                              {},
                              {},
                              nullptr,
                              nullptr};
}

int logging_now(SecondAndMilli& out) {
    LoggingClock& c = *clock_;
    PyObject* module = c.time_global.get(c.logging_globals);
    if (module == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (!PyModule_CheckExact(module)) return 0;
    PyObject* dict = module == c.module.ptr() ? c.module_dict : PyModule_GetDict(module);
    PyObject* function = c.function.get(dict);
    if (function == nullptr) return PyErr_Occurred() ? -1 : 0;
    if ((module != c.module.ptr() || function != c.function_found.ptr() ||
         PyCFunction_GetFunction(function) != c.code) &&
        !adopt(module, function)) {
        return 0;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * ns_per_second + ts.tv_nsec;
    // `created` and `msecs` as LogRecord.__init__ computes them.
    double created, msecs;
    if (c.nanoseconds) {
        created = static_cast<double>(ns) / 1e9;
        const std::int64_t whole = ns >= 0 ? ns / ns_per_second : -((-ns - 1) / ns_per_second) - 1;
        msecs = static_cast<double>((ns - whole * ns_per_second) / 1'000'000);
        if (msecs == 999.0 && std::trunc(created) != static_cast<double>(whole)) msecs = 0.0;
    } else {
        // time.time(): whole seconds exactly, else the nanoseconds divided.
        created = ns % ns_per_second == 0 ? static_cast<double>(ns / ns_per_second)
                                          : static_cast<double>(ns) / 1e9;
        msecs = std::trunc((created - std::trunc(created)) * 1000);
    }
    if (!shown_time(created, msecs, out)) {
        PyErr_SetString(PyExc_ValueError, "the clock is out of range");
        return -1;
    }
    return 1;
}

}  // namespace zodaroridiz
