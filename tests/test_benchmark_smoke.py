"""The benchmark suite keeps working: its smoke mode runs every case once, at tiny sizes, with
this module and the pure-Python peers, after checking that every peer builds and reads back the
module's values. Nothing here times anything or compares speeds."""

import os
import subprocess
import sys
from pathlib import Path

from conftest import NUMPY_HIDDEN

RUN = Path(__file__).resolve().parent.parent / "benchmarks" / "run.py"

OPERATIONS = [
    "ResidueRef(a, b)",
    "ResidueRef(entity_id=a, residue_index=b)",
    "r.entity_id",
    "DispatchContext(1, <1,000 refs>)",
    "ctx.selection (1,000 refs)",
    "ScoreReport(20 terms x 5,000 rows)",
    "report.per_residue_terms (5,000)",
    "PollOutcome.final_(1 MiB, score=)",
    "outcome.assembly (1 MiB)",
    "PollOutcome.error(<10 details>)",
    "outcome.error_details (10)",
]
ARRAY_CASES = [
    "T(e, i, NumPy float32 row of 20)",
    "T(e, i, NumPy float64 row of 20)",
    "T(e, i, array('f') of 20)",
    "T(e, i, memoryview of array('f') of 20)",
    "S([], <100,000 NumPy float64>, [])",
    "S([], <100,000 floats in a list>, [])",
    "S(20 terms x 5,000 NumPy float32 rows)",
    "S(20 terms x 5,000 NumPy float64 rows)",
    "P.final_(<1 MiB NumPy uint8>)",
]


def test_smoke_run_covers_every_operation_and_checks_every_peer():
    env = dict(os.environ)
    if NUMPY_HIDDEN:  # the run imports NumPy, whose own objects LeakSanitizer reports here
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    result = subprocess.run(
        [sys.executable, str(RUN), "--smoke"], capture_output=True, text=True, timeout=300, env=env
    )
    assert result.returncode == 0, result.stderr
    assert "checks passed" in result.stderr
    rows = [line for line in result.stdout.splitlines() if line.startswith("| ")]
    labels = [row.split(" | ")[0][2:] for row in rows]
    for operation in OPERATIONS:
        assert operation in labels
    header = rows[0]
    for peer in ("vanzel_plugin_sdk", "frozen dataclass", "class with __slots__", "floor"):
        assert peer in header
    assert "array checks passed" in result.stderr
    for case in ARRAY_CASES:
        assert case in labels
    assert "smoke run passed: 11 operations, 9 numeric-array cases" in result.stdout
