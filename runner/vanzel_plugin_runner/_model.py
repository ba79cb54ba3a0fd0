"""The stream model: how a plugin is called, resumed, cancelled, updated and ended.

``StreamDriver`` is its one implementation. It starts no thread and does no I/O: the in-process
stream wraps one, and a worker process holds one per stream it serves.
"""

from __future__ import annotations

import inspect
import threading
import time
import traceback
from collections.abc import Generator
from typing import Any, Callable, Dict, Iterator, Mapping, Optional

from vanzel_plugin_sdk import DispatchContext, PollOutcome, ScoreReport

from . import codes
from ._params import StreamParams

__all__ = ["CancelRequested", "StreamBusy", "StreamDriver", "StreamEnded", "type_name"]

TERMINAL_KINDS = frozenset(("cancelled", "final", "error"))

# Longest text of a PLUGIN_RAISED error taken from the exception (its message, and its
# traceback), so that the error outcome always fits a message on the wire.
MESSAGE_LIMIT = 16 * 1024
TRACEBACK_LIMIT = 64 * 1024


class CancelRequested(BaseException):
    """Thrown into a generator plugin at its current ``yield`` when the host cancels the stream.

    It derives from ``BaseException``, so a plugin's ``except Exception`` does not swallow it.
    A plugin may catch it and yield ``PollOutcome.cancelled(working_pose, score)`` (or another
    terminal outcome); if it lets it escape, or simply returns, the stream ends with
    ``PollOutcome.cancelled`` of the latest assembly that the plugin reported.
    """


class StreamEnded(RuntimeError):
    """Raised by ``poll()`` on a stream that has ended: after its terminal outcome (which
    ``stream.outcome`` keeps), or after ``close()``."""


class StreamBusy(RuntimeError):
    """Raised by ``StreamDriver.step`` when another thread is already running a step of the
    same stream (a stream answers one poll at a time)."""


def _utf8(text: str) -> str:
    """`text` with what UTF-8 cannot carry (lone surrogates) written as escapes."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _cut(text: str, limit: int) -> str:
    """`text`, or its head and tail around a note when it is longer than `limit`."""
    if len(text) <= limit:
        return text
    half = limit // 2
    return f"{text[:half]}\n[... {len(text) - 2 * half} characters cut ...]\n{text[-half:]}"


def type_name(kind: type) -> str:
    """The qualified name of a type as messages show it: ``module.QualName``, without the
    module for built-in types and those of ``__main__``."""
    module = getattr(kind, "__module__", None)
    qualname = getattr(kind, "__qualname__", None)
    if not isinstance(qualname, str):
        qualname = getattr(kind, "__name__", "?")
    if isinstance(module, str) and module not in ("builtins", "__main__"):
        qualname = f"{module}.{qualname}"
    return _cut(_utf8(str(qualname)), 1024)


def _text(exc: BaseException) -> str:
    try:
        text = str(exc)
    except BaseException:  # noqa: B036 - a plugin's __str__ may raise anything
        return f"<{type_name(type(exc))} object, unprintable>"
    return _cut(_utf8(text), MESSAGE_LIMIT)


def _traceback(exc: BaseException) -> str:
    """The formatted traceback of `exc`, from the plugin's frames on (this module's are left
    out). A failure to format it gives a note instead."""
    tb = exc.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename == __file__:
        tb = tb.tb_next
    try:
        text = "".join(traceback.format_exception(type(exc), exc, tb))
    except BaseException:  # noqa: B036 - a plugin's __str__ may raise anything
        return f"{type_name(type(exc))} (its traceback could not be formatted)\n"
    return _cut(_utf8(text), TRACEBACK_LIMIT)


def raised_outcome(exc: BaseException) -> PollOutcome:
    """The ``PLUGIN_RAISED`` error outcome for `exc`."""
    name = type_name(type(exc))
    text = _text(exc)
    message = f"plugin raised {name}: {text}" if text else f"plugin raised {name}"
    return PollOutcome.error(
        codes.PLUGIN_RAISED, message, {"type": name, "message": text, "traceback": _traceback(exc)}
    )


def _takes_params(plugin: Callable[..., Any]) -> bool:
    """Whether `plugin`'s signature binds two positional arguments (context, params)."""
    try:
        signature = inspect.signature(plugin)
    except Exception:  # no signature to read (a built-in), or a plugin's own that fails
        return False
    try:
        signature.bind(None, None)
    except TypeError:
        return False
    return True


def _is_iterable(value: object) -> bool:
    kind = type(value)
    return getattr(kind, "__iter__", None) is not None or getattr(kind, "__getitem__", None) is not None


