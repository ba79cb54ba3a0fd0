"""A design campaign: the example plugins of plugins.py run over a few hundred design contexts on a
Dask cluster, each plugin's stream polled to its end on a worker, and the designs ranked by the
host's weighted total (host.py's term weights, lower is better).

Run it with `python3 examples/campaign.py` once the module and Dask are installed
(`python3 -m pip install ".[dask]"`). It starts a local cluster of worker processes, or uses a
running one with `--scheduler tcp://HOST:8786` (whose workers need vanzel_plugin_sdk installed;
the plugins go to them by value with each task). Options: `--designs N` (300, at most 100,000),
`--workers N` for the local cluster (2, at most one per core), `--batch N` designs per task (by
default, enough for about four tasks per worker thread), `--top K` (10), `--seed S` (0): one seed
gives the same designs and the same ranking on any cluster and in any batches, and
`--connect-timeout SECONDS` (10) for a running cluster's scheduler. A progress bar goes to
standard error, the ranking to standard output.

The contexts go to the workers and the outcomes come back pickled: importing vanzel_plugin_wire
here gives pickle its reducers, and a worker imports it when it unpickles its first context.

A failure or a refused argument is one line on standard error with exit status 1, an interrupt
(Ctrl-C) one line with status 130 once the cluster is shut down in order. The
arguments are checked before Dask is imported. While the cluster starts or stops, an interrupt
waits for that to end (at most the connect timeout for a running cluster), and the local
cluster's worker processes leave interrupts to this one, which stops them (see
interrupts_held)."""

import argparse
import logging
import math
import os
import pickle
import queue
import random
import re
import signal
import sys
import time
from contextlib import contextmanager, suppress
from dataclasses import dataclass
from multiprocessing import resource_tracker
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, NoReturn, Optional, Sequence, TextIO, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent))

import plugins  # noqa: E402
import vanzel_plugin_wire  # noqa: E402, F401  (pickling of the records)
from host import TERMINAL_KINDS, Plugin, weighted_total  # noqa: E402
from vanzel_plugin_sdk import DispatchContext, PollOutcome, ResidueRef  # noqa: E402

if TYPE_CHECKING:
    from dask.distributed import Client, LocalCluster

PROGRAM = "campaign.py"
MAX_DESIGNS = 100_000  # a few hundred MB of records and outcomes at most, on one machine
TASKS_PER_THREAD = 4  # the default batch size leaves about this many tasks to each worker thread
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


def poll_batch(operations: Sequence[str], contexts: bytes) -> bytes:
    """Runs on a worker: one task's designs (their operations, and their contexts pickled
    together), each polled to its end in turn; their outcomes in the same order, pickled
    together. A task carries many designs, since one design takes far less time than a task's own
    cost in the cluster. Its contexts and outcomes travel as one pickle each: Dask's scheduler
    would otherwise unpickle and pickle again every context of the graph, and Dask moves the items
    of a returned list one by one, at a cost of its own for each; the host's process, which runs
    the scheduler, would spend on that the processor time that its workers need."""
    designs = zip(operations, pickle.loads(contexts))
    outcomes = [poll_to_end(operation, ctx) for operation, ctx in designs]
    return pickle.dumps(outcomes, protocol=pickle.HIGHEST_PROTOCOL)


def batches(count: int, size: int) -> List[range]:
    """The positions of `count` designs cut into runs of `size` (the last one may be shorter)."""
    return [range(start, min(start + size, count)) for start in range(0, count, size)]


def default_batch(count: int, threads: int) -> int:
    """Designs per task when none is named: about TASKS_PER_THREAD tasks for each worker thread,
    so that the threads share the work evenly and the progress bar moves."""
    return max(1, math.ceil(count / (TASKS_PER_THREAD * max(1, threads))))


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
        self.open = False  # drawn, and its line not ended yet

    def update(self, done: int) -> None:
        filled = self.WIDTH * done // self.total
        if filled == self.drawn and done != self.total:
            return
        self.drawn = filled
        bar = "#" * filled + "." * (self.WIDTH - filled)
        self.stream.write(f"\rdesigns [{bar}] {done}/{self.total}")
        self.open = done != self.total
        if not self.open:
            self.stream.write("\n")
        self.stream.flush()

    def end_line(self) -> None:
        """Ends the bar's line where it stopped, so that what follows starts a line of its own."""
        if self.open:
            self.stream.write("\n")
            self.stream.flush()
            self.open = False


