"""The plugins that benchmarks/runner_speed.py runs, in this process and in workers."""

from __future__ import annotations

from functools import lru_cache
from typing import Iterator

from vanzel_plugin_sdk import (
    BonusContribution,
    DispatchContext,
    PollOutcome,
    ResidueTermScores,
    ScoreReport,
)

ROWS = 5000
TERMS = 20


def forever(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Answers every poll with an empty pending outcome: a poll's cost without a payload."""
    outcome = PollOutcome.pending()
    while True:
        yield outcome


@lru_cache(maxsize=1)
def final_outcome() -> PollOutcome:
    """A final outcome of 5,000 rows x 20 terms, 20 names, 3 bonuses and a 4 KiB assembly."""
    rows = [ResidueTermScores(1, i, [((i + k) % 64) / 8 for k in range(TERMS)]) for i in range(ROWS)]
    report = ScoreReport(
        [f"term_{k}" for k in range(TERMS)],
        [k / 4 for k in range(TERMS)],
        rows,
        [BonusContribution(f"bonus_{k}", -0.5 * (k + 1)) for k in range(3)],
    )
    return PollOutcome.final_(bytes(range(256)) * 16, score=report)


def big_final(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Answers its first poll with the large final outcome (built once per process)."""
    yield final_outcome()


def big_forever(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Answers every poll with a pending outcome carrying the large final outcome's assembly and
    score: the same bytes on the wire but for the state's tag, once per poll of one stream."""
    final = final_outcome()
    outcome = PollOutcome.pending(final.assembly, 0.5, None, final.score)
    while True:
        yield outcome


def small(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """A small stream: three pending outcomes, then a final one with a one-row score."""
    assembly = b"A" * 64
    for step in range(3):
        yield PollOutcome.pending(assembly, step / 3, "working")
    row = ResidueTermScores(1, ctx.selection[0].residue_index if ctx.selection else 0, [1.0, 2.0])
    yield PollOutcome.final_(assembly, score=ScoreReport(["a", "b"], [1.0, 2.0], [row]))
