"""The worker as a real subprocess: driven through whole streams by a client that protoc generates
from the two schema files alone (with the official runtime), and by WorkerClient; its refusals
and the status codes they carry, hostile and oversized requests, health, TLS with client
certificates, its listening rules, the memory cap, parent death, shutdown and marked output.
Every worker is killed and reaped at teardown; every wait is bounded."""

import json
import os
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

if os.environ.get("VANZEL_SANITIZED") == "1":
    pytest.skip(
        "grpcio's threads and the workers would run under the sanitizers' preloaded runtime",
        allow_module_level=True,
    )

import grpc  # noqa: E402

from vanzel_plugin_runner import _protocol as p
from vanzel_plugin_runner import codes
from vanzel_plugin_runner._client import ProtocolMismatch, WorkerClient
from vanzel_plugin_sdk import DispatchContext, PollOutcome, ResidueRef
from worker_fixtures import (  # noqa: F401 - fixtures among them
    PLUGINS, authorities, free_port, official_worker, private_folder, socket_worker, spawn, wait_ready,
)

CALL = 20.0  # seconds any one call may take
CONTEXT = DispatchContext(1, [ResidueRef(1, 41), ResidueRef(1, 42)], [ResidueRef(1, 42)])


def wait_exit(worker, timeout=60.0):
    try:
        return worker.wait(timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the worker did not exit within {timeout} s:\n{worker.text()}")


def wait_for(condition, timeout=30.0, what="the condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not happen within {timeout} s")
        time.sleep(0.02)


def refused(call, *args, **kwargs):
    """The grpc.RpcError that `call` raises (it must raise one)."""
    with pytest.raises(grpc.RpcError) as excinfo:
        call(*args, timeout=CALL, **kwargs)
    return excinfo.value


@pytest.fixture
def generated(socket_worker, official_worker):
    """(the generated PluginWorker stub, the generated Health stub, the generated modules) over
    a new channel to the module's worker."""
    worker, target = socket_worker
    channel = grpc.insecure_channel(target)
    yield (
        official_worker.worker_grpc.PluginWorkerStub(channel),
        official_worker.health_grpc.HealthStub(channel),
        official_worker,
    )
    channel.close()


@pytest.fixture
def client(socket_worker):
    with WorkerClient(socket_worker[1]) as made:
        yield made


def official_context(g):
    r = g.records
    return r.DispatchContext(
        focused_entity_id=1, selection=[r.ResidueRef(entity_id=1, residue_index=41), r.ResidueRef(entity_id=1, residue_index=42)],
        designable=[r.ResidueRef(entity_id=1, residue_index=42)],
    )  # fmt: skip


# ---- whole streams through the generated client --------------------------------------------


def test_a_whole_stream_through_the_generated_client(generated, socket_worker):
    stub, _, g = generated
    w = g.worker
    info = stub.Describe(w.DescribeRequest(), timeout=CALL)
    assert info.protocol_version == 1 and info.pid == socket_worker[0].process.pid and info.max_streams == 4
    assert {"echo_params", "cancel_aware", "context_echo", "held"} <= set(info.plugins)
    assert list(info.plugins) == sorted(info.plugins) and "segfault" not in info.plugins

    handle = stub.StartStream(w.StartStreamRequest(plugin="echo_params", context=official_context(g), params={"a": "1"}), timeout=CALL)
    ref = w.StreamRef(stream_id=handle.stream_id)
    first = stub.Poll(w.PollRequest(stream_id=handle.stream_id), timeout=CALL)
    assert first.WhichOneof("state") == "pending"
    assert (first.pending.stage, first.pending.latest_assembly) == ('{"a": "1"}', b"null")
    stub.UpdateStream(w.UpdateStreamRequest(stream_id=handle.stream_id, params={"b": "2"}), timeout=CALL)
    stub.UpdateStream(w.UpdateStreamRequest(stream_id=handle.stream_id, params={"b": "3"}), timeout=CALL)  # the last wins
    second = stub.Poll(w.PollRequest(stream_id=handle.stream_id), timeout=CALL)
    assert (second.pending.stage, second.pending.latest_assembly) == ('{"b": "3"}', b'{"b": "3"}')
    third = stub.Poll(w.PollRequest(stream_id=handle.stream_id), timeout=CALL)
    assert third.pending.latest_assembly == b"null"  # resumed without an update
    stub.UpdateStream(w.UpdateStreamRequest(stream_id=handle.stream_id, params={"stop": ""}), timeout=CALL)
    last = stub.Poll(w.PollRequest(stream_id=handle.stream_id), timeout=CALL)
    assert last.WhichOneof("state") == "final" and last.final.assembly == b'{"stop": ""}'

    ended = refused(stub.Poll, w.PollRequest(stream_id=handle.stream_id))
    assert ended.code() == grpc.StatusCode.FAILED_PRECONDITION
    assert ended.details() == f"stream {handle.stream_id} has ended: the stream has ended with a final outcome"
    stub.Cancel(ref, timeout=CALL)  # nothing to do on an ended stream
    stub.CloseStream(ref, timeout=CALL)
    stub.CloseStream(ref, timeout=CALL)  # again: nothing to do
    closed = refused(stub.Poll, w.PollRequest(stream_id=handle.stream_id))
    assert (closed.code(), closed.details()) == (grpc.StatusCode.FAILED_PRECONDITION, f"stream {handle.stream_id} is closed")
    assert stub.Ping(w.Ack(), timeout=CALL) == w.Ack()


def test_a_start_may_take_the_first_step(generated):
    """StartStream with `poll` answers with the first outcome as a Poll would; the stream goes on
    from the next Poll. A stream whose first outcome ends it refuses the next Poll."""
    stub, _, g = generated
    w = g.worker
    request = w.StartStreamRequest(plugin="counting", context=official_context(g), poll=True)
    handle = stub.StartStream(request, timeout=CALL)
    assert handle.HasField("first") and handle.first.WhichOneof("state") == "pending"
    kinds = [stub.Poll(w.PollRequest(stream_id=handle.stream_id), timeout=CALL).WhichOneof("state") for _ in range(2)]
    assert kinds == ["checkpoint", "final"]
    without = stub.StartStream(w.StartStreamRequest(plugin="counting", context=official_context(g)), timeout=CALL)
    assert not without.HasField("first")  # the first step is left to the first Poll
    assert stub.Poll(w.PollRequest(stream_id=without.stream_id), timeout=CALL).WhichOneof("state") == "pending"
    stub.CloseStream(w.StreamRef(stream_id=without.stream_id), timeout=CALL)

    ended = stub.StartStream(w.StartStreamRequest(plugin="raising_own", context=official_context(g), poll=True), timeout=CALL)
    assert ended.first.WhichOneof("state") == "error" and ended.first.error.code == codes.PLUGIN_RAISED
    after = refused(stub.Poll, w.PollRequest(stream_id=ended.stream_id))
    assert after.code() == grpc.StatusCode.FAILED_PRECONDITION and "has ended" in after.details()


def test_a_start_whose_caller_gave_up_during_its_first_step_leaves_no_stream(spawn, socket_path):
    """The caller's deadline passes during the first step: it never learns the stream's id, so
    the worker closes that stream once the step returns, and its place is free again."""
    worker = spawn([*PLUGINS, "--socket", str(socket_path), "--max-streams", "1"])
    with WorkerClient(f"unix:{socket_path}") as client:
        wait_ready(worker, lambda: client.describe(timeout=2.0))
        with pytest.raises(grpc.RpcError) as gave_up:
            client.start_and_poll("sleeper", CONTEXT, {"seconds": "1.5"}, timeout=0.2)
        assert gave_up.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
        # The step still runs: the one place is taken until it returns, then free.
        assert refused(client.start, "counting", CONTEXT).code() == grpc.StatusCode.RESOURCE_EXHAUSTED

        def started():
            try:
                return client.start_and_poll("counting", CONTEXT, timeout=CALL)
            except grpc.RpcError as error:
                assert error.code() == grpc.StatusCode.RESOURCE_EXHAUSTED, error
                return None

        deadline = time.monotonic() + 30
        while (answer := started()) is None:
            assert time.monotonic() < deadline, "the abandoned stream kept its place"
            time.sleep(0.1)
        stream, first = answer
        assert first.kind == "pending" and client.poll(stream, timeout=CALL).kind == "checkpoint"


def test_the_context_and_params_reach_the_plugin(generated):
    stub, _, g = generated
    w = g.worker
    params = {"é": "\U0001f600", "": "empty", "k": ""}
    handle = stub.StartStream(w.StartStreamRequest(plugin="context_echo", context=official_context(g), params=params), timeout=CALL)
    outcome = stub.Poll(w.PollRequest(stream_id=handle.stream_id), timeout=CALL)
    assert outcome.pending.stage == repr((1, [(1, 41), (1, 42)], sorted(params.items())))
    stub.CloseStream(w.StreamRef(stream_id=handle.stream_id), timeout=CALL)


def test_cancel_reaches_the_plugin_at_its_next_poll(generated):
    stub, _, g = generated
    w = g.worker
    handle = stub.StartStream(w.StartStreamRequest(plugin="cancel_aware", context=official_context(g)), timeout=CALL)
    poll = w.PollRequest(stream_id=handle.stream_id)
    assert stub.Poll(poll, timeout=CALL).pending.stage == "step 0"
    stub.Cancel(w.StreamRef(stream_id=handle.stream_id), timeout=CALL)
    stub.Cancel(w.StreamRef(stream_id=handle.stream_id), timeout=CALL)  # idempotent
    outcome = stub.Poll(poll, timeout=CALL)
    assert outcome.WhichOneof("state") == "cancelled"
    assert outcome.cancelled.assembly == b"working-0" and list(outcome.cancelled.score.whole_pose_terms) == [-1.0]
    stub.CloseStream(w.StreamRef(stream_id=handle.stream_id), timeout=CALL)


@pytest.mark.parametrize(
    "plugin, code, message",
    [
        ("raising", codes.PLUGIN_RAISED, "plugin raised ValueError: bad residue 42"),
        ("system_exit", codes.PLUGIN_RAISED, "plugin raised SystemExit: 4"),
        ("interrupted", codes.PLUGIN_RAISED, "plugin raised KeyboardInterrupt"),
        ("bad_outcome", codes.PLUGIN_BAD_OUTCOME, None),
        ("no_terminal", codes.PLUGIN_ENDED, "plugin ended without a terminal outcome"),
    ],
)
def test_a_failing_plugin_ends_its_stream_and_the_worker_goes_on(plugin, code, message, client, socket_worker):
    stream = client.start(plugin, CONTEXT, timeout=CALL)
    for _ in range(10):
        outcome = client.poll(stream, timeout=CALL)
        if outcome.kind != "pending":
            break
    assert (outcome.kind, outcome.error_code) == ("error", code)
    if message is not None:
        assert outcome.error_message == message
    client.close_stream(stream, timeout=CALL)
    client.ping(timeout=CALL)
    assert socket_worker[0].process.poll() is None


def test_health_check_and_watch(generated):
    _, health, g = generated
    h = g.health
    for service in ("", "proto.plugin.PluginWorker"):
        assert health.Check(h.HealthCheckRequest(service=service), timeout=CALL).status == h.HealthCheckResponse.SERVING
    unknown = refused(health.Check, h.HealthCheckRequest(service="other.Service"))
    assert unknown.code() == grpc.StatusCode.NOT_FOUND
    watch = health.Watch(h.HealthCheckRequest(service=""), timeout=CALL)
    assert next(watch).status == h.HealthCheckResponse.SERVING
    watch.cancel()
    other = health.Watch(h.HealthCheckRequest(service="other.Service"), timeout=CALL)
    assert next(other).status == h.HealthCheckResponse.SERVICE_UNKNOWN
    other.cancel()


# ---- refusals ------------------------------------------------------------------------------------


def raw(target, method, service=p.SERVICE):
    """A call of `method` that sends and receives bytes as they are."""
    channel = grpc.insecure_channel(target, options=[("grpc.max_send_message_length", 128 << 20)])
    return channel, channel.unary_unary(f"/{service}/{method}")


START = p.StartStreamRequest(plugin="counting", context=CONTEXT, params={"k": "v"}).encode()

# (method, request bytes, status, details): each refused, the worker serving on.
REFUSALS = {
    "os:system": ("StartStream", p.StartStreamRequest(plugin="os:system").encode(), "NOT_FOUND",
                  "no plugin named 'os:system' is served here"),
    "a module path": ("StartStream", p.StartStreamRequest(plugin="runner_plugins:counting").encode(), "NOT_FOUND",
                      "no plugin named 'runner_plugins:counting' is served here"),
    "no name": ("StartStream", b"", "NOT_FOUND", "no plugin named '' is served here"),
    "a plugin left out": ("StartStream", p.StartStreamRequest(plugin="segfault").encode(), "NOT_FOUND",
                          "no plugin named 'segfault' is served here"),
    "poll of an unknown stream": ("Poll", p.PollRequest(stream_id=10**12).encode(), "NOT_FOUND", "no stream 1000000000000 here"),
    "poll of stream 0": ("Poll", b"", "NOT_FOUND", "no stream 0 here"),
    "cancel of an unknown stream": ("Cancel", p.StreamRef(stream_id=2**64 - 1).encode(), "NOT_FOUND",
                                    "no stream 18446744073709551615 here"),
    "update of an unknown stream": ("UpdateStream", p.UpdateStreamRequest(stream_id=10**9).encode(), "NOT_FOUND",
                                    "no stream 1000000000 here"),
    "close of an unknown stream": ("CloseStream", p.StreamRef(stream_id=10**9).encode(), "NOT_FOUND", "no stream 1000000000 here"),
    "garbage start": ("StartStream", b"\xff\xff\xff", "INVALID_ARGUMENT", "StartStreamRequest: the data ends inside a varint at byte 0"),
    "truncated start": ("StartStream", START[:-1], "INVALID_ARGUMENT",
                        f"StartStreamRequest.params: a length of 6 bytes where 5 remain at byte {len(START) - 7}"),
    "bad context": ("StartStream", b"\x12\x02\x12\x05", "INVALID_ARGUMENT",
                    "StartStreamRequest.context: DispatchContext.selection: a length of 5 bytes where 0 remain at byte 1"),
    "bad UTF-8 name": ("StartStream", b"\x0a\x02\xc3\x28", "INVALID_ARGUMENT", "StartStreamRequest.plugin: invalid UTF-8 at byte 2"),
    "garbage poll": ("Poll", b"\x0f", "INVALID_ARGUMENT", "PollRequest: wire type 7 at byte 0"),
    "truncated poll": ("Poll", b"\x08\x80", "INVALID_ARGUMENT", "PollRequest.stream_id: the data ends inside a varint at byte 1"),
    "garbage cancel": ("Cancel", b"\x08" + b"\x80" * 10 + b"\x00", "INVALID_ARGUMENT", "StreamRef.stream_id: a varint longer than 10 bytes at byte 1"),
    "garbage update": ("UpdateStream", b"\x12\x04\x0a\x02\xff\xfe", "INVALID_ARGUMENT", "UpdateStreamRequest.params.key: invalid UTF-8 at byte 4"),
    "garbage close": ("CloseStream", b"\x00", "INVALID_ARGUMENT", "StreamRef: field number 0 at byte 0"),
    "garbage describe": ("Describe", b"\x0c", "INVALID_ARGUMENT", "DescribeRequest: an end-group tag outside a group at byte 0"),
    "garbage ping": ("Ping", b"\x1b", "INVALID_ARGUMENT", "Ack: the data ends inside a group at byte 0"),
}  # fmt: skip


@pytest.mark.parametrize("method, data, status, details", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_carry_their_status_and_the_worker_serves_on(method, data, status, details, socket_worker, client):
    channel, call = raw(socket_worker[1], method)
    with channel:
        error = refused(call, data)
    assert (error.code(), error.details()) == (getattr(grpc.StatusCode, status), details)
    client.ping(timeout=CALL)
    assert socket_worker[0].process.poll() is None


def test_hostile_health_requests_are_invalid_arguments(socket_worker, client):
    for data in (b"\x0a\x05ab", b"\x0a\x01\x80", b"\x0e"):
        channel, call = raw(socket_worker[1], "Check", p.HEALTH_SERVICE)
        with channel:
            assert refused(call, data).code() == grpc.StatusCode.INVALID_ARGUMENT
    assert client.health(timeout=CALL) == p.SERVING


def test_a_stream_answers_one_poll_at_a_time(client, tmp_path):
    entered, release = tmp_path / "entered", tmp_path / "release"
    stream = client.start("held", CONTEXT, {"entered": str(entered), "release": str(release)}, timeout=CALL)
    assert client.poll(stream, timeout=CALL).stage == "ready"
    answers = []
    poller = threading.Thread(target=lambda: answers.append(client.poll(stream, timeout=60.0)))
    poller.start()
    try:
        wait_for(entered.exists, what="the plugin's second step")
        busy = refused(client.poll, stream)
        assert (busy.code(), busy.details()) == (grpc.StatusCode.FAILED_PRECONDITION, f"stream {stream} is already being polled")
        client.update(stream, {"x": "y"}, timeout=CALL)  # neither waits for the step
        client.cancel(stream, timeout=CALL)
    finally:
        release.touch()
        poller.join(timeout=60.0)
    assert not poller.is_alive()
    assert answers[0].kind == "final" and answers[0].assembly == b"released"
    client.close_stream(stream, timeout=CALL)


def test_closing_a_stream_during_its_step(client, tmp_path):
    entered, release = tmp_path / "entered", tmp_path / "release"
    stream = client.start("held", CONTEXT, {"entered": str(entered), "release": str(release)}, timeout=CALL)
    client.poll(stream, timeout=CALL)
    errors = []

    def poll():
        try:
            client.poll(stream, timeout=60.0)
        except grpc.RpcError as error:
            errors.append(error)

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        wait_for(entered.exists, what="the plugin's second step")
        client.close_stream(stream, timeout=CALL)
    finally:
        release.touch()
        poller.join(timeout=60.0)
    # The step's outcome is dropped: the stream was closed while it ran.
    assert [e.code() for e in errors] == [grpc.StatusCode.FAILED_PRECONDITION]
    assert refused(client.poll, stream).details() == f"stream {stream} is closed"


def test_the_stream_limit(spawn, socket_path):
    worker = spawn([*PLUGINS, "--socket", str(socket_path), "--max-streams", "2"])
    with WorkerClient(f"unix:{socket_path}") as client:
        wait_ready(worker, lambda: client.describe(timeout=2.0))
        first = client.start("counting", CONTEXT, timeout=CALL)
        second = client.start("cancel_aware", CONTEXT, timeout=CALL)
        full = refused(client.start, "counting", CONTEXT)
        assert (full.code(), full.details()) == (grpc.StatusCode.RESOURCE_EXHAUSTED, "this worker runs at most 2 streams at once")
        for _ in range(3):
            outcome = client.poll(first, timeout=CALL)
        assert outcome.kind == "final"  # an ended stream frees its place
        third = client.start("counting", CONTEXT, timeout=CALL)
        assert refused(client.start, "counting", CONTEXT).code() == grpc.StatusCode.RESOURCE_EXHAUSTED
        client.close_stream(second, timeout=CALL)  # so does a closed one
        fourth = client.start("counting", CONTEXT, timeout=CALL)
        assert len({first, second, third, fourth}) == 4
        assert client.poll(fourth, timeout=CALL).kind == "pending"


@pytest.fixture
def socket_path(tmp_path_factory):
    folder = private_folder(tmp_path_factory)
    yield folder / "w.sock"
    for leftover in folder.iterdir():
        leftover.unlink()
    folder.rmdir()


def test_oversized_requests_are_refused_and_the_worker_serves_on(spawn, socket_path):
    worker = spawn([*PLUGINS, "--socket", str(socket_path), "--max-message-bytes", "4096"])
    target = f"unix:{socket_path}"
    with WorkerClient(target) as client:
        wait_ready(worker, lambda: client.describe(timeout=2.0))
        big = p.StartStreamRequest(plugin="counting", context=CONTEXT, params={"k": "v" * 5000}).encode()
        channel, call = raw(target, "StartStream")
        with channel:
            assert refused(call, big).code() == grpc.StatusCode.RESOURCE_EXHAUSTED
            assert refused(call, b"\x0a\x01\xff" + b"\x00" * 8000).code() == grpc.StatusCode.RESOURCE_EXHAUSTED
            stream = client.start("counting", CONTEXT, {"k": "v" * 1000}, timeout=CALL)
            assert client.poll(stream, timeout=CALL).kind == "pending"
    assert worker.process.poll() is None


# ---- WorkerClient --------------------------------------------------------------------------------


def test_worker_client_starts_and_polls_in_one_call(client):
    stream, first = client.start_and_poll("counting", CONTEXT, timeout=CALL)
    assert first.kind == "pending" and first.score.whole_pose_terms == [1.0]
    assert [client.poll(stream, timeout=CALL).kind for _ in range(2)] == ["checkpoint", "final"]
    client.close_stream(stream, timeout=CALL)


def test_worker_client_drives_a_stream(client, socket_worker):
    info = client.describe(timeout=CALL)
    assert info.protocol_version == p.PROTOCOL_VERSION and info.pid == socket_worker[0].process.pid
    assert client.health(timeout=CALL) == p.SERVING
    assert client.health(timeout=CALL, service=p.SERVICE) == p.SERVING
    stream = client.start("counting", CONTEXT, timeout=CALL)
    kinds = [client.poll(stream, timeout=CALL) for _ in range(3)]
    assert [o.kind for o in kinds] == ["pending", "checkpoint", "final"]
    assert kinds[2].assembly == b"abc" and kinds[2].score.whole_pose_terms == [3.0]
    client.close_stream(stream, timeout=CALL)
    error = refused(client.poll, stream)
    assert error.code() == grpc.StatusCode.FAILED_PRECONDITION  # raised as grpc gives it


def test_a_worker_of_another_protocol_is_refused(socket_path):
    """A server answering Describe with protocol version 2."""
    from concurrent import futures

    def describe(request, context):
        return p.WorkerInfo(plugins=("x",), protocol_version=2)

    handler = grpc.method_handlers_generic_handler(p.SERVICE, {
        "Describe": grpc.unary_unary_rpc_method_handler(
            describe, request_deserializer=p.DescribeRequest.decode, response_serializer=p.encoder(p.WorkerInfo)),
    })  # fmt: skip
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2), handlers=[handler])
    server.add_insecure_port(f"unix:{socket_path}")
    server.start()
    try:
        with WorkerClient(f"unix:{socket_path}") as client:
            with pytest.raises(ProtocolMismatch, match="speaks protocol version 2; this runner speaks 1") as excinfo:
                client.describe(timeout=CALL)
            assert excinfo.value.version == 2
    finally:
        server.stop(grace=None).wait(timeout=10)


