"""Reference ownership: calls keep nothing they were given, and every instance holds exactly one
reference to its class object for as long as it lives."""

import gc
import sys

import pytest

import vanzel_plugin_sdk as sdk

ResidueRef = sdk.ResidueRef
DispatchContext = sdk.DispatchContext

ROUNDS = 200


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def calls():
    refs = [ResidueRef(i, i) for i in range(5)]
    big = 10**30
    text = "not a sequence"
    return [
        ("ResidueRef ok", lambda: ResidueRef(7, 8), []),
        ("ResidueRef bad", lambda: ResidueRef(big, 0), [big]),
        ("context ok", lambda: DispatchContext(1, refs, tuple(refs)), refs),
        ("context late element", lambda: DispatchContext(1, refs, refs + [big]), refs + [big]),
        ("context str", lambda: DispatchContext(selection=text), [text]),
        ("binding error", lambda: DispatchContext(1, refs, refs, refs), refs),
        ("reads", lambda: [(r.entity_id, r.residue_index) for r in DispatchContext(1, refs).selection], refs),
    ]


@pytest.mark.parametrize("name, call, watched", calls(), ids=[c[0] for c in calls()])
def test_calls_leave_reference_counts_unchanged(name, call, watched):
    classes = [ResidueRef, DispatchContext]

    def run():
        for _ in range(ROUNDS):
            try:
                call()
            except (TypeError, OverflowError):
                pass

    run()  # warm up caches
    gc.collect()
    before = refcounts(watched + classes)
    run()
    gc.collect()
    assert refcounts(watched + classes) == before


def test_each_instance_holds_its_class():
    base = sys.getrefcount(ResidueRef)
    instances = [ResidueRef(1, 2) for _ in range(100)]
    assert sys.getrefcount(ResidueRef) == base + 100
    ctx = DispatchContext(selection=instances)
    read = ctx.selection
    assert sys.getrefcount(ResidueRef) == base + 200
    del instances, read
    assert sys.getrefcount(ResidueRef) == base
    del ctx
