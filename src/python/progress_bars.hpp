// Records and tqdm's progress bars on one terminal.
//
// A bar is a line that tqdm redraws in place with a carriage return; a
// record written to the terminal while one is drawn would land on the bar's
// row, and the bar's next redraw would overwrite part of it. So while tqdm
// has a bar, each accepted record is written inside tqdm's
// external_write_mode, in the caller's thread: under tqdm's lock, the bars
// are cleared, the record goes to the terminal (the console writes each
// record at once there), and the bars are drawn again below it, as
// tqdm.write does for its own text.
//
// The library never imports tqdm. An import hook learns when tqdm's bar
// class is loaded (or finds it already loaded at import) and puts a set of
// its own in place of the class's set of live bars, which flips `shown_`
// when a bar is added or removed. A record then costs one relaxed load when
// no bar exists. A fork child starts with it cleared: a thread of the
// parent may have held tqdm's lock at the fork, and the child's records
// would wait for it forever.
//
// The bars are touched with the interpreter lock held and no lock of the
// library: tqdm's lock is taken before the core call and let go after it
// returns, so it always comes before the library's locks.
#pragma once

#include <atomic>

#include <nanobind/nanobind.h>

namespace zodaroridiz {

class ProgressBars {
public:
    // Whether tqdm has a bar: one relaxed load, the whole cost of a record
    // while there is none. A caller that sees one calls write_beside_bars
    // out of line, so that its common path keeps its arguments in registers.
    [[gnu::always_inline]] static bool shown() noexcept {
        return shown_.load(std::memory_order_relaxed);
    }

    // Runs `write`, a record's core call. When `accepted()` (the record
    // passes the logger's filters) and standard output is a terminal, tqdm's
    // bars are cleared before it and drawn again after it, also when it
    // throws. False with the Python error set when tqdm failed to clear
    // them (`write` did not run) or to draw them again (it ran).
    template <typename Accepted, typename Write>
    static bool write_beside_bars(Accepted&& accepted, Write&& write) {
        nanobind::object mode;
        if (!accepted() || !clear(mode)) {
            if (PyErr_Occurred() != nullptr) return false;
            write();
            return true;
        }
        struct Redraw {
            nanobind::object& mode;
            ~Redraw() {
                if (mode.is_valid()) redraw_unwinding(mode);
            }
        } redraw_guard{mode};
        write();
        return redraw(mode);
    }

    // At import, after the logging bridge: the hook, and the handler of
    // tqdm's logging_redirect_tqdm that leaves records to a Handler.
    static void install(nanobind::module_& m);

private:
    // Enters tqdm's external_write_mode into `mode`, when standard output
    // is a terminal. False when not (or with the error set, on failure).
    static bool clear(nanobind::object& mode) noexcept;
    // Leaves it: the bars are drawn again and the lock let go. Resets
    // `mode`; false with the error set on failure.
    static bool redraw(nanobind::object& mode) noexcept;
    // The same while a C++ exception unwinds: a failure is unraisable.
    static void redraw_unwinding(nanobind::object& mode) noexcept;

    static inline std::atomic<bool> shown_{false};
};

}  // namespace zodaroridiz
