"""The native methods of logging.Logger as programs that treat them as the
logging module's functions see them: borrowed by another class, bound,
inspected, mocked, documented, wrapped, pickled.

Each use runs in two fresh interpreters, one with the logging module's own
methods and one after capture(), and the two must give the same result
(addresses masked). Some results are also checked for what they must be, so
that a use that fails the same way on both roads is not taken as a match.
"""

import json

import pytest

from conftest import needs_native_road, run_python

pytestmark = needs_native_road

# name -> an expression whose value (or the exception it raises) is the
# result. `lg` is logging.getLogger("lib"); `Duck` borrows Logger's methods
# and records what its _log gets.
USES = {
    "borrowed by another class": 'Duck().info("m %s", 1) or Duck().log(30, "w") or Duck.seen',
    "called on the class with another self": 'logging.Logger.warning(Duck(), "x") or Duck.seen',
    "called without arguments": "logging.Logger.info()",
    "called with self alone": "logging.Logger.log(lg)",
    "msg by keyword on the class": 'logging.Logger.info(self=lg, msg="k")',
    "bound": "(lg.info.__self__ is lg, lg.info.__func__ is logging.Logger.info,"
             " lg.info == lg.info, repr(lg.info))",
    "fetched from the class": "(logging.Logger.info.__get__(None, logging.Logger)"
                              " is logging.Logger.info, repr(logging.Logger.info))",
    "names": "[(m.__name__, m.__qualname__, m.__module__, m.__doc__) for m in methods]",
    "kinds": "[(isinstance(m, types.FunctionType), inspect.isfunction(m), inspect.isroutine(m),"
             " inspect.ismethoddescriptor(m), inspect.iscoroutinefunction(m), callable(m))"
             " for m in methods]",
    "signatures": "[(str(inspect.signature(m)), str(inspect.signature(getattr(lg, m.__name__))))"
                  " for m in methods]",
    "function attributes": "(logging.Logger.info.__code__ is std.info.__code__,"
                           " logging.Logger.log.__defaults__, logging.Logger.info.__kwdefaults__,"
                           " logging.Logger.info.__globals__ is vars(logging),"
                           " vars(logging.Logger.info), dir(logging.Logger.info))",
    "an attribute set on it": "setattr(logging.Logger.info, 'marker', 1) or"
                              " (logging.Logger.info.marker, vars(logging.Logger.info))",
    "source": "inspect.getsource(logging.Logger.info) == inspect.getsource(std.info)",
    "help of the method": "pydoc.render_doc(logging.Logger.info, renderer=pydoc.plaintext)",
    "help of the bound method": "pydoc.render_doc(lg.warning, renderer=pydoc.plaintext)",
    "help of Logger": "pydoc.render_doc(logging.Logger, renderer=pydoc.plaintext)",
    "functools.wraps": "wrapped_info.__name__, wrapped_info.__qualname__, wrapped_info.__doc__,"
                       " str(inspect.signature(wrapped_info)), sorted(vars(wrapped_info)),"
                       " wrapped_info(lg, 'through the wrapper')",
    "patch.object with autospec": "patched('info', 'a %s', 1)",
    "patch.object with autospec, log": "patched('log', 30, 'b')",
    "patch.object with autospec, wrong call": "patched('info')",
    "create_autospec of the class": "autospec_class()",
    "create_autospec of an instance": "autospec_instance()",
    "patch.object without autospec": "plain_patch()",
    "pickled by reference": "[pickle.loads(pickle.dumps(m, p)) is m"
                            " for m in methods for p in range(pickle.HIGHEST_PROTOCOL + 1)]",
    "copied": "[copy.copy(m) is m and copy.deepcopy(m) is m for m in methods]",
    "weak method": "weakref.WeakMethod(lg.info)() == lg.info",
}

# Results that must be what they are here on both roads.
EXPECTED = {
    "borrowed by another class": "[(20, 'm %s', (1,)), (30, 'w', ())]",
    "called on the class with another self": "[(30, 'x', ())]",
    "patch.object with autospec": "[call(<Logger lib (INFO)>, 'a %s', 1)]",
    "patch.object with autospec, log": "[call(<Logger lib (INFO)>, 30, 'b')]",
    "create_autospec of the class": "[call(<Logger lib (INFO)>, 'c')]",
    "create_autospec of an instance": "([call('d', 2)], 'TypeError')",
    "pickled by reference": repr([True] * 6 * 6),
    "weak method": "True",
}

PROGRAM = r"""
import copy, functools, inspect, json, logging, pickle, pydoc, re, sys, types, weakref
from unittest import mock
import zodaroridiz

NAMES = ("debug", "info", "warning", "error", "critical", "log")
std = types.SimpleNamespace(**{n: vars(logging.Logger)[n] for n in NAMES})
zodaroridiz.capture(zodaroridiz.CppLogger("c"))
if sys.argv[1] == "standard":
    zodaroridiz.restore_logging()
methods = [getattr(logging.Logger, n) for n in NAMES]
assert (type(methods[0]) is types.FunctionType) == (sys.argv[1] == "standard")
lg = logging.getLogger("lib")


class Duck:
    seen = []
    info, log, warning = logging.Logger.info, logging.Logger.log, logging.Logger.warning

    def isEnabledFor(self, level):
        return True

    def _log(self, level, msg, args, **kwargs):
        Duck.seen.append((level, msg, args))


@functools.wraps(logging.Logger.info)
def wrapped_info(*args, **kwargs):
    return logging.Logger.info(*args, **kwargs)


def patched(name, *args):
    with mock.patch.object(logging.Logger, name, autospec=True) as m:
        getattr(lg, name)(*args)
    m.assert_called_once_with(lg, *args)
    return m.call_args_list


def autospec_class():
    fake = mock.create_autospec(logging.Logger)
    fake.info(lg, "c")
    return fake.info.call_args_list


def autospec_instance():
    fake = mock.create_autospec(logging.Logger, instance=True)
    fake.info("d", 2)
    try:
        fake.info()
    except TypeError as e:
        return fake.info.call_args_list, type(e).__name__


def plain_patch():
    with mock.patch.object(logging.Logger, "info") as m:
        lg.info("e")
    return m.call_args_list, logging.Logger.info is methods[1]


results = {}
for name, expression in USES.items():
    Duck.seen = []
    try:
        result = eval(expression)
    except Exception as e:
        result = f"{type(e).__name__}: {e}"
    results[name] = re.sub(r"0x[0-9a-f]+", "0x?", repr(result))
with open(sys.argv[2], "w") as out:
    json.dump(results, out)
"""


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    runs = {}
    for road in ("standard", "native"):
        path = tmp_path_factory.mktemp("uses") / f"{road}.json"
        run_python(f"USES = {USES!r}\n" + PROGRAM, args=(road, str(path)))
        runs[road] = json.loads(path.read_text())
    return runs


@pytest.mark.parametrize("use", USES)
def test_same_as_the_logging_modules_functions(results, use):
    assert results["native"][use] == results["standard"][use]
    if use in EXPECTED:
        assert results["native"][use] == EXPECTED[use]
