// The import hook on tqdm, and the clearing and redrawing of its bars.
#include "progress_bars.hpp"

#include <pthread.h>
#include <unistd.h>

#include <nanobind/eval.h>

namespace nb = nanobind;

namespace zodaroridiz {

namespace {

constexpr const char* source = R"py(
import logging
import sys
import weakref


class _Bars(weakref.WeakSet):
    # tqdm's set of live bars: the bar class adds a bar when it is made and
    # removes it when it is closed (a bar's finalizer closes it). A disabled
    # bar is removed before it is drawn.
    def add(self, bar):
        super().add(bar)
        _shown(True)

    def remove(self, bar):
        try:
            super().remove(bar)
        finally:
            _shown(len(self) > 0)

    def discard(self, bar):
        super().discard(bar)
        _shown(len(self) > 0)


def _watch_bars(std):
    cls = getattr(std, "tqdm", None)
    bars = getattr(cls, "_instances", None)
    if not isinstance(bars, weakref.WeakSet) or not hasattr(cls, "external_write_mode"):
        return  # not the bar class this was made for: records go as they are
    if not isinstance(bars, _Bars):
        cls._instances = bars = _Bars(bars)
    _bar_class(cls)
    _shown(len(bars) > 0)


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


_watched = {"tqdm.std": _watch_bars, "tqdm.contrib.logging": _watch_redirect}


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


class _TqdmWatch:
    # First on sys.meta_path, it finds no module itself: for a module it
    # watches, it asks the finders after it, and has the loader found run
    # the watch after the module's code.
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name not in _watched:
            return None
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            if finder is _TqdmWatch or find is None:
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
    if not _watched and _TqdmWatch in sys.meta_path:
        sys.meta_path.remove(_TqdmWatch)


def _install():
    for name in list(_watched):
        if name in sys.modules:
            _loaded(name, sys.modules[name])
    if _watched:
        sys.meta_path.insert(0, _TqdmWatch)
)py";

// tqdm's bar class, once its module is loaded; kept until the process ends.
PyObject* bar_class = nullptr;

}  // namespace

bool ProgressBars::clear(nb::object& mode) noexcept {
    if (bar_class == nullptr || isatty(STDOUT_FILENO) != 1) return false;
    try {
        nb::object entered = nb::handle(bar_class).attr("external_write_mode")();
        entered.attr("__enter__")();
        mode = std::move(entered);
        return true;
    } catch (nb::python_error& error) {
        error.restore();
        return false;
    }
}

bool ProgressBars::redraw(nb::object& mode) noexcept {
    const nb::object entered = std::move(mode);
    try {
        entered.attr("__exit__")(nb::none(), nb::none(), nb::none());
        return true;
    } catch (nb::python_error& error) {
        error.restore();
        return false;
    }
}

void ProgressBars::redraw_unwinding(nb::object& mode) noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    if (!redraw(mode)) PyErr_WriteUnraisable(bar_class);
    PyErr_SetRaisedException(pending);
}

void ProgressBars::install(nb::module_& m) {
    nb::dict scope;
    scope["__name__"] = m.attr("__name__");
    scope["Handler"] = m.attr("Handler");
    scope["_shown"] = nb::cpp_function(
        [](bool shown) { shown_.store(shown, std::memory_order_relaxed); });
    scope["_bar_class"] = nb::cpp_function([](nb::handle cls) {
        if (bar_class == nullptr) bar_class = cls.inc_ref().ptr();
    });
    nb::exec(nb::str(source), scope);
    pthread_atfork(nullptr, nullptr, [] { shown_.store(false, std::memory_order_relaxed); });
    scope["_install"]();
}

}  // namespace zodaroridiz
