"""The worker service's envelopes and grpc.health.v1's two messages, read and written in pure
Python (the runner needs no protocol-buffer runtime); the method paths and the limits.

Reading accepts what the official runtimes' parsers accept, with the same meaning, as the wire
module's decoder does: fields in any order; a singular field given twice keeps the last value; a
message field given twice is merged (its occurrences read as one); a map key given twice keeps
the last value, and a map entry holding another field is left out; varints of up to ten bytes, minimal or not; a known field number with another
wire type, and unknown fields of every wire type (groups included, nested up to 100 levels), are
skipped. It refuses malformed bytes (truncation, a tag or length over five bytes, a varint over
ten, field number 0, wire types 6 and 7, an end-group tag outside its group), invalid UTF-8 in a
string, and a uint32 field above 2**32 - 1 (which the official runtime would truncate), each as
`DecodeError` naming the message, the field and the byte (in a StartStreamRequest's context,
the byte of the context's own content). Every read is linear in the size of
its input. The records of `vanzel_plugin.proto` (`DispatchContext`, `PollOutcome`) travel as
`vanzel_plugin_wire` reads and writes them.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable, Dict, List, Mapping, Optional, Tuple, Type, TypeVar

import vanzel_plugin_sdk as _sdk
import vanzel_plugin_wire as _wire

PROTOCOL_VERSION = 1
SERVICE = "proto.plugin.PluginWorker"
HEALTH_SERVICE = "grpc.health.v1.Health"
METHODS = ("Describe", "StartStream", "Poll", "Cancel", "UpdateStream", "CloseStream", "Ping")
HEALTH_METHODS = ("Check", "Watch")


def method_path(method: str) -> str:
    """The full path of one of the service's methods, e.g. /proto.plugin.PluginWorker/Poll."""
    return f"/{SERVICE}/{method}"


def health_path(method: str) -> str:
    return f"/{HEALTH_SERVICE}/{method}"


# gRPC's own default for a received message; the worker's --max-message-bytes changes it.
DEFAULT_MAX_MESSAGE_BYTES = 64 * 1024 * 1024
# Nesting of messages and groups below the outermost message that the official parsers allow.
MAX_DEPTH = 100

UINT32_MAX = 2**32 - 1
UINT64_MASK = 2**64 - 1

# grpc.health.v1.HealthCheckResponse.ServingStatus
UNKNOWN = 0
SERVING = 1
NOT_SERVING = 2
SERVICE_UNKNOWN = 3


class DecodeError(ValueError):
    """Bytes that are not a valid message of the expected type; the text says what is wrong and
    at which byte."""


# ---- reading ----------------------------------------------------------------------------------

_VARINT, _FIXED64, _LENGTH, _START_GROUP, _END_GROUP, _FIXED32 = range(6)


