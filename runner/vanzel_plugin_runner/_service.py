"""The worker's servicer: the plugins it serves, the streams it runs, and the gRPC handlers of the
PluginWorker service and of the standard health service, with the envelopes read and written by
`_protocol` (no protocol-buffer runtime).

Bytes that a request's reader refuses never reach grpcio as an exception (which it would answer
with INTERNAL): the reader gives a `Refused` marker instead, and the handler answers
INVALID_ARGUMENT with the reader's message. The status codes:

- unknown plugin name: NOT_FOUND "no plugin named '...' is served here";
- a stream id never issued: NOT_FOUND; a stream closed (or, once ended, forgotten): Poll gives
  FAILED_PRECONDITION, Cancel, UpdateStream and CloseStream do nothing;
- the stream limit reached: RESOURCE_EXHAUSTED;
- a stream already being polled, or a Poll of an ended stream: FAILED_PRECONDITION.
"""

from __future__ import annotations

import collections
import contextvars
import os
import threading
from typing import Any, Callable, Dict, Iterator, Mapping, NoReturn, Optional, Tuple

import grpc

import vanzel_plugin_sdk as _sdk

from . import _protocol as p
from . import codes
from ._model import StreamBusy, StreamDriver, StreamEnded

__all__ = ["Refused", "WorkerService", "current_stream"]

# How many ended streams that the client has not closed keep their entry (for the answer to a
# late Poll); older ones are forgotten, so a client that never closes cannot fill the memory.
KEPT_ENDED_STREAMS = 1024
# Health Watch calls held open at once (each holds a server thread; the worker has four beside
# its streams' polls, so two stay free for the other calls).
MAX_WATCHES = 2

_current: "contextvars.ContextVar[Optional[Tuple[str, int]]]" = contextvars.ContextVar(
    "vanzel_plugin_runner_stream", default=None
)


def current_stream() -> Optional[Tuple[str, int]]:
    """(plugin name, stream id) of the step running on this thread, or None outside a step."""
    return _current.get()


class Refused:
    """What a request reader gives for bytes it refuses: the handler answers INVALID_ARGUMENT."""

    __slots__ = ("message",)

    def __init__(self, message: str) -> None:
        self.message = message


def _reader(message_type: type) -> Callable[[bytes], object]:
    decode = p.decoder(message_type)

    def read(data: bytes) -> object:
        try:
            return decode(data)
        except p.DecodeError as error:
            return Refused(str(error))

    return read


class _Entry:
    __slots__ = ("plugin", "driver")

    def __init__(self, plugin: str, driver: StreamDriver) -> None:
        self.plugin = plugin
        self.driver = driver


