// The console sink.
#include "console.hpp"

#include <cstdio>
#include <unistd.h>

#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#define ZODARORIDIZ_HAS_STDIO_EXT 1
#endif

namespace zodaroridiz {

namespace {

bool c_stdout_wants_prompt_output() {
#ifdef ZODARORIDIZ_HAS_STDIO_EXT
    return __fbufsize(stdout) == 1 || __flbf(stdout) != 0;
#else
    return false;
#endif
}

// Hands what C stdio holds for standard output to the system; nothing when
// it holds nothing.
void hand_c_stdout_over() noexcept {
#ifdef ZODARORIDIZ_HAS_STDIO_EXT
    if (__fpending(stdout) == 0) return;
#endif
    std::fflush(stdout);
}

}  // namespace

Sink& open_console() {
    auto* sink = new Sink;
    sink->open(STDOUT_FILENO,
               {.immediate = isatty(STDOUT_FILENO) == 1 || c_stdout_wants_prompt_output(),
                .before_write = hand_c_stdout_over});
    return *sink;
}

}  // namespace zodaroridiz
