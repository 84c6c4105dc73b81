// A logging record's time as its line shows it, read from the clock the
// logging module reads.
#pragma once

#include "record_line.hpp"

namespace zodaroridiz {

// The time of a record whose `created` and `msecs` are these, as
// logging.Formatter.formatTime shows it: the second of
// time.localtime(created), which floors, and the whole milliseconds of
// msecs. False for a `created` that is no time (NaN, or far out of range).
bool shown_time(double created, double msecs, SecondAndMilli& out) noexcept;

// Reads what start_logging_clock needs; once, at import.
void start_logging_clock();

// What a LogRecord made now would show: 1 with `out`, when the function
// LogRecord.__init__ calls through the logging module's `time` global
// (time.time_ns from 3.13 on, time.time before) is the interpreter's own,
// which reads the system clock as this does; 0 when it was replaced or
// patched (a test's frozen time), for the logging module's road; -1 with
// the error set. Runs no Python code.
int logging_now(SecondAndMilli& out);

}  // namespace zodaroridiz
