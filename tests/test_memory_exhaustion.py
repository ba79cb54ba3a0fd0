"""Running out of memory: every constructor, factory and property read of every class, the calls
of vanzel_plugin_wire, and calls that the modules refuse, with every allocation of the
interpreter failing from the Nth on (CPython's own test hook), for every N up to the first that
lets the call through. Each failing call raises an exception (MemoryError where the module's own
work ran out), never the internal fault, never an abort, never a wrong value; nothing is
reported as unraisable; and after each failure the same call, with memory back, is whole."""

import re
import types

import pytest

import vanzel_plugin_sdk as sdk
from conftest import run_isolated

pytest.importorskip("_testcapi")

# What the child process builds before it sweeps; `CALLS` and `INSTANCES` below refer to these.
SETUP = """
import array, sys, types, _testcapi
from vanzel_plugin_sdk import *

# Integers of more than one digit (past 2**30), so that reading them asks the allocator for an
# object: beyond the interpreter's cached small ones, and beyond the free list of one-digit ints
# that 3.14 keeps (from which a read would need no memory at all).
ref = ResidueRef(3_000_000_000, 4_000_000_000)
row = ResidueTermScores(1000, 2000, [0.5, 1.5])
bonus = BonusContribution("kind", 2.5)
report = ScoreReport(["a", "b"], [1.0, 2.0], [row, row], [bonus])

import pickle
import vanzel_plugin_wire as wire
# (not named `outcome`: the sweep below defines a function of that name)
running = PollOutcome.pending(b"pose", 0.5, "stage", report)
failed = PollOutcome.error("code", "message", {"k": "v", "k2": "v2"})
context = DispatchContext(7000, [ref, ref], [ref])
message = wire.encode(running)
truncated = message[:-1]
"""

# Every constructor (both call conventions) and every factory, with arguments that reach every
# conversion rule: integers, floats, str, an optional, sequences of numbers, str and instances
# (lists, tuples, array.array, memoryview), bytes and a dict.
CALLS = {
    "ResidueRef": "ResidueRef(3, 4)",
    "ResidueRef.__new__": "ResidueRef.__new__(ResidueRef, 3, residue_index=4)",
    "DispatchContext": "DispatchContext(7, [ref, ref], (ref,))",
    "DispatchContext.__new__": "DispatchContext.__new__(DispatchContext, None, designable=[ref])",
    "ResidueTermScores": "ResidueTermScores(1, 2, [0.5, 1.5])",
    "ResidueTermScores with an array.array": "ResidueTermScores(1, 2, array.array('d', [0.5, 1.5]))",
    "BonusContribution": "BonusContribution('kind', 2.5)",
    "ScoreReport": "ScoreReport(['a', 'b'], (1.0, 2.0), [row, row], [bonus])",
    "PollOutcome.pending": "PollOutcome.pending(b'ab', 0.5, 'stage', report)",
    "PollOutcome.checkpoint": "PollOutcome.checkpoint([1, 2], progress=0.5, stage='s')",
    "PollOutcome.cancelled": "PollOutcome.cancelled(memoryview(b'ab'), report)",
    "PollOutcome.final_": "PollOutcome.final_(bytearray(b'ab'), score=report)",
    "PollOutcome.error": "PollOutcome.error('code', 'message', {'k': 'v', 'k2': 'v2'})",
}

# An instance per class and per state of PollOutcome, whose every property is read.
INSTANCES = {
    "ResidueRef": "ref",
    "DispatchContext": "DispatchContext(7000, [ref, ref], [ref])",
    "ResidueTermScores": "row",
    "BonusContribution": "bonus",
    "ScoreReport": "report",
    "PollOutcome.pending": "PollOutcome.pending(b'ab', 0.5, 'stage', report)",
    "PollOutcome.checkpoint": "PollOutcome.checkpoint()",
    "PollOutcome.cancelled": "PollOutcome.cancelled(b'ab')",
    "PollOutcome.final_": "PollOutcome.final_(b'ab', report)",
    "PollOutcome.error": "PollOutcome.error('code', 'message', {'k': 'v', 'k2': 'v2'})",
}

