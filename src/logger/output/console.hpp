// Standard output for every logger of the process.
#pragma once

#include "sink.hpp"

namespace zodaroridiz {

// Creates the console sink; console() calls it once.
Sink& open_console();

// The sink on file descriptor 1, created at first use and never destroyed
// (the exit handler writes it out after other static destructors may have
// run). It writes each record at once when standard output is a terminal
// or C standard output is unbuffered or line buffered (python -u,
// PYTHONUNBUFFERED), as the C stream would; before each write (its
// before_write hook) it hands over what C stdio holds for standard output,
// so that comes first.
// Inline, as every record asks for it.
inline Sink& console() {
    static Sink& sink = open_console();
    return sink;
}

}  // namespace zodaroridiz
