"""Random logging configurations, changed while records are made, on both roads.

Each seed makes a plan: a tree of loggers, handlers of every kind the
native road knows (Handlers of a text and of a JSON CppLogger, NullHandlers,
a StreamHandler to a file), filters, levels and propagate flags, then calls
whose levels, messages and arguments run Python code (`__eq__`, `__hash__`,
`__str__`, `__repr__`, a mapping's `__getitem__`) that changes the
configuration, also keys planted in a logger's level cache
(`isEnabledFor(level)`) whose comparison with a later call's level replaces
that logger's handlers. The plan runs on both roads (two_roads.py) and
everything they write must be the same.

Under even seeds, two changers run beside the plan for the whole program:
a SIGALRM handler every half millisecond and another thread. What they
change never changes a record's fate (the same handlers and filters in new
lists), so that the outputs stay comparable whenever they run, while the
lists that a road may hold are replaced under it; the plan then replaces
lists too instead of changing them in place, and its changes and the
changers' copies exclude each other. Odd seeds change the lists in place
(addHandler, removeFilter) without changers.

ZODARORIDIZ_ROAD_FUZZ_SEED=N runs seed N alone;
ZODARORIDIZ_ROAD_FUZZ_SECONDS=S runs new seeds for S seconds.
"""

import json
import os
import random
import time

import pytest

from two_roads import FILES, differences, leak_reports, program_file, road_env, run_road

LOGGERS = 7
# 0: the captured Handler on the root; 1: a second Handler of the same
# CppLogger; 2: a Handler of a CppLogger that writes JSON (also to the
# console); 3, 4: NullHandlers; 5: a StreamHandler to a file.
HANDLERS = 6
FILTERS = 4
LEVELS = (0, 10, 20, 25, 30, 40, 50)
METHODS = ("debug", "info", "warning", "error", "critical", "log")
OUT_FILES = FILES + ("other.jsonl", "stream.log")