# vanzel_plugin_wire's calls: on a rich outcome (a score report with rows and a bonus, an assembly,
# a stage), an error's details and a context, on the outcome's bytes, and pickling, which calls
# its reducer. The instances and bytes are made before the sweep. (Not the copy module: with
# memory run out inside it, with any reducer and no module of ours imported, copy.deepcopy ends
# the process from CPython 3.12, and copy.copy fails an assertion of 3.11's debug build.)
WIRE_CALLS = {
    "encode": "wire.encode(running)",
    "encode of a context": "wire.encode(context)",
    "decode_poll_outcome": "wire.decode_poll_outcome(message)",
    "decode_poll_outcome from a memoryview": "wire.decode_poll_outcome(memoryview(message))",
    "decode_dispatch_context": "wire.decode_dispatch_context(wire.encode(context))",
    "to_builtins": "wire.to_builtins(running)",
    "to_builtins of an error": "wire.to_builtins(failed)",
    "to_builtins of a context": "wire.to_builtins(context)",
    "_reduce": "wire._reduce(running)",
    "pickle": "pickle.loads(pickle.dumps(running))",
    "describe": "wire.describe()",
}

# Calls that the module refuses, each with the exception that it raises with memory to spare:
# binding errors and conversion errors (which carry the parameter's note from 3.11).
REFUSED = {
    "ResidueRef missing an argument": ("ResidueRef(1)", "TypeError"),
    "ResidueRef out of range": ("ResidueRef(-1, 2)", "OverflowError"),
    "DispatchContext without a sequence": ("DispatchContext(1, None)", "TypeError"),
    "ScoreReport with an unknown keyword": ("ScoreReport([], [], [], colour=1)", "TypeError"),
    "PollOutcome called": ("PollOutcome()", "TypeError"),
    "PollOutcome.error with a number in details": ("PollOutcome.error('c', 'm', {'k': 1})", "TypeError"),
    "encode of an int": ("wire.encode(1)", "TypeError"),
    "to_builtins of a str": ("wire.to_builtins('x')", "TypeError"),
    "decode_poll_outcome of truncated bytes": ("wire.decode_poll_outcome(truncated)", "ValueError"),
    "decode_score_report of invalid UTF-8": ("wire.decode_score_report(b'\\x0a\\x01\\xff')", "ValueError"),
    "decode_residue_ref of a str": ("wire.decode_residue_ref('x')", "TypeError"),
}

# Runs each of TARGETS (name -> zero-argument callable) with every allocation failing from the
# Nth on, N = 0, 1, ... up to the first N that gives what the call gives with memory to spare
# (a value, or the exception of a refused call), and prints one line per target: its name, the
# sorted kinds of what it gave before ("<exception type>:<whether an Exception>", or "wrong" for a
# value that differs), whether it got there, whether the same call with memory back gave the
# same after every N, and how many N were tried. The hook is removed before anything is kept.
SWEEP = """
def plain(value):
    # A value with every instance of the module replaced by its class name and properties.
    if type(value).__module__ == "vanzel_plugin_sdk":
        names = [n for n, v in vars(type(value)).items() if isinstance(v, types.GetSetDescriptorType)]
        return (type(value).__name__, {name: plain(getattr(value, name)) for name in names})
    if isinstance(value, list):
        return [plain(item) for item in value]
    return value

def described(error):
    kind = f"{type(error).__name__}:{isinstance(error, Exception)}"
    return ("raised", kind, str(error), getattr(error, "__notes__", None))

def outcome(call):
    try:
        return ("value", plain(call()))
    except BaseException as error:
        return described(error)

def attempt(call, n):
    # Locals only: a name stored in the module's globals could need memory under the hook.
    _testcapi.set_nomemory(n, 0)
    try:
        value = call()
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        return described(error)
    _testcapi.remove_mem_hooks()
    return ("value", plain(value))

def sweep(call):
    expected = outcome(call)
    kinds = set()
    whole_again = True
    for n in range(5000):
        got = attempt(call, n)
        if got == expected:
            break
        kinds.add(got[1] if got[0] == "raised" else "wrong")
        whole_again = whole_again and outcome(call) == expected
    last = "whole" if got == expected else "never whole"
    return " | ".join([",".join(sorted(kinds)), last, str(whole_again), str(n + 1)])

unraisable = []
sys.unraisablehook = lambda report: unraisable.append(repr(report.exc_value))
for name, call in TARGETS.items():
    print(name, "|", sweep(call))
print("unraisable", unraisable)
"""


