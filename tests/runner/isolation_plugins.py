"""Plugins that only a worker process may run (test_isolation.py): each takes its worker down
or holds it, which the pool must contain. Never call them in the test process."""

import os
import subprocess
import time
from typing import Iterator, Mapping

from vanzel_plugin_runner import CancelRequested
from vanzel_plugin_sdk import DispatchContext, PollOutcome

HOLD_LIMIT = 120.0  # seconds a plugin holds its worker at most (the pool kills it long before)


def gil_spinner(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Yields once, then runs one long loop in C that never lets the interpreter switch threads
    (so the worker's own threads cannot answer either), about a minute on this machine."""
    yield PollOutcome.pending(stage="about to spin")
    total = sum(range(10**9))
    yield PollOutcome.final_(str(total).encode())


def cancel_sleeper(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Swallows the cancel request and sleeps in that step instead of answering."""
    try:
        yield PollOutcome.pending(b"working", stage="working")
    except CancelRequested:
        time.sleep(HOLD_LIMIT)
    yield PollOutcome.final_(b"too late")


def native_print(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Writes a line straight to file descriptor 1, as native code would, then ends."""
    os.write(1, b"native words\n")
    yield PollOutcome.final_(b"written")


def starter(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Starts `params["count"]` short programs in one step; ends with how many of them did not run
    (and the first such one's status and output)."""
    failed = []
    for _ in range(int(params.get("count", "1"))):
        run = subprocess.run(["sh", "-c", "echo ran"], capture_output=True, timeout=60)
        if (run.returncode, run.stdout) != (0, b"ran\n"):
            failed.append(f"{run.returncode}: {run.stdout[-200:]!r} {run.stderr[-200:]!r}")
    yield PollOutcome.final_(str(len(failed)).encode() + b" " + (failed[0].encode() if failed else b""))


PLUGINS = {name: f"{__name__}:{name}" for name in ("gil_spinner", "cancel_sleeper", "native_print", "starter")}
