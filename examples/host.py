"""A small host: it triggers operations, runs example plugins, and polls each stream to its end,
showing what a host reads back. Run it with `python3 examples/host.py`; with `--isolated`, each
plugin runs in a worker process of its own (the `runner` extra: grpcio), and the host prints the
same."""

import argparse
import sys
from contextlib import ExitStack
from pathlib import Path
from typing import Callable, Iterator, List, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

from plugins import redesign, unsupported  # noqa: E402

from vanzel_plugin_runner import Pool, Stream, start  # noqa: E402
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


def run(name: str, stream: Stream, ctx: DispatchContext) -> PollOutcome:
    """Polls the plugin's stream until it answers with a terminal outcome (a plugin that stops
    without one, raises or dies gives an `error` outcome: the stream always ends with one)."""
    print(f"== {name} (focused entity {ctx.focused_entity_id}, {len(ctx.selection)} selected)")
    poll = 0
    with stream:
        while True:
            poll += 1
            outcome = stream.poll(timeout=60.0)
            print(f"  poll {poll}: {describe(outcome)}")
            if outcome.kind in TERMINAL_KINDS:
                return outcome


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(description="Runs the example plugins and shows their outcomes.")
    parser.add_argument(
        "--isolated", action="store_true", help="run the plugins in worker processes (needs grpcio)"
    )
    args = parser.parse_args(argv)
    focused, unfocused = trigger(focused=True), trigger(focused=False)
    with ExitStack() as resources:
        if args.isolated:
            pool = resources.enter_context(Pool({"redesign": redesign, "unsupported": unsupported}))
            first, second = pool.start("redesign", focused), pool.start("unsupported", unfocused)
        else:
            first, second = start(redesign, focused), start(unsupported, unfocused)
        final = run("redesign", first, focused)
        failed = run("unsupported", second, unfocused)
    print(f"outcomes: {final.kind}, {failed.kind}")


if __name__ == "__main__":
    main()
