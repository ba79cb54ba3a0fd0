"""The runner for native hosts, driven from C++ (driver.cpp): streams give, record for record, what
the Python runner gives; whatever a plugin does to its worker (a crash, a kill, its memory cap, a
missed deadline, an ignored cancel) ends its own stream with the Python runner's code and details
while the pool replaces the worker and the other streams go on; no worker outlives a killed host;
what cannot work fails at once and says why; threads share a pool and a stream without a race
that ThreadSanitizer sees; and the driver links no libpython."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

import native_plugins
from conftest import SANITIZED, without_sanitizer_variables
from native_driver import (
    answer,
    build_driver,
    build_thread_sanitized_driver,
    local_arguments,
    outcome_record,
    poll_to_end,
    run_driver,
    shared_run,
)
from vanzel_plugin_runner import codes, start
from vanzel_plugin_sdk import DispatchContext, ResidueRef

HERE = Path(__file__).resolve().parent
WAIT = 60.0  # seconds any one wait of these tests may take at most (a busy 2-core machine)
HEADROOM = 768 << 20  # address space a capped worker has beyond what a worker maps after a stream

# The contexts and params that the driver gives its streams (driver.cpp, focused_context(),
# session_context(), kScoredParams).
FOCUSED = DispatchContext(7, [ResidueRef(1, 41), ResidueRef(1, 42), ResidueRef(2, 3)], [ResidueRef(1, 42)])
SESSION = DispatchContext(None, [], [ResidueRef(3, 4294967295)])
SCORED_PARAMS = {"alpha": "1", "ümläut": "ça va"}


@pytest.fixture(scope="session")
def driver(tmp_path_factory):
    return build_driver(tmp_path_factory)


@pytest.fixture(scope="session")
def streams_run(driver, tmp_path_factory):
    return shared_run(tmp_path_factory, "native-runner-streams", lambda: run_driver(driver, "streams", *local_arguments()))


@pytest.fixture(scope="session")
def contain_run(driver, tmp_path_factory):
    """The `contain` run: the test kills the worker that the driver names."""

    def kill_the_named_worker(record, process):
        if record["what"] == "await" and record["step"] == "kill":
            os.kill(record["pid"], signal.SIGKILL)
            answer(process)

    options = [] if SANITIZED else ["--memory-headroom", HEADROOM]
    return shared_run(
        tmp_path_factory, "native-runner-contain",
        lambda: run_driver(driver, "contain", *local_arguments(), "--cancel-grace", "0.5", *options,
                           on_record=kill_the_named_worker),
    )  # fmt: skip


def alive(pid, started=None):
    """Whether process `pid` exists and is not a zombie (and, given `started`, is the process
    that started then, not a later one with the same pid)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return fields[0] not in ("Z", "X") and (started is None or fields[19] == started)


def wait_until(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout} s")
        time.sleep(0.02)


def assert_error(outcome, run, code, details):
    assert outcome["kind"] == "error" and outcome["code"] == code, run.text()
    for key, value in details.items():
        assert outcome["details"].get(key) == value, (key, outcome, run.text())


# ---- the program ----------------------------------------------------------------------------------


def test_the_driver_does_not_link_libpython(driver):
    """A host of the runner has Python's headers only: no libpython among its libraries, and no
    symbol of Python's in it, neither left for the loader to find (`nm -u`) nor linked in from a
    static libpython."""
    libraries = subprocess.run(["ldd", str(driver)], capture_output=True, text=True, timeout=60)
    assert libraries.returncode == 0 and "libgrpc" in libraries.stdout, libraries.stdout + libraries.stderr
    assert "libpython" not in libraries.stdout, libraries.stdout
    for options in (["-u"], []):
        symbols = subprocess.run(["nm", *options, str(driver)], capture_output=True, text=True, timeout=60)
        assert symbols.returncode == 0 and symbols.stdout, symbols.stderr
        names = [line.split()[-1] for line in symbols.stdout.splitlines() if line.strip()]
        assert [name for name in names if re.match(r"_?Py", name)] == [], options


# ---- streams --------------------------------------------------------------------------------------


