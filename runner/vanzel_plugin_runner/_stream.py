"""``Stream``: what a host holds for one running plugin operation, in either mode."""

from __future__ import annotations

import abc
from types import TracebackType
from typing import Any, Mapping, Optional, Type

from vanzel_plugin_sdk import PollOutcome

__all__ = ["Stream"]


class Stream(abc.ABC):
    """One plugin operation, polled by the host until it gives a terminal outcome.

    ``start()`` gives one running in this process, ``Pool.start()`` one running in a worker
    process; both behave alike. ``poll()`` answers with the plugin's next ``PollOutcome``; a
    terminal one (``cancelled``, ``final``, ``error``) ends the stream, and so does anything the
    plugin does wrong (it raises, yields something else, stops without a terminal outcome, does
    not answer in time, its worker dies): the stream then ends with an ``error`` outcome whose
    ``error_code`` is one of ``codes``. A stream always ends with a terminal outcome, unless the
    host closes it first.

    Used as a context manager, the stream is closed on leaving the block.
    """

    __slots__ = ()

    @abc.abstractmethod
    def poll(self, timeout: Optional[float] = None) -> PollOutcome:
        """Resumes the plugin to its next outcome and returns it.

        Delivers first what the host asked since the last poll: a cancel request (see
        ``cancel``) and the latest params update (see ``update``). `timeout` is in seconds
        (``None``: no limit in process, the pool's ``poll_timeout`` in a pool); a poll not
        answered in time ends the stream with a ``DEADLINE_EXCEEDED`` error, which it returns.
        Raises ``StreamEnded`` once the stream has ended or been closed (``outcome`` keeps the
        terminal outcome).
        """

    @abc.abstractmethod
    def cancel(self) -> None:
        """Asks the plugin to stop. It is told at the next poll (a generator gets
        ``CancelRequested`` at its ``yield``) and may answer with
        ``PollOutcome.cancelled(working_pose, score)``; a plugin that lets the exception escape,
        returns, or cannot be told (an iterator that is not a generator, or a plugin not
        started yet), ends as ``cancelled`` with the latest assembly it reported. One that
        goes on beyond the cancel grace period ends with ``CANCEL_IGNORED``. Idempotent,
        callable from any thread, never waits for the plugin; does nothing on an ended stream.
        """

    @abc.abstractmethod
    def update(self, params: Mapping[str, str]) -> None:
        """Replaces the stream's params with `params` (a whole ``str -> str`` mapping, not a
        merge) from the next poll on: the plugin's ``StreamParams`` shows them, and a generator
        is resumed with ``send(params)``. Of several updates before a poll the last wins.
        ``TypeError`` for anything but a mapping of ``str`` to ``str``; does nothing on an
        ended stream.
        """

    @abc.abstractmethod
    def close(self) -> None:
        """Ends the stream from the host's side without an outcome: the plugin is closed (its
        ``finally`` blocks run) and whatever it held is freed. Idempotent; later polls raise
        ``StreamEnded``."""

    @property
    @abc.abstractmethod
    def ended(self) -> bool:
        """Whether the stream has ended, by a terminal outcome or by ``close()``."""

    @property
    @abc.abstractmethod
    def outcome(self) -> Optional[PollOutcome]:
        """The terminal outcome that ended the stream, or ``None`` while it runs (and after a
        ``close()`` that came first)."""

    @property
    @abc.abstractmethod
    def plugin(self) -> Any:
        """The plugin this stream runs: the callable in process, its name in a pool."""

    def __enter__(self) -> "Stream":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        if not self.ended:
            state = "running"
        elif self.outcome is None:
            state = "closed"
        else:
            state = f"ended {self.outcome.kind}"
        plugin = self.plugin
        name = plugin if isinstance(plugin, str) else getattr(plugin, "__qualname__", repr(plugin))
        return f"<{type(self).__name__} of {name}, {state}>"
