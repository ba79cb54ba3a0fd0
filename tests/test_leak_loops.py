"""Leak loops: after a warm-up, thousands of calls of every entry point, on the success path and
on each failure path, may not grow (a) the reference counts of the class objects (every live
instance holds one), (b) the reference counts of the argument objects, (c) the memory that
tracemalloc traces, (d) the native heap (glibc's mallinfo2), and on a debug interpreter (e) the
interpreter's total of all reference counts (sys.gettotalrefcount).

Bounds: reference counts exactly unchanged over 4 * ROUNDS calls; traced memory and native heap
may grow over 3 * ROUNDS calls by at most BOUND bytes more than over ROUNDS calls (2 KiB, about
2 bytes a call), where losing the smallest record a call (an 8-byte pair, in a 32-byte object)
would add at least 2 * 32 * ROUNDS; the reference total likewise by at most REFTOTAL_BOUND, where
one reference lost a call would add 2 * ROUNDS. Two tests show that the loops catch such a leak; the last one
shows that error paths leave nothing behind in the interpreter's type attribute cache."""

import collections
import copy
import ctypes
import ctypes.util
import gc
import pickle
import sys
import tracemalloc
from array import array

import pytest

import vanzel_plugin_sdk as sdk
import vanzel_plugin_wire as wire
from conftest import SANITIZED
from leak_measure import (
    BOUND,
    DEBUG_INTERPRETER,
    REFTOTAL_BOUND,
    ROUNDS,
    WARMUP,
    native_heap_in_use,
    reference_total_growth,
    run,
    window_growth,
)

pytestmark = pytest.mark.usefixtures("frozen_heap")

try:
    import numpy as np
except ImportError:  # the NumPy cases are left out
    np = None
try:
    import _testcapi
except ImportError:  # the cases out of memory are left out
    _testcapi = None

CLASSES = [getattr(sdk, name) for name in sdk.__all__]


P = sdk.PollOutcome
refs = [sdk.ResidueRef(i, i) for i in range(30)]
rows = [sdk.ResidueTermScores(i, i, [0.5, 1.5, 2.5]) for i in range(20)]
bonuses = [sdk.BonusContribution("k", 1.0), sdk.BonusContribution("j", 2.0)]
names = ["fa_atr", "fa_rep", "hbond"]
totals = [1.0, 2.0, 3.0]
report = sdk.ScoreReport(names, totals, rows, bonuses)
assembly = bytes(range(256)) * 8
details = {f"key{i}": f"value{i}" for i in range(10)}
big = 10**30
ARGUMENTS = [refs, rows, bonuses, names, totals, report, assembly, details, big, refs[0], rows[0], bonuses[0]]
# Numeric arrays, read from their buffers (or element-wise from a refused item on).
float_row = array("f", [0.5, 1.5, 2.5] * 7)
unsigned_bytes = array("B", assembly[:512])
wide_bytes = array("h", list(range(255)) + [256])
ARGUMENTS += [float_row, unsigned_bytes, wide_bytes]
if np is not None:
    numpy_f32_row = np.arange(20, dtype=np.float32)
    numpy_f64_totals = np.arange(3, dtype=np.float64)
    numpy_bytes = np.frombuffer(assembly, dtype=np.uint8)
    numpy_refused = np.array([1, 2, -3], dtype=np.int64)
    numpy_matrix = np.zeros((2, 2), dtype=np.float32)
    ARGUMENTS += [numpy_f32_row, numpy_f64_totals, numpy_bytes, numpy_refused, numpy_matrix]

