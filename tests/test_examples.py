"""The example host and plugins keep working: the README's demonstration runs them."""

import importlib
import os
import resource
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SANITIZED, run_native_host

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


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's preload would follow into the workers")
def test_isolated_host_prints_what_the_in_process_host_prints(python_host):
    """`--isolated` runs the same plugins in worker processes of the runner's pool: the same
    outcomes, so the same lines, but for the error's details, which the wire carries as a map
    and therefore in the order of their keys."""
    pytest.importorskip("grpc", reason="the isolated mode needs grpcio (the runner extra)")
    isolated = subprocess.run(
        [sys.executable, str(EXAMPLES / "host.py"), "--isolated"],
        capture_output=True, text=True, timeout=180,
    )  # fmt: skip
    assert isolated.returncode == 0, isolated.stderr
    assert python_host.returncode == 0, python_host.stderr
    in_order = "{'selection_size': '3', 'hint': 'focus an entity first'}"
    by_key = "{'hint': 'focus an entity first', 'selection_size': '3'}"
    assert in_order in python_host.stdout
    assert isolated.stdout == python_host.stdout.replace(in_order, by_key)


def test_native_host_prints_what_the_python_host_prints(native_hosts, python_host):
    """examples/native_host, built against the installed package, makes the contexts and reads
    the outcomes through the host's API; its output is the Python host's, byte for byte."""
    native_host = run_native_host(native_hosts / "native_host" / "native_host", EXAMPLES, timeout=120)
    assert native_host.returncode == 0, native_host.stderr
    assert python_host.returncode == 0, python_host.stderr
    assert native_host.stdout == python_host.stdout
    assert native_host.stdout.count("\n") == 10  # both streams, to their ends


def capped_address_space():
    """A subprocess's address space (and its children's, each its own) capped at 8 GiB: a Dask
    worker maps far more than it uses, so the cap is loose. AddressSanitizer reserves more than
    any cap leaves, so none there."""
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))


def campaign_env():
    """The campaign's environment. Under the sanitizer session its leak check is off there: Dask
    and what it imports (NumPy on 3.9 among them) keep memory until exit, which says nothing of
    this module, whose pickling this suite's own process checks for leaks."""
    env = dict(os.environ)
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


@pytest.fixture
def campaign_module(monkeypatch):
    """examples/campaign.py imported here, as the campaign's own script imports its neighbours."""
    pytest.importorskip("distributed")
    monkeypatch.syspath_prepend(str(EXAMPLES))
    for name in ("campaign", "host", "plugins"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    return importlib.import_module("campaign")


def test_campaign_on_a_local_cluster_ranks_as_a_serial_run(campaign_module):
    """examples/campaign.py runs 40 designs on a local Dask cluster of two worker processes,
    drawing a progress bar on standard error, and prints what the same designs polled to their
    end here give, ranked the same way: an error among them, and the eight best."""
    command = [sys.executable, str(EXAMPLES / "campaign.py"), "--designs", "40", "--workers", "2"]
    command += ["--seed", "6", "--top", "8"]
    done = subprocess.run(
        command, capture_output=True, text=True, timeout=300, env=campaign_env(), preexec_fn=capped_address_space
    )
    assert done.returncode == 0, done.stderr

    designs = campaign_module.designs(40, seed=6)
    outcomes = [campaign_module.poll_to_end(d.operation, d.context) for d in designs]
    where = "(seed 6) on a local cluster of 2 worker processes"
    expected = campaign_module.report(designs, outcomes, 8, where)
    assert done.stdout.splitlines() == expected
    assert expected[0].endswith(": 3 error, 34 final, 3 final without a score")
    assert len(expected) == 3 + 8

    # The bar is redrawn in place ("\r", read here as a new line) as designs finish.
    frames = [line for line in done.stderr.splitlines() if line.startswith("designs [")]
    assert frames[0] == f"designs [{'.' * 40}] 0/40"
    assert frames[-1] == f"designs [{'#' * 40}] 40/40"
    counts = [int(frame.rsplit(" ", 1)[1].split("/")[0]) for frame in frames]
    assert len(counts) > 2 and counts == sorted(counts)
