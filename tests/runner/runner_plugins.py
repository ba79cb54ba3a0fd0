"""Small plugins that the runner's tests run, in this process and in worker processes (which
import this module by name: it needs nothing but the standard library and the two packages).

In this process, plugins note what happens to them in `EVENTS` as ``(plugin, event)`` pairs
(``"called"``, ``"finally"``, ``"cancel seen"``, ...); the `events` fixture empties it and
resets the module's threading events around each test. Plugins that wait or spin do so for a
bounded time.
"""

import ctypes
import json
import os
import sys
import threading
import time
from typing import Any, Dict, Iterator, List, Mapping, Optional, Tuple

from vanzel_plugin_runner import CancelRequested
from vanzel_plugin_sdk import BonusContribution, DispatchContext, PollOutcome, ScoreReport

EVENTS: List[Tuple[str, str]] = []
ENTERED = threading.Event()  # set by `blocking` once it waits
RELEASE = threading.Event()  # lets `blocking` go on, and stops `spinning`
FINISHED = threading.Event()  # set by `blocking` in its finally block

WAIT_LIMIT = 30.0  # seconds a plugin waits for RELEASE at most


def note(plugin: str, event: str) -> None:
    EVENTS.append((plugin, event))


def report(value: float) -> ScoreReport:
    """A one-term score whose whole-pose value is `value`."""
    return ScoreReport(["total"], [value], [], [BonusContribution("bonus", value / 2)])


# ---- plugins that follow the model ----------------------------------------------------------


