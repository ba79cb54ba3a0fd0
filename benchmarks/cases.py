"""The measured cases and the timing harness; runs inside one interpreter.

Every peer gets the same operations as Python statements, timed with `timeit.Timer` (the
statement compiled into a loop, the garbage collector off while timing). Before any timing, each
statement is run once and its result is checked against the module's, so every peer is shown to
build and return the same values with the same copying (see `check_peer`).
"""

from __future__ import annotations

import platform
import statistics
import sys
import timeit
from dataclasses import dataclass
from typing import Callable

MODULE = "vanzel"
PYTHON_PEERS = ["dataclass", "slots"]
NATIVE_PEERS = ["msgspec", "nanobind", "pybind11"]
PEERS = [MODULE] + PYTHON_PEERS + NATIVE_PEERS
FLOOR = "floor"

PEER_TITLES = {
    MODULE: "vanzel_plugin_sdk",
    "dataclass": "frozen dataclass",
    "slots": "class with __slots__",
    "msgspec": "msgspec.Struct",
    "nanobind": "nanobind",
    "pybind11": "pybind11",
    FLOOR: "floor",
}


@dataclass(frozen=True)
class Operation:
    key: str
    label: str
    floor: str  # the floor's statement, "" where none applies


OPERATIONS = [
    Operation("ref_pos", "ResidueRef(a, b)",
              "slice(a, b); from 3.14, where slice got faster, Bare(a, b): a C type with the "
              "instance layout of ResidueRef, called through vectorcall"),
    Operation("ref_kw", "ResidueRef(entity_id=a, residue_index=b)", "slice(a, b)"),
    Operation("ref_read", "r.entity_id", "bare getset read"),
    Operation("ctx_new", "DispatchContext(1, <1,000 refs>)", "list(L), L of 1,000 refs"),
    Operation("ctx_read", "ctx.selection (1,000 refs)", "1,000 bare instances built in C"),
    Operation("score_new", "ScoreReport(20 terms x 5,000 rows)", "list(L), L of 5,000 rows"),
    Operation("score_read", "report.per_residue_terms (5,000)", "5,000 bare instances built in C"),
    Operation("final_new", "PollOutcome.final_(1 MiB, score=)", "memoryview.tobytes(), 1 MiB"),
    Operation("final_read", "outcome.assembly (1 MiB)", "memoryview.tobytes(), 1 MiB"),
    Operation("error_new", "PollOutcome.error(<10 details>)", ""),
    Operation("error_read", "outcome.error_details (10)", ""),
]


# (peer, operation) pairs where the peer shares immutable elements (records, str) with its caller
# where the module copies them into its record or builds new ones.
SHARING = {(peer, op) for peer in ("dataclass", "slots", "msgspec")
           for op in ("ctx_new", "ctx_read", "score_new", "score_read", "error_new", "error_read")}


@dataclass(frozen=True)
class Sizes:
    refs: int
    terms: int
    rows: int
    assembly: int
    details: int
    long_terms: int  # whole_pose_terms of the numeric-array case against tobytes()


FULL = Sizes(refs=1000, terms=20, rows=5000, assembly=1 << 20, details=10, long_terms=100_000)
SMOKE = Sizes(refs=3, terms=2, rows=3, assembly=1 << 10, details=2, long_terms=10)


@dataclass(frozen=True)
class ArrayOperation:
    """A module-only case with a numeric array argument, timed against `baseline` (the same call
    with lists, or the array's own copy); `target`: the most that the ratio may be, if stated."""

    key: str
    label: str
    stmt: str
    baseline_label: str
    baseline: str
    target: float | None


