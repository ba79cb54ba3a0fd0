"""The plugins that the native runner's driver runs in its workers (which import this module by
name from this folder). The well-behaved ones also run in the test process, through the Python
runner, for the outcomes to compare with; the ones that take their worker down (`aborting`,
`hog`) or hold it (`sleeping`) run only in workers. Whatever waits or allocates does so within a
bound."""

import json
import os
import sys
import time
from typing import Iterator, List, Mapping

from vanzel_plugin_runner import CancelRequested
from vanzel_plugin_sdk import BonusContribution, DispatchContext, PollOutcome, ResidueTermScores, ScoreReport

SLEEP_LIMIT = 120.0  # seconds a step of `sleeping` lasts at most
HOG_LIMIT = 4 << 30  # bytes `hog` allocates at most when nothing stops it


def report(ctx: DispatchContext, value: float) -> ScoreReport:
    """A score with two terms, a row per selected residue and a bonus (0.1 and 0.7 are not exact
    in binary: they show how the float fields travel)."""
    rows = [ResidueTermScores(r.entity_id, r.residue_index, [value, 0.1]) for r in ctx.selection]
    return ScoreReport(["total", "hbond"], [value, value / 4], rows, [BonusContribution("disulfide", 0.7)])


def scored(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Every field of the running outcomes, absent and empty among them; the final assembly
    spells out the context and params the plugin was given."""
    yield PollOutcome.pending(b"a\x00\xff", 0.25, "started", report(ctx, 1.5))
    yield PollOutcome.pending()
    yield PollOutcome.checkpoint(b"", 0.1, "", report(ctx, -2.0))
    given = {
        "focused": ctx.focused_entity_id,
        "selection": [[r.entity_id, r.residue_index] for r in ctx.selection],
        "designable": [[r.entity_id, r.residue_index] for r in ctx.designable],
        "params": dict(params),
    }
    yield PollOutcome.final_(json.dumps(given, sort_keys=True, ensure_ascii=False).encode(), report(ctx, 3.0))


def echo(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Each pending outcome's stage is the params it holds (JSON); final once they hold `stop`."""
    while "stop" not in params:
        yield PollOutcome.pending(stage=json.dumps(dict(params), sort_keys=True))
    yield PollOutcome.final_(json.dumps(dict(params), sort_keys=True).encode())


def counting(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """A pending, a checkpoint and the final outcome."""
    yield PollOutcome.pending(b"a", 0.25, "started")
    yield PollOutcome.checkpoint(b"ab", 0.5, "half way")
    yield PollOutcome.final_(b"abc")


def wandering(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Polled many times: the stage counts the steps (`step <i>`); final after 1,000."""
    for i in range(1000):
        if i % 2 == 0:
            yield PollOutcome.pending(f"pose-{i}".encode(), stage=f"step {i}")
        else:
            yield PollOutcome.checkpoint(stage=f"step {i}")
    yield PollOutcome.final_(b"done")


def raising(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Raises ValueError at its second poll."""
    yield PollOutcome.pending(b"before", stage="about to fail")
    raise ValueError("bad residue 42")


def cancel_aware(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Answers a cancel request with its working pose and its score."""
    for i in range(1000):
        try:
            yield PollOutcome.pending(stage=f"step {i}")
        except CancelRequested:
            yield PollOutcome.cancelled(f"stopped-{i}".encode(), report(ctx, -1.0))
            return
    yield PollOutcome.final_(b"never cancelled")


def cancel_ignoring(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Swallows cancel requests and goes on yielding pending outcomes."""
    for i in range(100000):
        try:
            yield PollOutcome.pending(stage=f"step {i}")
        except CancelRequested:
            pass
    yield PollOutcome.final_(b"never stopped")


def printing(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Prints `params["text"]` to stdout and stderr at each of two polls, then ends."""
    text = params.get("text", "hello")
    for i in range(2):
        print(f"{text} out {i}", flush=True)
        print(f"{text} err {i}", file=sys.stderr, flush=True)
        yield PollOutcome.pending(stage=f"printed {i}")
    yield PollOutcome.final_(text.encode())


# ---- only in workers ----------------------------------------------------------------------------


def aborting(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Yields once, then ends its process with os.abort() (SIGABRT)."""
    yield PollOutcome.pending(stage="about to abort")
    os.abort()
    yield PollOutcome.final_(b"")  # pragma: no cover - never reached


def hog(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Yields once, then allocates 16 MiB blocks until MemoryError (not caught); stops at
    `params["max_bytes"]` (at most HOG_LIMIT) with an error outcome NO_LIMIT."""
    yield PollOutcome.pending(stage="about to allocate")
    limit = min(int(params.get("max_bytes", str(1 << 30))), HOG_LIMIT)
    blocks: List[bytes] = []
    while len(blocks) * (16 << 20) < limit:
        blocks.append(bytes(16 << 20))
    del blocks
    yield PollOutcome.error("NO_LIMIT", "allocated without a MemoryError", {})


def sleeping(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Yields at once, then sleeps `params["seconds"]` (default 1, at most SLEEP_LIMIT) in each
    of its next two steps; final at the third poll."""
    seconds = min(float(params.get("seconds", "1")), SLEEP_LIMIT)
    yield PollOutcome.pending(stage="awake")
    time.sleep(seconds)
    yield PollOutcome.pending(stage="slept")
    time.sleep(seconds)
    yield PollOutcome.final_(b"rested")


PLUGINS = {
    name: f"{__name__}:{name}"
    for name in (
        "scored", "echo", "counting", "wandering", "raising", "cancel_aware", "cancel_ignoring",
        "printing", "aborting", "hog", "sleeping",
    )
}  # fmt: skip
"""Every plugin of this module as ``{name: "native_plugins:name"}``."""