def sweep(targets):
    out = run_isolated(SETUP + f"TARGETS = {{{targets}}}\n" + SWEEP)
    *lines, unraisable = out.splitlines()
    assert unraisable == "unraisable []"
    return [line.split(" | ") for line in lines]


def check(rows, names, refused_with=None):
    assert [row[0] for row in rows] == names
    for name, kinds, last, whole_again, tried in rows:
        # A call that needs memory fails without it, with MemoryError (a refused call perhaps
        # with its own error, worded otherwise for lack of memory); one that needs none (a read
        # of None) gives its result at once.
        allowed = {"MemoryError:True"} | ({f"{refused_with}:True"} if refused_with else set())
        assert (tried == "1") == (kinds == ""), name
        assert set(kinds.split(",")) - {""} <= allowed, name
        assert "MemoryError:True" in kinds or tried == "1", name
        assert last == "whole", name
        assert whole_again == "True", name
    # The sweep met memory running out.
    assert any(int(tried) > 1 for *_, tried in rows)


@pytest.mark.parametrize("name", list(CALLS))
def test_every_call_with_memory_running_out_raises_memory_error(name):
    rows = sweep(f"{name!r}: lambda: {CALLS[name]}")
    check(rows, [name])


@pytest.mark.parametrize("name", list(WIRE_CALLS))
def test_every_wire_call_with_memory_running_out_raises_memory_error(name):
    rows = sweep(f"{name!r}: lambda: {WIRE_CALLS[name]}")
    check(rows, [name])


@pytest.fixture(scope="module")
def own_refusals_survive():
    """Whether the interpreter's own refused calls survive the sweep: CPython 3.11's debug build
    fails an assertion in its own error path under the hook (with `divmod(1)` as well)."""
    script = SETUP + "TARGETS = {'divmod(1)': lambda: divmod(1)}\n" + SWEEP
    return run_isolated(script, must_succeed=False) is not None


@pytest.mark.parametrize("name", list(REFUSED))
def test_every_refused_call_with_memory_running_out_raises_memory_error_or_its_own(name, own_refusals_survive):
    if not own_refusals_survive:
        pytest.skip("the interpreter's own refused calls end the process under the hook")
    call, error = REFUSED[name]
    rows = sweep(f"{name!r}: lambda: {call}")
    check(rows, [name], refused_with=error)


def property_names(class_name):
    cls = getattr(sdk, class_name.split(".")[0])
    return [n for n, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType)]


@pytest.mark.parametrize("name", list(INSTANCES))
def test_every_property_read_with_memory_running_out_raises_memory_error(name):
    properties = property_names(name)
    # The instance is made once, before the sweep; only the read runs under the hook.
    made = INSTANCES[name]
    rows = sweep(", ".join(f"'{name}.{p}': (lambda i: lambda: i.{p})({made})" for p in properties))
    check(rows, [f"{name}.{p}" for p in properties])


def test_the_tables_cover_every_class_and_factory():
    classes = {re.match(r"\w+", name).group() for name in [*CALLS, *INSTANCES]}
    assert classes == set(sdk.__all__)
    factories = {n for n, v in vars(sdk.PollOutcome).items() if isinstance(v, staticmethod)}
    assert {name for name in CALLS if name.startswith("PollOutcome.")} == {f"PollOutcome.{f}" for f in factories}
    assert {name for name in INSTANCES if name.startswith("PollOutcome.")} == {f"PollOutcome.{f}" for f in factories}
    assert all(len(property_names(name)) >= 2 for name in INSTANCES)
