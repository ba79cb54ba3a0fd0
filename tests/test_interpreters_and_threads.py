"""Threads sharing instances, and the module in further interpreters of the process."""

import sys
import threading

import pytest

import vanzel_plugin_sdk as sdk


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


SUBINTERPRETER_SCRIPT = """
import sys
sys.path[:] = {path!r}
import vanzel_plugin_sdk as m
assert id(m.ResidueRef) == {class_id}, "the class objects are process-wide"
ctx = m.DispatchContext(1, [m.ResidueRef(3, 4)])
assert [(r.entity_id, r.residue_index) for r in ctx.selection] == [(3, 4)]
outcome = m.PollOutcome.final_(b"x", score=m.ScoreReport(["a"], [0.5], []))
assert outcome.score.whole_pose_terms == [0.5]
"""


def test_interpreter_sharing_the_main_lock_uses_the_same_classes():
    testcapi = pytest.importorskip("_testcapi", reason="this interpreter build has no _testcapi")
    script = SUBINTERPRETER_SCRIPT.format(path=list(sys.path), class_id=id(sdk.ResidueRef))
    assert testcapi.run_in_subinterp(script) == 0
    # The main interpreter goes on using the same classes.
    assert sdk.ResidueRef(5, 6).residue_index == 6


REFUSAL = "module vanzel_plugin_sdk does not support loading in subinterpreters"


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters with a lock of their own exist from 3.12")
def test_interpreter_with_its_own_lock_is_refused():
    script = f"import sys; sys.path[:] = {list(sys.path)!r}; import vanzel_plugin_sdk"
    if sys.version_info >= (3, 13):
        import _interpreters

        interp = _interpreters.create()
        try:
            failure = _interpreters.run_string(interp, script)
        finally:
            _interpreters.destroy(interp)
        assert failure is not None
        assert failure.type.__name__ == "ImportError"
        assert failure.msg == REFUSAL
    else:
        import _xxsubinterpreters

        interp = _xxsubinterpreters.create(isolated=True)
        try:
            with pytest.raises(_xxsubinterpreters.RunFailedError) as excinfo:
                _xxsubinterpreters.run_string(interp, script)
        finally:
            _xxsubinterpreters.destroy(interp)
        assert str(excinfo.value) == f"<class 'ImportError'>: {REFUSAL}"
