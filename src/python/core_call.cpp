// Giving the interpreter lock up while the core waits, and taking it back.
#include "core_call.hpp"

#include <ctime>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "output/output.hpp"

namespace nb = nanobind;

namespace zodaroridiz {

void CoreCall::give_up_interpreter_lock() noexcept {
    CoreCall* call = current_;
    if (call == nullptr || call->saved_ != nullptr) return;
    // Counted before exiting_ is read, as before_exit sets it before it
    // reads the count: one of the two sees the other.
    out_.fetch_add(1);
    if (exiting_.load()) {
        out_.fetch_sub(1);
        return;
    }
    call->saved_ = PyEval_SaveThread();
}

void CoreCall::take_back() noexcept {
    if (stay_out_.load()) {
        for (;;) pause();
    }
    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
    out_.fetch_sub(1);
}

void CoreCall::before_exit() noexcept {
    exiting_.store(true);
    if (out_.load() == 0) return;
    Py_BEGIN_ALLOW_THREADS
    const std::int64_t deadline = monotonic_ns() + handler_patience_ns;
    while (out_.load() != 0 && monotonic_ns() < deadline) {
        const timespec nap{0, 1'000'000};
        nanosleep(&nap, nullptr);
    }
    Py_END_ALLOW_THREADS
    if (out_.load() != 0) stay_out_.store(true);
}

void* CoreCall::open_own_call() noexcept { return new (std::nothrow) CoreCall; }

void CoreCall::close_own_call(void* call) noexcept { delete static_cast<CoreCall*>(call); }

void CoreCall::install() {
    Waiting::set_hook(&give_up_interpreter_lock);
    Waiting::set_call_hooks(&open_own_call, &close_own_call);
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&before_exit));
    // The child of fork() has the forking thread alone, which holds the
    // interpreter lock: the parent's other calls are not its own.
    pthread_atfork(nullptr, nullptr, [] { out_.store(0); });
}

}  // namespace zodaroridiz
