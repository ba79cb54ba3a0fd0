"""The isolated mode: plugins run in a pool's worker processes, and whatever a plugin does to its
worker (crashes, exits, is killed, runs out of memory, hangs, ignores a cancel) ends only its
own streams, with an error outcome that says what happened, while the pool replaces the worker
and the other streams go on. No worker outlives the pool or its host."""

import importlib.util
import json
import logging
import os
import selectors
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import vanzel_plugin_wire
from vanzel_plugin_runner import StreamEnded, codes, start
from vanzel_plugin_sdk import DispatchContext, ResidueRef

if importlib.util.find_spec("grpc") is None:
    pytest.skip("the isolated mode needs grpcio (the runner extra)", allow_module_level=True)
if os.environ.get("VANZEL_SANITIZED") == "1":
    pytest.skip(
        "the sanitizers' preloaded runtime would follow into every worker process", allow_module_level=True
    )

import isolation_plugins  # noqa: E402
import runner_plugins  # noqa: E402
from vanzel_plugin_runner import Pool, TLSCredentials, WorkerError  # noqa: E402
from worker_fixtures import Authority, grpc_default_environment, listening_worker, worker_environment  # noqa: E402

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE.parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import plugins as example_plugins  # noqa: E402

sys.path.remove(str(EXAMPLES))

PLUGINS = {**runner_plugins.PLUGINS, **isolation_plugins.PLUGINS}
WAIT = 60.0  # seconds any one wait of these tests may take at most (a busy 2-core machine)
HEADROOM = 768 << 20  # address space a capped worker has beyond what a busy one maps


@pytest.fixture(scope="module")
def memory_cap():
    """A memory cap for workers: the address space of a worker that has served a stream (its
    threads' stacks and arenas: about 0.7 GiB here, more where there are more processors) and
    some room."""
    with Pool(PLUGINS, workers=1, env=worker_environment(), start_timeout=WAIT, poll_timeout=WAIT) as pool:
        with pool.start("counting", DispatchContext(1, [ResidueRef(1, 41)], [])) as stream:
            stream.poll()
            with open(f"/proc/{stream.worker_pid}/status") as status:
                size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    return size * 1024 + HEADROOM


@pytest.fixture
def make_pool():
    """make_pool(plugins=PLUGINS, **options): a local pool whose workers import the test plugins;
    every pool is closed at teardown."""
    pools = []

    def make(plugins=None, **options):
        options.setdefault("env", worker_environment())
        options.setdefault("start_timeout", WAIT)
        options.setdefault("poll_timeout", WAIT)
        pool = Pool(PLUGINS if plugins is None else plugins, **options)
        pools.append(pool)
        return pool

    yield make
    for pool in pools:
        pool.close()


def encoded(outcomes):
    return [vanzel_plugin_wire.encode(outcome) for outcome in outcomes]


def alive(pid, started=None):
    """Whether process `pid` exists and is not a zombie (and, given `started`, is the process
    that started then, not a later one with the same pid)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return fields[0] not in ("Z", "X") and (started is None or fields[19] == started)


def reaped(pid):
    """Whether `pid`, a child of this process, has been reaped (no zombie left)."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return True
    return False


def children():
    """The pids of this process's children, from /proc."""
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == os.getpid():
                found.add(int(entry))
    return found


def wait_until(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout} s")
        time.sleep(0.02)


def assert_error(outcome, code, details=None):
    assert outcome.kind == "error", (outcome.kind, outcome.stage)
    assert outcome.error_code == code, (outcome.error_code, outcome.error_message)
    for key, value in (details or {}).items():
        assert outcome.error_details.get(key) == value, (key, outcome.error_details)


# ---- what a stream gives ------------------------------------------------------------------------


@pytest.mark.parametrize("name, focused", [("redesign", True), ("unsupported", False)])
def test_example_plugins_answer_as_in_process(make_pool, poll_to_end, context, name, focused):
    """A whole stream of each example plugin, given to the pool as a callable (the worker
    imports it by name from its module's folder), gives the very outcomes, byte for byte, that
    the same stream gives in this process."""
    plugin = getattr(example_plugins, name)
    ctx = context if focused else type(context)(None, context.selection, context.designable)
    expected = poll_to_end(start(plugin, ctx))
    pool = make_pool({name: plugin}, workers=1)
    with pool.start(plugin, ctx) as stream:
        outcomes = poll_to_end(stream, timeout=WAIT)
        assert stream.ended and stream.outcome is outcomes[-1]
        with pytest.raises(StreamEnded):
            stream.poll(timeout=WAIT)
    assert encoded(outcomes) == encoded(expected)
    assert [o.kind for o in outcomes][-1] == ("final" if focused else "error")


