// The process's one fork handler.
#pragma once

namespace zodaroridiz {

// Once per process, at the first logger: registers with pthread_atfork the
// steps below, in the one order they need (fork.cpp).
void install_fork_handlers() noexcept;

}  // namespace zodaroridiz
