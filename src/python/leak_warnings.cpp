// The exit-time check that switches nanobind's leak report off when other
// threads still hold Python frames.
#include "leak_warnings.hpp"

#include <nanobind/eval.h>
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace zodaroridiz {

namespace {

// atexit runs after the interpreter has joined its non-daemon threads and
// before it stops the rest; nanobind counts the live objects later still,
// once Python is gone. A thread with a frame at this point keeps it: the
// interpreter freezes that thread instead of unwinding it. The thread that
// runs the atexit callbacks may have no frame of its own and is left out.
constexpr const char* check = R"py(
def install(silence):
    import atexit, sys, _thread

    def silence_if_threads_remain():
        this = _thread.get_ident()
        if any(thread != this for thread in sys._current_frames()):
            silence()

    atexit.register(silence_if_threads_remain)
)py";

}  // namespace

void install_leak_warning_check() {
    nb::dict scope;
    nb::exec(nb::str(check), scope);
    scope["install"](nb::cpp_function([] { nb::set_leak_warnings(false); }));
}

}  // namespace zodaroridiz