def test_params_updates_and_cancel_reach_the_worker(make_pool, poll_to_end, context):
    """Params at the start, an update between polls (the last of two wins) and a cancel that
    the plugin answers travel to the worker's plugin as they do in process."""
    pool = make_pool(workers=1)
    with pool.start("echo_params", context, {"a": "1"}) as stream:
        stream.update({"z": "0"})  # before the plugin starts: it starts with these
        first = stream.poll()
        assert (first.stage, first.assembly) == ('{"z": "0"}', b"null")
        stream.update({"b": "2"})
        stream.update({"c": "3"})
        second = stream.poll()
        assert (second.stage, second.assembly) == ('{"c": "3"}', b'{"c": "3"}')
        stream.update({"stop": ""})
        assert stream.poll().kind == "final"
    with pool.start("cancel_aware", context, {"answer": "cancelled"}) as stream:
        assert stream.poll().kind == "pending"
        stream.cancel()
        stream.cancel()
        outcome = stream.poll()
        assert (outcome.kind, outcome.assembly) == ("cancelled", b"working-0")
    with pytest.raises(TypeError):
        pool.start("echo_params", context, {"a": 1})
    with pytest.raises(ValueError, match="no plugin named 'os:system'"):
        pool.start("os:system", context)


# ---- a worker that dies -------------------------------------------------------------------------

DEATHS = [
    pytest.param("segfault", {}, {"signal": "SIGSEGV"}, "SIGSEGV", id="segfault"),
    pytest.param("exits", {}, {"exit_status": "3"}, "status 3", id="os._exit(3)"),
    pytest.param("sleeper", {"seconds": "0.05"}, {"signal": "SIGKILL"}, "SIGKILL", id="killed from outside"),
    pytest.param(
        "memory_hog", {"max_bytes": str(4 << 30)},
        {"exit_status": "86", "memory_limit_bytes": "cap"}, "memory cap", id="memory cap",
    ),
]  # fmt: skip


@pytest.mark.parametrize("plugin, params, details, named", DEATHS)
def test_a_dying_worker_ends_only_its_streams(make_pool, poll_to_end, context, memory_cap, plugin, params, details, named):
    """The stream whose worker died ends with WORKER_DIED naming the signal, the exit status or
    the memory cap; the stream on the other worker goes on to its end, and one that had its
    slot on the dying worker but had not started there starts elsewhere; the dead worker is
    reaped and replaced, and the pool serves new streams on both workers."""
    pool = make_pool(workers=2, streams_per_worker=2, memory_limit=memory_cap)
    victim = pool.start(plugin, context, params)
    bystander = pool.start("counting", context)
    unstarted = pool.start("counting", context)  # given the victim's worker's second slot
    assert victim.poll().kind == "pending"
    assert bystander.poll().kind == "pending"
    dead = victim.worker_pid
    assert dead is not None and bystander.worker_pid not in (None, dead)
    assert unstarted.worker_pid == dead
    if plugin == "sleeper":
        os.kill(dead, signal.SIGKILL)

    outcome = victim.poll()
    expected = {key: str(memory_cap) if value == "cap" else value for key, value in details.items()}
    assert_error(outcome, codes.WORKER_DIED, {"worker_pid": str(dead), **expected})
    assert named in outcome.error_message and str(dead) in outcome.error_message
    if plugin != "memory_hog":
        assert "memory_limit_bytes" not in outcome.error_details
    assert victim.ended and victim.outcome is outcome
    with pytest.raises(StreamEnded):
        victim.poll()

    assert [o.kind for o in poll_to_end(bystander, timeout=WAIT)] == ["checkpoint", "final"]
    assert [o.kind for o in poll_to_end(unstarted, timeout=WAIT)] == ["pending", "checkpoint", "final"]
    assert unstarted.worker_pid != dead
    wait_until(lambda: reaped(dead), "the dead worker is reaped")
    wait_until(lambda: len(pool.worker_pids) == 2, "a replacement worker is ready")
    assert dead not in pool.worker_pids
    following = [pool.start("counting", context) for _ in range(2)]
    for stream in following:
        assert stream.poll().kind == "pending"
    assert {s.worker_pid for s in following} == set(pool.worker_pids)
    for stream in following:
        assert poll_to_end(stream, timeout=WAIT)[-1].kind == "final"


