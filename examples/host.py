"""A small host: it triggers operations, runs example plugins, and polls each stream to its end,
showing what a host reads back. Run it with `python3 examples/host.py`."""

import sys
from pathlib import Path
from typing import Callable, Iterator

sys.path.insert(0, str(Path(__file__).resolve().parent))

from plugins import redesign, unsupported  # noqa: E402

from vanzel_plugin_sdk import DispatchContext, PollOutcome, ResidueRef, ScoreReport  # noqa: E402

Plugin = Callable[[DispatchContext], Iterator[PollOutcome]]

# The host owns the weighting of the raw score terms that plugins report.
TERM_WEIGHTS = {"fa_atr": 0.8, "fa_rep": 0.55, "hbond_sc": 1.1}
BONUS_WEIGHT = 1.0
TERMINAL_KINDS = {"cancelled", "final", "error"}


def trigger(focused: bool) -> DispatchContext:
    """What the orchestrator captures when the user triggers an operation."""
    selection = [ResidueRef(1, i) for i in (41, 42, 43)]
    mask = [ResidueRef(1, 42), ResidueRef(1, 43), ResidueRef(2, 7)]
    return DispatchContext(1 if focused else None, selection, mask)


def weighted_total(report: ScoreReport) -> float:
    pairs = zip(report.term_names, report.whole_pose_terms)
    terms = sum(TERM_WEIGHTS.get(name, 0.0) * value for name, value in pairs)
    return terms + BONUS_WEIGHT * sum(bonus.value for bonus in report.bonus_breakdown)


def describe(outcome: PollOutcome) -> str:
    parts = [f"{outcome.kind:<10}"]
    if outcome.progress is not None:
        parts.append(f"progress {outcome.progress:4.0%}")
    if outcome.stage is not None:
        parts.append(f"stage {outcome.stage!r}")
    if outcome.assembly is not None:
        parts.append(f"assembly {len(outcome.assembly)} bytes")
    report = outcome.score
    if report is not None:
        raw = ", ".join(f"{n}={v:.3f}" for n, v in zip(report.term_names, report.whole_pose_terms))
        parts.append(f"raw [{raw}] over {len(report.per_residue_terms)} residues")
        parts.append(f"weighted total {weighted_total(report):.3f}")
    if outcome.kind == "error":
        parts.append(f"{outcome.error_code}: {outcome.error_message} {outcome.error_details}")
    return ", ".join(parts)


def run(name: str, plugin: Plugin, ctx: DispatchContext) -> PollOutcome:
    """Polls the plugin's stream until it answers with a terminal outcome."""
    print(f"== {name} (focused entity {ctx.focused_entity_id}, {len(ctx.selection)} selected)")
    for poll, outcome in enumerate(plugin(ctx), start=1):
        print(f"  poll {poll}: {describe(outcome)}")
        if outcome.kind in TERMINAL_KINDS:
            return outcome
    raise RuntimeError(f"{name} ended without a terminal outcome")


if __name__ == "__main__":
    final = run("redesign", redesign, trigger(focused=True))
    failed = run("unsupported", unsupported, trigger(focused=False))
    print(f"outcomes: {final.kind}, {failed.kind}")
