// The import hooks on tqdm and rich, and the clearing and redrawing of their
// displays.
#include "progress_bars.hpp"

#include <chrono>

#include <pthread.h>

#include <nanobind/eval.h>

#include "console_reader.hpp"
#include "core_call.hpp"

namespace nb = nanobind;

namespace zodaroridiz {

namespace {

// Python code that install runs once, in a scope shared with the C++ functions below. Its watches
// put a bar set and wrapped console methods in place of the packages' own, and each change there
// goes through _update and _shown to set_shown. While that flag is up, an accepted record calls
// clear, which runs _clear and gets back the close method of an ExitStack; after the write, redraw
// calls it. The display locks stay held from one call to the other, so a close that is never
// called leaves them taken. The stack runs backwards, so each display refreshes before its lock is
// released.
constexpr const char* source = R"py(
import contextlib
import logging
import os
import sys
import weakref

_bar_class = None  # tqdm's bar class, once loaded
_bars = ()  # its set of live bars
_consoles = weakref.WeakSet()  # rich's consoles that have started a live display


def _update():
    _shown(len(_bars) > 0 or any(console._live_stack for console in _consoles))


class _Bars(weakref.WeakSet):
    # tqdm's set of live bars: the bar class adds a bar when it is made and
    # removes it when it is closed (a bar's finalizer closes it). A disabled
    # bar is removed before it is drawn.
    def add(self, bar):
        super().add(bar)
        _update()

    def remove(self, bar):
        try:
            super().remove(bar)
        finally:
            _update()

    def discard(self, bar):
        super().discard(bar)
        _update()


def _watch_bars(std):
    global _bar_class, _bars
    cls = getattr(std, "tqdm", None)
    bars = getattr(cls, "_instances", None)
    if not isinstance(bars, weakref.WeakSet) or not hasattr(cls, "get_lock"):
        return  # not the bar class this was made for: records go as they are
    if not isinstance(bars, _Bars):
        cls._instances = bars = _Bars(bars)
    _bar_class, _bars = cls, bars
    _update()


# What the clearing and redrawing use of rich's console and live display.
_CONSOLE_NEEDS = ("set_live", "clear_live", "control", "file", "is_terminal",
                  "is_dumb_terminal", "_buffer_index")
_LIVE_NEEDS = ("_lock", "_live_render", "_alt_screen", "refresh")


def _watch_consoles(console_module):
    # Live.start and Live.stop push and pop the live display on its
    # console's stack; the first one draws them all.
    cls = getattr(console_module, "Console", None)
    if not all(hasattr(cls, name) for name in _CONSOLE_NEEDS):
        return  # not the console this was made for: records go as they are
    set_live, clear_live = cls.set_live, cls.clear_live
    if getattr(set_live, "_watched", False):
        return

    def watched_set_live(self, live):
        topmost = set_live(self, live)
        if isinstance(getattr(self, "_live_stack", None), list) and \
                all(hasattr(live, name) for name in _LIVE_NEEDS) and \
                hasattr(live._live_render, "position_cursor"):
            _consoles.add(self)
            _update()
        return topmost

    def watched_clear_live(self):
        try:
            clear_live(self)
        finally:
            _update()

