"""How the pool starts a local worker process (`_spawn.spawn_worker`): the process it makes, and
that no fork handler of gRPC's runs in it. Both ways are tested on every interpreter: the one
this interpreter's pool uses and `posix_spawn`, which the pool uses before Python 3.10."""

import ast
import importlib.util
import os
import signal
import stat
import subprocess
import sys

import pytest

from vanzel_plugin_runner import _spawn
from worker_fixtures import grpc_default_environment


@pytest.fixture(params=["spawn_worker", "_posix_spawn"])
def way(request):
    """The name of a way to start a process: the pool's on this interpreter, and posix_spawn."""
    return request.param


@pytest.fixture
def spawn(way):
    return getattr(_spawn, way)


REPORT = r"""
import os, sys
sys.stdout.write("out\n"); sys.stdout.flush()
sys.stderr.write("err\n"); sys.stderr.flush()
given = sys.stdin.buffer.read()
with open("/proc/self/stat") as stat:
    session = int(stat.read().rsplit(")", 1)[1].split()[3])
print(given.decode(), session == os.getpid(), sorted(int(fd) for fd in os.listdir("/proc/self/fd")))
sys.exit(3)
"""


def finish(process, given=b""):
    """Writes `given` to the process's stdin, closes it, reads its output to the end and reaps it."""
    process.stdin.write(given)
    process.stdin.close()
    output = process.stdout.read()
    process.stdout.close()
    return output.decode(), process.wait()


def test_the_worker_process_is_wired_as_the_pool_needs(spawn, tmp_path):
    """stdin is a pipe the pool holds, stdout and stderr one pipe the pool reads; the process is in
    a session of its own, holds only descriptors 0-2 (an inheritable one of the pool's is not
    passed on), and its exit status is given."""
    stray = os.open(tmp_path / "stray", os.O_WRONLY | os.O_CREAT)
    os.set_inheritable(stray, True)
    try:
        process = spawn([sys.executable, "-c", REPORT], None)
        text, status = finish(process, b"given")
    finally:
        os.close(stray)
    lines = text.splitlines()
    assert lines[:2] == ["out", "err"]
    given, own_session, descriptors = lines[2].split(" ", 2)
    assert given == "given" and own_session == "True"
    assert set(ast.literal_eval(descriptors)) <= {0, 1, 2, 3}  # 3: the listing's own
    assert status == 3


def test_the_environment_signals_and_the_signal_that_ends_it(spawn):
    """The given environment only; SIGPIPE and SIGXFSZ, which this interpreter ignores, back at
    their default; a process ended by a signal gives minus its number."""
    script = 'echo "$ONLY_HERE" "$HOME"; grep SigIgn /proc/self/status; kill -TERM $$'
    process = spawn(["sh", "-c", script], {"ONLY_HERE": "yes", "PATH": os.defpath})
    text, status = finish(process)
    given, ignored = text.splitlines()
    assert given == "yes " and status == -signal.SIGTERM
    mask = int(ignored.split()[1], 16)
    assert not mask & (1 << (signal.SIGPIPE - 1) | 1 << (signal.SIGXFSZ - 1)), ignored


def test_a_bare_name_is_found_on_the_given_path(spawn, tmp_path):
    program = tmp_path / "fake-python"
    program.write_text("#!/bin/sh\necho \"found $1\"\n")
    program.chmod(stat.S_IRWXU)
    process = spawn(["fake-python", "it"], {"PATH": str(tmp_path)})
    assert finish(process) == ("found it\n", 0)


def test_a_host_without_standard_descriptors_still_wires_them(way):
    """A host that closed its standard input and output (a daemon): the pipes' ends that the new
    process gets would be descriptors 0 and 1 already, and it still reads and writes them."""
    script = f"""
import os, sys
from vanzel_plugin_runner import _spawn
os.close(0)
os.close(1)
process = _spawn.{way}(["sh", "-c", "cat; echo done"], {{"PATH": os.defpath}})
process.stdin.write(b"given ")
process.stdin.close()
output = process.stdout.read()
process.stdout.close()
sys.stderr.write(repr((output, process.wait())))
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.stderr == repr((b"given done\n", 0))


@pytest.mark.parametrize("name", ["/nonexistent/python", "no-such-python-here"])
def test_a_missing_executable_is_an_os_error(spawn, name, tmp_path):
    before = sorted(os.listdir("/proc/self/fd"))
    with pytest.raises(FileNotFoundError):
        spawn([name, "-c", "pass"], {"PATH": str(tmp_path)})
    assert sorted(os.listdir("/proc/self/fd")) == before  # its pipes are closed again


RACE = r"""
import os, sys, threading
from concurrent import futures
import grpc
from vanzel_plugin_runner import _spawn

spawn = getattr(_spawn, sys.argv[1])
server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
channel = grpc.insecure_channel(f"127.0.0.1:{port}")
stop = threading.Event()

def keep_busy():
    ping = channel.unary_unary("/none.Service/Ping")
    while not stop.is_set():
        try:
            ping(b"", timeout=1.0)
        except grpc.RpcError:
            pass

busy = threading.Thread(target=keep_busy)
busy.start()
failed = []
for _ in range(300):
    process = spawn(["sh", "-c", "echo ran"], {"PATH": os.defpath})
    process.stdin.close()
    output = process.stdout.read()
    process.stdout.close()
    if (output, process.wait()) != (b"ran\n", 0):
        failed.append((output.decode("utf-8", "replace")[-200:], process.returncode))
stop.set()
busy.join(timeout=30)
channel.close()
server.stop(grace=None).wait(timeout=30)
print(len(failed), failed[:3])
"""


@pytest.mark.skipif(importlib.util.find_spec("grpc") is None, reason="needs grpcio (the runner extra)")
@pytest.mark.skipif(
    os.environ.get("VANZEL_SANITIZED") == "1",
    reason="its interpreter runs gRPC without the sanitizer's runtime, which the instrumented module needs",
)
def test_no_fork_handler_of_grpc_runs_in_the_new_process(way):
    """With gRPC busy in the pool's process, the fork handlers that grpcio registers (by default)
    would restart its poller in the child, which then finds its descriptor closed and aborts the
    child before its program runs ("epoll_wait error: Bad file descriptor"); through fork(),
    about 1 start in 100 ended so. Every one of 300 starts runs its program. (In an interpreter
    of its own, with gRPC's default fork support: this suite turns it off for its own
    processes.)"""
    run = subprocess.run(
        [sys.executable, "-c", RACE, way], capture_output=True, text=True, env=grpc_default_environment(),
        timeout=300,
    )  # fmt: skip
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.startswith("0 []"), run.stdout