class _Reader:
    """Reads fields from `data[start:end]`; offsets in errors count from the outermost message."""

    __slots__ = ("data", "at", "depth")

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.at = 0
        self.depth = 0

    def fail(self, message: str, field_name: Optional[str], problem: str, where: int) -> None:
        place = f"{message}.{field_name}" if field_name else message
        raise DecodeError(f"{place}: {problem} at byte {where}")

    def varint(self, end: int, limit: int, message: str, field_name: Optional[str]) -> int:
        data, start = self.data, self.at
        value = 0
        shift = 0
        at = start
        stop = min(end, start + limit)
        while at < stop:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            if byte < 0x80:
                self.at = at
                return value & UINT64_MASK
            shift += 7
        if end - start < limit:
            self.fail(message, field_name, "the data ends inside a varint", start)
        self.fail(
            message, field_name,
            "a varint longer than 10 bytes" if limit == 10 else "a tag or length longer than 5 bytes", start,
        )  # fmt: skip
        raise AssertionError  # not reached

    def tag(self, end: int, message: str) -> Tuple[int, int, int]:
        where = self.at
        byte = self.data[where]
        if byte < 0x80:  # the common one-byte tag
            self.at = where + 1
            value = byte
        else:
            value = self.varint(end, 5, message, None)
            if value > UINT32_MAX:
                self.fail(message, None, "a tag larger than 32 bits", where)
        number, wire_type = value >> 3, value & 7
        if number == 0:
            self.fail(message, None, "field number 0", where)
        if wire_type > 5:
            self.fail(message, None, f"wire type {wire_type}", where)
        return number, wire_type, where

    def length(self, end: int, message: str, field_name: Optional[str]) -> int:
        """The end of a length-delimited value, checked against the bytes at hand."""
        where = self.at
        size = self.varint(end, 5, message, field_name)
        remain = end - self.at
        if size > remain:
            self.fail(message, field_name, f"a length of {size} bytes where {remain} remain", where)
        return self.at + size

    def take(self, end: int, size: int, message: str) -> None:
        if end - self.at < size:
            self.fail(message, None, "the data ends inside a fixed-width value", self.at)
        self.at += size

    def enter(self, message: str, field_name: Optional[str], where: int) -> None:
        self.depth += 1
        if self.depth > MAX_DEPTH:
            self.fail(message, field_name, f"messages and groups nested deeper than {MAX_DEPTH} levels", where)

    def skip(self, number: int, wire_type: int, where: int, end: int, message: str) -> None:
        """Skips the value of a field that the message does not know (or knows with another wire
        type); a group is skipped up to its end tag, nested groups without recursion."""
        if wire_type == _VARINT:
            self.varint(end, 10, message, None)
        elif wire_type == _FIXED64:
            self.take(end, 8, message)
        elif wire_type == _LENGTH:
            self.at = self.length(end, message, None)
        elif wire_type == _FIXED32:
            self.take(end, 4, message)
        elif wire_type == _END_GROUP:
            self.fail(message, None, "an end-group tag outside a group", where)
        else:
            open_groups = [(number, where)]
            self.enter(message, None, where)
            while open_groups:
                if self.at >= end:
                    self.fail(message, None, "the data ends inside a group", open_groups[-1][1])
                inner, inner_type, inner_where = self.tag(end, message)
                if inner_type == _END_GROUP:
                    if inner != open_groups[-1][0]:
                        self.fail(message, None, "a group ended by the end tag of another", inner_where)
                    open_groups.pop()
                    self.depth -= 1
                elif inner_type == _START_GROUP:
                    open_groups.append((inner, inner_where))
                    self.enter(message, None, inner_where)
                else:
                    self.skip(inner, inner_type, inner_where, end, message)

    def text(self, end: int, message: str, field_name: str) -> str:
        stop = self.length(end, message, field_name)
        start, self.at = self.at, stop
        try:
            return self.data[start:stop].decode("utf-8")
        except UnicodeDecodeError as error:
            self.fail(message, field_name, "invalid UTF-8", start + error.start)
            raise AssertionError from None  # not reached

    def embedded(self, end: int, message: str, field_name: str, into: List[bytes]) -> None:
        """An embedded message's bytes, added to `into`: a message field given twice is merged,
        its occurrences read as one (see `_merged`)."""
        stop = self.length(end, message, field_name)
        into.append(self.data[self.at : stop])
        self.at = stop

    def uint32(self, end: int, message: str, field_name: str) -> int:
        where = self.at
        value = self.varint(end, 10, message, field_name)
        if value > UINT32_MAX:
            self.fail(message, field_name, f"{value} does not fit a uint32", where)
        return value

    def map_entry(self, end: int, message: str, field_name: str, into: Dict[str, str]) -> None:
        """One entry of a map<string, string>: key 1, value 2, either may be absent (""). An
        entry holding anything else (another field number, or key or value with another wire
        type) is checked as any field is, then left out of the map, as the official Python
        runtime leaves it (among the unknown fields)."""
        where = self.at
        stop = self.length(end, message, field_name)
        self.enter(message, field_name, where)
        key = value = ""
        plain = True
        entry = f"{message}.{field_name}"
        while self.at < stop:
            number, wire_type, tag_at = self.tag(stop, entry)
            if number == 1 and wire_type == _LENGTH:
                key = self.text(stop, entry, "key")
            elif number == 2 and wire_type == _LENGTH:
                value = self.text(stop, entry, "value")
            else:
                self.skip(number, wire_type, tag_at, stop, entry)
                plain = False
        self.depth -= 1
        if plain:
            into[key] = value


def _fields(
    data: bytes, message: str, read: Callable[[_Reader, int, int, int, int], bool]
) -> _Reader:
    """Walks the fields of one message; `read(reader, number, wire_type, where, end)` reads a field it
    knows and says so, anything else is skipped."""
    reader = _Reader(data)
    end = len(data)
    while reader.at < end:
        number, wire_type, where = reader.tag(end, message)
        if not read(reader, number, wire_type, where, end):
            reader.skip(number, wire_type, where, end, message)
    return reader


_Record = TypeVar("_Record")


def _merged(parts: List[bytes], decode: Callable[[bytes], _Record], where: str) -> _Record:
    """The record of an embedded message's occurrences, read by the wire module as one."""
    try:
        return decode(b"".join(parts))
    except ValueError as error:
        raise DecodeError(f"{where}: {error}") from None