    for watched, original in ((watched_set_live, set_live), (watched_clear_live, clear_live)):
        watched.__name__, watched.__qualname__ = original.__name__, original.__qualname__
        watched.__doc__, watched._watched = original.__doc__, True
    cls.set_live, cls.clear_live = watched_set_live, watched_clear_live


def _on_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False


def _descriptor(stream):
    try:
        return stream.fileno()
    except (AttributeError, ValueError, OSError):
        return -1


def _drawn_live(console):
    # The live display that draws the console's stack in place on a
    # terminal; None for a screen of its own, or when this thread is in the
    # middle of the console's output (a control would wait in its buffer).
    stack = console._live_stack
    if not stack or not console.is_terminal or console.is_dumb_terminal:
        return None
    live = stack[0]
    if live._alt_screen or console._buffer_index:
        return None
    return live


def _clear():
    # Clears every display drawn on a terminal, as tqdm.write clears the
    # bars and rich's console erases its live display before its own text;
    # returns what draws them again and lets their locks go, with the
    # descriptor of a display's terminal, or None.
    redraw = contextlib.ExitStack()
    terminal = None
    try:
        if _bars:
            lock = _bar_class.get_lock()
            lock.acquire()
            redraw.callback(lock.release)
            for bar in list(_bars):
                if hasattr(bar, "start_t") and _on_terminal(bar.fp):
                    bar.clear(nolock=True)
                    redraw.callback(bar.refresh, nolock=True)
                    if terminal is None:
                        terminal = _descriptor(bar.fp)
        for console in list(_consoles):
            live = _drawn_live(console)
            if live is None:
                continue
            live._lock.acquire()
            redraw.callback(live._lock.release)
            if _drawn_live(console) is not live:
                continue  # stopped meanwhile
            # The cursor goes to the display's first line, every line of it
            # erased; it is drawn again from the line after the record.
            console.control(live._live_render.position_cursor())
            live._live_render._shape = None
            redraw.callback(live.refresh)
            if terminal is None:
                terminal = _descriptor(console.file)
    except BaseException:
        redraw.close()
        raise
    if terminal is None:
        redraw.close()
        return None
    return redraw.close, terminal


def _reaches_handler(record):
    # Whether the record meets a Handler on its way up the loggers, as
    # Logger.callHandlers takes it.
    logger = logging.root.manager.loggerDict.get(record.name)
    if not isinstance(logger, logging.Logger):
        logger = logging.root
    while logger is not None:
        for handler in logger.handlers:
            if isinstance(handler, Handler) and record.levelno >= handler.level:
                return True
        logger = logger.parent if logger.propagate else None
    return False


def _watch_redirect(contrib):
    # logging_redirect_tqdm puts this handler on the loggers it redirects,
    # beside a Handler, which already writes each record above the bars.
    base = getattr(contrib, "_TqdmLoggingHandler", None)
    if not isinstance(base, type) or not issubclass(base, logging.Handler):
        return
    if getattr(base, "_leaves_records_to_handler", False):
        return

    class _TqdmLoggingHandler(base):
        _leaves_records_to_handler = True

        def emit(self, record):
            if not _reaches_handler(record):
                super().emit(record)

    _TqdmLoggingHandler.__module__ = base.__module__
    contrib._TqdmLoggingHandler = _TqdmLoggingHandler


_watched = {"tqdm.std": _watch_bars, "tqdm.contrib.logging": _watch_redirect,
            "rich.console": _watch_consoles}


class _AfterLoad:
    # A module's loader that runs its watch once the module is loaded.
    def __init__(self, loader, name):
        self._loader, self._name = loader, name

    def create_module(self, module_spec):
        return self._loader.create_module(module_spec)

    def exec_module(self, module):
        module.__loader__ = module.__spec__.loader = self._loader
        self._loader.exec_module(module)
        _loaded(self._name, module)

    def __getattr__(self, name):
        return getattr(self._loader, name)


class _Watch:
    # First on sys.meta_path, it finds no module itself: for a module it
    # watches, it asks the finders after it, and has the loader found run
    # the watch after the module's code.
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name not in _watched:
            return None
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            if finder is _Watch or find is None:
                continue
            found = find(name, path, target)
            if found is not None:
                break
        else:
            return None
        if hasattr(found.loader, "exec_module"):
            found.loader = _AfterLoad(found.loader, name)
        return found


def _loaded(name, module):
    _watched.pop(name)(module)
    if not _watched and _Watch in sys.meta_path:
        sys.meta_path.remove(_Watch)


def _install():
    os.register_at_fork(after_in_child=_consoles.clear)
    for name in list(_watched):
        if name in sys.modules:
            _loaded(name, sys.modules[name])
    if _watched:
        sys.meta_path.insert(0, _Watch)
)py";

// The source's _clear, kept until the process ends.
PyObject* clear_displays = nullptr;

// How long a record waits for standard output's reader before the displays
// are drawn again. A reader waiting for a processor on a loaded machine
// took up to 56 ms to empty the pipe; one that has stopped reading costs
// one record this.
constexpr std::chrono::milliseconds reader_limit{1000};

// Shared by redraw and set_shown, which both need what is already written to get past the pipe's
// reader before a display is drawn. The CoreCall ends with this function, so it is over before
// either caller goes back to Python.
void hand_to_reader() noexcept {
    CoreCall call;
    ConsoleReader::hand_over(reader_limit);
}

}  // namespace