# ---- the process -------------------------------------------------------------------------------


def test_the_socket_is_private(socket_worker):
    worker, target = socket_worker
    path = target[len("unix:") :]
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
    mode = os.stat(path).st_mode
    assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) & 0o077 == 0


@pytest.mark.parametrize("mode", [0o755, 0o711, 0o770])
def test_a_socket_in_a_folder_others_may_enter_is_refused(mode, spawn, socket_path):
    os.chmod(socket_path.parent, mode)
    worker = spawn([*PLUGINS, "--socket", str(socket_path)])
    assert wait_exit(worker) == 2
    assert f"must belong to this user with mode 0700, not mode {mode:04o}" in worker.text()
    assert not socket_path.exists()


LOAD_FAILURES = {
    "no such module": (["--plugin", "x=no_such_module_here:f"], "cannot load plugin 'x' from 'no_such_module_here:f': ModuleNotFoundError"),
    "no such attribute": (["--plugin", "x=runner_plugins:nothing"], "cannot load plugin 'x' from 'runner_plugins:nothing': AttributeError"),
    "not callable": (["--plugin", "x=runner_plugins:WAIT_LIMIT"], "runner_plugins:WAIT_LIMIT is float, not a callable"),
    "no module path": (["--plugin", "x=counting"], "a plugin is MODULE:ATTR, not 'counting'"),
    "no name": (["--plugin", "runner_plugins:counting"], "--plugin takes NAME=MODULE:ATTR"),
    "a name twice": (["--plugin", "x=runner_plugins:counting", "--plugin", "x=runner_plugins:raising"], "two plugins are named 'x'"),
    "no plugins": ([], "no plugins: name them with --plugin or --entry-points"),
}  # fmt: skip