def _as_bytes(data: object) -> bytes:
    if isinstance(data, bytes):
        return data
    try:
        return bytes(memoryview(data))  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"a message is read from bytes, not {type(data).__qualname__}") from None


# ---- writing ----------------------------------------------------------------------------------


def _varint(value: int) -> bytes:
    value &= UINT64_MASK
    if value < 0x80:
        return bytes((value,))
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _key(number: int, wire_type: int) -> bytes:
    return _varint(number << 3 | wire_type)


def _length_field(number: int, payload: bytes) -> bytes:
    return _key(number, _LENGTH) + _varint(len(payload)) + payload


def _text_field(number: int, text: str) -> bytes:
    return _length_field(number, text.encode("utf-8")) if text else b""


def _varint_field(number: int, value: int, low: int, high: int, name: str) -> bytes:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} is an int, not {type(value).__qualname__}")
    if not low <= value <= high:
        raise ValueError(f"{name} {value} is out of range [{low}, {high}]")
    return _key(number, _VARINT) + _varint(value) if value else b""


_U32 = (0, UINT32_MAX)
_U64 = (0, UINT64_MASK)
_I64 = (-(2**63), 2**63 - 1)
_I32 = (-(2**31), 2**31 - 1)


def _map_field(number: int, mapping: Mapping[str, str]) -> bytes:
    """The entries ordered by key (code point order, which is UTF-8 byte order), key and value
    always written, as the official runtimes' deterministic serialisation does."""
    parts = []
    for key in sorted(mapping):
        entry = _length_field(1, key.encode("utf-8")) + _length_field(2, mapping[key].encode("utf-8"))
        parts.append(_length_field(number, entry))
    return b"".join(parts)


def _check_params(params: Mapping[str, str], name: str) -> Dict[str, str]:
    out = {}
    for key, value in params.items():
        if type(key) is not str or type(value) is not str:
            raise TypeError(f"{name} maps str to str, not {type(key).__qualname__} to {type(value).__qualname__}")
        out[key] = value
    return out


# ---- the messages -----------------------------------------------------------------------------


_Empty = TypeVar("_Empty", bound="_EmptyMessage")


@dataclass(frozen=True)
class _EmptyMessage:
    """A message of no fields: written as nothing, read by skipping whatever fields it holds."""

    def encode(self) -> bytes:
        return b""

    @classmethod
    def decode(cls: Type[_Empty], data: bytes) -> _Empty:
        _fields(_as_bytes(data), cls.__name__, lambda *_: False)
        return cls()


@dataclass(frozen=True)
class DescribeRequest(_EmptyMessage):
    pass


@dataclass(frozen=True)
class Ack(_EmptyMessage):
    pass


@dataclass(frozen=True)
class WorkerInfo:
    plugins: Tuple[str, ...] = ()
    sdk_version: str = ""
    protocol_version: int = 0
    pid: int = 0
    max_streams: int = 0

    def encode(self) -> bytes:
        return b"".join(
            [
                *(_length_field(1, name.encode("utf-8")) for name in self.plugins),
                _text_field(2, self.sdk_version),
                _varint_field(3, self.protocol_version, *_U32, "protocol_version"),
                _varint_field(4, self.pid, *_I64, "pid"),  # int64: negative as ten bytes of two's complement
                _varint_field(5, self.max_streams, *_U32, "max_streams"),
            ]
        )

    @classmethod
    def decode(cls, data: bytes) -> "WorkerInfo":
        plugins: List[str] = []
        values: Dict[str, object] = {}

        def read(reader: _Reader, number: int, wire_type: int, where: int, end: int) -> bool:
            if number == 1 and wire_type == _LENGTH:
                plugins.append(reader.text(end, "WorkerInfo", "plugins"))
            elif number == 2 and wire_type == _LENGTH:
                values["sdk_version"] = reader.text(end, "WorkerInfo", "sdk_version")
            elif number == 3 and wire_type == _VARINT:
                values["protocol_version"] = reader.uint32(end, "WorkerInfo", "protocol_version")
            elif number == 4 and wire_type == _VARINT:
                pid = reader.varint(end, 10, "WorkerInfo", "pid")
                values["pid"] = pid - 2**64 if pid >= 2**63 else pid
            elif number == 5 and wire_type == _VARINT:
                values["max_streams"] = reader.uint32(end, "WorkerInfo", "max_streams")
            else:
                return False
            return True

        _fields(_as_bytes(data), "WorkerInfo", read)
        return cls(plugins=tuple(plugins), **values)  # type: ignore[arg-type]