class StreamDriver:
    """One stream of one plugin, driven poll by poll: the stream model.

    The driver calls the plugin at the first ``step()``, not at construction. Each ``step()``
    answers one poll: it delivers a pending cancel request or params update, resumes the
    plugin to its next outcome and returns it, turning whatever the plugin does wrong into an
    ``error`` outcome with one of the ``codes``. A terminal outcome ends the stream and closes
    the plugin (so its ``finally`` blocks run); later steps raise ``StreamEnded``.

    ``request_cancel``, ``request_update``, ``close`` and ``end_with`` may be called from any
    thread, also while a step runs on another; they never wait for the plugin. A step is never
    run by two threads at once (the second gets ``StreamBusy``).

    Arguments: `plugin` is called as ``plugin(context, params)`` when its signature binds two
    positional arguments, else as ``plugin(context)``; `params` must already be validated
    (``validate_params``). `cancel_grace` is how many seconds, counted from the cancel request,
    the plugin may go on yielding non-terminal outcomes before the stream ends with
    ``CANCEL_IGNORED``. With `catch_interrupts` a ``KeyboardInterrupt`` from the plugin becomes
    its ``PLUGIN_RAISED`` error like any exception (a worker's choice); without it the stream
    ends with that error and the ``KeyboardInterrupt`` propagates to the caller of ``step``.
    `clock` gives the time in seconds (monotonic) for the grace period.

    Attributes: ``ended`` (the stream has ended, by an outcome or by ``close``), ``outcome``
    (the terminal outcome, or ``None``), ``polls`` (the number of steps run so far).
    """

    def __init__(
        self,
        plugin: Callable[..., Any],
        context: DispatchContext,
        params: Mapping[str, str],
        *,
        cancel_grace: float = 5.0,
        catch_interrupts: bool = False,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        if not callable(plugin):
            raise TypeError(f"plugin must be callable, not {type_name(type(plugin))}")
        if not isinstance(context, DispatchContext):
            raise TypeError(f"context must be a DispatchContext, not {type_name(type(context))}")
        grace = float(cancel_grace)
        if not grace >= 0.0:
            raise ValueError(f"cancel_grace must be a number of seconds >= 0, not {cancel_grace!r}")
        self.plugin = plugin
        self.context = context
        self.params = StreamParams()
        self.params._replace(dict(params))
        self.cancel_grace = grace
        self.catch_interrupts = bool(catch_interrupts)
        self._clock = clock
        self._takes_params = _takes_params(plugin)

        self.ended = False
        self.outcome: Optional[PollOutcome] = None
        self.polls = 0

        self._lock = threading.Lock()
        self._running = False
        self._iterator: Optional[Iterator[Any]] = None
        self._generator = False
        self._started = False
        self._plugin_closed = False
        self._cancel_at: Optional[float] = None
        self._cancel_delivered = False
        self._update: Optional[Dict[str, str]] = None
        self._latest_assembly = b""
        self._latest_score: Optional[ScoreReport] = None

    # ---- requests from the host (any thread) -------------------------------------------

    def request_cancel(self) -> None:
        """Asks the plugin to stop; delivered at the next step. Idempotent (the grace period
        counts from the first request); does nothing on an ended stream."""
        with self._lock:
            if self.ended or self._cancel_at is not None:
                return
            self._cancel_at = self._clock()

    def request_update(self, params: Mapping[str, str]) -> None:
        """Stores new params (already validated), installed at the next step; the last of
        several updates before a step wins. Does nothing on an ended stream."""
        data = dict(params)
        with self._lock:
            if not self.ended:
                self._update = data

    def close(self) -> None:
        """Ends the stream from the host's side without an outcome (an outcome it already has
        stays) and closes the plugin; idempotent. During a step on another thread, the plugin
        is closed when that step returns."""
        with self._lock:
            self.ended = True
            if self._running:
                return
        self._close_plugin()

    def end_with(self, outcome: PollOutcome) -> PollOutcome:
        """Ends the stream with `outcome` decided by the host (a deadline, a dead worker) and
        closes the plugin as ``close`` does. Returns the stream's outcome: `outcome`, or the
        terminal outcome it already had."""
        with self._lock:
            if not self.ended:
                self.ended = True
                self.outcome = outcome
            elif self.outcome is None:
                self.outcome = outcome
            result = self.outcome
            if self._running:
                return result
        self._close_plugin()
        return result

    # ---- one poll ----------------------------------------------------------------------

    def step(self) -> PollOutcome:
        """Answers one poll: the plugin's next outcome, or the error or cancellation that ends
        the stream. Raises ``StreamEnded`` once the stream has ended (also when the host ended
        it while this step ran: that step's outcome is dropped), ``StreamBusy`` while another
        thread runs a step."""
        with self._lock:
            if self.ended:
                raise StreamEnded(self._ended_text())
            if self._running:
                raise StreamBusy("the stream is already being polled")
            self._running = True
            self.polls += 1
            deliver_cancel = self._cancel_at is not None and not self._cancel_delivered
            cancel_at = self._cancel_at
            self._cancel_delivered = self._cancel_at is not None
            update, self._update = self._update, None
        outcome: Optional[PollOutcome] = None
        try:
            outcome = self._advance(deliver_cancel, cancel_at, update)
        except KeyboardInterrupt as exc:
            self._finish_locked(raised_outcome(exc))
            raise
        finally:
            with self._lock:
                self._running = False
                if outcome is not None and outcome.kind in TERMINAL_KINDS and not self.ended:
                    self.ended = True
                    self.outcome = outcome
                    close = True
                else:
                    close = self.ended
                dropped = self.ended and self.outcome is not outcome
            if close:
                self._close_plugin()
        if dropped:
            raise StreamEnded("the stream was ended by the host while this poll ran")
        assert outcome is not None
        return outcome

    def _ended_text(self) -> str:
        if self.outcome is None:
            return "the stream is closed"
        return f"the stream has ended with a {self.outcome.kind} outcome"

    def _finish_locked(self, outcome: PollOutcome) -> None:
        with self._lock:
            if not self.ended:
                self.ended = True
                self.outcome = outcome

    def _cancelled(self) -> PollOutcome:
        return PollOutcome.cancelled(self._latest_assembly, self._latest_score)

    def _advance(
        self, deliver_cancel: bool, cancel_at: Optional[float], update: Optional[Dict[str, str]]
    ) -> PollOutcome:
        """Runs the plugin to its next outcome; the caller records a terminal one."""
        if cancel_at is not None and not deliver_cancel:
            # A cancel delivered at an earlier step: the plugin may go on only within the grace.
            if self._clock() - cancel_at >= self.cancel_grace:
                g = self.cancel_grace
                return PollOutcome.error(
                    codes.CANCEL_IGNORED,
                    f"plugin did not stop within {g} s of the cancel request",
                    {"grace_seconds": str(g)},
                )
        if update is not None:
            self.params._replace(update)
        if not self._started:
            self._started = True
            if deliver_cancel:
                return self._cancelled()
            try:
                if self._takes_params:
                    result = self.plugin(self.context, self.params)
                else:
                    result = self.plugin(self.context)
                if not _is_iterable(result):
                    self._iterator = result  # closed with the stream (a coroutine, say)
                    name = type_name(type(result))
                    return PollOutcome.error(
                        codes.PLUGIN_BAD_OUTCOME,
                        f"plugin returned {name}, not an iterator",
                        {"type": name},
                    )
                self._iterator = iter(result)
            except BaseException as exc:  # noqa: B036 - every exception is the plugin's error
                return self._raised(exc)
            self._generator = isinstance(self._iterator, Generator)
            return self._resume(None, first=True)
        if deliver_cancel:
            if not self._generator:
                return self._cancelled()  # the caller closes the iterator
            return self._resume(None, first=False, throw=True)
        return self._resume(update, first=False)

    def _raised(self, exc: BaseException) -> PollOutcome:
        """The error outcome of an exception the plugin raised, called while it is being handled:
        a KeyboardInterrupt goes on to the caller unless the driver catches interrupts."""
        if isinstance(exc, KeyboardInterrupt) and not self.catch_interrupts:
            raise  # noqa: PLE0704 - the exception being handled
        return raised_outcome(exc)

    def _resume(self, update: Optional[Dict[str, str]], *, first: bool, throw: bool = False) -> PollOutcome:
        iterator = self._iterator
        assert iterator is not None
        try:
            if throw:
                value = iterator.throw(CancelRequested())  # type: ignore[attr-defined]
            elif update is not None and self._generator and not first:
                value = iterator.send(self.params)  # type: ignore[attr-defined]
            else:
                value = next(iterator)
        except StopIteration:
            if self._cancel_delivered:
                return self._cancelled()  # the plugin stopped as asked
            return PollOutcome.error(
                codes.PLUGIN_ENDED,
                "plugin ended without a terminal outcome",
                {"polls": str(self.polls)},
            )
        except CancelRequested as exc:
            if self._cancel_delivered:
                return self._cancelled()
            return raised_outcome(exc)
        except BaseException as exc:  # noqa: B036 - every exception is the plugin's error
            return self._raised(exc)
        if type(value) is not PollOutcome:
            name = type_name(type(value))
            return PollOutcome.error(
                codes.PLUGIN_BAD_OUTCOME, f"plugin yielded {name}, not a PollOutcome", {"type": name}
            )
        if value.kind not in TERMINAL_KINDS:
            assembly = value.assembly
            if assembly is not None:
                self._latest_assembly = assembly
                self._latest_score = value.score
        return value

    def _close_plugin(self) -> None:
        """Closes the plugin's iterator once (``close()`` when it has one). What the plugin
        raises while closing is dropped, but for a ``KeyboardInterrupt`` without
        `catch_interrupts`."""
        with self._lock:
            if self._plugin_closed:
                return
            self._plugin_closed = True
            iterator, self._iterator = self._iterator, None
        close = getattr(iterator, "close", None) if iterator is not None else None
        if close is None:
            return
        try:
            close()
        except KeyboardInterrupt:
            if not self.catch_interrupts:
                raise
        except BaseException:  # noqa: B036 - the stream's outcome is already decided
            pass
