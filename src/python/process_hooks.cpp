// The multiprocessing finalizer that writes every sink out.
#include "process_hooks.hpp"

#include <nanobind/eval.h>
#include <nanobind/nanobind.h>

#include "core_call.hpp"
#include "output/ending_steps.hpp"

namespace nb = nanobind;

namespace zodaroridiz {

namespace {

// A worker's finalizers are cleared when it starts, and then its after-fork
// hooks run: the hook registers the finalizer again in each worker. Nothing
// is imported: a program that never imports multiprocessing pays nothing,
// and one that does is seen at its first fork at the latest. The
// finalizer's low priority lets multiprocessing's own ones (a pool's
// shutdown among them) run first.
constexpr const char* hooks = R"py(
def install(write_out):
    import os, sys

    class Hooks:
        pid = None
        after_fork_registered = False

        def ensure(self):
            util = sys.modules.get("multiprocessing.util")
            if util is None or self.pid == os.getpid():
                return
            self.pid = os.getpid()
            util.Finalize(None, write_out, exitpriority=-1000)
            if not self.after_fork_registered:
                self.after_fork_registered = True
                util.register_after_fork(self, Hooks.after_fork)

        def after_fork(self):
            self.pid = None
            self.ensure()

    hooks = Hooks()

    os.register_at_fork(before=hooks.ensure)
    hooks.ensure()
)py";

}  // namespace

void install_process_hooks() {
    nb::dict scope;
    nb::exec(nb::str(hooks), scope);
    // The worker ends with os._exit next: bounded, as at exit.
    scope["install"](nb::cpp_function([] {
        CoreCall call;
        Endings::write_out_before_exit();
    }));
}

}  // namespace zodaroridiz