// False has two meanings that write_beside_bars separates with PyErr_Occurred: without an error
// the record is written plainly, with one it is not written. So no unrelated Python error may be
// pending on entry, and a failure here has to leave its own set.
bool ProgressBars::clear(nb::object& redraw_all) noexcept {
    try {
        nb::object cleared = nb::handle(clear_displays)();
        // _clear has then closed its stack itself, so no lock is held, and redraw_all stays
        // invalid.
        if (cleared.is_none()) return false;
        // From here the caller has to run this once, whether the write returns or throws. With one
        // bar and one live display, the stack holds tqdm's release, the bar's refresh, the live
        // lock's release and the live refresh, and runs them from last to first. An error in one
        // refresh does not keep the later callbacks, the releases among them, from running.
        redraw_all = cleared[0];
        // A stream without a descriptor gives -1, which is also what PyLong_AsLong returns on
        // failure. Both are handled alike: the displays are still cleared and drawn again.
        const long terminal = PyLong_AsLong(nb::object(cleared[1]).ptr());
        if (terminal == -1) PyErr_Clear();  // none known
        // Opened only after the last Python call. Being declared after cleared, it is destroyed
        // before that object's reference is dropped.
        CoreCall call;
        // This comes before the record is written, so that the reader's copy of it falls within
        // the watch that hand_to_reader waits on.
        ConsoleReader::watch(static_cast<int>(terminal));
        return true;
    } catch (nb::python_error& error) {
        // The function is noexcept, so the error goes back to the interpreter's indicator for the
        // caller to find.
        error.restore();
        return false;
    }
}

bool ProgressBars::redraw(nb::object& redraw_all) noexcept {
    // Moved out first, which leaves redraw_all invalid. The guard in write_beside_bars runs after
    // a normal return too, and its is_valid test then keeps it from drawing a second time.
    const nb::object redraw_now = std::move(redraw_all);
    // Drawn any earlier, the displays could get the reader's copy of the record on their own line.
    // The display locks are still held during this wait, so another thread that updates a bar may
    // wait as long.
    hand_to_reader();
    try {
        redraw_now();
        return true;
    } catch (nb::python_error& error) {
        // The record is already written by now; false reports only the failed drawing.
        error.restore();
        return false;
    }
}

// Runs in a destructor during unwinding, where a second exception would end the process, so a
// failed redraw is reported and dropped.
void ProgressBars::redraw_unwinding(nb::object& redraw_all) noexcept {
    // Takes any pending Python error out of the indicator, since the redraw runs Python code that
    // must start without one. Null when there was none.
    PyObject* pending = PyErr_GetRaisedException();
    // Reporting also clears the redraw's error, with _clear named as its context.
    if (!redraw(redraw_all)) PyErr_WriteUnraisable(clear_displays);
    // Gives back the reference taken above; null leaves the indicator empty.
    PyErr_SetRaisedException(pending);
}

void ProgressBars::set_shown(bool shown) noexcept {
    // Waits only on the change from no display to one. As bars go from 0 to 1, 2, 1 and 0, the
    // calls pass true, true, true and false, and just the first waits. The flag goes up after the
    // wait.
    if (shown && !shown_.load(std::memory_order_relaxed)) hand_to_reader();
    shown_.store(shown, std::memory_order_relaxed);
}

// Reads Handler from the module, so that has to be defined before this is called.
void ProgressBars::install(nb::module_& m) {
    // Becomes the globals of the source's functions, which keep it alive after this handle is
    // gone.
    nb::dict scope;
    scope["__name__"] = m.attr("__name__");
    scope["Handler"] = m.attr("Handler");
    scope["_shown"] = nb::cpp_function(&ProgressBars::set_shown);
    // Only defines things; no package or import path is touched until _install runs.
    nb::exec(nb::str(source), scope);
    // The reference is given up on purpose: the raw pointer is used for as long as records are
    // written.
    clear_displays = nb::object(scope["_clear"]).release().ptr();
    // The child handler does a single atomic store, which needs neither the interpreter nor a
    // lock, and also runs for forks made outside Python.
    pthread_atfork(nullptr, nullptr, [] { shown_.store(false, std::memory_order_relaxed); });
    // Has to come last: when tqdm or rich is already loaded, its watch runs at once and may raise
    // the flag, after which a record needs clear_displays set.
    scope["_install"]();
}

}  // namespace zodaroridiz