ARRAY_OPERATIONS = [
    ArrayOperation("row_np32", "T(e, i, NumPy float32 row of 20)", "T(7, 3, row_np32)",
                   "same, list of 20", "T(7, 3, row_list)", 1.2),
    ArrayOperation("row_np64", "T(e, i, NumPy float64 row of 20)", "T(7, 3, row_np64)",
                   "same, list of 20", "T(7, 3, row_list)", None),
    ArrayOperation("row_array", "T(e, i, array('f') of 20)", "T(7, 3, row_array)",
                   "same, list of 20", "T(7, 3, row_list)", None),
    ArrayOperation("row_view", "T(e, i, memoryview of array('f') of 20)", "T(7, 3, row_view)",
                   "same, list of 20", "T(7, 3, row_list)", None),
    ArrayOperation("long_np64", "S([], <100,000 NumPy float64>, [])", "S([], long_np64, [])",
                   "long_np64.tobytes()", "long_np64.tobytes()", 1.2),
    ArrayOperation("long_list", "S([], <100,000 floats in a list>, [])", "S([], long_list, [])",
                   "long_np64.tobytes()", "long_np64.tobytes()", None),
    ArrayOperation("report_np32", "S(20 terms x 5,000 NumPy float32 rows)",
                   "S(names, totals_np32, [T(1, i, r) for i, r in enumerate(views_np32)])",
                   "same from lists",
                   "S(names, totals, [T(1, i, r) for i, r in enumerate(row_terms)])", 1.5),
    ArrayOperation("report_np64", "S(20 terms x 5,000 NumPy float64 rows)",
                   "S(names, totals_np64, [T(1, i, r) for i, r in enumerate(views_np64)])",
                   "same from lists",
                   "S(names, totals, [T(1, i, r) for i, r in enumerate(row_terms)])", 1.5),
    ArrayOperation("asm_np", "P.final_(<1 MiB NumPy uint8>)", "P.final_(asm_np)",
                   "same, bytes", "P.final_(asm)", None),
]


# ---- the statements of each peer ---------------------------------------------------------------


def peer_cases(records, sizes: Sizes, python_level: bool, copy_at_call: bool):
    """(statements, namespace) for one peer. `python_level`: the peer's reads hand back what it
    stored, so its read statements make the copy that the module's reads make (a new list, new
    bytes, a new dict). `copy_at_call`: the peer has no hook to copy its arguments, so the
    construction statements copy the lists at the call site."""
    ns = {
        "R": records.ResidueRef,
        "C": records.DispatchContext,
        "T": records.ResidueTermScores,
        "S": records.ScoreReport,
        "P": records.PollOutcome,
        "a": 7,
        "b": 123,
        "code": "E_NO_FOCUS",
        "message": "this operation needs a focused entity",
    }
    copy = "tuple({})".format if copy_at_call else "{}".format
    new_list = "list({})".format if python_level else "{}".format
    stmts = {
        "ref_pos": "R(a, b)",
        "ref_kw": "R(entity_id=a, residue_index=b)",
        "ref_read": "r.entity_id",
        "ctx_new": f"C(1, {copy('sel')})",
        "ctx_read": new_list("ctx.selection"),
        "score_new": f"S({copy('names')}, {copy('totals')}, {copy('rows')})",
        "score_read": new_list("report.per_residue_terms"),
        "final_new": "P.final_(asm, score=small)",
        "final_read": "memoryview(final.assembly).tobytes()" if python_level else "final.assembly",
        "error_new": "P.error(code, message, details)",
        "error_read": "dict(error.error_details)" if python_level else "error.error_details",
    }
    ns.update(inputs(sizes))
    ns["sel"] = [ns["R"](e, i) for e, i in ns["pairs"]]
    terms = [tuple(t) if copy_at_call else t for t in ns["row_terms"]]
    ns["rows"] = [ns["T"](1, i, t) for i, t in enumerate(terms)]
    ns["r"] = eval(stmts["ref_pos"], ns)
    ns["ctx"] = eval(stmts["ctx_new"], ns)
    ns["report"] = eval(stmts["score_new"], ns)
    ns["small"] = eval(stmts["score_new"], {**ns, "rows": []})  # the score of final_: no rows
    ns["final"] = eval(stmts["final_new"], ns)
    ns["error"] = eval(stmts["error_new"], ns)
    return stmts, ns


