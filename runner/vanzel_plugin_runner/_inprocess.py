"""Running a plugin in this process: ``start()`` and ``InProcessStream``."""

from __future__ import annotations

import math
import numbers
import threading
from typing import Any, Callable, Dict, Mapping, Optional

from vanzel_plugin_sdk import DispatchContext, PollOutcome

from . import codes
from ._model import StreamDriver
from ._params import validate_params
from ._stream import Stream

__all__ = ["InProcessStream", "start"]


def start(
    plugin: Callable[..., Any],
    context: DispatchContext,
    params: Optional[Mapping[str, str]] = None,
    *,
    cancel_grace: float = 5.0,
) -> "InProcessStream":
    """Starts a stream of `plugin` in this process and returns it at once.

    `plugin` is called at the first poll, as ``plugin(context, params)`` when its signature
    binds two positional arguments, else as ``plugin(context)``; it gives an iterable of
    ``PollOutcome`` (typically it is a generator function). `params` is a mapping of ``str`` to
    ``str`` (``None``: empty), ``TypeError`` otherwise; the plugin receives it as a read-only
    ``StreamParams``. `cancel_grace` is how many seconds after ``cancel()`` the plugin may go on
    before the stream ends with ``CANCEL_IGNORED``.

    In process nothing is contained: the plugin shares this interpreter, its memory and its
    crashes; a ``KeyboardInterrupt`` inside it reaches the caller of ``poll()``. Use a ``Pool``
    to run plugins in worker processes.
    """
    checked = validate_params(params, allow_none=True)
    return InProcessStream(StreamDriver(plugin, context, checked, cancel_grace=cancel_grace))


def _deadline(timeout: Optional[float]) -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    seconds = float(timeout)
    if not seconds > 0.0:
        raise ValueError(f"timeout must be a number of seconds > 0, not {timeout!r}")
    return None if math.isinf(seconds) else seconds


class InProcessStream(Stream):
    """A stream whose plugin runs in this process (made by ``start()``).

    A poll without a timeout runs the plugin's step on the calling thread. A poll with a
    timeout runs it on a helper thread and waits at most that long; when time runs out the
    stream ends with ``DEADLINE_EXCEEDED`` and the step is abandoned, not stopped: Python
    cannot stop a thread, so the plugin's code goes on until it next yields (the stream then
    closes it) or forever. Only a worker process (``Pool``) contains a plugin that hangs.
    """

    __slots__ = ("_driver",)

    def __init__(self, driver: StreamDriver) -> None:
        """Wraps `driver`, the stream model of this stream."""
        self._driver = driver

    def poll(self, timeout: Optional[float] = None) -> PollOutcome:
        """Resumes the plugin to its next outcome and returns it; see ``Stream.poll``.
        `timeout` (seconds, > 0) runs the step on a helper thread, abandoned on time-out."""
        seconds = _deadline(timeout)
        driver = self._driver
        if seconds is None:
            return driver.step()
        result: Dict[str, Any] = {}
        done = threading.Event()

        def run() -> None:
            try:
                result["outcome"] = driver.step()
            except BaseException as exc:  # noqa: B036 - handed to the polling thread
                result["error"] = exc
            finally:
                done.set()

        threading.Thread(target=run, name="vanzel-plugin-poll", daemon=True).start()
        if not done.wait(seconds):
            return driver.end_with(
                PollOutcome.error(
                    codes.DEADLINE_EXCEEDED,
                    f"plugin did not answer a poll within {seconds} s",
                    {"timeout_seconds": str(seconds)},
                )
            )
        if "error" in result:
            error = result.pop("error")
            try:
                raise error
            finally:
                del error
        outcome: PollOutcome = result["outcome"]
        return outcome

    def cancel(self) -> None:
        """Asks the plugin to stop at the next poll; see ``Stream.cancel``."""
        self._driver.request_cancel()

    def update(self, params: Mapping[str, str]) -> None:
        """Replaces the params from the next poll on; see ``Stream.update``."""
        self._driver.request_update(validate_params(params))

    def close(self) -> None:
        """Ends the stream and closes the plugin; see ``Stream.close``."""
        self._driver.close()

    @property
    def ended(self) -> bool:
        """Whether the stream has ended, by a terminal outcome or by ``close()``."""
        return self._driver.ended

    @property
    def outcome(self) -> Optional[PollOutcome]:
        """The terminal outcome that ended the stream, or ``None``."""
        return self._driver.outcome

    @property
    def plugin(self) -> Callable[..., Any]:
        """The plugin callable this stream runs."""
        return self._driver.plugin

    @property
    def params(self) -> Mapping[str, str]:
        """The params the plugin currently sees (its ``StreamParams``; an update shows here
        once a poll has delivered it)."""
        return self._driver.params