@dataclass(frozen=True)
class StartStreamRequest:
    plugin: str = ""
    context: _sdk.DispatchContext = field(default_factory=lambda: _wire.decode_dispatch_context(b""))
    params: Mapping[str, str] = field(default_factory=dict)
    # Also take the stream's first step: the handle then holds its first outcome.
    poll: bool = False

    def encode(self) -> bytes:
        if type(self.poll) is not bool:
            raise TypeError(f"poll is a bool, not {type(self.poll).__qualname__}")
        return b"".join(
            [
                _text_field(1, self.plugin),
                _length_field(2, _wire.encode(self.context)),
                _map_field(3, _check_params(self.params, "params")),
                _key(4, _VARINT) + b"\x01" if self.poll else b"",
            ]
        )

    @classmethod
    def decode(cls, data: bytes) -> "StartStreamRequest":
        plugin = [""]
        context_parts: List[bytes] = []
        params: Dict[str, str] = {}
        poll = [False]

        def read(reader: _Reader, number: int, wire_type: int, where: int, end: int) -> bool:
            if number == 1 and wire_type == _LENGTH:
                plugin[0] = reader.text(end, "StartStreamRequest", "plugin")
            elif number == 4 and wire_type == _VARINT:
                # A bool: any value but zero is true, as the official parsers read it.
                poll[0] = reader.varint(end, 10, "StartStreamRequest", "poll") != 0
            elif number == 2 and wire_type == _LENGTH:
                reader.embedded(end, "StartStreamRequest", "context", context_parts)
            elif number == 3 and wire_type == _LENGTH:
                reader.map_entry(end, "StartStreamRequest", "params", params)
            else:
                return False
            return True

        _fields(_as_bytes(data), "StartStreamRequest", read)
        context = _merged(context_parts, _wire.decode_dispatch_context, "StartStreamRequest.context")
        return cls(plugin=plugin[0], context=context, params=params, poll=poll[0])


def _id_message(name: str) -> type:
    """A message of one uint64 `stream_id` (field 1)."""

    def encode(self: object) -> bytes:
        return _varint_field(1, getattr(self, "stream_id"), *_U64, "stream_id")

    def decode(cls: type, data: bytes) -> object:
        found = [0]

        def read(reader: _Reader, number: int, wire_type: int, where: int, end: int) -> bool:
            if number == 1 and wire_type == _VARINT:
                found[0] = reader.varint(end, 10, name, "stream_id")
                return True
            return False

        _fields(_as_bytes(data), name, read)
        return cls(stream_id=found[0])

    namespace = {
        "__annotations__": {"stream_id": int},
        "stream_id": 0,
        "encode": encode,
        "decode": classmethod(decode),
        "__module__": __name__,
        "__qualname__": name,
        "__doc__": f"{name} {{ uint64 stream_id = 1; }}",
    }
    return dataclass(frozen=True)(type(name, (), namespace))


@dataclass(frozen=True)
class StreamHandle:
    """The started stream's id and, when the request asked for it, its first outcome."""

    stream_id: int = 0
    first: Optional[_sdk.PollOutcome] = None

    def encode(self) -> bytes:
        parts = [_varint_field(1, self.stream_id, *_U64, "stream_id")]
        if self.first is not None:
            parts.append(_length_field(2, encode_poll_outcome(self.first)))
        return b"".join(parts)

    @classmethod
    def decode(cls, data: bytes) -> "StreamHandle":
        stream_id = [0]
        first_parts: List[bytes] = []

        def read(reader: _Reader, number: int, wire_type: int, where: int, end: int) -> bool:
            if number == 1 and wire_type == _VARINT:
                stream_id[0] = reader.varint(end, 10, "StreamHandle", "stream_id")
            elif number == 2 and wire_type == _LENGTH:
                reader.embedded(end, "StreamHandle", "first", first_parts)
            else:
                return False
            return True

        _fields(_as_bytes(data), "StreamHandle", read)
        first = _merged(first_parts, _wire.decode_poll_outcome, "StreamHandle.first") if first_parts else None
        return cls(stream_id=stream_id[0], first=first)


StreamRef = _id_message("StreamRef")
PollRequest = _id_message("PollRequest")