@pytest.mark.parametrize("args, message", LOAD_FAILURES.values(), ids=LOAD_FAILURES.keys())
def test_a_plugin_that_cannot_be_loaded_stops_the_start(args, message, spawn, socket_path):
    worker = spawn([*args, "--socket", str(socket_path)])
    assert wait_exit(worker) == 2
    lines = worker.text().splitlines()
    assert len(lines) == 1 and lines[0].startswith("vanzel-plugin-worker: ") and message in lines[0], lines


LISTEN_REFUSALS = {
    "insecure on every address": (["--listen", "0.0.0.0:{port}", "--insecure"], "--insecure on '0.0.0.0', which is not a loopback address"),
    "insecure on a host name": (["--listen", "example.invalid:{port}", "--insecure"], "which is not a loopback address"),
    "no TLS": (["--listen", "127.0.0.1:{port}"], "--listen needs --tls-cert, --tls-key and --tls-client-ca"),
    "TLS half given": (["--listen", "127.0.0.1:{port}", "--tls-cert", "c.pem"], "--listen needs --tls-cert"),
    "TLS with insecure": (["--listen", "127.0.0.1:{port}", "--insecure", "--tls-cert", "c.pem"], "--insecure takes none of the TLS options"),
    "socket with insecure": (["--socket", "{socket}", "--insecure"], "--socket takes none of the TLS options or --insecure"),
    "bad address": (["--listen", "127.0.0.1", "--insecure"], "--listen takes HOST:PORT, not '127.0.0.1'"),
    "missing certificate": (["--listen", "127.0.0.1:{port}", "--tls-cert", "{missing}", "--tls-key", "{missing}",
                             "--tls-client-ca", "{missing}"], "cannot read"),
    # No flag lets a worker serve other machines without asking for a client certificate.
    "insecure remote, asked for": (["--listen", "192.0.2.1:{port}", "--insecure", "--allow-insecure-remote"],
                                   "unrecognized arguments: --allow-insecure-remote"),
}  # fmt: skip


