// Records beside progress displays on a terminal: tqdm's bars and rich's
// live displays (Live, and Progress and Status, built on it).
//
// A display is redrawn in place (a carriage return for a bar, cursor moves
// for a live display); a record that reached the terminal while one is
// drawn would land on the display's line, and the next redraw would cut it
// or leave a copy of the display behind. So while a display is drawn on a
// terminal, each accepted record is written with it cleared, in the
// caller's thread: under tqdm's lock (and each live display's), the
// displays are cleared, the record is written and handed to the system,
// and the displays are drawn again below it, as tqdm.write and rich's own
// console do for their text. The record's bytes are the same whatever is
// drawn. When standard output is a pipe, its reader may copy the record to
// the display's terminal (`| tee run.log`): the displays are drawn again
// once the reader has written it there (console_reader.hpp).
//
// The library imports neither package. An import hook learns when tqdm's
// bar class and rich's console class are loaded (or finds them loaded at
// import): it puts a set of its own in place of tqdm's set of live bars,
// and wraps the console's methods that start and stop a live display, so
// that `shown_` says whether any display exists. A record then costs one
// relaxed load when none does. A fork child starts with it cleared and
// forgets the parent's live displays: a thread of the parent may have held
// their locks at the fork, and the child's records would wait for them
// forever; those displays are the parent's to draw.
//
// The displays are touched with the interpreter lock held and no lock of
// the library: their locks are taken before the core call and let go after
// it returns, so they always come before the library's locks.
#pragma once

#include <atomic>

#include <nanobind/nanobind.h>

namespace zodaroridiz {

class ProgressBars {
public:
    // Whether a display exists: one relaxed load, the whole cost of a record
    // while there is none. A caller that sees one calls write_beside_bars
    // out of line, so that its common path keeps its arguments in registers.
    [[gnu::always_inline]] static bool shown() noexcept {
        return shown_.load(std::memory_order_relaxed);
    }

    // Runs `write`, a record's core call. When `accepted()` (the record
    // passes the logger's filters) and a display is drawn on a terminal, the
    // displays are cleared before it and drawn again after it, also when it
    // throws. False with the Python error set when they failed to clear
    // (`write` did not run) or to be drawn again (it ran).
    template <typename Accepted, typename Write>
    static bool write_beside_bars(Accepted&& accepted, Write&& write) {
        nanobind::object redraw_all;
        if (!accepted() || !clear(redraw_all)) {
            if (PyErr_Occurred() != nullptr) return false;
            write();
            return true;
        }
        struct Redraw {
            nanobind::object& redraw_all;
            ~Redraw() {
                if (redraw_all.is_valid()) redraw_unwinding(redraw_all);
            }
        } redraw_guard{redraw_all};
        write();
        return redraw(redraw_all);
    }

    // At import, after the logging bridge: the hooks, and the handler of
    // tqdm's logging_redirect_tqdm that leaves records to a Handler.
    static void install(nanobind::module_& m);

private:
    // Clears the displays drawn on a terminal, their locks taken, sets
    // `redraw_all` to what draws them again and lets the locks go, and
    // starts watching their terminal for the pipe's reader. False when none
    // is drawn (or with the error set, on failure).
    static bool clear(nanobind::object& redraw_all) noexcept;
    // Hands the record to standard output's reader (and waits for it),
    // then calls `redraw_all` and resets it; false with the error set on
    // failure.
    static bool redraw(nanobind::object& redraw_all) noexcept;
    // The same while a C++ exception unwinds: a failure is unraisable.
    static void redraw_unwinding(nanobind::object& redraw_all) noexcept;
    // `shown_` set; a display that appears comes after the console's
    // pending records, handed to its reader.
    static void set_shown(bool shown) noexcept;

    static inline std::atomic<bool> shown_{false};
};

}  // namespace zodaroridiz
