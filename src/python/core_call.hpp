// A call of the binding into the core. At its first wait (a full pipe, a
// lock that another thread holds: Waiting::begin) the core gives the
// interpreter lock up, so that the program's other threads go on; the call
// takes it back when it returns, with no lock of the library held. So no
// thread ever waits for the interpreter lock while it holds one of the
// library's, and the core needs the interpreter lock nowhere.
#pragma once

#include <atomic>

#include <nanobind/nanobind.h>

namespace zodaroridiz {

class CoreCall {
public:
    CoreCall() noexcept : outer_(current_) { current_ = this; }
    ~CoreCall() {
        if (saved_ != nullptr) take_back();
        current_ = outer_;
    }
    CoreCall(const CoreCall&) = delete;
    CoreCall& operator=(const CoreCall&) = delete;

    // The core's waiting hook: nothing outside a call (the flusher, an
    // exit handler, a call that gave the lock up already) or once the
    // interpreter is about to end.
    static void give_up_interpreter_lock() noexcept;

    // At import: the core's waiting hooks, the exit step below, and its
    // reset in a fork child.
    static void install();

private:
    // The core's own calls (Waiting::OwnCall): a logger's destructor, run
    // by the interpreter's deallocation with the interpreter lock held.
    static void* open_own_call() noexcept;
    static void close_own_call(void* call) noexcept;

    void take_back() noexcept;
    // An atexit callback. Once the interpreter finalizes, a thread that
    // takes the interpreter lock back is ended by pthread_exit, whose
    // unwinding no C++ frame of a call may see (the binding's handlers
    // catch everything, and the program would terminate). So from here on
    // no call gives the lock up, and the calls that have given it up are
    // waited for, the lock given up meanwhile, a bounded time; one still
    // out after it never takes the lock back (its thread stays parked until
    // the process ends, as daemon threads do in later Python versions).
    static void before_exit() noexcept;

    // Initial-exec: one load from the thread pointer, not a call, on every
    // record.
    static inline thread_local CoreCall* current_
        [[gnu::tls_model("initial-exec")]] = nullptr;
    // Calls that have given the lock up, and the exit's two steps.
    static inline std::atomic<int> out_{0};
    static inline std::atomic<bool> exiting_{false};
    static inline std::atomic<bool> stay_out_{false};

    CoreCall* outer_;
    PyThreadState* saved_ = nullptr;
};

}  // namespace zodaroridiz