def test_a_poll_past_its_deadline_costs_the_worker(make_pool, poll_to_end, context):
    """A plugin that holds the interpreter's lock in one long C loop misses a short deadline:
    the stream ends with DEADLINE_EXCEEDED, its worker is killed, reaped and replaced, and a
    second stream that shared the worker ends with WORKER_DIED saying why the pool killed it."""
    pool = make_pool(workers=1, streams_per_worker=2)
    spinner = pool.start("gil_spinner", context)
    neighbour = pool.start("counting", context)
    assert spinner.poll().kind == "pending"
    assert neighbour.poll().kind == "pending"
    pid = spinner.worker_pid
    assert neighbour.worker_pid == pid

    outcome = spinner.poll(timeout=1.0)
    assert_error(outcome, codes.DEADLINE_EXCEEDED, {"timeout_seconds": "1.0"})
    assert outcome.error_message == "plugin did not answer a poll within 1.0 s"
    assert reaped(pid) and not alive(pid)
    died = neighbour.poll()
    assert_error(died, codes.WORKER_DIED, {"worker_pid": str(pid), "signal": "SIGKILL"})
    assert "missed its deadline" in died.error_message
    with pool.start("counting", context) as replacement_stream:
        assert poll_to_end(replacement_stream, timeout=WAIT)[-1].kind == "final"
        assert replacement_stream.worker_pid not in (None, pid)


def test_the_first_step_comes_from_a_poll_when_the_worker_does_not_take_it(make_pool, poll_to_end, context, monkeypatch):
    """The pool's first poll of a stream starts it and takes its first step in one call; a
    worker that answers the start with the id alone (one that leaves the request's `poll` unread)
    gets a Poll for the first outcome, and the stream gives the same outcomes."""
    from vanzel_plugin_runner._client import WorkerClient

    pool = make_pool(workers=1)
    with pool.start("counting", context) as stream:
        expected = encoded(poll_to_end(stream, timeout=WAIT))
    started = []

    def id_alone(self, plugin, ctx, params=None, timeout=None):
        started.append(plugin)
        return self.start(plugin, ctx, params, timeout=timeout), None

    monkeypatch.setattr(WorkerClient, "start_and_poll", id_alone)
    with pool.start("counting", context) as stream:
        outcomes = poll_to_end(stream, timeout=WAIT)
    assert started == ["counting"] and encoded(outcomes) == expected


def test_an_ignored_cancel_ends_within_the_grace(make_pool, context):
    """The grace period counts from the cancel request, as in process: a plugin that goes on
    yielding ends with CANCEL_IGNORED at the first poll after the delivering one once the grace
    has passed; one that swallows the cancel and sleeps in its step ends so too, although the
    poll's own timeout is far longer, and its stuck worker is replaced."""
    pool = make_pool(workers=2, cancel_grace=0.5)
    ignoring = pool.start("cancel_ignoring", context)
    sleeping = pool.start("cancel_sleeper", context)
    assert ignoring.poll().kind == "pending"
    assert sleeping.poll().kind == "pending"
    stuck = sleeping.worker_pid
    ignoring.cancel()
    time.sleep(2.0)  # past the grace (the worker was told at once)
    delivered = ignoring.poll()
    assert (delivered.kind, delivered.stage) == ("pending", "step 1"), (delivered.error_code, delivered.error_message)
    assert_error(ignoring.poll(), codes.CANCEL_IGNORED, {"grace_seconds": "0.5"})

    sleeping.cancel()
    outcome = sleeping.poll(timeout=WAIT)
    assert_error(outcome, codes.CANCEL_IGNORED, {"grace_seconds": "0.5"})
    wait_until(lambda: reaped(stuck), "the stuck worker is reaped")
    wait_until(lambda: len(pool.worker_pids) == 2, "a replacement worker is ready")
    following = [pool.start("counting", context) for _ in range(2)]
    for stream in following:
        assert stream.poll().kind == "pending"
    assert {s.worker_pid for s in following} == set(pool.worker_pids)


# ---- queueing and threads -----------------------------------------------------------------------