# What an interrupt puts among the finished tasks (see interrupts_queued).
INTERRUPTED = object()


@dataclass
class Submitted:
    """A campaign's tasks on a cluster: each one's future and the positions of its designs, and
    the queue that each future goes to once it has finished (and an interrupt's INTERRUPTED)."""

    futures: List[Any]  # Dask's futures (generic in recent releases only)
    runs: List[range]
    finished: "queue.SimpleQueue[Any]"


def submit(client: "Client", campaign: Sequence[Design], batch: int) -> Submitted:
    """Sends every design to the client's cluster, `batch` designs per task, in one graph."""
    runs = batches(len(campaign), batch)
    futures = client.map(  # type: ignore[no-untyped-call, unused-ignore]
        poll_batch,
        [[campaign[i].operation for i in run] for run in runs],
        [pickle.dumps([campaign[i].context for i in run], protocol=pickle.HIGHEST_PROTOCOL) for run in runs],
        pure=False,  # one task per batch, even for batches of equal content
    )
    finished: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
    for future in futures:
        future.add_done_callback(finished.put)  # type: ignore[no-untyped-call, unused-ignore]
    return Submitted(futures, runs, finished)


def cancel(client: "Client", submitted: Submitted, timeout: float) -> None:
    """Cancels the submitted tasks, so that the scheduler forgets them. A scheduler may take a
    graph in the background, so that the cancelling, sent after it, overtakes it and finds
    nothing to cancel, and the tasks stay on the cluster for a client that is gone. One graph's
    tasks are taken at once: once the scheduler knows the first, they can be cancelled."""
    deadline = time.monotonic() + timeout
    while not known(client, submitted.futures[0].key) and time.monotonic() < deadline:
        time.sleep(0.01)
    client.cancel(submitted.futures)  # type: ignore[no-untyped-call, unused-ignore]


def known(client: "Client", key: Any) -> bool:
    """Whether the scheduler knows a task of this key."""
    scheduler = client.scheduler
    assert scheduler is not None, "a connected client has its scheduler"
    status = client.sync(scheduler.get_task_status, keys=[key])  # type: ignore[no-untyped-call, unused-ignore]
    return status.get(key) is not None  # type: ignore[no-any-return, unused-ignore]


def gather(submitted: Submitted, count: int, progress: ProgressBar) -> List[PollOutcome]:
    """The outcomes of the submitted tasks' `count` designs, in design order whatever the
    batches, as the tasks finish; KeyboardInterrupt once an interrupt is queued among them."""
    position = {future.key: run for future, run in zip(submitted.futures, submitted.runs)}
    outcomes: Dict[int, PollOutcome] = {}
    progress.update(0)
    for _ in submitted.futures:
        future = submitted.finished.get()
        if future is INTERRUPTED:
            raise KeyboardInterrupt
        batch: List[PollOutcome] = pickle.loads(future.result())
        outcomes.update(zip(position[future.key], batch))
        progress.update(len(outcomes))
    return [outcomes[i] for i in range(count)]


def local_cluster(workers: int) -> "LocalCluster":
    """A cluster of `workers` processes of one thread each on this machine, logging errors only,
    listening on the loopback interface only. No dashboard; the HTTP servers that Dask starts
    whatever is asked take free loopback ports: the scheduler's instead of the dashboard's 8787,
    the workers' instead of a port on every interface (as older releases of Dask do)."""
    from dask.distributed import LocalCluster

    # Dask's constructors are not annotated.
    return LocalCluster(  # type: ignore[no-untyped-call, unused-ignore]
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        worker_dashboard_address="127.0.0.1:0",
        silence_logs=logging.ERROR,
    )  # fmt: skip


class CampaignError(Exception):
    """A failure that the campaign reports in one line (exit status 1)."""


class Refused(Exception):
    """Arguments that the campaign refuses (one line too, exit status 1)."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise Refused(message)


def positive(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if number < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return number


def design_count(text: str) -> int:
    number = positive(text)
    if number > MAX_DESIGNS:
        raise argparse.ArgumentTypeError(f"{text} is more than {MAX_DESIGNS:,} designs")
    return number


def cores() -> int:
    """The cores that this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def worker_count(text: str) -> int:
    number = positive(text)
    if number > cores():
        raise argparse.ArgumentTypeError(
            f"{text} worker processes on {cores()} cores: a worker has one thread, so more than one per core only adds cost"
        )  # fmt: skip
    return number


