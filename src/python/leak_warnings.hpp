// nanobind's report of objects still alive at exit: off in a user's program,
// on (and kept for the exits where it can only mean a reference-counting
// fault) under the debug switch that the project's own suite sets.
#pragma once

namespace zodaroridiz {

// The variable that turns the report on when it is "1".
inline constexpr const char* leak_warnings_variable = "ZODARORIDIZ_LEAK_WARNINGS";

// Without the switch the report is off: a logger that outlives the
// interpreter is not the user's fault (a C extension that keeps a strong
// reference to a logging.Logger, a method of logging.Logger replaced by a
// function whose module holds a CppLogger), and the report would be printed
// by every process of a job.
//
// With it, the exits where objects stay alive by design are still told
// apart: a thread that still runs Python code when the interpreter exits (a
// daemon thread, say) is never unwound, and the objects its frames hold stay
// alive; when such a thread is running at exit, or the process is the fork
// child of one where such a thread ran (its frames were never unwound
// either), the report is switched off.
void install_leak_warnings();

}  // namespace zodaroridiz