def test_streams_beyond_the_slots_queue_in_order(make_pool, poll_to_end, context):
    """With one slot, later streams wait: a poll of a waiting stream answers pending with stage
    "queued" once its timeout passes; the slot goes to the streams in the order they started,
    and every one completes. A waiting stream that is cancelled ends as cancelled without
    taking the slot."""
    pool = make_pool(workers=1)
    first, second, third, dropped = (pool.start("counting", context) for _ in range(4))
    queued = second.poll(timeout=0.2)
    assert (queued.kind, queued.stage, second.worker_pid) == ("pending", "queued", None)
    dropped.cancel()
    cancelled = dropped.poll(timeout=0.2)
    assert (cancelled.kind, cancelled.assembly) == ("cancelled", b"")
    assert first.poll().kind == "pending"
    assert [o.kind for o in poll_to_end(first, timeout=WAIT)] == ["checkpoint", "final"]
    assert third.poll(timeout=0.2).stage == "queued"
    assert poll_to_end(second, timeout=WAIT)[-1].kind == "final"
    assert poll_to_end(third, timeout=WAIT)[-1].kind == "final"


def test_threads_poll_streams_at_once(make_pool, context):
    """Threads polling different streams run side by side; two threads polling one stream are
    served one poll after the other, each outcome given once."""
    pool = make_pool(workers=2, streams_per_worker=2)
    results = {}

    def drive(index):
        with pool.start("counting", context) as stream:
            kinds = []
            for _ in range(5):
                outcome = stream.poll()
                kinds.append(outcome.kind)
                if outcome.kind == "final":
                    break
            results[index] = kinds

    shared = pool.start("wandering", context)
    stages = []

    def share():
        for _ in range(15):
            stages.append(shared.poll().stage)

    threads = [threading.Thread(target=drive, args=(i,)) for i in range(3)]
    threads += [threading.Thread(target=share) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT * 2)
    assert not any(thread.is_alive() for thread in threads)
    assert results == {i: ["pending", "checkpoint", "final"] for i in range(3)}
    assert sorted(stages, key=lambda s: int(s.split()[1])) == [f"step {i}" for i in range(30)]


# ---- output -------------------------------------------------------------------------------------


def test_plugin_output_becomes_log_records(make_pool, poll_to_end, context, caplog):
    """What a plugin prints (stdout and stderr, and a line it never ended) reaches logging as
    records of `vanzel_plugin_runner.plugin` marked with the plugin, the stream and the worker;
    what bypasses sys.stdout (native code) reaches `vanzel_plugin_runner.worker`."""
    caplog.set_level(logging.INFO, logger="vanzel_plugin_runner")
    pool = make_pool(workers=1)
    with pool.start("printing", context, {"text": "hi"}) as stream:
        assert poll_to_end(stream, timeout=WAIT)[-1].kind == "final"
        stream_id, pid = stream.stream_id, stream.worker_pid
    with pool.start("native_print", context) as native:
        assert native.poll().kind == "final"
    lines = ["hi out 0", "hi err 0", "hi out 1", "hi err 1", "hi unended"]

    def plugin_records():
        return [r for r in caplog.records if r.name == "vanzel_plugin_runner.plugin"]

    def worker_lines():
        return [r for r in caplog.records if r.name == "vanzel_plugin_runner.worker" and "native words" in r.getMessage()]

    wait_until(lambda: len(plugin_records()) >= len(lines) and worker_lines(), "the output is logged")
    records = plugin_records()
    assert [r.getMessage() for r in records] == [f"[printing stream {stream_id}] {line}" for line in lines]
    assert {(r.plugin, r.stream, r.worker_pid) for r in records} == {("printing", stream_id, pid)}
    (native_record,) = worker_lines()
    assert native_record.getMessage() == f"[worker {pid}] native words"
    assert native_record.worker_pid == pid


# ---- processes ----------------------------------------------------------------------------------


def test_close_leaves_no_process_behind(make_pool, context):
    """close() ends every stream (a poll waiting in another thread, a queued stream), ends and
    reaps every worker, and removes the folder of their sockets."""
    pool = make_pool(workers=2)
    pids = pool.worker_pids
    with open(f"/proc/{pids[0]}/cmdline", "rb") as cmdline:
        arguments = cmdline.read().split(b"\0")
    folder = Path(os.fsdecode(arguments[arguments.index(b"--socket") + 1])).parent
    assert folder.is_dir() and (folder.stat().st_mode & 0o777) == 0o700
    busy = pool.start("sleeper", context, {"seconds": "30"})
    other = pool.start("counting", context)
    queued = pool.start("counting", context)
    assert other.poll().kind == "pending"
    raised = []

    def wait_in_poll():
        try:
            busy.poll()
        except StreamEnded as error:
            raised.append(error)

    waiting = threading.Thread(target=wait_in_poll)
    waiting.start()
    time.sleep(0.2)  # let the poll reach the worker (the close ends it either way)
    pool.close()
    waiting.join(WAIT)
    assert not waiting.is_alive() and len(raised) == 1
    for stream in (busy, other, queued):
        assert stream.ended
        with pytest.raises(StreamEnded):
            stream.poll(timeout=1.0)
    assert all(reaped(pid) for pid in pids)
    assert not children() & set(pids)
    assert not folder.exists()
    with pytest.raises(RuntimeError, match="closed"):
        pool.start("counting", context)
    pool.close()


