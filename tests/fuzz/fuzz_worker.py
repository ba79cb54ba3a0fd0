#!/usr/bin/env python3
"""Coverage-guided fuzzing of the worker's request path, in this process (no sockets).

Each input is a sequence of calls to one fresh servicer (`vanzel_plugin_runner._service`), each
call `[method byte][length byte][request bytes]`: the method byte picks one of the seven
PluginWorker methods or health Check and Watch, and the request's bytes go through that method's
request reader and handler exactly as grpcio would pass them, with a stand-in for the servicer
context. The servicer serves a few small plugins (with and without params, cancel-aware, one that
raises), so that sequences of StartStream, Poll, UpdateStream, Cancel and CloseStream reach the
stream table and the stream model. For every call:

- the handler answers, or aborts with one of the documented refusals: INVALID_ARGUMENT (bytes
  the reader refused, and only those), NOT_FOUND, FAILED_PRECONDITION, RESOURCE_EXHAUSTED; any
  other status or any exception is a fault;
- bytes that the reader accepts are written back and read again to the same message, and the
  bytes written back are read again to the same bytes;
- the answer is written by the method's response writer, and read back by its reader.

A fault prints the calls and ends the process with exit status 77 (the input is written to
$VANZEL_FUZZ_ARTIFACTS); a crash or a sanitizer report (the wire module reads the contexts) ends
it as libFuzzer does.

Run by the `fuzz` nox session on 3.11 after `fuzz_wire.py`, for a short bounded time, from the
seed corpus in `worker_corpus/` (`python3 -m nox -s fuzz-3.11 -- --minutes N`).
"""

from __future__ import annotations

import hashlib
import os
import sys
import traceback
from pathlib import Path

import atheris

with atheris.instrument_imports(include=["vanzel_plugin_runner"]):
    from vanzel_plugin_runner import _protocol as p
    from vanzel_plugin_runner import _service
    from vanzel_plugin_runner._model import CancelRequested

import grpc  # noqa: E402 - after the instrumented imports

from vanzel_plugin_sdk import PollOutcome  # noqa: E402

FAULT = 77
MAX_CALLS = 24
CALLS = [(p.SERVICE, method) for method in p.METHODS] + [(p.HEALTH_SERVICE, m) for m in p.HEALTH_METHODS]
DOCUMENTED = {
    grpc.StatusCode.INVALID_ARGUMENT, grpc.StatusCode.NOT_FOUND,
    grpc.StatusCode.FAILED_PRECONDITION, grpc.StatusCode.RESOURCE_EXHAUSTED,
}  # fmt: skip


# ---- the plugins served -------------------------------------------------------------------------


def steps(ctx, params):
    """Pending outcomes (as many as params["n"] says, at most 5), then final; a cancel ends it."""
    n = params.get("n", "3")
    count = min(int(n), 5) if n.isdigit() and len(n) < 4 else 3
    try:
        for i in range(count):
            yield PollOutcome.pending(bytes([i]), i / 5, f"step {i}")
    except CancelRequested:
        yield PollOutcome.cancelled(b"stopped")
        return
    yield PollOutcome.final_(b"done")


def echo(ctx, params):
    """Echoes its params and what each resume gave, until params hold "stop"."""
    sent = None
    while "stop" not in params:
        sent = yield PollOutcome.pending(repr(sent).encode(), stage=repr(sorted(params.items())))
    yield PollOutcome.final_(repr(len(ctx.selection)).encode())


def raising(ctx):
    yield PollOutcome.pending(stage="about to fail")
    raise ValueError("fails at its second poll")


def stubborn(ctx):
    """Ignores cancel requests (the grace period is zero: its next poll ends it)."""
    while True:
        try:
            yield PollOutcome.pending(stage="going on")
        except CancelRequested:
            pass


PLUGINS = {"steps": steps, "echo": echo, "raising": raising, "stubborn": stubborn}


# ---- the servicer context -------------------------------------------------------------------------


class Aborted(Exception):
    def __init__(self, code, details):
        super().__init__(f"{code}: {details}")
        self.code = code
        self.details = details


class Context:
    """What the handlers use of grpc.ServicerContext: a unary call's caller waits for its answer;
    a Watch's has gone at once (so that its stream of answers ends)."""

    def __init__(self, active):
        self.active = active

    def abort(self, code, details):
        raise Aborted(code, details)

    def is_active(self):
        return self.active


