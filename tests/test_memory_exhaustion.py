"""Running out of memory: every constructor, factory and property read of every class, with every
allocation of the interpreter failing from the Nth on (CPython's own test hook), for every N up
to the first that lets the call through. Each failing call raises an exception (MemoryError where
the module's own work ran out), never the internal fault, never an abort, never a wrong value;
nothing is reported as unraisable; and after each failure the same call, with memory back, is
whole."""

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

# Integers beyond the interpreter's cached small ones, so that reading them makes an object.
ref = ResidueRef(3000, 4000)
row = ResidueTermScores(1000, 2000, [0.5, 1.5])
bonus = BonusContribution("kind", 2.5)
report = ScoreReport(["a", "b"], [1.0, 2.0], [row, row], [bonus])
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

# Runs each of TARGETS (name -> zero-argument callable) with every allocation failing from the
# Nth on, N = 0, 1, ... up to the first N that lets it through, and prints one line per target:
# its name, the sorted kinds of failure, whether every N before the last failed, whether the
# calls with memory back were all whole, how many N were tried. Results are kept in a list made
# beforehand, so that the sweep itself asks for no memory under the hook.
SWEEP = """
def plain(value):
    # A value with every instance of the module replaced by its class name and properties.
    if type(value).__module__ == "vanzel_plugin_sdk":
        names = [n for n, v in vars(type(value)).items() if isinstance(v, types.GetSetDescriptorType)]
        return (type(value).__name__, {name: plain(getattr(value, name)) for name in names})
    if isinstance(value, list):
        return [plain(item) for item in value]
    return value

def sweep(call):
    # Locals only: a name stored in the module's globals could need memory under the hook. Only
    # the type of an exception is kept: 3.9-3.11 abort when more MemoryErrors are alive than the
    # interpreter keeps in reserve and memory is out.
    expected = plain(call())
    outcomes = [None] * 5000
    whole_again = True
    for n in range(len(outcomes)):
        _testcapi.set_nomemory(n, 0)
        try:
            outcomes[n] = call()
        except BaseException as error:
            outcomes[n] = type(error)
        finally:
            _testcapi.remove_mem_hooks()
        if not (isinstance(outcomes[n], type) and issubclass(outcomes[n], BaseException)):
            break
        whole_again = whole_again and plain(call()) == expected
    tried = outcomes[: n + 1]
    kinds = sorted({f"{o.__name__}:{issubclass(o, Exception)}" for o in tried[:-1]})
    last = "whole" if plain(tried[-1]) == expected else f"wrong {plain(tried[-1])!r}"
    return " | ".join([",".join(kinds), last, str(whole_again), str(len(tried))])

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


def check(rows, names):
    assert [row[0] for row in rows] == names
    for name, kinds, last, whole_again, tried in rows:
        # A call that needs memory fails without it, and only with MemoryError; one that needs
        # none (a read of None) goes through at once.
        assert kinds == ("" if tried == "1" else "MemoryError:True"), name
        assert last == "whole", name
        assert whole_again == "True", name
    # The sweep met memory running out.
    assert any(int(tried) > 1 for *_, tried in rows)


@pytest.mark.parametrize("name", list(CALLS))
def test_every_call_with_memory_running_out_raises_memory_error(name):
    rows = sweep(f"{name!r}: lambda: {CALLS[name]}")
    check(rows, [name])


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