def seconds(text: str) -> float:
    try:
        number = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not 0 < number <= 3600:
        raise argparse.ArgumentTypeError(f"{text} is not a time above 0 and up to 3600 seconds")
    return number


ADDRESS = re.compile(r"(?:tcp://)?(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+):([0-9]{1,5})")


def scheduler_address(text: str) -> str:
    """A scheduler's TCP address, tcp://HOST:PORT (HOST:PORT means the same)."""
    match = ADDRESS.fullmatch(text)
    if match is None or not 0 < int(match.group(2)) < 65536:
        raise argparse.ArgumentTypeError(f"{text!r} is not a scheduler's address (tcp://HOST:PORT)")
    return f"tcp://{match.group(1)}:{int(match.group(2))}"


def arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = Parser(prog=PROGRAM, description=__doc__.split("\n\n")[0])
    parser.add_argument("--designs", type=design_count, default=300, help=f"how many designs (300, at most {MAX_DESIGNS:,})")
    parser.add_argument("--seed", type=int, default=0, help="what the designs are drawn from (0)")
    parser.add_argument("--top", type=positive, default=10, help="how many of the best to show (10)")
    parser.add_argument("--workers", type=worker_count, help="worker processes of the local cluster (2, at most one per core)")
    parser.add_argument("--batch", type=positive, help="designs per task (enough for about four tasks per worker thread)")
    parser.add_argument("--scheduler", type=scheduler_address, help="the address of a running cluster's scheduler (tcp://HOST:PORT), instead of a local one")
    parser.add_argument("--connect-timeout", type=seconds, default=10.0, help="how long to try to reach the scheduler, in seconds (10)")
    args = parser.parse_args(argv)
    if args.scheduler is not None and args.workers is not None:
        raise Refused("--workers is for a local cluster; the one at --scheduler has its own")
    args.workers = args.workers or 2
    return args


# ---- interrupts ---------------------------------------------------------------------------------