PROGRAM = """
import json, logging, random, signal, sys, threading
from two_roads import capture

plan = json.load(open(sys.argv[1]))
log, root_handler = capture(level=10)
import zodaroridiz
other = zodaroridiz.CppLogger("j", json_file="other.jsonl", console_format="json", level=10)
stream = open("stream.log", "w")
stream_handler = logging.StreamHandler(stream)
stream_handler.setFormatter(logging.Formatter("%(name)s|%(levelname)s|%(message)s"))
handlers = [root_handler, zodaroridiz.Handler(log), zodaroridiz.Handler(other),
            logging.NullHandler(), logging.NullHandler(), stream_handler]
loggers = [logging.getLogger(name) for name in plan["names"]] + [logging.root]

def no_seven(record):
    return "7" not in record.getMessage()
def warnings_up(record):
    return record.levelno >= 30
filters = [no_seven, lambda record: True, warnings_up, logging.Filter(plan["names"][0])]

# With the changers on, the plan replaces lists instead of changing them in
# place: a list that the logging module's road walks while Python code
# changes it must be the one changed, or a changer's copy would change
# which handlers the walk reaches.
replacing = plan["changers"]

def add(owner, attr, item):
    if not replacing:
        (owner.addHandler if attr == "handlers" else owner.addFilter)(item)
    elif item not in getattr(owner, attr):
        setattr(owner, attr, getattr(owner, attr) + [item])

def remove(owner, attr, item):
    if not replacing:
        (owner.removeHandler if attr == "handlers" else owner.removeFilter)(item)
    else:
        setattr(owner, attr, [x for x in getattr(owner, attr) if x is not item])

# The plan's changes and the thread's copies exclude each other, or a copy
# read before a change and stored after it would undo the change. The
# signal handler runs in this thread: it skips while a change is under way.
changing = threading.RLock()
changes = 0

def apply(op):
    global changes
    with changing:
        changes += 1
        try:
            change(op)
        finally:
            changes -= 1

def change(op):
    kind, *a = op
    if kind == "add_handler":
        add(loggers[a[0]], "handlers", handlers[a[1]])
    elif kind == "remove_handler":
        remove(loggers[a[0]], "handlers", handlers[a[1]])
    elif kind == "replace_handlers":
        loggers[a[0]].handlers = [handlers[i] for i in a[1]]
    elif kind == "set_level":
        loggers[a[0]].setLevel(a[1])
    elif kind == "propagate":
        loggers[a[0]].propagate = a[1]
    elif kind == "disabled":
        loggers[a[0]].disabled = a[1]
    elif kind == "handler_level":
        handlers[a[0]].setLevel(a[1])
    elif kind == "add_filter":
        add((loggers if a[0] == "logger" else handlers)[a[1]], "filters", filters[a[2]])
    elif kind == "remove_filter":
        remove((loggers if a[0] == "logger" else handlers)[a[1]], "filters", filters[a[2]])
    elif kind == "disable":
        logging.disable(a[0])
    elif kind == "clear_cache":
        loggers[a[0]]._cache.clear()
    elif kind == "log":
        loggers[a[0]].warning("from a hook: %s", a[1])
    else:
        raise ValueError(kind)

class Hook:
    def __init__(self, number):
        self.number = number
        self.recipe = plan["hooks"][number]
        self.runs = 0
        self.active = False
    def __call__(self, where):
        print("hook", self.number, where, file=sys.stderr)
        self.runs += 1
        # Not again from within itself (a record its own change logs).
        if not self.active and (self.recipe["always"] or self.runs == 1):
            self.active = True
            try:
                for op in self.recipe["ops"]:
                    apply(op)
            finally:
                self.active = False
hooks = [Hook(n) for n in range(len(plan["hooks"]))]

class Text:
    def __init__(self, hook, text):
        self.hook, self.text = hook, text
    def __str__(self):
        hooks[self.hook]("__str__")
        return self.text
    def __repr__(self):
        hooks[self.hook]("__repr__")
        return "Text(%r)" % self.text

class Level(int):
    def __new__(cls, value, hook):
        level = super().__new__(cls, value)
        level.hook = hook
        return level
    def __eq__(self, other):
        hooks[self.hook]("__eq__")
        return int(self) == other
    def __hash__(self):
        hooks[self.hook]("__hash__")
        return int.__hash__(self)
    def __repr__(self):
        return "Level(%d)" % int(self)

class Mapping(dict):
    def __getitem__(self, key):
        hooks[self.hook]("__getitem__")
        return dict.__getitem__(self, key)

def value(recipe):
    kind, *a = recipe
    if kind == "plain":
        return a[0]
    if kind == "tuple":
        return tuple(value(s) for s in a[0])
    if kind == "text":
        return Text(a[0], a[1])
    if kind == "level":
        return Level(a[0], a[1])
    if kind == "mapping":
        mapping = Mapping((k, value(s)) for k, s in a[1].items())
        mapping.hook = a[0]
        return mapping
    raise ValueError(kind)

# What the changers do: the same handlers and filters in new lists. Not the
# level caches: whether a key is there decides whether a level's __eq__ runs.
def same_again(rnd):
    target = rnd.choice(loggers + handlers)
    if isinstance(target, logging.Logger) and rnd.randrange(2):
        target.handlers = list(target.handlers)
    else:
        target.filters = list(target.filters)

alarm_rnd = random.Random(1)
def on_alarm(signum, frame):
    if not changes:
        same_again(alarm_rnd)

done = threading.Event()
def changer():
    rnd = random.Random(2)
    while not done.is_set():
        with changing:
            same_again(rnd)

for op in plan["setup"]:
    apply(op)
if plan["changers"]:
    sys.setswitchinterval(1e-5)
    thread = threading.Thread(target=changer)
    thread.start()
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
for number, step in enumerate(plan["steps"]):
    try:
        if "op" in step:
            apply(step["op"])
            continue
        if "plant" in step:
            loggers[step["plant"]].isEnabledFor(value(step["level"]))
            continue
        lg = loggers[step["logger"]]
        args = [value(s) for s in step["args"]]
        msg = value(step["msg"])
        if step["method"] == "log":
            lg.log(value(step["level"]), msg, *args)
        else:
            getattr(lg, step["method"])(msg, *args)
    except Exception as e:
        print("step", number, "raised", type(e).__name__, e, file=sys.stderr)
if plan["changers"]:
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    done.set()
    thread.join()
log.flush()
other.flush()
stream.flush()
"""