def echo_script(stream):
    """What driver.cpp does to the `echo` stream (its refused update aside)."""
    stream.update({"z": "0"})
    outcomes = [stream.poll()]
    stream.update({"b": "2"})
    stream.update({"c": "3"})
    outcomes.append(stream.poll())
    stream.update({"stop": ""})
    outcomes.append(stream.poll())
    return [outcome_record(o) for o in outcomes]


def cancel_script(stream):
    """What driver.cpp does to the `cancel` stream."""
    first = outcome_record(stream.poll())
    stream.cancel()
    stream.cancel()
    return [first, *poll_to_end(stream)]


IN_PROCESS = [
    pytest.param("scored-focused", "scored", FOCUSED, SCORED_PARAMS, poll_to_end, id="context and params"),
    pytest.param("scored-session", "scored", SESSION, None, poll_to_end, id="session context"),
    pytest.param("raising", "raising", FOCUSED, None, poll_to_end, id="PLUGIN_RAISED"),
    pytest.param("echo", "echo", FOCUSED, {"a": "1"}, echo_script, id="updates"),
    pytest.param("cancel", "cancel_aware", FOCUSED, None, cancel_script, id="cancel"),
]


@pytest.mark.parametrize("step, plugin, context, params, script", IN_PROCESS)
def test_streams_give_what_the_python_runner_gives(streams_run, step, plugin, context, params, script):
    """Every outcome of a stream that the driver polls to its end (every field: absent and empty
    assemblies and stages, the scores' float32 values, the context and UTF-8 params that reach
    the plugin, an update before the first poll and two between polls of which the last wins, a
    cancel, the details of a plugin's exception) is the one the Python runner gives in this
    process for the same plugin, context and calls."""
    run = streams_run.check()
    with start(getattr(native_plugins, plugin), context, params) as stream:
        expected = script(stream)
    assert run.outcomes(step) == expected, run.text()


def test_a_stream_says_what_it_is_and_refuses_what_it_cannot_do(streams_run):
    """An ended stream says so, names its plugin, worker and id in the worker, and answers a
    further poll with a failure; an update that is not UTF-8 and a plugin the pool does not have
    are refused with a reason."""
    run = streams_run.check()
    workers = run.one("pool")["workers"]
    assert len(workers) == 2 and set(run.one("pool")["plugins"]) == set(native_plugins.PLUGINS)
    for step in ("scored-focused", "scored-session", "printing"):
        after = run.one("after", step)
        assert after["ended"] and after["worker_pid"] in workers, run.text()
        assert isinstance(after["stream_id"], int) and after["plugin"] == step.split("-")[0]
        assert after["poll"].get("failure"), run.text()
    refused = run.one("update", "echo")
    assert not refused["ok"] and refused["failure"], run.text()
    assert "no_such_plugin" in run.one("start", "unknown")["failure"], run.text()


def test_plugin_output_reaches_the_output_sink(streams_run):
    """What a plugin prints to stdout and stderr reaches the pool's output sink, one line at a
    time, naming the plugin, its stream's id in the worker and the worker."""
    run = streams_run.check()
    after = run.one("after", "printing")
    assert run.one("printed")["all"], run.text()
    lines = [r for r in run.where("output") if r["plugin"] == "printing"]
    assert sorted(r["text"] for r in lines) == sorted(f"hi {where} {i}" for where in ("out", "err") for i in (0, 1))
    assert {(r["stream"], r["worker_pid"]) for r in lines} == {(after["stream_id"], after["worker_pid"])}
    for where in ("out", "err"):
        assert [r["text"] for r in lines if f" {where} " in r["text"]] == [f"hi {where} 0", f"hi {where} 1"]


def test_streams_beyond_the_slots_wait_their_turn(streams_run):
    """With every slot held, a new stream answers a short poll with pending "queued" and has no
    worker; a waiting stream that is cancelled ends as cancelled with an empty assembly; once a
    holder is closed (a poll of it then fails) the waiting stream gets its slot and runs to its
    end. Closing the pool reaps every worker and refuses new streams."""
    run = streams_run.check()
    assert [o["kind"] for o in run.outcomes("holder")] == ["pending"] * 4, run.text()
    (queued,) = run.outcomes("queued")
    assert (queued["kind"], queued["stage"], run.one("queued")["worker_pid"]) == ("pending", "queued", None)
    (dropped,) = run.outcomes("dropped")
    assert (dropped["kind"], dropped["assembly"]) == ("cancelled", ""), run.text()
    (closed,) = run.outcomes("closed")
    assert closed.get("failure"), run.text()
    assert [o["kind"] for o in run.outcomes("dequeued")] == ["pending", "checkpoint", "final"], run.text()
    end = run.one("closed")
    assert end["closed"] and end["left"] == [] and end["start"], run.text()