# ---- one input ------------------------------------------------------------------------------------


def calls_of(data):
    calls, at = [], 0
    while at + 2 <= len(data) and len(calls) < MAX_CALLS:
        selector, size = data[at], data[at + 1]
        payload = data[at + 2 : at + 2 + size]
        at += 2 + size
        calls.append((CALLS[selector % len(CALLS)], payload))
    return calls


def check_call(handlers, service_name, method, payload, log):
    handler = handlers[service_name][method]
    request = handler.request_deserializer(payload)
    request_type = p.SIGNATURES[method][0] if service_name == p.SERVICE else p.HealthCheckRequest
    try:
        expected = request_type.decode(payload)
    except p.DecodeError as error:
        expected = error
    if isinstance(request, _service.Refused):
        if not isinstance(expected, p.DecodeError) or str(expected) != request.message:
            return f"the reader refused what decode gives as {expected!r}"
    else:
        if isinstance(expected, p.DecodeError):
            return f"the reader accepted what decode refuses: {expected}"
        written = request.encode()
        again = request_type.decode(written)
        if again.encode() != written:
            return f"written back and read again differs: {written.hex()} -> {again.encode().hex()}"
        if request_type is not p.StartStreamRequest and again != request:
            return f"read again differs: {request!r} -> {again!r}"
    context = Context(active=handler.unary_unary is not None)
    try:
        if handler.unary_unary is not None:
            answers = [handler.unary_unary(request, context)]
        else:
            answers = list(handler.unary_stream(request, context))
    except Aborted as aborted:
        log.append(f"  -> {aborted.code.name}: {aborted.details}")
        if aborted.code not in DOCUMENTED:
            return f"an undocumented status {aborted.code.name}"
        if (aborted.code == grpc.StatusCode.INVALID_ARGUMENT) != isinstance(request, _service.Refused):
            return "INVALID_ARGUMENT given for accepted bytes, or refused bytes answered otherwise"
        return None
    if isinstance(request, _service.Refused):
        return "refused bytes were answered"
    response_type = p.SIGNATURES[method][1] if service_name == p.SERVICE else p.HealthCheckResponse
    for answer in answers:
        written = handler.response_serializer(answer)
        read = p.decoder(response_type)(written)
        if response_type is PollOutcome:
            log.append(f"  -> {read.kind}")
            if p.encode_poll_outcome(read) != written:
                return "a PollOutcome written differently after reading it back"
        elif response_type is p.StreamHandle:
            log.append(f"  -> {read.stream_id}, first: {None if read.first is None else read.first.kind}")
            if read.encode() != written or read.stream_id != answer.stream_id:
                return f"the handle {written.hex()} reads back as {read.encode().hex()}"
        else:
            log.append(f"  -> {read!r}")
            if read != answer:
                return f"the answer reads back as {read!r}, not {answer!r}"
    return None


def fail(data, log, problem):
    sys.stdout.flush()
    print("\n=== the worker's request path misbehaved ===", file=sys.stderr)
    print(f"input ({len(data)} bytes): {data.hex()}", file=sys.stderr)
    for line in log:
        print(line, file=sys.stderr)
    print(f"problem: {problem}", file=sys.stderr)
    path = Path(os.environ.get("VANZEL_FUZZ_ARTIFACTS", ".")) / f"worker-{hashlib.sha1(data).hexdigest()}"
    path.write_bytes(data)
    print(f"input written to {path}", file=sys.stderr)
    sys.stderr.flush()
    os._exit(FAULT)


def test_one_input(data):
    service = _service.WorkerService(PLUGINS, max_streams=3, cancel_grace=0.0, sdk_version="fuzz")
    handlers = service.method_handlers()
    log = []
    try:
        for (service_name, method), payload in calls_of(data):
            log.append(f"{method}({payload.hex()})")
            try:
                problem = check_call(handlers, service_name, method, payload, log)
            except Exception:  # noqa: BLE001 - anything raised is the fault looked for
                problem = "raised:\n" + traceback.format_exc()
            if problem is not None:
                fail(data, log, problem)
    finally:
        service.close_all()


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