@pytest.mark.parametrize("args, message", LISTEN_REFUSALS.values(), ids=LISTEN_REFUSALS.keys())
def test_listening_rules(args, message, spawn, socket_path):
    values = {"port": free_port(), "socket": socket_path, "missing": socket_path.parent / "missing.pem"}
    worker = spawn([*PLUGINS, *(a.format(**values) for a in args)])
    assert wait_exit(worker) == 2
    assert message in worker.text()


def test_a_port_in_use_stops_the_start(spawn):
    """A listening address that cannot be had ends the worker with status 2 and says which."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        worker = spawn([*PLUGINS, "--listen", f"127.0.0.1:{port}", "--insecure"])
        assert wait_exit(worker) == 2
    assert f"cannot listen on 127.0.0.1:{port}" in worker.text()


def test_insecure_on_loopback(spawn):
    port = free_port()
    worker = spawn([*PLUGINS, "--listen", f"127.0.0.1:{port}", "--insecure"])
    with WorkerClient(f"127.0.0.1:{port}") as client:
        assert wait_ready(worker, lambda: client.describe(timeout=2.0)).pid == worker.process.pid


@pytest.fixture
def tls_worker(spawn, authorities, tmp_path):
    """A worker on TLS that requires client certificates of the first authority; (worker,
    target, the authorities)."""
    ca, _ = authorities
    cert, key = ca.issue("localhost", server=True)
    files = {}
    for name, data in (("cert", cert), ("key", key), ("ca", ca.ca)):
        files[name] = tmp_path / f"{name}.pem"
        files[name].write_bytes(data)
    port = free_port()
    worker = spawn([*PLUGINS, "--listen", f"127.0.0.1:{port}", "--tls-cert", str(files["cert"]),
                    "--tls-key", str(files["key"]), "--tls-client-ca", str(files["ca"])])  # fmt: skip
    return worker, f"localhost:{port}", authorities


def tls_client(target, root, cert_key=None):
    cert, key = cert_key if cert_key is not None else (None, None)
    credentials = grpc.ssl_channel_credentials(root_certificates=root, private_key=key, certificate_chain=cert)
    return WorkerClient(target, credentials=credentials)


def test_tls_requires_a_client_certificate_of_its_authority(tls_worker):
    worker, target, (ca, other) = tls_worker
    with tls_client(target, ca.ca, ca.issue("host")) as client:
        info = wait_ready(worker, lambda: client.describe(timeout=2.0))
        assert info.pid == worker.process.pid
        stream = client.start("counting", CONTEXT, timeout=CALL)
        assert client.poll(stream, timeout=CALL).kind == "pending"
    for refused_client in (tls_client(target, ca.ca), tls_client(target, ca.ca, other.issue("stranger"))):
        with refused_client:
            error = refused(refused_client.ping)
            assert error.code() == grpc.StatusCode.UNAVAILABLE
    # A client that does not trust the worker's certificate does not get through either.
    with tls_client(target, other.ca, ca.issue("host")) as doubting:
        assert refused(doubting.ping).code() == grpc.StatusCode.UNAVAILABLE
    with tls_client(target, ca.ca, ca.issue("host")) as client:
        client.ping(timeout=CALL)
    assert worker.process.poll() is None


def mapped_bytes(pid):
    """The address space a process maps (VmSize)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    pytest.fail("no VmSize in /proc/PID/status")


