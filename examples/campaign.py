"""A design campaign: the example plugins of plugins.py run over a few hundred design contexts on a
Dask cluster, each plugin's stream polled to its end on a worker, and the designs ranked by the
host's weighted total (host.py's term weights, lower is better).

Run it with `python3 examples/campaign.py` once the module and Dask are installed
(`python3 -m pip install ".[dask]"`). It starts a local cluster of worker processes, or uses a
running one with `--scheduler tcp://HOST:8786` (whose workers need vanzel_plugin_sdk installed;
the plugins go to them by value with each task). Options: `--designs N` (300), `--workers N` for
the local cluster (2), `--top K` (10) and `--seed S` (0): one seed gives the same designs and the
same ranking on any cluster. A progress bar goes to standard error, the ranking to standard
output.

The contexts go to the workers and the outcomes come back pickled: importing vanzel_plugin_wire
here gives pickle its reducers, and a worker imports it when it unpickles its first context."""

import argparse
import contextlib
import logging
import random
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence, TextIO, Union

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cloudpickle  # type: ignore[import-untyped]  # noqa: E402
from dask.distributed import Client, LocalCluster, as_completed  # noqa: E402

import plugins  # noqa: E402
import vanzel_plugin_wire  # noqa: E402, F401  (pickling of the records)
from host import TERMINAL_KINDS, Plugin, weighted_total  # noqa: E402
from vanzel_plugin_sdk import DispatchContext, PollOutcome, ResidueRef  # noqa: E402

OPERATIONS: Dict[str, Plugin] = {"redesign": plugins.redesign, "unsupported": plugins.unsupported}
FOCUSED_ENTITY = 1
PARTNER_ENTITY = 2


@dataclass(frozen=True)
class Design:
    """One design of the campaign: the operation triggered and the context it captured."""

    number: int
    operation: str
    context: DispatchContext


def designs(count: int, seed: int) -> List[Design]:
    """`count` designs drawn from `seed`: mostly `redesign` of 1 to 12 residues of the focused
    entity, a design mask over part of them and a few residues of its partner; some triggered
    with no entity focused, some of the `unsupported` operation."""
    rng = random.Random(seed)
    made = []
    for number in range(count):
        operation = "unsupported" if rng.random() < 0.1 else "redesign"
        focused = None if rng.random() < 0.1 else FOCUSED_ENTITY
        indexes = sorted(rng.sample(range(1, 401), rng.randint(1, 12)))
        selection = [ResidueRef(FOCUSED_ENTITY, i) for i in indexes]
        mask = [r for r in selection if rng.random() < 0.6]
        mask += [ResidueRef(PARTNER_ENTITY, rng.randrange(1, 200)) for _ in range(rng.randrange(3))]
        made.append(Design(number, operation, DispatchContext(focused, selection, mask)))
    return made


def poll_to_end(operation: str, ctx: DispatchContext) -> PollOutcome:
    """Runs on a worker: polls the operation's stream until it answers with a terminal outcome,
    which goes back to the host."""
    for outcome in OPERATIONS[operation](ctx):
        if outcome.kind in TERMINAL_KINDS:
            return outcome
    raise RuntimeError(f"{operation} ended without a terminal outcome")


@dataclass(frozen=True)
class Ranked:
    total: float
    design: Design
    outcome: PollOutcome


def ranking(campaign: Sequence[Design], outcomes: Sequence[PollOutcome]) -> List[Ranked]:
    """The designs that ended with a scored final outcome, best (lowest weighted total) first,
    equal totals in design order."""
    ranked = [
        Ranked(weighted_total(outcome.score), design, outcome)
        for design, outcome in zip(campaign, outcomes)
        if outcome.kind == "final" and outcome.score is not None
    ]
    ranked.sort(key=lambda r: (r.total, r.design.number))
    return ranked


HEADER = "rank  design  operation  total     selected  designable  assembly"


def row(rank: int, ranked: Ranked) -> str:
    ctx = ranked.design.context
    assembly = ranked.outcome.assembly or b""
    return (
        f"{rank:>4}  {ranked.design.number:>6}  {ranked.design.operation:<9}  {ranked.total:<8.3f}  "
        f"{len(ctx.selection):>8}  {len(ctx.designable):>10}  {len(assembly)} bytes"
    )