CALLS = {
    # constructors and factories, success
    "ResidueRef": lambda: sdk.ResidueRef(1, 2),
    "ResidueRef keywords": lambda: sdk.ResidueRef(residue_index=2, entity_id=1),
    "DispatchContext": lambda: sdk.DispatchContext(1, refs, designable=refs),
    "ScoreReport": lambda: sdk.ScoreReport(names, totals, rows, bonuses),
    "ResidueTermScores": lambda: sdk.ResidueTermScores(big % 2**64, 2, totals),
    "BonusContribution": lambda: sdk.BonusContribution("kind", 0.5),
    "pending": lambda: P.pending(assembly, 0.5, "stage", report),
    "checkpoint": lambda: P.checkpoint(latest_assembly=bytearray(assembly), score=report),
    "cancelled": lambda: P.cancelled(list(assembly[:64]), report),
    "final_": lambda: P.final_(memoryview(assembly), score=report),
    "error": lambda: P.error("code", "message", details),
    # binding errors
    "ResidueRef missing": lambda: sdk.ResidueRef(1),
    "DispatchContext unexpected": lambda: sdk.DispatchContext(refs, colour=1),
    "ScoreReport too many": lambda: sdk.ScoreReport(names, totals, rows, bonuses, 5),
    "final_ twice": lambda: P.final_(assembly, assembly=assembly),
    "no constructor": lambda: P(assembly),
    # conversion error on the first parameter
    "ResidueRef first": lambda: sdk.ResidueRef(big, 0),
    "DispatchContext first": lambda: sdk.DispatchContext("x", refs),
    "ScoreReport first": lambda: sdk.ScoreReport("abc", totals, rows),
    "ResidueTermScores first": lambda: sdk.ResidueTermScores(-1, 0, totals),
    "BonusContribution first": lambda: sdk.BonusContribution(1, 0.5),
    "pending first": lambda: P.pending("text", 0.5),
    "error first": lambda: P.error(None, "m", details),
    # conversion error on a later parameter
    "ResidueRef later": lambda: sdk.ResidueRef(1, big),
    "DispatchContext later": lambda: sdk.DispatchContext(1, refs, None),
    "ScoreReport later": lambda: sdk.ScoreReport(names, totals, rows, None),
    "ResidueTermScores later": lambda: sdk.ResidueTermScores(1, 2, None),
    "BonusContribution later": lambda: sdk.BonusContribution("k", "x"),
    "final_ later": lambda: P.final_(assembly, score=5),
    "error later": lambda: P.error("c", "m", [("k", "v")]),
    # an element failing deep in a list
    "DispatchContext element": lambda: sdk.DispatchContext(1, refs + [big]),
    "ScoreReport names element": lambda: sdk.ScoreReport(names + [big], totals, rows),
    "ScoreReport rows element": lambda: sdk.ScoreReport(names, totals, rows + [None]),
    "ScoreReport bonus element": lambda: sdk.ScoreReport(names, totals, rows, bonuses + [rows[0]]),
    "ResidueTermScores element": lambda: sdk.ResidueTermScores(1, 2, totals + ["x"]),
    "cancelled element": lambda: P.cancelled(list(assembly[:100]) + [256]),
    "error details entry": lambda: P.error("c", "m", {**details, "bad": big}),
}

ARRAY_CALLS = {
    "ResidueTermScores array row": lambda: sdk.ResidueTermScores(1, 2, float_row),
    "ResidueTermScores memoryview row": lambda: sdk.ResidueTermScores(1, 2, memoryview(float_row)),
    "final_ array bytes": lambda: P.final_(unsigned_bytes),
    "final_ array refused element": lambda: P.final_(wide_bytes),
    "ResidueTermScores released memoryview": lambda: sdk.ResidueTermScores(1, 2, released_view()),
}
if np is not None:
    ARRAY_CALLS.update({
        "ResidueTermScores numpy row": lambda: sdk.ResidueTermScores(1, 2, numpy_f32_row),
        "ScoreReport numpy totals": lambda: sdk.ScoreReport(names, numpy_f64_totals, rows),
        "final_ numpy bytes": lambda: P.final_(numpy_bytes),
        "cancelled numpy refused element": lambda: P.cancelled(numpy_refused),
        "ResidueTermScores numpy matrix": lambda: sdk.ResidueTermScores(1, 2, numpy_matrix),
    })


def released_view():
    view = memoryview(float_row)
    view.release()
    return view


CALLS.update(ARRAY_CALLS)

SAMPLES = {
    "ResidueRef": refs[3],
    "DispatchContext": sdk.DispatchContext(1, refs, refs),
    "ScoreReport": report,
    "ResidueTermScores": rows[2],
    "BonusContribution": bonuses[0],
    "pending": P.pending(assembly, 0.5, "stage", report),
    "final": P.final_(assembly, score=report),
    "error": P.error("c", "m", details),
}
for sample_name, sample in SAMPLES.items():
    for prop in [k for k, v in vars(type(sample)).items() if type(v).__name__ == "getset_descriptor"]:
        CALLS[f"{sample_name}.{prop}"] = (lambda s, p: lambda: getattr(s, p))(sample, prop)

