// Python's own process endings that skip C exit handlers.
#pragma once

namespace zodaroridiz {

// multiprocessing ends its fork and forkserver workers with os._exit, after
// running its finalizers: one of them writes every sink out, in every
// worker, whichever process made the logger.
void install_process_hooks();

}  // namespace zodaroridiz
