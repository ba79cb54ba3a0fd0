"""Fixtures shared by the runner's tests."""

import gc
from pathlib import Path
from typing import Callable, List

import pytest

import runner_plugins
from vanzel_plugin_sdk import DispatchContext, PollOutcome, ResidueRef

RUNNER_TESTS = Path(__file__).resolve().parent
EXAMPLES = RUNNER_TESTS.parent.parent / "examples"
TERMINAL_KINDS = ("cancelled", "final", "error")


@pytest.fixture(scope="session")
def plugins_dir() -> Path:
    """The folder of `runner_plugins.py` (what a worker needs on its path to import it)."""
    return RUNNER_TESTS


@pytest.fixture(scope="session")
def examples_dir() -> Path:
    """The repository's examples/ folder."""
    return EXAMPLES


@pytest.fixture
def context() -> DispatchContext:
    """A context with a focused entity, three selected residues and two designable."""
    return DispatchContext(1, [ResidueRef(1, i) for i in (41, 42, 43)], [ResidueRef(1, 42), ResidueRef(1, 43)])


@pytest.fixture
def events():
    """The test plugins' notes (`runner_plugins.EVENTS`), empty at the start; the module's
    threading events cleared. At the end RELEASE is set, so that a plugin still waiting in an
    abandoned step goes on and ends."""
    gc.collect()  # generators that earlier tests left behind run their finally blocks now
    runner_plugins.EVENTS.clear()
    for event in (runner_plugins.ENTERED, runner_plugins.RELEASE, runner_plugins.FINISHED):
        event.clear()
    yield runner_plugins.EVENTS
    runner_plugins.RELEASE.set()


class FakeClock:
    """A clock for the stream model's grace period that moves only when told to."""

    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now

    def advance(self, seconds: float) -> None:
        self.now += seconds


@pytest.fixture
def clock() -> FakeClock:
    """A `FakeClock` to inject as a StreamDriver's `clock`."""
    return FakeClock()


@pytest.fixture
def poll_to_end() -> Callable[..., List[PollOutcome]]:
    """poll_to_end(stream, limit=50, timeout=None): polls `stream` until a terminal outcome and
    returns every outcome; fails after `limit` polls."""

    def run(stream, limit: int = 50, timeout=None) -> List[PollOutcome]:
        outcomes: List[PollOutcome] = []
        for _ in range(limit):
            outcome = stream.poll(timeout=timeout)
            outcomes.append(outcome)
            if outcome.kind in TERMINAL_KINDS:
                return outcomes
        pytest.fail(f"no terminal outcome within {limit} polls: {[o.kind for o in outcomes]}")

    return run
