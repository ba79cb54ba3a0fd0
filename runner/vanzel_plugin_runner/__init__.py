"""Runs plugin streams: in this process, or isolated in worker processes behind a gRPC service.

A plugin is a callable that, given a ``DispatchContext`` (and, if it takes two arguments, its
params), gives an iterable of ``PollOutcome`` -- typically a generator. The host starts a
stream and polls it until a terminal outcome::

    from vanzel_plugin_runner import start
    with start(plugin, context, {"key": "value"}) as stream:
        outcome = stream.poll()

``start()`` runs the plugin in this process; ``Pool`` runs plugins in worker processes (local
ones it starts, or remote ones it connects to), so that a plugin that crashes, hangs or eats
memory costs its worker, not the host. ``Pool`` needs grpcio (the ``runner`` extra); it is
imported only when first used.
"""

from __future__ import annotations

from typing import Any, List

from . import codes
from ._inprocess import start
from ._model import CancelRequested, StreamEnded
from ._params import StreamParams
from ._stream import Stream

__all__ = [
    "start",
    "Stream",
    "StreamParams",
    "Pool",
    "TLSCredentials",
    "CancelRequested",
    "StreamEnded",
    "WorkerError",
    "codes",
]

_FROM_POOL = ("Pool", "TLSCredentials", "WorkerError")

# The public classes are known by their public place (tracebacks, reprs, pickles).
for _public in (CancelRequested, StreamEnded, StreamParams, Stream):
    _public.__module__ = __name__
del _public


def __getattr__(name: str) -> Any:
    # The pool needs grpcio: it is imported when one of its names is first asked for.
    if name in _FROM_POOL:
        from . import _pool

        value = getattr(_pool, name)
        value.__module__ = __name__
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(_FROM_POOL))