def make_plan(seed):
    """The plan of `seed`: every choice is made here, so both roads run the same."""
    rnd = random.Random(seed)
    names = []
    for _ in range(LOGGERS):
        # Children of loggers made before, of placeholders, or new roots.
        parent = rnd.choice(["", *names])
        names.append((parent + "." if parent else "") + rnd.choice("abcxyz") * rnd.randint(1, 2))
    names = list(dict.fromkeys(names))
    everyone = len(names) + 1  # the root last

    def level():
        return rnd.choice(LEVELS)

    def some_logger():
        return rnd.randrange(everyone)

    def some_handler():
        return rnd.randrange(HANDLERS)

    def op(kinds=("add_handler", "add_handler", "remove_handler", "replace_handlers",
                  "set_level", "propagate", "disabled", "handler_level", "add_filter",
                  "remove_filter", "disable", "clear_cache", "log")):
        kind = rnd.choice(kinds)
        if kind in ("add_handler", "remove_handler"):
            return [kind, some_logger(), some_handler()]
        if kind == "replace_handlers":
            return [kind, some_logger(), rnd.sample(range(HANDLERS), rnd.randint(0, 2))]
        if kind == "set_level":
            return [kind, some_logger(), level()]
        if kind in ("propagate", "disabled"):
            return [kind, rnd.randrange(len(names)), rnd.random() < (0.7 if kind == "propagate" else 0.2)]
        if kind == "handler_level":
            return [kind, some_handler(), level()]
        if kind in ("add_filter", "remove_filter"):
            on = rnd.choice(["logger", "handler"])
            return [kind, on, some_logger() if on == "logger" else some_handler(), rnd.randrange(FILTERS)]
        if kind == "disable":
            return [kind, rnd.choice([0, 0, 10, 20, 30])]
        if kind == "clear_cache":
            return [kind, some_logger()]
        return [kind, some_logger(), "x%d" % rnd.randrange(100)]

    # Python code in the middle of a call replaces what the call may hold
    # more often than the plan's own steps do.
    in_hooks = ("replace_handlers", "replace_handlers", "propagate", "add_handler",
                "remove_handler", "set_level", "add_filter", "remove_filter", "disable", "log")
    hooks = [{"ops": [op(in_hooks) for _ in range(rnd.randint(0, 2))], "always": rnd.random() < 0.3}
             for _ in range(8)]

    def hook():
        return rnd.randrange(len(hooks))

    def argument():
        """(a conversion, the argument's recipe)."""
        kind = rnd.randrange(6)
        if kind == 0:
            return rnd.choice(["%d", "%s", "%x"]), ["plain", rnd.randrange(-1000, 1000)]
        if kind == 1:
            return rnd.choice(["%.2f", "%s", "%f"]), ["plain", rnd.uniform(-1e3, 1e3)]
        if kind == 2:
            return "%s", ["plain", rnd.choice(["word", "naïve", "€", "", "7"])]
        if kind == 3:
            return rnd.choice(["%s", "%r"]), ["text", hook(), "t%d" % rnd.randrange(10)]
        if kind == 4:
            return "%s", ["tuple", [["plain", 1], ["plain", "two"]]]
        return "%s", ["level", rnd.choice(LEVELS), hook()]

    def call(number):
        method = rnd.choice(METHODS)
        step = {"logger": some_logger(), "method": method, "args": []}
        if method == "log":
            lvl = rnd.choice(LEVELS[1:])
            step["level"] = ["level", lvl, hook()] if rnd.random() < 0.3 else ["plain", lvl]
        kind = rnd.randrange(10)
        if kind == 0:  # the message itself runs a hook
            step["msg"] = ["text", hook(), "message %d" % number]
        elif kind == 1:  # one mapping argument
            _, recipe = argument()
            step["msg"] = ["plain", "s%d %%(k)s" % number]
            step["args"] = [["mapping", hook(), {"k": recipe}]]
        else:
            pairs = [argument() for _ in range(rnd.randint(0, 3))]
            text = "s%d " % number + " ".join(c for c, _ in pairs)
            if rnd.random() < 0.05:  # one conversion too many
                text += " %s"
            step["msg"] = ["plain", text]
            step["args"] = [s for _, s in pairs]
        return step

    def planted():
        """A key for a logger's level cache whose comparison with the level
        of a later call replaces what that call reads first."""
        mine = some_logger()
        # (The root's propagate flag means nothing: a named logger's then.)
        hooks.append({"ops": [["replace_handlers", mine, rnd.sample(range(HANDLERS), 1)],
                              ["propagate", min(mine, len(names) - 1), rnd.random() < 0.5]],
                      "always": rnd.random() < 0.5})
        return {"plant": mine, "level": ["level", rnd.choice(LEVELS[1:]), len(hooks) - 1]}

    def step(number):
        kind = rnd.random()
        return {"op": op()} if kind < 0.15 else planted() if kind < 0.2 else call(number)

    setup = [["add_handler", some_logger(), some_handler()] for _ in range(rnd.randint(1, 5))]
    setup += [op() for _ in range(rnd.randint(0, 4))]
    steps = [step(n) for n in range(80)]
    return {"names": names, "hooks": hooks, "setup": setup, "steps": steps,
            "changers": seed % 2 == 0}


