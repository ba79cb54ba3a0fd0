"""Threads sharing instances, and the module in further interpreters of the process."""

import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import subinterpreters
import vanzel_plugin_sdk as sdk

HERE = Path(__file__).resolve().parent


def shared_objects():
    refs = [sdk.ResidueRef(i, 2 * i) for i in range(50)]
    ctx = sdk.DispatchContext(7, refs, refs[::3])
    rows = [sdk.ResidueTermScores(i, i + 1, [0.5, float(i)]) for i in range(20)]
    report = sdk.ScoreReport(["a", "b"], [1.5, -2.0], rows, [sdk.BonusContribution("k", 0.25)])
    outcomes = [
        sdk.PollOutcome.pending(b"frame", 0.5, "stage", report),
        sdk.PollOutcome.final_(bytes(range(256)), score=report),
        sdk.PollOutcome.error("E", "m", {"x": "y", "z": "w"}),
    ]
    return ctx, report, outcomes


def snapshot(ctx, report, outcomes):
    """Everything the objects answer, as plain values."""
    return (
        ctx.focused_entity_id,
        [(r.entity_id, r.residue_index) for r in ctx.selection],
        [(r.entity_id, r.residue_index) for r in ctx.designable],
        report.term_names,
        report.whole_pose_terms,
        [(r.entity_id, r.residue_index, r.terms) for r in report.per_residue_terms],
        [(b.kind, b.value) for b in report.bonus_breakdown],
        [
            (o.kind, o.assembly, o.progress, o.stage, o.score is None, o.error_code, o.error_message, o.error_details)
            for o in outcomes
        ],
    )


def test_threads_share_instances_while_others_build():
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter allows
    try:
        ctx, report, outcomes = shared_objects()
        expected = snapshot(ctx, report, outcomes)
        errors = []
        start = threading.Barrier(8)

        def reader():
            start.wait()
            for _ in range(150):
                if snapshot(ctx, report, outcomes) != expected:
                    errors.append("a shared read changed")

        def builder():
            start.wait()
            for _ in range(150):
                mine = shared_objects()
                if snapshot(*mine) != expected:
                    errors.append("a new object read back wrongly")

        threads = [threading.Thread(target=reader) for _ in range(5)]
        threads += [threading.Thread(target=builder) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []
        assert snapshot(ctx, report, outcomes) == expected
    finally:
        sys.setswitchinterval(old_interval)


# Which subinterpreters may load the module: before 3.12 a subinterpreter shares the main
# interpreter's allocator, interned strings and type version tags, so it may use the class
# objects that the main interpreter made, once it has made them; from 3.12 none may.
SHARES_CLASSES = sys.version_info < (3, 12)
REFUSED = "ImportError: module vanzel_plugin_sdk does not support loading in subinterpreters"
NOT_YET = (
    "ImportError: module vanzel_plugin_sdk must be imported by the main interpreter before a "
    "subinterpreter can load it"
)


def run_scenario(order, config, code="plugin"):
    env = dict(os.environ, PYTHONMALLOC="malloc" if os.environ.get("VANZEL_SANITIZED") else "debug")
    env["PYTHONPATH"] = os.pathsep.join([str(HERE)] + sys.path)
    script = f"import subinterpreters; subinterpreters.scenario({order!r}, {config!r}, {code!r})"
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


@pytest.mark.parametrize("config", subinterpreters.available_configs())
@pytest.mark.parametrize("order", ["main first", "subinterpreter first"])
@pytest.mark.parametrize("code, module", [("plugin", "vanzel_plugin_sdk"), ("wire", "vanzel_plugin_wire")])
def test_subinterpreter_is_served_or_refused_and_main_keeps_working(order, config, code, module):
    """Each configuration that this interpreter offers either works (the plugin code, the
    version-tag collision included; vanzel_plugin_wire's calls, pickling and copying) or is
    refused with ImportError naming the module imported first; the main interpreter reads
    right after each subinterpreter is destroyed."""
    pytest.importorskip("_testcapi" if sys.version_info < (3, 13) else "_interpreters")
    refused, not_yet = (text.replace("vanzel_plugin_sdk", module) for text in (REFUSED, NOT_YET))
    sub = "sub: ok" if SHARES_CLASSES else f"sub: {refused}"
    expected = ["main: True", sub, "main: True", sub, "main: True"]
    if order == "subinterpreter first":
        expected.insert(0, f"sub: {not_yet}" if SHARES_CLASSES else f"sub: {refused}")
    assert run_scenario(order, config, code) == expected
