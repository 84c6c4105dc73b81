// The multiprocessing finalizer that writes every sink out, and the stop of
// the flusher before a fork.
#include "process_hooks.hpp"

#include <nanobind/eval.h>
#include <nanobind/nanobind.h>

#include "core_call.hpp"
#include "output/output.hpp"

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
def install(write_out, stop_flusher):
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

    def before_fork():
        hooks.ensure()
        # Here the interpreter lock can be given up while the thread ends
        # a write to a slow destination; fork() itself holds it.
        stop_flusher()

    os.register_at_fork(before=before_fork)
    hooks.ensure()
)py";

}  // namespace

void install_process_hooks() {
    nb::dict scope;
    nb::exec(nb::str(hooks), scope);
    scope["install"](nb::cpp_function([] {
                         CoreCall call;
                         SinkRegistry::write_out_all();
                     }),
                     nb::cpp_function([] {
                         CoreCall call;
                         Flusher::stop();
                     }));
}

}  // namespace zodaroridiz