def test_the_memory_cap_ends_the_worker_with_its_status(spawn, socket_path):
    """The cap: what a worker that served a stream maps (its threads' stacks and arenas grow
    with the machine's processors), plus 256 MiB for the plugin to fill."""
    measured = spawn([*PLUGINS, "--socket", str(socket_path), "--max-streams", "1"])
    with WorkerClient(f"unix:{socket_path}") as client:
        wait_ready(measured, lambda: client.describe(timeout=2.0))
        stream = client.start("counting", CONTEXT, timeout=CALL)
        client.poll(stream, timeout=CALL)
        cap = mapped_bytes(measured.process.pid) + (256 << 20)
    measured.stop()
    worker = spawn([*PLUGINS, "--socket", str(socket_path), "--max-streams", "1", "--memory-limit", str(cap)])
    with WorkerClient(f"unix:{socket_path}") as client:
        wait_ready(worker, lambda: client.describe(timeout=2.0))
        stream = client.start("memory_hog", CONTEXT, {"max_bytes": str(cap + (256 << 20))}, timeout=CALL)
        assert client.poll(stream, timeout=CALL).kind == "pending"
        assert refused(client.poll, stream).code() == grpc.StatusCode.UNAVAILABLE
    assert wait_exit(worker) == 86
    assert f"a plugin ran out of memory under the cap of {cap} bytes" in worker.text()