def run_seed(seed, directory):
    """Both roads of seed's plan; returns the differences (empty when none)."""
    directory.mkdir(parents=True, exist_ok=True)
    plan_path = directory / "plan.json"
    plan_path.write_text(json.dumps(make_plan(seed), indent=1))
    program = program_file(directory, PROGRAM)
    env = road_env()
    outs = {}
    for road in ("native", "logging"):
        outs[road] = run_road(program, road, directory / road, env=env, files=OUT_FILES,
                              args=(str(plan_path),))
    report = differences(outs)
    leaking = leak_reports(outs)
    if leaking:
        report += f"\nnanobind's leak report: {leaking}"
    if report:
        report = (f"seed {seed} (ZODARORIDIZ_ROAD_FUZZ_SEED={seed}; the plan is "
                  f"{plan_path}):\n{report}")
    return report


ONE_SEED = os.environ.get("ZODARORIDIZ_ROAD_FUZZ_SEED")
SEEDS = [int(ONE_SEED)] if ONE_SEED else list(range(8))


@pytest.mark.parametrize("seed", SEEDS)
def test_random_configurations_on_both_roads(seed, tmp_path):
    report = run_seed(seed, tmp_path)
    assert not report, report


@pytest.mark.skipif(not os.environ.get("ZODARORIDIZ_ROAD_FUZZ_SECONDS"),
                    reason="a long run: set ZODARORIDIZ_ROAD_FUZZ_SECONDS")
def test_random_configurations_for_a_while(tmp_path):
    end = time.monotonic() + float(os.environ["ZODARORIDIZ_ROAD_FUZZ_SECONDS"])
    first = seed = random.SystemRandom().randrange(2**32)
    found = []
    while time.monotonic() < end and len(found) < 5:
        report = run_seed(seed, tmp_path / str(seed))
        if report:
            found.append(report)
        seed += 1
    print(f"seeds {first} to {seed - 1}: {len(found)} with differences")
    assert not found, "\n\n".join(found)