def inputs(sizes: Sizes) -> dict:
    """The plain Python inputs that every peer is given (scores exact in single precision)."""
    return {
        "pairs": [(i % 5, i) for i in range(sizes.refs)],
        "names": [f"term_{k}" for k in range(sizes.terms)],
        "totals": [k / 4 for k in range(sizes.terms)],
        "row_terms": [[((i + k) % 64) / 8 for k in range(sizes.terms)] for i in range(sizes.rows)],
        "asm": bytes(range(256)) * (sizes.assembly // 256),
        "details": {f"key_{k}": f"value {k}" for k in range(sizes.details)},
    }


def floor_cases(module_ns: dict, sizes: Sizes, floor_module):
    """The floors, on the module's own inputs. Without the compiled floor module (smoke mode)
    only the built-in floors run."""
    ns = {"a": 7, "b": 123, "L_refs": module_ns["sel"], "L_rows": module_ns["rows"]}
    ns["mv"] = memoryview(module_ns["asm"])
    stmts = {
        "ref_pos": "slice(a, b)",
        "ref_kw": "slice(a, b)",
        "ctx_new": "list(L_refs)",
        "score_new": "list(L_rows)",
        "final_new": "mv.tobytes()",
        "final_read": "mv.tobytes()",
    }
    if floor_module is not None:
        ns.update(f=floor_module.make(7, 123), build=floor_module.build, Bare=floor_module.Bare)
        ns.update(n_refs=sizes.refs, n_rows=sizes.rows)
        stmts.update(ref_read="f.entity_id", ctx_read="build(n_refs)", score_read="build(n_rows)")
        if sys.version_info >= (3, 14):
            stmts["ref_pos"] = "Bare(a, b)"
    return stmts, ns


def array_cases(sizes: Sizes) -> dict:
    """The namespace of the numeric-array cases: NumPy arrays, array.array and memoryview rows,
    and the same values in lists. The row views of a matrix are made here, as a caller makes
    them before the call."""
    import array

    import numpy as np

    import vanzel_plugin_sdk

    data = inputs(sizes)
    row = data["row_terms"][0]
    matrix32 = np.array(data["row_terms"], dtype=np.float32)
    matrix64 = np.array(data["row_terms"], dtype=np.float64)
    long_list = [k / 8 for k in range(sizes.long_terms)]
    return {
        "T": vanzel_plugin_sdk.ResidueTermScores,
        "S": vanzel_plugin_sdk.ScoreReport,
        "P": vanzel_plugin_sdk.PollOutcome,
        "names": data["names"],
        "totals": data["totals"],
        "totals_np32": np.array(data["totals"], dtype=np.float32),
        "totals_np64": np.array(data["totals"], dtype=np.float64),
        "row_terms": data["row_terms"],
        "row_list": row,
        "row_np32": np.array(row, dtype=np.float32),
        "row_np64": np.array(row, dtype=np.float64),
        "row_array": array.array("f", row),
        "row_view": memoryview(array.array("f", row)),
        "views_np32": list(matrix32),
        "views_np64": list(matrix64),
        "long_list": long_list,
        "long_np64": np.array(long_list, dtype=np.float64),
        "asm": data["asm"],
        "asm_np": np.frombuffer(data["asm"], dtype=np.uint8),
    }


def check_array_cases(ns: dict, sizes: Sizes) -> None:
    """Each array case gives what its list (or bytes) counterpart gives."""
    data = inputs(sizes)

    def run(stmt):
        return eval(stmt, ns)

    for key in ("row_np32", "row_np64", "row_array", "row_view"):
        expect(run(f"T(7, 3, {key})").terms == data["row_terms"][0], f"arrays: {key} values")
    for key in ("long_np64", "long_list"):
        expect(run(f"S([], {key}, [])").whole_pose_terms == ns["long_list"], f"arrays: {key}")
    by_lists = run("S(names, totals, [T(1, i, r) for i, r in enumerate(row_terms)])")
    for op in ARRAY_OPERATIONS:
        if op.key.startswith("report_"):
            report = run(op.stmt)
            expect([r.terms for r in report.per_residue_terms]
                   == [r.terms for r in by_lists.per_residue_terms], f"arrays: {op.key} rows")
            expect(report.whole_pose_terms == by_lists.whole_pose_terms, f"arrays: {op.key}")
    expect(run("P.final_(asm_np)").assembly == data["asm"], "arrays: asm_np bytes")


# ---- checks: every peer builds and returns the same values, copying as the module does -------


class CheckFailed(AssertionError):
    pass


def expect(condition: bool, what: str) -> None:
    if not condition:
        raise CheckFailed(what)


def check_peer(name: str, stmts: dict, ns: dict, sizes: Sizes) -> None:
    data = inputs(sizes)

    def run(key, **override):
        return eval(stmts[key], {**ns, **override})

    for key in ("ref_pos", "ref_kw"):
        ref = run(key)
        expect((ref.entity_id, ref.residue_index) == (7, 123), f"{name}: {key} fields")
    expect(run("ref_read") == 7, f"{name}: ref_read value")

    selection = run("ctx_read")
    expect(type(selection) is list, f"{name}: ctx_read gives a list")
    expect(selection is not run("ctx_read"), f"{name}: ctx_read gives a new list each time")
    pairs = [(r.entity_id, r.residue_index) for r in selection]
    expect(pairs == data["pairs"], f"{name}: ctx_read values")
    given = list(ns["sel"])
    ctx = run("ctx_new", sel=given)
    given.clear()
    expect(len(run("ctx_read", ctx=ctx)) == sizes.refs, f"{name}: ctx_new copies its list")

    rows = run("score_read")
    expect(type(rows) is list and rows is not run("score_read"), f"{name}: score_read new list")
    got = [(r.entity_id, r.residue_index, list(r.terms)) for r in rows]
    want = [(1, i, t) for i, t in enumerate(data["row_terms"])]
    expect(got == want, f"{name}: score_read values")
    given = list(ns["rows"])
    report = run("score_new", rows=given)
    given.clear()
    expect(len(run("score_read", report=report)) == sizes.rows, f"{name}: score_new copies")

    assembly = run("final_read")
    expect(type(assembly) is bytes and assembly == data["asm"], f"{name}: final_read bytes")
    expect(assembly is not ns["asm"], f"{name}: final_read gives new bytes")
    expect(list(ns["final"].score.term_names) == data["names"], f"{name}: final_ keeps score")

    details = run("error_read")
    expect(type(details) is dict and details == data["details"], f"{name}: error_read dict")
    expect(details is not run("error_read"), f"{name}: error_read gives a new dict")
    given = dict(ns["details"])
    error = run("error_new", details=given)
    given.clear()
    expect(run("error_read", error=error) == data["details"], f"{name}: error copies details")


def check_floor(stmts: dict, ns: dict, sizes: Sizes) -> None:
    for key, stmt in stmts.items():
        value = eval(stmt, ns)
        if stmt == "Bare(a, b)":
            expect(value.entity_id == 7, "floor: Bare(a, b) value")
        elif key in ("ctx_read", "ctx_new"):
            expect(len(value) == sizes.refs, f"floor: {key} length")
        elif key in ("score_read", "score_new"):
            expect(len(value) == sizes.rows, f"floor: {key} length")
        elif key.startswith("final"):
            expect(len(value) == sizes.assembly, f"floor: {key} length")


# ---- timing ------------------------------------------------------------------------------------


def calibrate(timer: timeit.Timer, sample_s: float) -> int:
    """Loops per sample so that one sample lasts about `sample_s` (from the fastest of three
    trial samples, so that one disturbed trial does not shorten every sample)."""
    loops = 1
    while timer.timeit(loops) < sample_s / 20 and loops < 1 << 24:
        loops *= 4
    fastest = min(timer.timeit(loops) for _ in range(3))
    return max(1, round(loops * sample_s / max(fastest, 1e-9)))


def measure(cases: dict, rounds: int, sample_s: float, warmup: int, smoke: bool) -> dict:
    """Median seconds per operation for each case. The cases of one operation are sampled in
    turn, round after round (each round starts one case further on), so that a drift of the
    machine's speed touches every case alike."""
    timers = {name: timeit.Timer(stmt, globals=ns) for name, (stmt, ns) in cases.items()}
    if smoke:
        return {name: {"median": timer.timeit(1), "q1": None, "q3": None, "loops": 1, "rounds": 1}
                for name, timer in timers.items()}
    loops = {name: calibrate(timer, sample_s) for name, timer in timers.items()}
    for _ in range(warmup):
        for name, timer in timers.items():
            timer.timeit(loops[name])
    samples = {name: [] for name in timers}
    order = list(timers)
    for r in range(rounds):
        shift = r % len(order)
        for name in order[shift:] + order[:shift]:
            samples[name].append(timers[name].timeit(loops[name]) / loops[name])
    result = {}
    for name, values in samples.items():
        q1, _, q3 = statistics.quantiles(values, n=4) if len(values) > 1 else values * 3
        result[name] = {"median": statistics.median(values), "q1": q1, "q3": q3,
                        "loops": loops[name], "rounds": rounds}
    return result


# ---- one interpreter's run ----------------------------------------------------------------------


def load_peers(smoke: bool, log: Callable[[str], None]):
    """(records by peer name, compiled floor module or None, versions)."""
    import vanzel_plugin_sdk

    import python_peers

    peers = {
        MODULE: (vanzel_plugin_sdk, False, False),
        "dataclass": (python_peers.dataclass_peer(), True, False),
        "slots": (python_peers.slots_peer(), True, False),
    }
    versions = {"vanzel_plugin_sdk": vanzel_plugin_sdk.__file__}
    floor_module = None
    if not smoke:
        from importlib.metadata import version

        import _bench_floor
        import _peer_nanobind
        import _peer_pybind11

        peers["msgspec"] = (python_peers.msgspec_peer(), True, True)
        peers["nanobind"] = (_peer_nanobind, False, False)
        peers["pybind11"] = (_peer_pybind11, False, False)
        floor_module = _bench_floor
        for package in ("msgspec", "nanobind", "pybind11"):
            versions[package] = version(package)
    log(f"peers: {', '.join(peers)}")
    return peers, floor_module, versions


def instance_sizes(peer_cases_by_name: dict) -> dict:
    """sys.getsizeof of one instance of each record, per peer (shallow: what the instance points
    to, Python objects or native buffers, is not counted)."""
    sizes = {}
    for record, key in (("ResidueRef", "r"), ("DispatchContext", "ctx"),
                        ("ScoreReport", "report"), ("PollOutcome", "final")):
        sizes[record] = {name: sys.getsizeof(ns[key])
                         for name, (_, ns) in peer_cases_by_name.items()}
    return sizes


def run(smoke: bool = False, rounds: int = 25, sample_ms: float = 5.0, warmup: int = 2,
        log: Callable[[str], None] = print) -> dict:
    sizes = SMOKE if smoke else FULL
    peers, floor_module, versions = load_peers(smoke, log)
    by_peer = {name: peer_cases(records, sizes, python_level, copy_at_call)
               for name, (records, python_level, copy_at_call) in peers.items()}
    for name, (stmts, ns) in by_peer.items():
        check_peer(name, stmts, ns, sizes)
    floor_stmts, floor_ns = floor_cases(by_peer[MODULE][1], sizes, floor_module)
    check_floor(floor_stmts, floor_ns, sizes)
    log("checks passed: every peer builds and reads back the module's values, copying alike")

    results = {}
    for op in OPERATIONS:
        cases = {name: (stmts[op.key], ns) for name, (stmts, ns) in by_peer.items()}
        if op.key in floor_stmts:
            cases[FLOOR] = (floor_stmts[op.key], floor_ns)
        results[op.key] = measure(cases, rounds, sample_ms / 1000, warmup, smoke)
        module_ns = results[op.key][MODULE]["median"] * 1e9
        log(f"{op.label:<42} vanzel {module_ns:12,.1f} ns")
    array_ns = array_cases(sizes)
    check_array_cases(array_ns, sizes)
    log("array checks passed: every numeric-array case gives what the same lists give")
    arrays = {}
    for op in ARRAY_OPERATIONS:
        timed = measure({"array": (op.stmt, array_ns), "baseline": (op.baseline, array_ns)},
                        rounds, sample_ms / 1000, warmup, smoke)
        arrays[op.key] = {k: {n: (v * 1e9 if n in ("median", "q1", "q3") and v is not None else v)
                              for n, v in stats.items()} for k, stats in timed.items()}
        ratio = timed["array"]["median"] / timed["baseline"]["median"]
        log(f"{op.label:<42} vanzel {timed['array']['median'] * 1e9:12,.1f} ns, "
            f"{ratio:.2f} of {op.baseline_label}")
    loop = measure({"pass": ("pass", {})}, rounds, sample_ms / 1000, warmup, smoke)["pass"]
    return {
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "smoke": smoke,
        "versions": versions,
        "statements": {**{name: stmts for name, (stmts, _) in by_peer.items()},
                       FLOOR: floor_stmts},
        "loop_overhead_ns": loop["median"] * 1e9,
        "results": {op: {name: {k: (v * 1e9 if k in ("median", "q1", "q3") and v is not None
                                    else v) for k, v in stats.items()}
                         for name, stats in cases.items()}
                    for op, cases in results.items()},
        "sizes": instance_sizes(by_peer),
        "arrays": arrays,
    }