def test_a_plugins_programs_run_while_its_worker_serves(make_pool, context):
    """A plugin that starts programs (subprocess) gets each one run. With gRPC's fork support on
    (grpcio's default; the suite turns it off for its own processes, so it is taken out of the
    worker's environment here), a program started by fork() under Python 3.9 was aborted, before
    it ran, by gRPC's poller restarted in the child: 10 to 17 of 300, seen. The worker turns it
    off for itself."""
    pool = make_pool(workers=1, env=grpc_default_environment())
    with pool.start("starter", context, {"count": "300"}) as stream:
        outcome = stream.poll()
    assert (outcome.kind, outcome.assembly) == ("final", b"0 "), outcome


@pytest.mark.parametrize("mode", ["wait", "exit"])
def test_no_worker_outlives_its_host(mode):
    """A host killed with SIGKILL (nothing of it runs any more) or exiting without closing its
    pool leaves no worker alive, although one was in the middle of a step."""
    host = subprocess.Popen(
        [sys.executable, str(HERE / "host_killer.py"), mode],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=worker_environment(),
        cwd=str(HERE),
    )  # fmt: skip
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(host.stdout, selectors.EVENT_READ)
            if not selector.select(WAIT * 2):
                pytest.fail("the host did not print its workers")
        line = host.stdout.readline()
        assert line, host.stderr.read().decode()
        workers = json.loads(line)
        assert len(workers) == 2 and all(alive(pid, started) for pid, started in workers)
        with open(f"/proc/{workers[0][0]}/cmdline", "rb") as cmdline:
            arguments = cmdline.read().split(b"\0")
        folder = Path(os.fsdecode(arguments[arguments.index(b"--socket") + 1])).parent
        if mode == "wait":
            host.send_signal(signal.SIGKILL)
        host.stdin.close()  # "exit" goes on
        host.wait(timeout=WAIT)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait(timeout=WAIT)
        host.stdin.close()
        host.stdout.close()
        host.stderr.close()
    if mode == "exit":
        assert host.returncode == 0
        assert not any(alive(pid, started) for pid, started in workers)
        assert not folder.exists()
    else:
        try:
            wait_until(lambda: not any(alive(pid, started) for pid, started in workers), "the workers die", timeout=10.0)
        finally:
            shutil.rmtree(folder, ignore_errors=True)  # what a killed host cannot remove


@pytest.mark.parametrize("case", ["exits at its start", "never answers"])
def test_a_worker_that_cannot_start_is_an_error(tmp_path, case):
    """A worker that exits at its start (a plugin that cannot be imported) or never answers its
    handshake makes the pool's constructor raise WorkerError saying so, with the worker's own
    words; nothing is left running."""
    before = children()
    if case == "exits at its start":
        plugins, python, match = {"missing": "no_such_module:plugin"}, None, "exited with status 2 before it was ready.*no_such_module"
    else:
        python = tmp_path / "silent-python"
        python.write_text("#!/bin/sh\necho listening soon\nexec sleep 60\n")
        python.chmod(0o700)
        plugins, match = {"counting": runner_plugins.PLUGINS["counting"]}, "did not answer within 1.0 s of its start: listening soon"
    with pytest.raises(WorkerError, match=match):
        Pool(plugins, workers=1, python=python and str(python), env=worker_environment(),
             start_timeout=WAIT if python is None else 1.0)  # fmt: skip
    wait_until(lambda: not (children() - before), "no child is left")


# ---- remote workers -----------------------------------------------------------------------------