# ---- containment ----------------------------------------------------------------------------------

DEATHS = [
    pytest.param("abort", codes.WORKER_DIED, {"signal": "SIGABRT"}, id="abort"),
    pytest.param("kill", codes.WORKER_DIED, {"signal": "SIGKILL"}, id="killed from outside"),
    pytest.param("memory", codes.WORKER_DIED, {"exit_status": "86", "memory_limit_bytes": "cap"}, id="memory cap"),
    pytest.param("deadline", codes.DEADLINE_EXCEEDED, {"timeout_seconds": "1.0"}, id="missed deadline"),
]


@pytest.mark.parametrize("step, code, details", DEATHS)
def test_a_failing_worker_ends_only_its_stream(contain_run, step, code, details):
    """The stream whose worker aborts, is killed, runs into its memory cap, or misses a poll's
    deadline (its worker is then killed) ends with the Python runner's code and details; the
    stream on the other worker goes on to its end; the worker is reaped and replaced, and the
    next two streams run to their end, one on the replacement."""
    if step == "memory" and SANITIZED:
        pytest.skip("the sanitizer's runtime, preloaded into the workers, reserves more address space than any cap")
    run = contain_run.check()
    placed = run.one("placed", step)
    victim = placed["victim"]
    assert victim and placed["bystander"] not in (0, victim), run.text()
    first, *rest = run.outcomes(step)
    assert first["kind"] == "pending", run.text()
    assert len(rest) == 1, run.text()
    cap = str(run.one("cap")["memory_limit"])
    expected = {key: cap if value == "cap" else value for key, value in details.items()}
    if code == codes.WORKER_DIED:
        expected["worker_pid"] = str(victim)
        assert str(victim) in rest[0].get("message", ""), run.text()
        if step != "memory":
            assert "memory_limit_bytes" not in rest[0].get("details", {}), run.text()
    assert_error(rest[0], run, code, expected)
    assert run.one("after", step)["poll"].get("failure"), run.text()
    bystander = [o["kind"] for o in run.outcomes(f"{step}-bystander")]
    assert bystander == ["pending", "checkpoint", "final"], run.text()
    replaced = run.one("replaced", step)
    assert replaced["reaped"] and replaced["replaced"] and victim not in replaced["workers"], run.text()
    assert_next_streams_run(run, step, replaced["workers"])


def assert_next_streams_run(run, step, workers):
    """Two streams started after the worker's end ran to their end, one on each worker."""
    for name in ("next0", "next1"):
        assert [o["kind"] for o in run.outcomes(f"{step}-{name}")] == ["pending", "checkpoint", "final"], run.text()
    assert sorted(run.one("next", step)["workers"]) == sorted(workers), run.text()


def test_an_ignored_cancel_ends_the_stream_after_the_grace(contain_run):
    """A plugin that swallows the cancel and goes on yielding ends with CANCEL_IGNORED naming the
    grace (0.5 s) once the grace has passed; the other stream and the pool go on."""
    run = contain_run.check()
    first, *rest = run.outcomes("cancel-ignored")
    assert first["kind"] == "pending" and rest, run.text()
    assert all(o["kind"] == "pending" for o in rest[:-1]) and len(rest) <= 3, run.text()
    assert_error(rest[-1], run, codes.CANCEL_IGNORED, {"grace_seconds": "0.5"})
    bystander = [o["kind"] for o in run.outcomes("cancel-ignored-bystander")]
    assert bystander == ["pending", "checkpoint", "final"], run.text()
    assert_next_streams_run(run, "cancel-ignored", run.one("replaced", "cancel-ignored")["workers"])


