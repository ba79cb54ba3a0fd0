"""The example host and plugins keep working: the README's demonstration runs them."""

import subprocess
import sys
from pathlib import Path

import pytest

from conftest import run_native_host

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture(scope="module")
def python_host():
    """examples/host.py, run once for the module."""
    return subprocess.run(
        [sys.executable, str(EXAMPLES / "host.py")], capture_output=True, text=True, timeout=120
    )


def test_host_polls_both_plugins_to_their_end(python_host):
    assert python_host.returncode == 0, python_host.stderr
    lines = python_host.stdout.splitlines()
    assert lines[0] == "== redesign (focused entity 1, 3 selected)"
    assert "poll 1: pending   , progress   0%, stage 'packing rotamers'" in lines[1]
    checkpoint = next(line for line in lines if "checkpoint" in line)
    assert "raw [fa_atr=-7.500, fa_rep=1.500, hbond_sc=-0.750] over 3 residues" in checkpoint
    assert "weighted total -8.000" in checkpoint
    final = next(line for line in lines if ": final" in line)
    assert "assembly 14 bytes" in final
    error = next(line for line in lines if ": error" in line)
    assert "NO_FOCUS: this operation needs a focused entity" in error
    assert "{'selection_size': '3', 'hint': 'focus an entity first'}" in error
    assert lines[-1] == "outcomes: final, error"


def test_native_host_prints_what_the_python_host_prints(native_hosts, python_host):
    """examples/native_host, built against the installed package, makes the contexts and reads
    the outcomes through the host's API; its output is the Python host's, byte for byte."""
    native_host = run_native_host(native_hosts / "native_host" / "native_host", EXAMPLES, timeout=120)
    assert native_host.returncode == 0, native_host.stderr
    assert python_host.returncode == 0, python_host.stderr
    assert native_host.stdout == python_host.stdout
    assert native_host.stdout.count("\n") == 10  # both streams, to their ends