@contextmanager
def interrupts_held() -> Iterator[None]:
    """Holds SIGINT back for the block: blocked in this thread, and so in the threads started
    meanwhile (Dask's), and ignored, so that the processes started meanwhile (the local cluster's
    workers, which get the terminal's interrupt too) ignore it for good and leave it to this one,
    which stops them in order. An interrupt that comes meanwhile waits (Linux keeps a blocked
    signal pending even while it is ignored) rather than tearing through Dask while it starts or
    stops a cluster, and is raised when the block ends, or within interrupts_queued."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, handler)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


@contextmanager
def interrupts_queued(into: "queue.SimpleQueue[Any]") -> Iterator[None]:
    """Within interrupts_held: raises KeyboardInterrupt on entry for an interrupt that waited;
    otherwise lets SIGINT through for the block as INTERRUPTED put into `into` (from a thread of
    Dask's, each future goes there as it finishes), for the block to take as an interrupt where
    it chooses, and holds it back again afterwards. A KeyboardInterrupt raised wherever this
    thread happens to be can land in a finalizer that Dask's objects run, where Python reports it
    and goes on (the campaign ran to its end), or in Dask's own waiting, which then logs a
    traceback of its own. SimpleQueue.put may run in a signal handler while this thread waits in
    that queue's get."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return

    def interrupted(signum: int, frame: Any) -> None:
        into.put(INTERRUPTED)

    if signal.SIGINT in signal.sigpending():
        signal.sigwait({signal.SIGINT})  # taken, so that it is not raised again
        raise KeyboardInterrupt
    try:
        signal.signal(signal.SIGINT, interrupted)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        signal.signal(signal.SIGINT, signal.SIG_IGN)


# ---- the campaign ---------------------------------------------------------------------------


def connect(address: str, timeout: float) -> "Client":
    from dask.distributed import Client

    try:
        client = Client(address, timeout=timeout)  # type: ignore[no-untyped-call, unused-ignore]
    except OSError:
        raise CampaignError(f"no scheduler answered at {address} within {timeout:g} s") from None
    try:
        client.wait_for_workers(1, timeout=timeout)
    except Exception:  # Dask's own TimeoutError, or the connection lost meanwhile
        client.close(timeout=timeout)  # type: ignore[no-untyped-call, unused-ignore]
        raise CampaignError(f"the cluster at {address} has no worker (waited {timeout:g} s)") from None
    return client


def quiet_closing_logs() -> None:
    """Runs on each worker of the local cluster, and in this process, before the cluster and the
    client are closed: a worker that closes while its periodic heartbeat to the scheduler is under
    way closes that heartbeat's connection itself, and Dask logs the heartbeat's failure as an
    error with a traceback, whatever the order of the shutdown; a connection's sender stopped while
    it waited leaves a timed-out future behind, which asyncio logs as "Future exception was never
    retrieved" when it is collected. The campaign is over by then; what a process logs about its
    own closing no longer matters."""
    for name in ("distributed", "asyncio"):
        logging.getLogger(name).setLevel(logging.CRITICAL)


def shut_down(
    client: "Optional[Client]", cluster: "Optional[LocalCluster]", submitted: Optional[Submitted], timeout: float
) -> None:
    """In order: cancels the tasks, so that the scheduler forgets those not gathered yet and has
    nothing more to tell the client (a running cluster would otherwise keep them for a client that
    is gone); closes the client; then closes the local cluster: its workers, then its scheduler."""
    quiet_closing_logs()
    if client is not None:
        # Both at best: a connection already lost, or a worker gone, leaves nothing to tell.
        with suppress(Exception):
            if submitted is not None:
                cancel(client, submitted, timeout)
            if cluster is not None:
                client.run(quiet_closing_logs)  # type: ignore[no-untyped-call, unused-ignore]
        client.close(timeout=timeout)  # type: ignore[no-untyped-call, unused-ignore]
    if cluster is not None:
        cluster.close(timeout=timeout)  # type: ignore[no-untyped-call, unused-ignore]


def on_cluster(args: argparse.Namespace, campaign: Sequence[Design], progress: ProgressBar) -> Tuple[List[PollOutcome], str]:
    """Runs the campaign on a local cluster or the one at --scheduler; the outcomes, and where
    they ran."""
    # Multiprocessing's resource tracker, which the cluster's processes need, lets SIGINT through
    # again in the thread that starts it: started now, before interrupts are held, it leaves them
    # held in every thread.
    resource_tracker.ensure_running()
    with interrupts_held():
        try:
            import cloudpickle  # type: ignore[import-untyped]
            import distributed  # noqa: F401
        except ImportError as missing:
            raise CampaignError(f"needs Dask ({missing}): python3 -m pip install \"dask[distributed]\"") from None
        # The plugins travel with the tasks, so a cluster's workers need not have this folder;
        # so does this script's worker function, as a script's own functions are pickled by value.
        cloudpickle.register_pickle_by_value(plugins)
        if __name__ != "__main__":  # imported: its functions go by value too
            cloudpickle.register_pickle_by_value(sys.modules[__name__])
        cluster: "Optional[LocalCluster]" = None
        client: "Optional[Client]" = None
        submitted: Optional[Submitted] = None
        try:
            if args.scheduler:
                where = f"the cluster at {args.scheduler}"
                client = connect(args.scheduler, args.connect_timeout)
            else:
                where = f"a local cluster of {args.workers} worker process{'es' if args.workers > 1 else ''}"
                cluster = local_cluster(args.workers)
                client = connect(cluster.scheduler_address, args.connect_timeout)
            threads = sum(client.nthreads().values())  # type: ignore[no-untyped-call, unused-ignore]
            batch = args.batch or default_batch(len(campaign), threads)
            submitted = submit(client, campaign, batch)
            with interrupts_queued(submitted.finished):
                outcomes = gather(submitted, len(campaign), progress)
        finally:
            progress.end_line()
            shut_down(client, cluster, submitted, args.connect_timeout)
    return outcomes, where


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The campaign; its exit status."""
    progress: Optional[ProgressBar] = None
    try:
        args = arguments(argv)
        campaign = designs(args.designs, args.seed)
        progress = ProgressBar(len(campaign), sys.stderr)
        outcomes, where = on_cluster(args, campaign, progress)
        print("\n".join(report(campaign, outcomes, args.top, f"(seed {args.seed}) on {where}")))
        return 0
    except KeyboardInterrupt:
        failure, status = "interrupted", 130
    except Refused as refused:
        failure, status = f"{refused} (see {PROGRAM} --help)", 1
    except CampaignError as error:
        failure, status = str(error), 1
    except Exception as error:  # a task's failure on a worker, a lost connection: said in one line
        failure, status = f"{type(error).__name__}: {error}", 1
    if progress is not None:
        progress.end_line()
    print(f"{PROGRAM}: {failure}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