def test_no_worker_outlives_a_killed_host(driver):
    """A host killed with SIGKILL (nothing of it runs any more) while a worker is in the middle
    of a step leaves no worker alive."""
    workers, folders = [], set()

    def kill_the_host(record, process):
        if record["what"] == "workers":
            for pid in record["pids"]:
                with open(f"/proc/{pid}/stat") as stat:
                    workers.append((pid, stat.read().rsplit(")", 1)[1].split()[19]))
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    arguments = cmdline.read().split(b"\0")
                folders.add(Path(os.fsdecode(arguments[arguments.index(b"--socket") + 1])).parent)
            process.send_signal(signal.SIGKILL)

    try:
        run = run_driver(driver, "hostkill", *local_arguments(), on_record=kill_the_host)
        assert len(workers) == 2, run.text()
        assert run.returncode == -signal.SIGKILL, run.text()
        wait_until(lambda: not any(alive(pid, started) for pid, started in workers), "the workers die", timeout=30.0)
    finally:
        for pid, started in workers:  # a worker that outlived its host must not outlive the test
            if alive(pid, started):
                os.kill(pid, signal.SIGKILL)
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)  # what a killed host cannot remove


# ---- what cannot work -----------------------------------------------------------------------------


def free_port():
    from worker_fixtures import free_port as port

    return port()


def with_python(arguments, python):
    at = arguments.index("--python") + 1
    return [*arguments[:at], python, *arguments[at + 1 :]]


# The spawns wait up to 300 s for a worker's handshake, far beyond the run's bound (60 s): a
# failure that waited for that timeout instead of seeing its cause fails the test.
FAILURES = [
    pytest.param("spawn", lambda: [*with_python(local_arguments(), "/nonexistent/bin/python3"), "--start-timeout", "300"],
                 "/nonexistent/bin/python3", id="no such python"),
    pytest.param("spawn", lambda: [*local_arguments(), "--plugin", "missing=no_such_module_here:plugin",
                                   "--start-timeout", "300"],
                 "no_such_module_here", id="plugin does not import"),
    pytest.param("connect", lambda: ["--address", f"127.0.0.1:{free_port()}", "--insecure", "--start-timeout", "3"],
                 "127.0.0.1:", id="address refuses"),
]  # fmt: skip


@pytest.mark.parametrize("command, options, named", FAILURES)
def test_what_cannot_start_fails_at_once_saying_why(driver, command, options, named):
    """A Python that does not exist, a plugin that its worker cannot import and an address where
    nothing listens give a failure that names the cause (the connection's, its address), without
    a hang or a crash."""
    arguments = options()
    run = run_driver(driver, command, *arguments, timeout=60.0).check()
    failure = run.one(command)["failure"]
    assert named in failure, run.text()
    if command == "connect":
        assert arguments[1] in failure, run.text()
    assert not run.where("pool"), run.text()


@pytest.mark.skipif(SANITIZED, reason="a remote worker started by the fixtures of tests/runner runs without "
                    "the sanitizer's runtime, which the instrumented module needs")  # fmt: skip
def test_remote_worker_over_tls(driver, tmp_path):
    """A pool connected over TLS with a client certificate runs a stream on a remote worker as the
    Python runner runs it in process; when the worker goes away the stream ends with
    WORKER_UNREACHABLE. A worker whose certificate another CA signed is refused at once."""
    from worker_fixtures import Authority, listening_worker

    clients, servers, stranger = Authority("clients CA"), Authority("servers CA"), Authority("another CA")
    server_cert, server_key = servers.issue("worker", server=True)
    client_cert, client_key = clients.issue("host")
    files = {"cert": server_cert, "key": server_key, "clients": clients.ca, "ca": servers.ca,
             "stranger": stranger.ca, "host-cert": client_cert, "host-key": client_key}  # fmt: skip
    for name, data in files.items():
        (tmp_path / f"{name}.pem").write_bytes(data)
    plugins = [a for name, spec in native_plugins.PLUGINS.items() for a in ("--plugin", f"{name}={spec}")]
    tls = ["--tls-cert", tmp_path / "cert.pem", "--tls-key", tmp_path / "key.pem", "--tls-client-ca", tmp_path / "clients.pem"]
    started = []
    try:
        worker, address = listening_worker(
            lambda port: [*plugins, "--path", str(HERE),
                          "--listen", f"127.0.0.1:{port}", *map(str, tls)],
            tmp_path, started, WAIT,
        )  # fmt: skip
        client = ["--address", address, "--cert", tmp_path / "host-cert.pem", "--key", tmp_path / "host-key.pem"]
        refused = run_driver(driver, "connect", *client, "--ca", tmp_path / "stranger.pem", "--start-timeout", "3",
                             timeout=60.0).check()  # fmt: skip
        assert address in refused.one("connect")["failure"], refused.text()
        assert not refused.where("pool"), refused.text()

        def stop_the_worker(record, process):
            if record["what"] == "await":
                worker.stop()
                answer(process)

        run = run_driver(driver, "connect", *client, "--ca", tmp_path / "ca.pem", on_record=stop_the_worker).check()
        pool = run.one("pool")
        assert pool["workers"] == [worker.process.pid] and set(native_plugins.PLUGINS) <= set(pool["plugins"])
        with start(native_plugins.scored, FOCUSED, SCORED_PARAMS) as stream:
            assert run.outcomes("scored-focused") == poll_to_end(stream), run.text()
        first, unreachable = run.outcomes("unreachable")
        assert first["kind"] == "pending", run.text()
        assert_error(unreachable, run, codes.WORKER_UNREACHABLE, {"address": address, "grpc_status": "UNAVAILABLE"})
    finally:
        for worker in started:
            worker.stop()