@dataclass(frozen=True)
class UpdateStreamRequest:
    stream_id: int = 0
    params: Mapping[str, str] = field(default_factory=dict)

    def encode(self) -> bytes:
        return _varint_field(1, self.stream_id, *_U64, "stream_id") + _map_field(2, _check_params(self.params, "params"))

    @classmethod
    def decode(cls, data: bytes) -> "UpdateStreamRequest":
        stream_id = [0]
        params: Dict[str, str] = {}

        def read(reader: _Reader, number: int, wire_type: int, where: int, end: int) -> bool:
            if number == 1 and wire_type == _VARINT:
                stream_id[0] = reader.varint(end, 10, "UpdateStreamRequest", "stream_id")
            elif number == 2 and wire_type == _LENGTH:
                reader.map_entry(end, "UpdateStreamRequest", "params", params)
            else:
                return False
            return True

        _fields(_as_bytes(data), "UpdateStreamRequest", read)
        return cls(stream_id=stream_id[0], params=params)


@dataclass(frozen=True)
class HealthCheckRequest:
    service: str = ""

    def encode(self) -> bytes:
        return _text_field(1, self.service)

    @classmethod
    def decode(cls, data: bytes) -> "HealthCheckRequest":
        service = [""]

        def read(reader: _Reader, number: int, wire_type: int, where: int, end: int) -> bool:
            if number == 1 and wire_type == _LENGTH:
                service[0] = reader.text(end, "HealthCheckRequest", "service")
                return True
            return False

        _fields(_as_bytes(data), "HealthCheckRequest", read)
        return cls(service=service[0])


@dataclass(frozen=True)
class HealthCheckResponse:
    status: int = UNKNOWN  # an enum: int32, unknown values kept

    def encode(self) -> bytes:
        return _varint_field(1, self.status, *_I32, "status")

    @classmethod
    def decode(cls, data: bytes) -> "HealthCheckResponse":
        status = [UNKNOWN]

        def read(reader: _Reader, number: int, wire_type: int, where: int, end: int) -> bool:
            if number == 1 and wire_type == _VARINT:
                value = reader.varint(end, 10, "HealthCheckResponse", "status") & UINT32_MAX
                status[0] = value - 2**32 if value >= 2**31 else value
                return True
            return False

        _fields(_as_bytes(data), "HealthCheckResponse", read)
        return cls(status=status[0])


# ---- the records of vanzel_plugin.proto ----------------------------------------------------------


def encode_poll_outcome(outcome: _sdk.PollOutcome) -> bytes:
    if type(outcome) is not _sdk.PollOutcome:
        raise TypeError(f"a PollOutcome is expected, not {type(outcome).__qualname__}")
    return _wire.encode(outcome)


def decode_poll_outcome(data: bytes) -> _sdk.PollOutcome:
    try:
        return _wire.decode_poll_outcome(data)
    except ValueError as error:
        raise DecodeError(str(error)) from None


def encoder(message_type: type) -> Callable[[object], bytes]:
    """The serializer of a message type, for gRPC."""
    if message_type is _sdk.PollOutcome:
        return encode_poll_outcome  # type: ignore[return-value]

    def encode(message: object) -> bytes:
        if type(message) is not message_type:
            raise TypeError(f"a {message_type.__qualname__} is expected, not {type(message).__qualname__}")
        return message.encode()  # type: ignore[attr-defined, no-any-return]

    return encode


def decoder(message_type: type) -> Callable[[bytes], object]:
    """The deserializer of a message type: raises DecodeError for refused bytes."""
    if message_type is _sdk.PollOutcome:
        return decode_poll_outcome
    return message_type.decode  # type: ignore[attr-defined, no-any-return]


# Each method: (request type, response type).
SIGNATURES: Dict[str, Tuple[type, type]] = {
    "Describe": (DescribeRequest, WorkerInfo),
    "StartStream": (StartStreamRequest, StreamHandle),
    "Poll": (PollRequest, _sdk.PollOutcome),
    "Cancel": (StreamRef, Ack),
    "UpdateStream": (UpdateStreamRequest, Ack),
    "CloseStream": (StreamRef, Ack),
    "Ping": (Ack, Ack),
}

__all__: List[str] = [
    "PROTOCOL_VERSION", "SERVICE", "HEALTH_SERVICE", "METHODS", "HEALTH_METHODS", "method_path", "health_path",
    "DEFAULT_MAX_MESSAGE_BYTES", "MAX_DEPTH", "DecodeError", "DescribeRequest", "WorkerInfo",
    "StartStreamRequest", "StreamHandle", "StreamRef", "PollRequest", "UpdateStreamRequest", "Ack",
    "HealthCheckRequest", "HealthCheckResponse", "UNKNOWN", "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN",
    "encode_poll_outcome", "decode_poll_outcome", "encoder", "decoder", "SIGNATURES",
]  # fmt: skip