def test_without_a_cap_a_memory_error_is_the_plugins_error(spawn, socket_path):
    """memory_hog stops at its own bound; a MemoryError it raised would be its error outcome."""
    worker = spawn([*PLUGINS, "--socket", str(socket_path)])
    with WorkerClient(f"unix:{socket_path}") as client:
        wait_ready(worker, lambda: client.describe(timeout=2.0))
        stream = client.start("memory_hog", CONTEXT, {"max_bytes": str(32 << 20)}, timeout=CALL)
        client.poll(stream, timeout=CALL)
        assert client.poll(stream, timeout=CALL).error_code == "NO_LIMIT"
    assert worker.process.poll() is None


def test_the_worker_dies_with_its_parent(spawn, socket_path):
    worker = spawn([*PLUGINS, "--socket", str(socket_path), "--parent-pid", str(os.getpid())], stdin=subprocess.PIPE)
    with WorkerClient(f"unix:{socket_path}") as client:
        wait_ready(worker, lambda: client.describe(timeout=2.0))
    worker.process.stdin.close()  # what the parent's death does to the pipe
    assert wait_exit(worker) == 0


def test_a_worker_whose_parent_is_already_gone_exits(spawn, socket_path):
    worker = spawn([*PLUGINS, "--socket", str(socket_path), "--parent-pid", "1"])
    assert wait_exit(worker) == 0
    assert not socket_path.exists()


@pytest.mark.parametrize("stuck", [False, True], ids=["idle", "a step that does not return"])
def test_sigterm_stops_the_worker_cleanly(stuck, spawn, socket_path, tmp_path):
    worker = spawn([*PLUGINS, "--socket", str(socket_path), "--max-streams", "2"])
    entered, release = tmp_path / "entered", tmp_path / "release"
    with WorkerClient(f"unix:{socket_path}") as client:
        wait_ready(worker, lambda: client.describe(timeout=2.0))
        stream = client.start("counting", CONTEXT, timeout=CALL)
        client.poll(stream, timeout=CALL)
        if stuck:  # the step waits for a file that never comes (at most 30 s)
            held = client.start("held", CONTEXT, {"entered": str(entered), "release": str(release)}, timeout=CALL)
            client.poll(held, timeout=CALL)
            poller = threading.Thread(target=lambda: refused(client.poll, held), daemon=True)
            poller.start()
            wait_for(entered.exists, what="the plugin's second step")
        os.kill(worker.process.pid, signal.SIGTERM)
        assert wait_exit(worker, timeout=25.0) == 0  # sooner than the step's 30 s
        if stuck:
            poller.join(timeout=30.0)


