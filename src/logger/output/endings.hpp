// What writes every buffered record out when the process ends while it
// still runs code: exit, fork, and signals whose action would end it.
#pragma once

namespace zodaroridiz {

// Once per process, at the first logger: the exit handler, the fork
// handlers and the signal handlers. A signal whose action is the default
// one gets a handler that writes every sink out with write(2) and then ends
// the process by the same signal (so the exit status and a core dump are as
// they would have been); a handler installed before is chained to; an
// ignored signal stays ignored; a handler installed later replaces ours.
void install_endings() noexcept;

}  // namespace zodaroridiz