@pytest.fixture
def remote(tmp_path):
    """remote(*options): a worker listening on a loopback port, started by the test (not by a
    pool) and killed at teardown; gives (worker, "127.0.0.1:port")."""
    started = []

    def run(*options):
        plugins = [a for name, spec in PLUGINS.items() for a in ("--plugin", f"{name}={spec}")]
        return listening_worker(
            lambda port: [*plugins, "--listen", f"127.0.0.1:{port}", *options], tmp_path, started, WAIT
        )

    yield run
    for worker in started:
        worker.stop()


def test_remote_worker_over_tls(remote, poll_to_end, context, tmp_path):
    """A pool connected over TLS with a client certificate runs streams on a remote worker as
    on a local one; when the worker goes away, its stream ends with WORKER_UNREACHABLE. A
    certificate the worker does not trust gets no answer: WorkerError."""
    clients, servers = Authority("clients CA"), Authority("servers CA")
    server_cert, server_key = servers.issue("worker", server=True)
    client_cert, client_key = clients.issue("host")
    for name, data in (("cert", server_cert), ("key", server_key), ("clients", clients.ca)):
        (tmp_path / f"{name}.pem").write_bytes(data)
    worker, address = remote(
        "--tls-cert", str(tmp_path / "cert.pem"), "--tls-key", str(tmp_path / "key.pem"),
        "--tls-client-ca", str(tmp_path / "clients.pem"),
    )  # fmt: skip
    tls = TLSCredentials(ca=servers.ca, cert=client_cert, key=client_key)
    pool = Pool.connect([address], tls=tls, start_timeout=WAIT, poll_timeout=WAIT)
    try:
        assert set(PLUGINS) <= set(pool.plugins)
        assert pool.worker_pids == [worker.process.pid]
        with pool.start("counting", context) as stream:
            expected = poll_to_end(start(runner_plugins.counting, context))
            assert encoded(poll_to_end(stream, timeout=WAIT)) == encoded(expected)
        stranger_cert, stranger_key = Authority("another CA").issue("host")
        # The refused handshake says UNAVAILABLE, unless the deadline comes first on a slow machine.
        refused = f"worker at {address} did not answer within 2.0 s: (UNAVAILABLE|DEADLINE_EXCEEDED)"
        with pytest.raises(WorkerError, match=refused):
            Pool.connect([address], tls=TLSCredentials(servers.ca, stranger_cert, stranger_key), start_timeout=2.0)
        stream = pool.start("wandering", context)
        assert stream.poll().kind == "pending"
        worker.stop()
        outcome = stream.poll(timeout=5.0)
        assert_error(outcome, codes.WORKER_UNREACHABLE, {"address": address, "grpc_status": "UNAVAILABLE"})
    finally:
        pool.close()


def test_remote_deadline_ends_the_stream_only(remote, poll_to_end, context):
    """A remote worker cannot be killed: a poll past its deadline ends the stream with
    DEADLINE_EXCEEDED, the stream is closed on the worker, which lives on and serves the next
    stream."""
    worker, address = remote("--insecure")
    pool = Pool.connect([address], insecure=True, start_timeout=WAIT, poll_timeout=WAIT)
    try:
        stream = pool.start("spinning", context, {"seconds": "5"})
        assert stream.poll().kind == "pending"
        outcome = stream.poll(timeout=0.5)
        assert_error(outcome, codes.DEADLINE_EXCEEDED, {"timeout_seconds": "0.5"})
        assert worker.process.poll() is None
        with pool.start("counting", context) as following:
            assert poll_to_end(following, timeout=WAIT)[-1].kind == "final"
    finally:
        pool.close()
    with pytest.raises(ValueError, match="tls"):
        Pool.connect([address])


def test_a_remote_first_step_past_its_deadline_frees_its_place(remote, poll_to_end, context):
    """The first poll starts the stream and takes its first step in one call: when that misses
    its deadline the pool never learns the stream's id, and the remote worker closes the stream
    once the step returns, so that its one place serves the next stream."""
    worker, address = remote("--insecure", "--max-streams", "1")
    pool = Pool.connect([address], insecure=True, start_timeout=WAIT, poll_timeout=WAIT)
    try:
        stream = pool.start("sleeper", context, {"seconds": "1.5"})
        outcome = stream.poll(timeout=0.3)
        assert_error(outcome, codes.DEADLINE_EXCEEDED, {"timeout_seconds": "0.3"})
        with pool.start("counting", context) as following:
            assert poll_to_end(following, timeout=WAIT)[-1].kind == "final"
        assert worker.process.poll() is None
    finally:
        pool.close()