def test_plugins_from_an_entry_point_group(spawn, socket_path, tmp_path):
    """--path puts a folder on the path; an installed distribution there names the plugins."""
    info = tmp_path / "site" / "vanzel_test_plugins-1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: vanzel-test-plugins\nVersion: 1.0\n")
    (info / "entry_points.txt").write_text(
        "[vanzel_test.plugins]\ncounted = runner_plugins:counting\nechoed = runner_plugins:echo_params\n"
    )
    worker = spawn(["--path", str(tmp_path / "site"), "--entry-points", "vanzel_test.plugins",
                    "--plugin", "raises=runner_plugins:raising", "--socket", str(socket_path)])  # fmt: skip
    with WorkerClient(f"unix:{socket_path}") as client:
        assert wait_ready(worker, lambda: client.describe(timeout=2.0)).plugins == ("counted", "echoed", "raises")
        stream = client.start("counted", CONTEXT, timeout=CALL)
        assert client.poll(stream, timeout=CALL).kind == "pending"


def test_plugin_output_is_marked_with_its_stream(spawn, socket_path):
    worker = spawn([*PLUGINS, "--socket", str(socket_path), "--max-streams", "2"])
    with WorkerClient(f"unix:{socket_path}") as client:
        wait_ready(worker, lambda: client.describe(timeout=2.0))
        one = client.start("printing", CONTEXT, {"text": "one"}, timeout=CALL)
        two = client.start("printing", CONTEXT, {"text": "two\x1eforged"}, timeout=CALL)
        for _ in range(3):
            client.poll(one, timeout=CALL)
            client.poll(two, timeout=CALL)
    os.kill(worker.process.pid, signal.SIGTERM)
    assert wait_exit(worker) == 0
    lines = worker.text().split("\n")
    marked = [line for line in lines if line.startswith("\x1e")]
    assert marked == [
        f"\x1eprinting\x1f{stream}\x1f{text} {where} {i}"
        for i in range(2) for stream, text in ((one, "one"), (two, "two\x1eforged")) for where in ("out", "err")
    ] + [f"\x1eprinting\x1f{one}\x1fone unended", f"\x1eprinting\x1f{two}\x1ftwo\x1eforged unended"]  # fmt: skip
    unmarked = [line for line in lines if line and not line.startswith("\x1e")]
    assert len(unmarked) == 1 and unmarked[0].startswith(f"vanzel-plugin-worker {worker.process.pid}: serving ")


def test_bytes_written_to_the_binary_stdout_are_marked_too(spawn, socket_path):
    worker = spawn([*PLUGINS, "--socket", str(socket_path)])
    with WorkerClient(f"unix:{socket_path}") as client:
        wait_ready(worker, lambda: client.describe(timeout=2.0))
        stream = client.start("binary_output", CONTEXT, timeout=CALL)
        assert client.poll(stream, timeout=CALL).kind == "final"
    os.kill(worker.process.pid, signal.SIGTERM)
    assert wait_exit(worker) == 0
    assert f"\x1ebinary_output\x1f{stream}\x1fraw \\xff bytes\n" in worker.text()


def test_worker_client_checks_its_arguments_before_calling(client):
    for call, message in [
        (lambda: client.start("counting", CONTEXT, {"k": 1}), "params values must be str, not int (key 'k')"),
        (lambda: client.start("counting", object()), "context must be a DispatchContext, not object"),
        (lambda: client.start(b"counting", CONTEXT), "plugin must be a str, not bytes"),
        (lambda: client.update(1, None), "params must be a mapping of str to str, not None"),
        (lambda: client.update(1, [("k", "v")]), "params must be a mapping of str to str, not list"),
    ]:
        with pytest.raises(TypeError) as excinfo:
            call()
        assert str(excinfo.value) == message


# ---- the servicer in this process ---------------------------------------------------------------


class Aborted(Exception):
    pass


class FakeContext:
    """What the handlers use of grpc.ServicerContext."""

    def __init__(self, active=True):
        self.active = active

    def abort(self, code, details):
        raise Aborted(code, details)

    def is_active(self):
        return self.active


def memory_error(ctx):
    yield PollOutcome.pending(stage="before")
    raise MemoryError("no room")


def memory_error_caught(ctx):
    try:
        raise MemoryError("no room")
    except MemoryError:
        yield PollOutcome.error("OWN", "caught it", {})


def where_am_i(ctx):
    from vanzel_plugin_runner._service import current_stream

    yield PollOutcome.pending(stage=repr(current_stream()))
    yield PollOutcome.final_(b"")


def service_call(service, method, request, context=None):
    """Calls a handler as grpcio would: the request's bytes through its reader."""
    handlers = service.method_handlers()
    name = p.HEALTH_SERVICE if method in p.HEALTH_METHODS else p.SERVICE
    handler = handlers[name][method]
    data = request if isinstance(request, bytes) else request.encode()
    call = handler.unary_unary or handler.unary_stream
    return call(handler.request_deserializer(data), context or FakeContext())


def aborted(service, method, request):
    with pytest.raises(Aborted) as excinfo:
        service_call(service, method, request)
    return excinfo.value.args


def start_stream(service, plugin):
    request = p.StartStreamRequest(plugin=plugin, context=CONTEXT)
    return service_call(service, "StartStream", request).stream_id


