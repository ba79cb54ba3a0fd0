"""Two example plugins. A plugin operation is a stream: here a generator that the host polls,
and that answers each poll with a PollOutcome."""

from typing import Iterator

from vanzel_plugin_sdk import (
    BonusContribution,
    DispatchContext,
    PollOutcome,
    ResidueTermScores,
    ScoreReport,
)

TERMS = ["fa_atr", "fa_rep", "hbond_sc"]


def score(assembly: bytes, ctx: DispatchContext) -> ScoreReport:
    """A made-up raw score: one row per selected residue, unweighted (the host weights it)."""
    rows = [
        ResidueTermScores(r.entity_id, r.residue_index, [-1.25 * (i + 1), 0.5, -0.25])
        for i, r in enumerate(ctx.selection)
    ]
    whole_pose = [sum(row.terms[t] for row in rows) for t in range(len(TERMS))]
    bonuses = [BonusContribution("DisulfideCountScore", -float(len(assembly) % 3))]
    return ScoreReport(TERMS, whole_pose, rows, bonuses)


def redesign(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Redesigns the selected residues that the design mask allows, in a few stages."""
    designable = {(r.entity_id, r.residue_index) for r in ctx.designable}
    targets = [r for r in ctx.selection if (r.entity_id, r.residue_index) in designable]
    assembly = b"ASSEMBLY:" + bytes(r.residue_index % 256 for r in ctx.selection)

    yield PollOutcome.pending(progress=0.0, stage="packing rotamers")
    for step, residue in enumerate(targets, start=1):
        assembly += bytes([residue.residue_index % 256])
        progress = step / (len(targets) + 1)
        yield PollOutcome.pending(assembly, progress, f"mutating residue {residue.residue_index}")
    yield PollOutcome.checkpoint(assembly, 0.9, "minimised", score=score(assembly, ctx))
    yield PollOutcome.final_(assembly, score=score(assembly, ctx))


def unsupported(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Gives up: without a focused entity there is nothing to work on."""
    yield PollOutcome.pending(stage="checking input")
    if ctx.focused_entity_id is None:
        yield PollOutcome.error(
            "NO_FOCUS",
            "this operation needs a focused entity",
            {"selection_size": str(len(ctx.selection)), "hint": "focus an entity first"},
        )
        return
    yield PollOutcome.final_(b"")