def summary(outcomes: Sequence[PollOutcome]) -> str:
    kinds: Dict[str, int] = {}
    for outcome in outcomes:
        kind = outcome.kind if outcome.kind != "final" or outcome.score else "final without a score"
        kinds[kind] = kinds.get(kind, 0) + 1
    return ", ".join(f"{count} {kind}" for kind, count in sorted(kinds.items()))


def report(campaign: Sequence[Design], outcomes: Sequence[PollOutcome], top: int, where: str) -> List[str]:
    """The lines that the campaign prints: what ran where, how the designs ended, and the `top`
    best designs."""
    ranked = ranking(campaign, outcomes)
    lines = [
        f"{len(campaign)} designs {where}: {summary(outcomes)}",
        f"best {min(top, len(ranked))} of {len(ranked)} scored designs by weighted total (lower is better):",
        HEADER,
    ]
    return lines + [row(rank, best) for rank, best in enumerate(ranked[:top], start=1)]


class ProgressBar:
    """A bar on a text stream (standard error), redrawn in place as designs finish."""

    WIDTH = 40

    def __init__(self, total: int, stream: TextIO) -> None:
        self.total = total
        self.stream = stream
        self.drawn = -1

    def update(self, done: int) -> None:
        filled = self.WIDTH * done // self.total
        if filled == self.drawn and done != self.total:
            return
        self.drawn = filled
        bar = "#" * filled + "." * (self.WIDTH - filled)
        self.stream.write(f"\rdesigns [{bar}] {done}/{self.total}")
        if done == self.total:
            self.stream.write("\n")
        self.stream.flush()


def run_campaign(client: Client, campaign: Sequence[Design], progress: ProgressBar) -> List[PollOutcome]:
    """Runs every design on the client's cluster; the outcomes in design order."""
    futures = client.map(
        poll_to_end,
        [d.operation for d in campaign],
        [d.context for d in campaign],
        pure=False,  # one task per design, even for designs of equal content
    )
    position = {future.key: i for i, future in enumerate(futures)}
    outcomes: Dict[int, PollOutcome] = {}
    progress.update(0)
    for done, future in enumerate(as_completed(futures), start=1):  # type: ignore[no-untyped-call]
        outcomes[position[future.key]] = future.result()
        progress.update(done)
    return [outcomes[i] for i in range(len(campaign))]


def local_cluster(workers: int) -> LocalCluster:
    """A cluster of `workers` processes of one thread each on this machine, its scheduler on the
    loopback interface, logging errors only."""
    # Dask's constructors are not annotated.
    return LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=None, silence_logs=logging.ERROR,
    )  # fmt: skip


def positive(text: str) -> int:
    number = int(text)
    if number < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return number


def arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--designs", type=positive, default=300, help="how many designs (300)")
    parser.add_argument("--seed", type=int, default=0, help="what the designs are drawn from (0)")
    parser.add_argument("--top", type=positive, default=10, help="how many of the best to show (10)")
    parser.add_argument("--workers", type=positive, default=2, help="worker processes of the local cluster (2)")
    parser.add_argument("--scheduler", help="the address of a running cluster's scheduler, instead of a local one")
    return parser.parse_args(argv)


def main(argv: Optional[Sequence[str]] = None) -> None:
    args = arguments(argv)
    campaign = designs(args.designs, args.seed)
    # The plugins travel with the tasks, so a cluster's workers need not have this folder; so does
    # this script's worker function, as a script's own functions are pickled by value.
    cloudpickle.register_pickle_by_value(plugins)
    with contextlib.ExitStack() as stack:
        scheduler: Union[str, LocalCluster]
        if args.scheduler:
            scheduler, where = args.scheduler, f"the cluster at {args.scheduler}"
        else:
            scheduler = stack.enter_context(local_cluster(args.workers))
            where = f"a local cluster of {args.workers} worker processes"
        client = stack.enter_context(Client(scheduler))  # type: ignore[no-untyped-call]
        outcomes = run_campaign(client, campaign, ProgressBar(len(campaign), sys.stderr))
    print("\n".join(report(campaign, outcomes, args.top, f"(seed {args.seed}) on {where}")))

if __name__ == "__main__":
    main()