def counting(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Well-behaved: a pending, a checkpoint and the final outcome, each with an assembly."""
    note("counting", "called")
    try:
        yield PollOutcome.pending(b"a", 0.25, "started", report(1.0))
        yield PollOutcome.checkpoint(b"ab", 0.5, "half way", report(2.0))
        yield PollOutcome.final_(b"abc", report(3.0))
        note("counting", "resumed after final")
    finally:
        note("counting", "finally")


def echo_params(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Takes params and reads updates: each pending outcome's stage is the params mapping it
    holds (JSON), its assembly what ``yield`` gave back (JSON; ``null`` when resumed with
    ``next()``). Ends with ``final`` once params hold ``stop``."""
    note("echo_params", "called")
    try:
        sent: Any = None
        while "stop" not in params:
            shown = json.dumps(dict(sent), sort_keys=True) if sent is not None else "null"
            sent = yield PollOutcome.pending(shown.encode(), stage=json.dumps(dict(params), sort_keys=True))
        yield PollOutcome.final_(json.dumps(dict(params), sort_keys=True).encode())
    finally:
        note("echo_params", "finally")


def wandering(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Polled many times: even steps carry an assembly ``pose-<i>`` scored ``i``, odd ones none;
    final after 1,000 steps. It does not catch CancelRequested."""
    note("wandering", "called")
    try:
        for i in range(1000):
            if i % 2 == 0:
                yield PollOutcome.pending(f"pose-{i}".encode(), stage=f"step {i}", score=report(float(i)))
            else:
                yield PollOutcome.checkpoint(stage=f"step {i}")
        yield PollOutcome.final_(b"done")
    finally:
        note("wandering", "finally")


def cancel_aware(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Catches CancelRequested at its yield and answers as ``params["answer"]`` says:
    ``cancelled`` (its working pose with its score; the default), ``final``, ``error``,
    ``return`` (ends without an outcome) or ``continue`` (goes on polling)."""
    note("cancel_aware", "called")
    pose = b"working"
    try:
        for i in range(1000):
            try:
                yield PollOutcome.pending(stage=f"step {i}")
            except CancelRequested:
                note("cancel_aware", "cancel seen")
                answer = params.get("answer", "cancelled")
                if answer == "cancelled":
                    yield PollOutcome.cancelled(pose + b"-" + str(i).encode(), report(-1.0))
                elif answer == "final":
                    yield PollOutcome.final_(b"finished anyway")
                elif answer == "error":
                    yield PollOutcome.error("PLUGIN_OWN", "gave up when cancelled", {"step": str(i)})
                elif answer == "return":
                    return
            pose += b"+"
        yield PollOutcome.final_(pose)
    finally:
        note("cancel_aware", "finally")


def cancel_ignoring(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Ignores cancel requests: notes each one and goes on yielding pending outcomes."""
    note("cancel_ignoring", "called")
    try:
        i = 0
        while True:
            try:
                yield PollOutcome.pending(f"ignoring-{i}".encode(), stage=f"step {i}")
            except CancelRequested:
                note("cancel_ignoring", "cancel seen")
            i += 1
    finally:
        note("cancel_ignoring", "finally")


class Countdown:
    """A non-generator iterator: `steps` pending outcomes with assemblies, then final; it
    notes when it is closed."""

    def __init__(self, steps: int) -> None:
        self.left = steps

    def __iter__(self) -> "Countdown":
        return self

    def __next__(self) -> PollOutcome:
        self.left -= 1
        if self.left >= 0:
            return PollOutcome.pending(f"count-{self.left}".encode(), score=report(float(self.left)))
        if self.left == -1:
            return PollOutcome.final_(b"count-done")
        raise StopIteration

    def close(self) -> None:
        note("countdown", "closed")


def countdown(ctx: DispatchContext) -> Countdown:
    """A plugin giving a non-generator iterator (two pending outcomes, then final)."""
    note("countdown", "called")
    return Countdown(2)


def listed(ctx: DispatchContext) -> List[PollOutcome]:
    """A plugin giving a list (iterable, not an iterator)."""
    note("listed", "called")
    return [PollOutcome.pending(stage="only"), PollOutcome.final_(b"listed")]


# ---- how plugins are called -------------------------------------------------------------------


def _called_with(args: Tuple[Any, ...]) -> Iterator[PollOutcome]:
    shown = [type(a).__name__ for a in args]
    yield PollOutcome.final_(",".join(shown).encode())


def one_arg(ctx: DispatchContext) -> Iterator[PollOutcome]:
    return _called_with((ctx,))


def two_args(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    return _called_with((ctx, params))


def params_defaulted(ctx: DispatchContext, params: Optional[Mapping[str, str]] = None) -> Iterator[PollOutcome]:
    return _called_with((ctx, params))


def star_args(*args: Any) -> Iterator[PollOutcome]:
    return _called_with(args)


def keyword_params(ctx: DispatchContext, *, params: Optional[Mapping[str, str]] = None) -> Iterator[PollOutcome]:
    return _called_with((ctx, params))


class CallableObject:
    """A plugin that is an object with ``__call__(self, ctx)``."""

    def __call__(self, ctx: DispatchContext) -> Iterator[PollOutcome]:
        return _called_with((ctx,))


# ---- plugins that break the model -------------------------------------------------------------


class PluginFault(Exception):
    """An exception type of a plugin's own."""


def raising(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Raises ValueError at its second poll."""
    note("raising", "called")
    try:
        yield PollOutcome.pending(b"before", stage="about to fail")
        raise ValueError("bad residue 42")
    finally:
        note("raising", "finally")


def raising_own(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Raises an exception of its own type, with a cause, at its first poll."""
    try:
        {}["missing"]
    except KeyError as exc:
        raise PluginFault("lost the rotamer library") from exc
    yield PollOutcome.final_(b"")  # pragma: no cover - never reached


def raising_at_call(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Raises when called, before giving an iterator."""
    raise RuntimeError("cannot start")


def system_exit(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Calls sys.exit(4) at its first poll."""
    note("system_exit", "called")
    try:
        sys.exit(4)
        yield PollOutcome.final_(b"")  # pragma: no cover - never reached
    finally:
        note("system_exit", "finally")


def interrupted(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Raises KeyboardInterrupt at its second poll."""
    note("interrupted", "called")
    try:
        yield PollOutcome.pending(stage="working")
        raise KeyboardInterrupt
    finally:
        note("interrupted", "finally")


class Unprintable(Exception):
    def __str__(self) -> str:
        raise RuntimeError("no text")


def raising_unprintable(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Raises an exception whose ``str()`` raises."""
    raise Unprintable()
    yield  # pragma: no cover - makes this a generator


def raising_long(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Raises ValueError whose message is ``params["size"]`` characters long (a surrogate at its
    middle), caused by a chain of ``params["chain"]`` LookupErrors of 400 characters each."""
    cause: Optional[BaseException] = None
    for i in range(int(params.get("chain", "0"))):
        try:
            raise LookupError(f"link {i} " + "x" * 400) from cause
        except LookupError as exc:
            cause = exc
    half = int(params["size"]) // 2
    raise ValueError("m" * (half - 1) + "\ud800" + "n" * half) from cause
    yield PollOutcome.final_(b"")  # pragma: no cover - never reached


def bad_outcome(ctx: DispatchContext) -> Iterator[Any]:
    """Yields a dict where a PollOutcome belongs."""
    note("bad_outcome", "called")
    try:
        yield PollOutcome.pending(stage="fine so far")
        yield {"kind": "final"}
        note("bad_outcome", "resumed after the dict")
    finally:
        note("bad_outcome", "finally")


def not_iterable(ctx: DispatchContext) -> int:
    """Returns an int instead of an iterable."""
    return 42


async def awaiting(ctx: DispatchContext) -> PollOutcome:
    """A coroutine function: calling it gives a coroutine, not an iterator."""
    return PollOutcome.final_(b"never")


def no_terminal(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Two pending outcomes, then returns without a terminal one."""
    note("no_terminal", "called")
    try:
        yield PollOutcome.pending(stage="one")
        yield PollOutcome.pending(stage="two")
    finally:
        note("no_terminal", "finally")


def stubborn_finally(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Yields final, and yields again from its finally block when closed (so closing it raises
    RuntimeError inside the runner)."""
    note("stubborn_finally", "called")
    try:
        yield PollOutcome.final_(b"stubborn")
    finally:
        note("stubborn_finally", "finally")
        yield PollOutcome.pending(stage="will not close")


def blocking(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Yields ``before``, then at the next poll waits (at most WAIT_LIMIT s) for RELEASE and
    yields ``after``, then pending outcomes; sets FINISHED when it finishes."""
    note("blocking", "called")
    try:
        yield PollOutcome.pending(b"before", stage="before")
        ENTERED.set()
        released = RELEASE.wait(WAIT_LIMIT)
        note("blocking", "released" if released else "gave up waiting")
        while True:
            yield PollOutcome.pending(b"after", stage="after")
    finally:
        note("blocking", "finally")
        FINISHED.set()


# ---- plugins for worker processes (never run these in the test process) -----------------------


def spinning(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Yields once, then spins on the processor (without yielding) until RELEASE is set or
    ``params["seconds"]`` (default 60) have passed, then yields final."""
    yield PollOutcome.pending(stage="about to spin")
    limit = time.monotonic() + float(params.get("seconds", "60"))
    spins = 0
    while not RELEASE.is_set() and time.monotonic() < limit:
        spins += 1
    yield PollOutcome.final_(str(spins).encode())


def printing(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Prints ``params["text"]`` (default ``hello``) to stdout and to stderr at each poll, and a
    line without its end, then final at its third poll."""
    text = params.get("text", "hello")
    for i in range(2):
        print(f"{text} out {i}", flush=True)
        print(f"{text} err {i}", file=sys.stderr, flush=True)
        yield PollOutcome.pending(stage=f"printed {i}")
    sys.stdout.write(f"{text} unended")
    sys.stdout.flush()
    yield PollOutcome.final_(text.encode())


def segfault(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Yields once, then reads address 0 through ctypes: the process dies of SIGSEGV."""
    yield PollOutcome.pending(b"before the crash", stage="about to crash")
    ctypes.string_at(0)
    yield PollOutcome.final_(b"")  # pragma: no cover - never reached


def exits(ctx: DispatchContext) -> Iterator[PollOutcome]:
    """Yields once, then ends its process with os._exit(3)."""
    yield PollOutcome.pending(stage="about to exit")
    os._exit(3)
    yield PollOutcome.final_(b"")  # pragma: no cover - never reached


def memory_hog(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Yields once, then allocates 16 MiB blocks until MemoryError (which it does not catch).
    Stops at ``params["max_bytes"]`` (default 1 GiB) with an error outcome ``NO_LIMIT``, so that
    it cannot take the machine's memory when no limit is set."""
    yield PollOutcome.pending(stage="about to allocate")
    limit = int(params.get("max_bytes", str(1 << 30)))
    blocks: List[bytes] = []
    while len(blocks) * (16 << 20) < limit:
        blocks.append(bytes(16 << 20))
    held = len(blocks) * (16 << 20)
    del blocks
    yield PollOutcome.error("NO_LIMIT", "allocated without a MemoryError", {"bytes": str(held)})


def sleeper(ctx: DispatchContext, params: Mapping[str, str]) -> Iterator[PollOutcome]:
    """Sleeps ``params["seconds"]`` (default 1) at each poll; final at the third poll."""
    seconds = float(params.get("seconds", "1"))
    for i in range(2):
        time.sleep(seconds)
        yield PollOutcome.pending(stage=f"slept {i}")
    time.sleep(seconds)
    yield PollOutcome.final_(b"rested")


PLUGINS: Dict[str, str] = {
    name: f"{__name__}:{name}"
    for name in (
        "counting", "echo_params", "wandering", "cancel_aware", "cancel_ignoring", "countdown",
        "listed", "one_arg", "two_args", "raising", "raising_own", "raising_at_call",
        "system_exit", "interrupted", "bad_outcome", "not_iterable", "no_terminal",
        "stubborn_finally", "blocking", "spinning", "printing", "segfault", "exits",
        "memory_hog", "sleeper",
    )
}  # fmt: skip
"""Every plugin of this module as ``{name: "runner_plugins:name"}``, for a pool or a worker."""
