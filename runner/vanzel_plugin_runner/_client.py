"""`WorkerClient`: one channel to one worker and its calls, giving records.

Every call raises `grpc.RpcError` unchanged when the worker refuses it or cannot be reached (the
pool decides what each status means for a stream); `describe` raises `ProtocolMismatch` when the
worker speaks another protocol version.
"""

from __future__ import annotations

from typing import Any, Mapping, Optional, Sequence, Tuple

import grpc

import vanzel_plugin_sdk as _sdk

from . import _protocol as p
from ._params import validate_params

__all__ = ["ProtocolMismatch", "WorkerClient"]


class ProtocolMismatch(RuntimeError):
    """The worker answered Describe with a protocol version other than this runner's."""

    def __init__(self, target: str, version: int) -> None:
        super().__init__(
            f"the worker at {target} speaks protocol version {version}; this runner speaks {p.PROTOCOL_VERSION}"
        )
        self.target = target
        self.version = version


class WorkerClient:
    """Calls to the worker at `target` (a gRPC target: `unix:/path`, `host:port`) over one
    channel: TLS when `credentials` (`grpc.ChannelCredentials`) are given, else plain (a Unix
    socket or loopback). `max_message_bytes` bounds what it sends and receives. `options` are
    more channel options (e.g. `grpc.ssl_target_name_override`)."""

    def __init__(
        self,
        target: str,
        *,
        credentials: Optional[grpc.ChannelCredentials] = None,
        max_message_bytes: int = p.DEFAULT_MAX_MESSAGE_BYTES,
        options: Sequence[Tuple[str, Any]] = (),
    ) -> None:
        self.target = target
        channel_options = [
            ("grpc.max_receive_message_length", max_message_bytes),
            ("grpc.max_send_message_length", max_message_bytes),
            *options,
        ]
        if credentials is not None:
            self._channel = grpc.secure_channel(target, credentials, options=channel_options)
        else:
            self._channel = grpc.insecure_channel(target, options=channel_options)
        self._calls = {}
        for method, (request, response) in p.SIGNATURES.items():
            self._calls[method] = self._channel.unary_unary(
                p.method_path(method), request_serializer=p.encoder(request),
                response_deserializer=p.decoder(response),
            )  # fmt: skip
        self._check = self._channel.unary_unary(
            p.health_path("Check"), request_serializer=p.encoder(p.HealthCheckRequest),
            response_deserializer=p.decoder(p.HealthCheckResponse),
        )  # fmt: skip

    def describe(self, timeout: Optional[float] = None) -> p.WorkerInfo:
        """The handshake: the worker's plugins, pid and stream limit."""
        info = self._calls["Describe"](p.DescribeRequest(), timeout=timeout)
        if info.protocol_version != p.PROTOCOL_VERSION:
            raise ProtocolMismatch(self.target, info.protocol_version)
        return info  # type: ignore[no-any-return]

    def start(
        self,
        plugin: str,
        context: _sdk.DispatchContext,
        params: Optional[Mapping[str, str]] = None,
        timeout: Optional[float] = None,
    ) -> int:
        """Starts a stream of the plugin served as `plugin`; its id. A context that is not a
        DispatchContext, or params that are not a mapping of str to str, raise TypeError here
        (ValueError for a lone surrogate), before any call."""
        return self._start(plugin, context, params, timeout, poll=False).stream_id

    def start_and_poll(
        self,
        plugin: str,
        context: _sdk.DispatchContext,
        params: Optional[Mapping[str, str]] = None,
        timeout: Optional[float] = None,
    ) -> Tuple[int, Optional[_sdk.PollOutcome]]:
        """Starts a stream and takes its first step in the same call, as `start` and then `poll`
        do in two: its id and its first outcome. The first outcome is None from a worker that
        does not take the step (one that leaves the request's `poll` field unread): `poll` then
        gives it. A call not answered within `timeout` seconds raises grpc.RpcError with
        DEADLINE_EXCEEDED; the worker then closes the stream once the step returns."""
        handle = self._start(plugin, context, params, timeout, poll=True)
        return handle.stream_id, handle.first

    def _start(
        self, plugin: str, context: _sdk.DispatchContext, params: Optional[Mapping[str, str]],
        timeout: Optional[float], poll: bool,
    ) -> p.StreamHandle:
        if type(plugin) is not str:
            raise TypeError(f"plugin must be a str, not {type(plugin).__name__}")
        if not isinstance(context, _sdk.DispatchContext):
            raise TypeError(f"context must be a DispatchContext, not {type(context).__name__}")
        params = validate_params({} if params is None else params)
        request = p.StartStreamRequest(plugin=plugin, context=context, params=params, poll=poll)
        return self._calls["StartStream"](request, timeout=timeout)  # type: ignore[no-any-return]

    def poll(self, stream_id: int, timeout: Optional[float] = None) -> _sdk.PollOutcome:
        """The stream's next outcome; a call not answered within `timeout` seconds raises
        grpc.RpcError with DEADLINE_EXCEEDED (the step goes on in the worker)."""
        return self._calls["Poll"](p.PollRequest(stream_id=stream_id), timeout=timeout)  # type: ignore[no-any-return]

    def cancel(self, stream_id: int, timeout: Optional[float] = None) -> None:
        self._calls["Cancel"](p.StreamRef(stream_id=stream_id), timeout=timeout)

    def update(self, stream_id: int, params: Mapping[str, str], timeout: Optional[float] = None) -> None:
        if params is None:
            raise TypeError("params must be a mapping of str to str, not None")
        request = p.UpdateStreamRequest(stream_id=stream_id, params=validate_params({} if params is None else params))
        self._calls["UpdateStream"](request, timeout=timeout)

    def close_stream(self, stream_id: int, timeout: Optional[float] = None) -> None:
        self._calls["CloseStream"](p.StreamRef(stream_id=stream_id), timeout=timeout)

    def ping(self, timeout: Optional[float] = None) -> None:
        """An empty round trip."""
        self._calls["Ping"](p.Ack(), timeout=timeout)

    def health(self, timeout: Optional[float] = None, service: str = "") -> int:
        """The health service's status (`_protocol.SERVING`, ...) for `service`."""
        return self._check(p.HealthCheckRequest(service=service), timeout=timeout).status  # type: ignore[no-any-return]

    def close(self) -> None:
        self._channel.close()

    def __enter__(self) -> "WorkerClient":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