# vanzel_plugin_wire: encode, each decode (from bytes and other buffers), to_builtins, and
# pickling and copying, which go through the reducer that it gives copyreg; then the refusals:
# instances of no class, bytes refused after a record was partly built, and what is no buffer.
WIRE_SAMPLES = {
    **SAMPLES,
    "checkpoint": P.checkpoint(assembly, 0.25, "s", report),
    "cancelled": P.cancelled(assembly[:64]),
    "row without residue": wire.decode_residue_term_scores(b"\x12\x04\x00\x00\xc0\x3f"),
}
MESSAGES = {name: wire.encode(sample) for name, sample in WIRE_SAMPLES.items()}
final_bytes = bytearray(MESSAGES["final"])
final_view = memoryview(MESSAGES["final"])
# A report refused at its very end (a term name of invalid UTF-8), a context refused at its
# last residue (an entity id past 32 bits), a final outcome cut short by one byte.
refused_report = MESSAGES["ScoreReport"] + b"\x0a\x01\xff"
refused_context = MESSAGES["DispatchContext"] + b"\x12\x06\x08\x80\x80\x80\x80\x10"
truncated_final = MESSAGES["final"][:-1]
ARGUMENTS += [*MESSAGES.values(), final_bytes, final_view, refused_report, refused_context, truncated_final]
ARGUMENTS += [getattr(wire, name) for name in wire.__all__ if name.startswith("decode_")] + [wire._reduce]
for sample_name, sample in WIRE_SAMPLES.items():
    decoder, (message,) = wire._reduce(sample)
    CALLS.update({
        f"encode {sample_name}": (lambda s: lambda: wire.encode(s))(sample),
        f"{decoder.__name__} {sample_name}": (lambda d, m: lambda: d(m))(decoder, message),
        f"to_builtins {sample_name}": (lambda s: lambda: wire.to_builtins(s))(sample),
    })
CALLS.update({
    "decode_poll_outcome bytearray": lambda: wire.decode_poll_outcome(final_bytes),
    "decode_poll_outcome memoryview": lambda: wire.decode_poll_outcome(final_view),
    "pickle protocol 2 final": lambda: pickle.loads(pickle.dumps(WIRE_SAMPLES["final"], 2)),
    "pickle protocol 5 DispatchContext": lambda: pickle.loads(pickle.dumps(WIRE_SAMPLES["DispatchContext"], 5)),
    "copy.copy error": lambda: copy.copy(WIRE_SAMPLES["error"]),
    "copy.deepcopy ScoreReport": lambda: copy.deepcopy(WIRE_SAMPLES["ScoreReport"]),
    "_reduce pending": lambda: wire._reduce(WIRE_SAMPLES["pending"]),
    # refused
    "encode refused": lambda: wire.encode(big),
    "to_builtins refused": lambda: wire.to_builtins(refs),
    "_reduce refused": lambda: wire._reduce(details),
    "decode_score_report refused at the end": lambda: wire.decode_score_report(refused_report),
    "decode_dispatch_context refused at the end": lambda: wire.decode_dispatch_context(refused_context),
    "decode_poll_outcome truncated": lambda: wire.decode_poll_outcome(truncated_final),
    "decode_residue_ref no buffer": lambda: wire.decode_residue_ref(refs),
    "decode_residue_ref not contiguous": lambda: wire.decode_residue_ref(final_view[::2]),
})


def short_of_memory(call, first_failing):
    """`call` with every allocation of the interpreter failing from the `first_failing`th on
    (CPython's own test hook): it ends in MemoryError, the first ones partly built."""

    def attempt():
        _testcapi.set_nomemory(first_failing, 0)
        try:
            call()
        finally:
            _testcapi.remove_mem_hooks()

    return attempt


# Memory running out: while reading a property (a str, a list of floats; a dict, a list of str and
# lists of instances left half made), and in constructors and factories once their record is
# built (the record then dropped).
MEMORY_CALLS = {
    "pending.kind out of memory": (lambda: SAMPLES["pending"].kind, 0),
    "ResidueTermScores.terms out of memory": (lambda: SAMPLES["ResidueTermScores"].terms, 0),
    "error.error_details out of memory midway": (lambda: SAMPLES["error"].error_details, 6),
    "ScoreReport.term_names out of memory midway": (lambda: report.term_names, 2),
    "ScoreReport.per_residue_terms out of memory midway": (lambda: report.per_residue_terms, 6),
    "DispatchContext.selection out of memory midway": (lambda: SAMPLES["DispatchContext"].selection, 6),
    "DispatchContext out of memory": (CALLS["DispatchContext"], 0),
    "ScoreReport out of memory": (CALLS["ScoreReport"], 0),
    "pending out of memory": (CALLS["pending"], 0),
    "error out of memory": (CALLS["error"], 0),
    "encode out of memory": (CALLS["encode final"], 0),
    "decode out of memory": (CALLS["decode_poll_outcome final"], 0),
    "to_builtins out of memory midway": (CALLS["to_builtins final"], 6),
    # (pickle and copy themselves keep memory when it runs out inside them, so only the reducer;
    # its tuples may come from the interpreter's free lists, so its first allocation fails)
    "_reduce out of memory": (CALLS["_reduce pending"], 0),
}
if _testcapi is not None:
    CALLS.update({name: short_of_memory(*case) for name, case in MEMORY_CALLS.items()})