class WorkerService:
    """The streams of one worker. `plugins` maps each served name to its callable; at most
    `max_streams` streams run at once (a stream that has ended or been closed frees its place).
    `on_memory_error`, when given, is called (on the polling thread) when a plugin's step fails
    with MemoryError, before the poll is answered: the worker exits there under a memory cap."""

    def __init__(
        self,
        plugins: Mapping[str, Callable[..., Any]],
        *,
        max_streams: int = 1,
        cancel_grace: float = 5.0,
        sdk_version: str = "",
        on_memory_error: Optional[Callable[[], None]] = None,
    ) -> None:
        if max_streams < 1:
            raise ValueError(f"max_streams must be at least 1, not {max_streams}")
        self.plugins: Dict[str, Callable[..., Any]] = dict(plugins)
        self.max_streams = max_streams
        self.cancel_grace = cancel_grace
        self.sdk_version = sdk_version
        self.on_memory_error = on_memory_error
        self._lock = threading.Lock()
        self._streams: Dict[int, _Entry] = {}
        self._ended: "collections.OrderedDict[int, None]" = collections.OrderedDict()
        self._next_id = 1
        self._serving = True
        self._changed = threading.Condition(self._lock)
        self._watches = 0

    # ---- the PluginWorker methods ------------------------------------------------------

    def describe(self, request: object, context: grpc.ServicerContext) -> p.WorkerInfo:
        _check(request, context)
        return p.WorkerInfo(
            plugins=tuple(sorted(self.plugins)), sdk_version=self.sdk_version,
            protocol_version=p.PROTOCOL_VERSION, pid=os.getpid(), max_streams=self.max_streams,
        )  # fmt: skip

    def start_stream(self, request: object, context: grpc.ServicerContext) -> object:
        _check(request, context)
        assert isinstance(request, p.StartStreamRequest)
        plugin = self.plugins.get(request.plugin)
        if plugin is None:
            _abort(context, grpc.StatusCode.NOT_FOUND, f"no plugin named {request.plugin!r} is served here")
        driver = StreamDriver(
            plugin, request.context, request.params, cancel_grace=self.cancel_grace, catch_interrupts=True
        )
        entry = _Entry(request.plugin, driver)
        with self._lock:
            live = len(self._streams) - len(self._ended)
            if live >= self.max_streams:
                refused = f"this worker runs at most {self.max_streams} streams at once"
            else:
                refused = None
                stream_id = self._next_id
                self._next_id += 1
                self._streams[stream_id] = entry
        if refused is not None:
            _abort(context, grpc.StatusCode.RESOURCE_EXHAUSTED, refused)
        first = self._step(stream_id, entry, context) if request.poll else None
        if not context.is_active():
            # The caller gave up (its deadline passed, it went away) and never learns the id: the
            # stream would hold its place until the worker ends.
            self._close(stream_id)
        return p.StreamHandle(stream_id=stream_id, first=first)

    def poll(self, request: object, context: grpc.ServicerContext) -> _sdk.PollOutcome:
        _check(request, context)
        stream_id = request.stream_id  # type: ignore[attr-defined]
        return self._step(stream_id, self._entry(stream_id, context, "polled"), context)

    def _step(self, stream_id: int, entry: Any, context: grpc.ServicerContext) -> _sdk.PollOutcome:
        """The stream's next step, for Poll and for a StartStream that asks for the first one."""
        token = _current.set((entry.plugin, stream_id))
        try:
            outcome: _sdk.PollOutcome = entry.driver.step()
        except StreamBusy:
            _abort(context, grpc.StatusCode.FAILED_PRECONDITION, f"stream {stream_id} is already being polled")
        except StreamEnded as ended:
            _abort(context, grpc.StatusCode.FAILED_PRECONDITION, f"stream {stream_id} has ended: {ended}")
        except MemoryError:
            self._memory_error()
            raise
        finally:
            _current.reset(token)
        if (
            outcome.kind == "error"
            and outcome.error_code == codes.PLUGIN_RAISED
            and outcome.error_details.get("type") == "MemoryError"
        ):
            self._memory_error()
        if entry.driver.ended:
            self._forget_later(stream_id)
        return outcome

    def cancel(self, request: object, context: grpc.ServicerContext) -> p.Ack:
        _check(request, context)
        entry = self._entry(request.stream_id, context, None)  # type: ignore[attr-defined]
        if entry is not None:
            entry.driver.request_cancel()
        return p.Ack()

    def update_stream(self, request: object, context: grpc.ServicerContext) -> p.Ack:
        _check(request, context)
        assert isinstance(request, p.UpdateStreamRequest)
        entry = self._entry(request.stream_id, context, None)
        if entry is not None:
            entry.driver.request_update(request.params)
        return p.Ack()

    def close_stream(self, request: object, context: grpc.ServicerContext) -> p.Ack:
        _check(request, context)
        stream_id = request.stream_id  # type: ignore[attr-defined]
        self._entry(stream_id, context, None)  # NOT_FOUND for an id never issued
        self._close(stream_id)
        return p.Ack()

    def _close(self, stream_id: int) -> None:
        with self._lock:
            entry = self._streams.pop(stream_id, None)
            self._ended.pop(stream_id, None)
        if entry is not None:
            entry.driver.close()  # during a step on another thread: closed when it returns

    def ping(self, request: object, context: grpc.ServicerContext) -> p.Ack:
        _check(request, context)
        return p.Ack()

    # ---- health ------------------------------------------------------------------------

    def _status(self, service: str, serving: bool) -> Optional[int]:
        if service not in ("", p.SERVICE):
            return None
        return p.SERVING if serving else p.NOT_SERVING

    def health_check(self, request: object, context: grpc.ServicerContext) -> p.HealthCheckResponse:
        _check(request, context)
        status = self._status(request.service, self._serving)  # type: ignore[attr-defined]
        if status is None:
            _abort(context, grpc.StatusCode.NOT_FOUND, f"no service named {request.service!r} here")  # type: ignore[attr-defined]
        return p.HealthCheckResponse(status=status)

    def health_watch(self, request: object, context: grpc.ServicerContext) -> Iterator[p.HealthCheckResponse]:
        _check(request, context)
        service = request.service  # type: ignore[attr-defined]
        with self._lock:
            if self._watches >= MAX_WATCHES:
                refused = True
            else:
                refused = False
                self._watches += 1
        if refused:
            _abort(context, grpc.StatusCode.RESOURCE_EXHAUSTED, f"at most {MAX_WATCHES} health watches at once")
        try:
            sent: Optional[int] = None
            while True:
                serving = self._serving
                status = self._status(service, serving)
                status = p.SERVICE_UNKNOWN if status is None else status
                if status != sent:
                    sent = status
                    yield p.HealthCheckResponse(status=status)
                if not serving or not context.is_active():
                    return  # after NOT_SERVING, nothing changes any more
                with self._changed:
                    if self._serving == serving:
                        self._changed.wait(timeout=1.0)
        finally:
            with self._lock:
                self._watches -= 1

    def stop_serving(self) -> None:
        """Health answers NOT_SERVING from now on (the worker is shutting down)."""
        with self._changed:
            self._serving = False
            self._changed.notify_all()

    def close_all(self) -> None:
        """Closes every stream (shutdown)."""
        with self._lock:
            entries = list(self._streams.values())
            self._streams.clear()
            self._ended.clear()
        for entry in entries:
            entry.driver.close()

    # ---- the tables --------------------------------------------------------------------

    def _entry(self, stream_id: int, context: grpc.ServicerContext, polled: Optional[str]) -> Any:
        """The stream's entry. An id never issued: NOT_FOUND. A stream closed or forgotten: for a
        Poll (`polled`), FAILED_PRECONDITION; otherwise None."""
        with self._lock:
            entry = self._streams.get(stream_id)
            issued = 0 < stream_id < self._next_id
        if entry is not None:
            return entry
        if not issued:
            _abort(context, grpc.StatusCode.NOT_FOUND, f"no stream {stream_id} here")
        if polled is not None:
            _abort(context, grpc.StatusCode.FAILED_PRECONDITION, f"stream {stream_id} is closed")
        return None

    def _forget_later(self, stream_id: int) -> None:
        """An ended stream keeps its entry until closed, the oldest forgotten past a bound."""
        with self._lock:
            if stream_id not in self._streams or stream_id in self._ended:
                return
            self._ended[stream_id] = None
            while len(self._ended) > KEPT_ENDED_STREAMS:
                old, _ = self._ended.popitem(last=False)
                self._streams.pop(old, None)

    def _memory_error(self) -> None:
        if self.on_memory_error is not None:
            self.on_memory_error()

    # ---- gRPC --------------------------------------------------------------------------

    def method_handlers(self) -> Dict[str, Dict[str, grpc.RpcMethodHandler]]:
        """{service name: {method: handler}}, the handlers of both services."""
        own = {
            "Describe": self.describe, "StartStream": self.start_stream, "Poll": self.poll,
            "Cancel": self.cancel, "UpdateStream": self.update_stream, "CloseStream": self.close_stream,
            "Ping": self.ping,
        }  # fmt: skip
        worker = {}
        for method, call in own.items():
            request, response = p.SIGNATURES[method]
            worker[method] = grpc.unary_unary_rpc_method_handler(
                call, request_deserializer=_reader(request), response_serializer=p.encoder(response)
            )
        health = {
            "Check": grpc.unary_unary_rpc_method_handler(
                self.health_check,
                request_deserializer=_reader(p.HealthCheckRequest),
                response_serializer=p.encoder(p.HealthCheckResponse),
            ),
            "Watch": grpc.unary_stream_rpc_method_handler(
                self.health_watch,
                request_deserializer=_reader(p.HealthCheckRequest),
                response_serializer=p.encoder(p.HealthCheckResponse),
            ),
        }
        return {p.SERVICE: worker, p.HEALTH_SERVICE: health}

    def generic_handlers(self) -> Tuple[grpc.GenericRpcHandler, ...]:
        return tuple(
            grpc.method_handlers_generic_handler(service, methods)
            for service, methods in self.method_handlers().items()
        )


def _check(request: object, context: grpc.ServicerContext) -> None:
    if isinstance(request, Refused):
        _abort(context, grpc.StatusCode.INVALID_ARGUMENT, request.message)


def _abort(context: grpc.ServicerContext, code: grpc.StatusCode, details: str) -> NoReturn:
    """Ends the call with `code` (grpc's abort raises; a context that would not, still ends
    the handler here)."""
    context.abort(code, details)
    raise RuntimeError(f"the call was not aborted: {code}: {details}")
