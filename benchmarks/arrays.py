"""The figures of the "Arrays" section of benchmarks/README.md: numeric arrays read from their
buffers, each against a baseline in the same process.

- `long_*`: `ScoreReport([], x, [])` with 100,000 float64 values (`array('d')`, a NumPy float64
  array, a memoryview of doubles) and, for reference, NumPy float32 ones, against `x.tobytes()`
  of the same array: narrowing to single precision against a plain copy of the same memory.
- `row_view`: `ResidueTermScores(1, 2, row)` with `row` a 20-value row view of a float32 NumPy
  matrix, against the same call with a list of 20 floats.

    python benchmarks/arrays.py                          # times, with this interpreter
    python benchmarks/arrays.py --python A --python B    # several installs, sampled in turn
    python benchmarks/arrays.py --count --case row_view  # instructions per call (callgrind)

Each interpreter needs the module and NumPy installed. With several interpreters, rounds
alternate between them (one child process per round and interpreter), so that a change in the
machine's load touches all alike; the figure of a case is the median of all its samples.
`--count` runs each statement under callgrind twice, with two loop counts, and gives the
difference of the two totals over the difference of the counts: what one more call costs, with
the interpreter's start and the imports taken out. Not part of the test suite.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time
import timeit

N_LONG = 100_000
ROW = 20

# key: (label, statement, baseline label, baseline statement)
CASES = {
    "long_array": ("100,000 float64, array('d')", "S([], long_array, [])", "tobytes()", "long_array.tobytes()"),
    "long_np64": ("100,000 float64, NumPy", "S([], long_np64, [])", "tobytes()", "long_np64.tobytes()"),
    "long_view": ("100,000 float64, memoryview", "S([], long_view, [])", "tobytes()", "long_view.tobytes()"),
    "long_np32": ("100,000 float32, NumPy (a copy)", "S([], long_np32, [])", "tobytes()", "long_np32.tobytes()"),
    "row_view": ("T(1, 2, row view of float32)", "T(1, 2, row_view)", "list of 20", "T(1, 2, row_list)"),
}


def namespace(keys=tuple(CASES)) -> dict:
    """The arrays of the cases `keys`, each checked to give what the same numbers in a list give
    (the first NumPy call also lets the module trust NumPy's array header, as a plugin's first
    call does)."""
    import array

    import numpy as np

    import vanzel_plugin_sdk as sdk

    S, T = sdk.ScoreReport, sdk.ResidueTermScores
    ns = {"S": S, "T": T}
    values = [k / 7 for k in range(N_LONG)]
    makers = {
        "long_array": lambda: array.array("d", values),
        "long_np64": lambda: np.array(values, dtype=np.float64),
        "long_view": lambda: memoryview(array.array("d", values)),
        "long_np32": lambda: np.array(values, dtype=np.float32),
    }
    for key in keys:
        if key == "row_view":
            matrix = (np.arange(100 * ROW, dtype=np.float32) / 7).reshape(100, ROW)
            ns["row_view"], ns["row_list"] = matrix[5], matrix[5].tolist()
            assert T(1, 2, ns["row_view"]).terms == T(1, 2, ns["row_list"]).terms
        else:
            ns[key] = makers[key]()
            assert S([], ns[key], []).whole_pose_terms == S([], list(ns[key]), []).whole_pose_terms
    return ns


def child_samples(keys: list[str], rounds: int, sample_s: float) -> dict:
    """Per case, `rounds` samples (seconds per call) of the statement and of its baseline, taken
    in turn. The clock is the thread's processor time: on a shared machine a sample of wall time
    also counts the time that the process waited for a processor."""
    ns = namespace(keys)
    out = {}
    for key in keys:
        _, stmt, _, baseline = CASES[key]
        timers = [timeit.Timer(stmt, timer=time.thread_time, globals=ns),
                  timeit.Timer(baseline, timer=time.thread_time, globals=ns)]
        loops = []
        for timer in timers:
            n = 1
            while timer.timeit(n) < sample_s / 10:
                n *= 2
            loops.append(max(1, round(n * sample_s / max(min(timer.timeit(n) for _ in range(3)), 1e-9))))
        samples = [[], []]
        for _ in range(rounds):
            for i, timer in enumerate(timers):
                samples[i].append(timer.timeit(loops[i]) / loops[i])
        out[key] = samples
    return out


def child_loop(key: str, which: int, count: int) -> None:
    ns = namespace([key])
    stmt = CASES[key][1 + 2 * which]
    timeit.Timer(stmt, globals=ns).timeit(count)


def instructions(python: str, key: str, which: int, count: int) -> int:
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", python, __file__,
         "--loop", key, str(which), str(count)],
        capture_output=True, text=True, env=env, timeout=1800)
    match = re.search(r"I\s+refs:\s+([\d,]+)", run.stderr)
    if run.returncode != 0 or match is None:
        raise SystemExit(f"callgrind run failed:\n{run.stderr[-2000:]}")
    return int(match.group(1).replace(",", ""))


def count(pythons: list[str], keys: list[str]) -> None:
    print("| case | " + " | ".join(f"{p}: statement | {p}: baseline" for p in pythons) + " |")
    print("|---|" + "---|---|" * len(pythons))
    for key in keys:
        label, _, base_label, _ = CASES[key]
        low, high = (1_000, 11_000) if key.startswith("row") else (20, 220)
        cells = []
        for python in pythons:
            for which in (0, 1):
                per_call = (instructions(python, key, which, high) - instructions(python, key, which, low)) / (high - low)
                cells.append(f"{per_call:,.0f}")
        print(f"| {label} (baseline: {base_label}) | " + " | ".join(cells) + " |", flush=True)


def times(pythons: list[str], keys: list[str], rounds: int, per_child: int, sample_ms: float) -> None:
    samples = {p: {key: [[], []] for key in keys} for p in pythons}
    for r in range(rounds):
        for python in pythons if r % 2 == 0 else reversed(pythons):
            run = subprocess.run([python, __file__, "--child", ",".join(keys), str(per_child), str(sample_ms)],
                                 capture_output=True, text=True, timeout=1800)
            if run.returncode != 0:
                raise SystemExit(run.stderr)
            for key, (stmt, base) in json.loads(run.stdout).items():
                samples[python][key][0] += stmt
                samples[python][key][1] += base
    print("| case | " + " | ".join(f"{p}: ns | baseline ns | ratio" for p in pythons) + " |")
    print("|---|" + "---|---|---|" * len(pythons))
    for key in keys:
        label, _, base_label, _ = CASES[key]
        cells = []
        for python in pythons:
            stmt, base = (statistics.median(s) * 1e9 for s in samples[python][key])
            cells += [f"{stmt:,.1f}", f"{base:,.1f}", f"{stmt / base:.2f}"]
        print(f"| {label} (baseline: {base_label}) | " + " | ".join(cells) + " |")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child_samples(sys.argv[2].split(","), int(sys.argv[3]), float(sys.argv[4]) / 1000)))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--loop":
        child_loop(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", action="append", help="an interpreter with the module and NumPy (repeatable)")
    parser.add_argument("--count", action="store_true", help="instructions per call under callgrind")
    parser.add_argument("--case", action="append", choices=sorted(CASES), help="only these cases (repeatable)")
    parser.add_argument("--rounds", type=int, default=6, help="child processes per interpreter")
    parser.add_argument("--samples", type=int, default=15, help="samples per case in each child")
    parser.add_argument("--sample-ms", type=float, default=3.0)
    args = parser.parse_args()
    pythons = args.python or [sys.executable]
    keys = args.case or list(CASES)
    if args.count:
        count(pythons, keys)
    else:
        times(pythons, keys, args.rounds, args.samples, args.sample_ms)


if __name__ == "__main__":
    main()
