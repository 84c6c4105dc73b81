// nanobind's report of objects still alive at exit, kept for the exits where
// it can only mean a reference-counting fault.
#pragma once

namespace zodaroridiz {

// A thread that still runs Python code when the interpreter exits (a daemon
// thread, say) is never unwound: the objects its frames hold stay alive by
// design, and nanobind would report each as a leak. When such a thread is
// running at exit, or the process is the fork child of one where such a
// thread ran (its frames were never unwound either), the report is
// switched off.
void install_leak_warning_check();

}  // namespace zodaroridiz
