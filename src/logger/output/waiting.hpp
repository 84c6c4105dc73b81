// What a caller does before it waits: for the system to take a write, for a
// lock another thread holds, for a file to open. The binding sets a hook
// that gives up the interpreter lock until its call returns, so that only
// the caller waits and the program's other threads go on. The hook is
// called with or without locks of the library held (they are never waited
// for while the interpreter lock is taken back), and never by the flusher
// or a signal handler, which wait for nothing that way.
#pragma once

#include <atomic>

namespace zodaroridiz {

// How long a write-out may wait for its destination and for the locks on
// its way there.
enum class Patience {
    // A caller: as long as the destination takes, with the interpreter lock
    // given up and the thread parked for fork (fork_gate.hpp).
    caller,
    // The flusher and fork: not at all. A destination that cannot take a
    // block now, or a lock another thread holds, is passed over.
    none,
    // The process's end outside a signal handler (exit, a multiprocessing
    // worker's finalizer): a bounded time, C stdio handed over first.
    ending,
    // A signal handler: a bounded time, with write(2) alone.
    handler,
};

class Waiting {
public:
    using Hook = void (*)() noexcept;
    // A call of the binding for core code that runs in none (a logger's
    // destructor, run by the interpreter's deallocation): opened before, and
    // closed with what the opening returned.
    using OpenCall = void* (*)() noexcept;
    using CloseCall = void (*)(void*) noexcept;

    // Set once, before the first logger.
    static void set_hook(Hook hook) noexcept { hook_.store(hook, std::memory_order_release); }
    static void set_call_hooks(OpenCall open, CloseCall close) noexcept {
        close_.store(close, std::memory_order_relaxed);
        open_.store(open, std::memory_order_release);
    }
    static void begin() noexcept {
        if (const Hook hook = hook_.load(std::memory_order_acquire)) hook();
    }

    // Core code that runs outside any call of the binding and may wait: the
    // binding lends it a call, so that a wait gives the interpreter lock up
    // as in any call, and takes it back at the end.
    class OwnCall {
    public:
        OwnCall() noexcept {
            if (const OpenCall open = open_.load(std::memory_order_acquire)) call_ = open();
        }
        ~OwnCall() {
            if (call_ != nullptr) close_.load(std::memory_order_relaxed)(call_);
        }
        OwnCall(const OwnCall&) = delete;
        OwnCall& operator=(const OwnCall&) = delete;

    private:
        void* call_ = nullptr;
    };

private:
    static inline std::atomic<Hook> hook_{nullptr};
    static inline std::atomic<OpenCall> open_{nullptr};
    static inline std::atomic<CloseCall> close_{nullptr};
};

}  // namespace zodaroridiz
