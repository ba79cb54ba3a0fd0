"""Plugins of the worker service's tests that a worker process imports by name (beside the
runner's shared test plugins in `runner_plugins`)."""

import os
import sys
import time
from typing import Iterator, Mapping

from vanzel_plugin_sdk import DispatchContext, PollOutcome

WAIT_LIMIT = 30.0  # seconds a plugin waits for its release file at most


def held(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Yields ``ready``; at its second poll creates the file ``params["entered"]`` and waits (at
    most WAIT_LIMIT s) until the file ``params["release"]`` exists, then yields final."""
    yield PollOutcome.pending(stage="ready")
    with open(params["entered"], "w"):
        pass
    limit = time.monotonic() + WAIT_LIMIT
    while not os.path.exists(params["release"]) and time.monotonic() < limit:
        time.sleep(0.02)
    yield PollOutcome.final_(b"released" if os.path.exists(params["release"]) else b"gave up")


def context_echo(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Yields the context and params it was given as a pending stage, then final."""
    residues = [(r.entity_id, r.residue_index) for r in ctx.selection]
    yield PollOutcome.pending(stage=repr((ctx.focused_entity_id, residues, sorted(params.items()))))
    yield PollOutcome.final_(b"echoed")


def binary_output(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Writes bytes (one of them not UTF-8) through sys.stdout.buffer, then final."""
    sys.stdout.buffer.write(b"raw \xff bytes\n")
    sys.stdout.buffer.flush()
    yield PollOutcome.final_(b"written")
