// nanobind's leak report: off, or on with the exit-time check that switches
// it off when other threads still hold Python frames.
#include "leak_warnings.hpp"

#include <cstdlib>
#include <string_view>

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
// The child of a fork has the forking thread alone, and the frames of the
// parent's other threads are never unwound either: what they hold (the
// main module's globals, a logger among them) stays alive in the child.
constexpr const char* check = R"py(
def install(silence):
    import atexit, os, sys, _thread

    class Frames:
        orphaned = False
        forking = False

    def other_threads():
        this = _thread.get_ident()
        return any(thread != this for thread in sys._current_frames())

    def silence_if_threads_remain():
        if Frames.orphaned or other_threads():
            silence()

    def before_fork():
        Frames.forking = other_threads()

    def in_child():
        Frames.orphaned = Frames.orphaned or Frames.forking

    atexit.register(silence_if_threads_remain)
    os.register_at_fork(before=before_fork, after_in_child=in_child)
)py";

}  // namespace

void install_leak_warnings() {
    // Read at import, under the interpreter lock, as os.environ is.
    const char* asked = std::getenv(leak_warnings_variable);
    if (asked == nullptr || std::string_view(asked) != "1") {
        nb::set_leak_warnings(false);
        return;
    }
    nb::dict scope;
    nb::exec(nb::str(check), scope);
    scope["install"](nb::cpp_function([] { nb::set_leak_warnings(false); }));
}

}  // namespace zodaroridiz