def clear_type_cache():
    # 3.13 replaced sys._clear_type_cache() (deprecated there) by sys._clear_internal_caches().
    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()


def growth(call):
    """(reference count changes, traced growth, native heap growth), as the bounds above measure
    them."""
    run(call, WARMUP)
    gc.collect()
    watched = ARGUMENTS + CLASSES
    counts = [sys.getrefcount(o) for o in watched]
    heap_growth = window_growth(call, native_heap_in_use)
    after = [sys.getrefcount(o) for o in watched]
    changed = {i: a - c for i, (a, c) in enumerate(zip(after, counts)) if a != c}
    tracemalloc.start()
    try:
        run(call, WARMUP)
        traced_growth = window_growth(call, lambda: tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    return changed, traced_growth, heap_growth


@pytest.mark.parametrize("name", list(CALLS))
def test_entry_point_does_not_leak(name):
    changed, traced_growth, heap_growth = growth(CALLS[name])
    assert changed == {}
    assert traced_growth <= BOUND
    if not SANITIZED:  # the sanitizer's allocator is not glibc's
        assert heap_growth <= BOUND
    assert reference_total_growth(CALLS[name]) <= REFTOTAL_BOUND


@pytest.mark.skipif(_testcapi is None, reason="CPython's test hooks are not installed")
@pytest.mark.parametrize("name", list(MEMORY_CALLS))
def test_the_calls_short_of_memory_run_out_of_it(name):
    with pytest.raises(MemoryError):
        CALLS[name]()


@pytest.mark.skipif(not DEBUG_INTERPRETER, reason="only a debug interpreter keeps a reference total")
def test_the_reference_total_catches_one_lost_reference_a_call():
    kept = sdk.ResidueRef(1, 2)
    assert reference_total_growth(lambda: leak_one_reference(kept)) > ROUNDS


def leak_one_reference(obj):
    """One reference lost for good, as a native leak would lose it."""
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))


def test_the_build_matches_the_interpreter(probe):
    """The build defines Py_DEBUG for a debug interpreter even where its headers do not: without
    it every Py_INCREF of the module would escape the reference total."""
    assert probe.built_with_py_debug() is DEBUG_INTERPRETER


def test_the_loops_catch_a_retained_instance():
    # A deque grows by fixed blocks: a list would be reallocated whole now and then, and the
    # copy of what it held before tracing began would count as growth of one window only.
    kept = collections.deque()
    changed, traced_growth, _ = growth(lambda: kept.append(sdk.ResidueRef(1, 2)))
    assert changed  # the class object gains one reference per live instance
    assert traced_growth > 2 * 32 * ROUNDS


@pytest.mark.skipif(SANITIZED, reason="the lost blocks would fail the sanitizer's own leak check")
def test_the_loops_catch_a_lost_native_block(probe):
    _, _, heap_growth = growth(probe.leak_for_sanitizer_check)
    assert heap_growth > 2 * 4096 * ROUNDS


@pytest.mark.parametrize("name", ["ScoreReport rows element", "ScoreReport bonus element", "no constructor"])
def test_error_paths_leave_nothing_in_the_type_attribute_cache(name):
    """An attribute looked up by a str made for the call stays in the interpreter's type
    attribute cache, in a slot chosen by the str's address. Spacers of the same size keep each
    call's str at a new address, so such a cache would hold hundreds of them; with names made
    once it holds none, and clearing it frees almost nothing."""
    call = CALLS[name]
    spacers = []
    clear_type_cache()
    tracemalloc.start()
    try:
        for i in range(2000):
            spacers.append(str(i).zfill(12))
            with pytest.raises(TypeError):
                call()
        held = tracemalloc.get_traced_memory()[0]
        clear_type_cache()
        released = held - tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert released <= BOUND