def test_ended_streams_are_forgotten_past_a_bound(monkeypatch):
    from vanzel_plugin_runner import _service

    monkeypatch.setattr(_service, "KEPT_ENDED_STREAMS", 2)
    service = _service.WorkerService({"where": where_am_i}, max_streams=1)
    ended = []
    for _ in range(4):  # each ends, freeing the one place; none is closed
        stream = start_stream(service, "where")
        for _ in range(2):
            service_call(service, "Poll", p.PollRequest(stream_id=stream))
        ended.append(stream)
    for stream in ended[:2]:
        assert aborted(service, "Poll", p.PollRequest(stream_id=stream)) == (
            grpc.StatusCode.FAILED_PRECONDITION, f"stream {stream} is closed")  # fmt: skip
    for stream in ended[2:]:
        code, details = aborted(service, "Poll", p.PollRequest(stream_id=stream))
        assert code == grpc.StatusCode.FAILED_PRECONDITION and details.startswith(f"stream {stream} has ended")
    assert len(service._streams) == 2


def test_the_stream_being_polled_is_known_to_its_step():
    from vanzel_plugin_runner._service import WorkerService, current_stream

    service = WorkerService({"where": where_am_i}, max_streams=2)
    start_stream(service, "where")
    second = start_stream(service, "where")
    assert service_call(service, "Poll", p.PollRequest(stream_id=second)).stage == repr(("where", second))
    assert current_stream() is None


@pytest.mark.parametrize("plugin, exits", [(memory_error, True), (memory_error_caught, False)])
def test_a_memory_error_from_a_step_calls_the_memory_hook(plugin, exits):
    from vanzel_plugin_runner._service import WorkerService

    calls = []
    service = WorkerService({"p": plugin}, on_memory_error=lambda: calls.append("hook"))
    stream = start_stream(service, "p")
    outcomes = [service_call(service, "Poll", p.PollRequest(stream_id=stream)) for _ in range(1 + exits)]
    assert calls == (["hook"] if exits else [])
    last = outcomes[-1]
    assert last.kind == "error"
    assert last.error_code == (codes.PLUGIN_RAISED if exits else "OWN")


def test_health_watches_are_bounded():
    from vanzel_plugin_runner import _service

    service = _service.WorkerService({"where": where_am_i})
    watches = [service_call(service, "Watch", p.HealthCheckRequest()) for _ in range(_service.MAX_WATCHES)]
    assert [next(w).status for w in watches] == [p.SERVING] * _service.MAX_WATCHES
    extra = service_call(service, "Watch", p.HealthCheckRequest())
    with pytest.raises(Aborted) as excinfo:
        next(extra)
    assert excinfo.value.args[0] == grpc.StatusCode.RESOURCE_EXHAUSTED
    watches[0].close()  # a watch that ends frees its place
    again = service_call(service, "Watch", p.HealthCheckRequest(service="elsewhere"))
    assert next(again).status == p.SERVICE_UNKNOWN
    service.stop_serving()
    assert [r.status for r in watches[1]] == [p.NOT_SERVING]  # the change is sent, then it ends
    assert service_call(service, "Check", p.HealthCheckRequest()).status == p.NOT_SERVING


# ---- marked output ------------------------------------------------------------------------------


@pytest.fixture
def pipe_writer():
    """(a MarkedWriter over a pipe, the marks by thread id, read()); a thread reads the pipe all
    along, so that no write waits for room in it."""
    from vanzel_plugin_runner.worker import MarkedWriter

    read_fd, write_fd = os.pipe()
    marks = {}
    writer = MarkedWriter(write_fd, "<test>", lambda: marks.get(threading.get_ident()))
    chunks = []

    def drain():
        while True:
            chunk = os.read(read_fd, 65536)
            if not chunk:
                return
            chunks.append(chunk)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    closed = []

    def read():
        os.close(write_fd)
        closed.append(write_fd)
        reader.join(timeout=30)
        assert not reader.is_alive()
        return b"".join(chunks).decode("utf-8")

    yield writer, marks, read
    if not closed:
        os.close(write_fd)
    reader.join(timeout=30)
    os.close(read_fd)


def test_the_marked_writer_writes_whole_lines(pipe_writer, monkeypatch):
    from vanzel_plugin_runner import worker

    monkeypatch.setattr(worker, "MAX_PENDING_LINE", 16)
    writer, marks, read = pipe_writer
    me = threading.get_ident()
    writer.write("plain\n")
    marks[me] = ("p", 7)
    writer.write("one ")
    writer.write("line\ntwo\nthree")  # "three" waits for its end

    def other():
        marks[threading.get_ident()] = ("r", 9)
        writer.write("from another ")
        writer.write("thread\n")

    thread = threading.Thread(target=other)
    thread.start()
    thread.join(timeout=30)
    writer.write(" ends\n")
    writer.write("cut")
    marks[me] = ("q", 8)
    writer.write("new mark\n")  # the partial line of the old mark goes out first, as it was
    writer.write("x" * 17)  # too long to wait
    writer.write("flushed")
    writer.flush()
    del marks[me]
    writer.write("\x1eforged\x1f1\x1fline\n")
    writer.buffer.write(b"bytes \xff\n")
    assert read().split("\n") == [
        "plain", "\x1ep\x1f7\x1fone line", "\x1ep\x1f7\x1ftwo", "\x1er\x1f9\x1ffrom another thread",
        "\x1ep\x1f7\x1fthree ends", "\x1ep\x1f7\x1fcut", "\x1eq\x1f8\x1fnew mark", "\x1eq\x1f8\x1f" + "x" * 17,
        "\x1eq\x1f8\x1fflushed", "\\x1eforged\x1f1\x1fline", "bytes \\xff", "",
    ]  # fmt: skip
