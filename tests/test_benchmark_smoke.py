"""The benchmark suite keeps working: its smoke mode runs every case once, at tiny sizes, with
this module and the pure-Python peers, after checking that every peer builds and reads back the
module's values; the C++ runner's benchmark builds against the installed package and runs every
case for a moment. Nothing here times anything or compares speeds."""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from conftest import NUMPY_HIDDEN, SANITIZED, host_package, without_sanitizer_variables

BENCHMARKS = Path(__file__).resolve().parent.parent / "benchmarks"
RUN = BENCHMARKS / "run.py"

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


RUNNER_CASES = [
    "ping (raw)",
    "poll (raw)",
    "poll (Stream::poll)",
    "5,000-row poll (raw)",
    "5,000-row poll (Stream::poll)",
    "start + final (Pool::start, Stream::poll)",
]


def test_the_cpp_runner_benchmark_runs_every_case(tmp_path):
    """benchmarks/host/runner_speed.cpp, compiled against the package's runner (pkg-config, no
    optimisation: nothing is timed here) and run for a fraction of a second on a worker of this
    interpreter: it reaches the worker's socket, reads the 5,000-row outcomes back whole (it
    checks them itself) and prints every case and both comparisons."""
    if SANITIZED:
        pytest.skip("the sanitizer's preload would follow into the worker")
    package = host_package()
    if not list(package.glob("lib*/libvanzel_plugin_sdk_runner.a")):
        pytest.skip(
            "this host package has no runner: gRPC C++ was not found, or the session builds none "
            "(noxfile.py, RUNNER_VERSIONS)"
        )
    if shutil.which("pkg-config") is None:
        pytest.skip("pkg-config is not installed (Debian's pkgconf; the nox sessions install it as root)")
    (listing,) = package.glob("lib*/pkgconfig")
    env = without_sanitizer_variables()
    env["PKG_CONFIG_PATH"] = os.pathsep.join([str(listing), sysconfig.get_config_var("LIBPC")])
    program = tmp_path / "runner_speed"
    folder = f'-DBENCH_FOLDER="{BENCHMARKS}"'
    command = (
        f"g++ -std=c++17 -Wall -Wextra -Werror {os.environ.get('VANZEL_HOST_FLAGS', '')} "
        f"{shlex.quote(folder)} {shlex.quote(str(BENCHMARKS / 'host' / 'runner_speed.cpp'))} "
        f"$(pkg-config --cflags --libs vanzel_plugin_sdk_runner) -o {shlex.quote(str(program))}"
    )
    built = subprocess.run(["bash", "-c", command], capture_output=True, text=True, env=env, timeout=600)
    assert built.returncode == 0, command + "\n" + built.stderr
    ran = subprocess.run(
        [str(program), sys.executable, "0.2"], capture_output=True, text=True, env=env, timeout=120
    )
    assert ran.returncode == 0, ran.stdout + ran.stderr
    lines = ran.stdout.splitlines()
    labels = [line.split(": ")[0].strip() for line in lines if line.endswith(tuple("0123456789"))]
    assert labels == RUNNER_CASES
    assert any(line.startswith("(a) poll / ping: Stream::poll ") for line in lines)
    assert any(line.startswith("(b) 5,000-row poll (") for line in lines)
