// What a caller does before it waits: for the system to take a write, for a
// lock another thread holds, for the flusher to stop. The binding sets a
// hook that gives up the interpreter lock until its call returns, so that
// only the caller waits and the program's other threads go on. The hook is
// called with or without locks of the library held (they are never waited
// for while the interpreter lock is taken back), and never by the flusher
// or a signal handler, which wait for nothing that way.
#pragma once

#include <atomic>

namespace zodaroridiz {

class Waiting {
public:
    using Hook = void (*)() noexcept;

    // Set once, before the first logger.
    static void set_hook(Hook hook) noexcept { hook_.store(hook, std::memory_order_release); }
    static void begin() noexcept {
        if (const Hook hook = hook_.load(std::memory_order_acquire)) hook();
    }

private:
    static inline std::atomic<Hook> hook_{nullptr};
};

}  // namespace zodaroridiz