# ---- threads --------------------------------------------------------------------------------------


@pytest.mark.parametrize("sanitized", [False, True], ids=["plain", "thread-sanitizer"])
def test_threads_share_a_pool_and_a_stream(driver, tmp_path_factory, sanitized):
    """Threads poll different streams at once, and two threads poll one stream at once (served
    one after the other: 30 polls give the stream's first 30 steps, each once, in each thread's
    order); one thread replaces a stream's params while another polls it (the updates arrive in
    order, the last one ends it), one cancels a stream that another polls. Under
    ThreadSanitizer, with the runner's library compiled with it too, nothing is reported (but
    for what passes through gRPC and Abseil, which are not compiled with it: tsan.supp)."""
    if sanitized:
        if SANITIZED:
            pytest.skip("AddressSanitizer is in this session's processes; ThreadSanitizer cannot join it")
        if os.environ.get("VANZEL_RUNNER_THREAD_SANITIZER_ELSEWHERE") == "1":
            pytest.skip("the runner's ThreadSanitizer build (two minutes) runs in one session of a CI run, not this one")
        program = build_thread_sanitized_driver(tmp_path_factory)
        env = dict(without_sanitizer_variables(), TSAN_OPTIONS=f"suppressions={HERE / 'tsan.supp'} second_deadlock_stack=1")
    else:
        program, env = driver, None
    run = run_driver(program, "threads", *local_arguments(), env=env).check()
    assert "ThreadSanitizer" not in run.stderr, run.text()
    driven = sorted((r["index"], r["kinds"]) for r in run.where("driven"))
    assert driven == [(i, ["pending", "checkpoint", "final"]) for i in range(3)], run.text()
    shared = [r["stages"] for r in run.where("shared")]
    assert len(shared) == 2 and all(len(stages) == 15 for stages in shared), run.text()
    numbers = []
    for stages in shared:
        assert all(re.fullmatch(r"step \d+", stage) for stage in stages), run.text()
        steps = [int(stage.split()[1]) for stage in stages]
        assert steps == sorted(steps), run.text()
        numbers += steps
    assert sorted(numbers) == list(range(30)), run.text()
    updated = run.one("updated")
    end = updated["end"]
    assert end is not None and end["kind"] == "final", run.text()
    assert bytes.fromhex(end["assembly"]) == json.dumps({"stop": "yes"}).encode(), run.text()
    seen = [json.loads(stage) for stage in updated["stages"]]
    counts = [int(params["n"]) for params in seen if params]
    assert all(set(params) <= {"n"} for params in seen) and counts == sorted(set(counts)), run.text()
    cancelled = run.one("cancelled")
    assert cancelled["then"] == ["cancelled"], run.text()  # pending polls, then the plugin's answer
    told = cancelled["told"]
    assert told in (-1, cancelled["pending"]), run.text()  # the first poll to begin after the cancel ends it
    assert run.one("closed")["closed"], run.text()
