"""The example host and plugins keep working: the README's demonstration runs them."""

import contextlib
import importlib
import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import SANITIZED, run_native_host

try:
    import psutil  # with Dask, which the campaign's tests need
except ImportError:
    psutil = None

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture(scope="module")
def python_host():
    """examples/host.py, run once for the module."""
    return subprocess.run(
        [sys.executable, str(EXAMPLES / "host.py")], capture_output=True, text=True, timeout=120
    )


def test_host_polls_both_plugins_to_their_end(python_host):
    assert python_host.returncode == 0, python_host.stderr
    lines = python_host.stdout.splitlines()
    assert lines[0] == "== redesign (focused entity 1, 3 selected)"
    assert "poll 1: pending   , progress   0%, stage 'packing rotamers'" in lines[1]
    checkpoint = next(line for line in lines if "checkpoint" in line)
    assert "raw [fa_atr=-7.500, fa_rep=1.500, hbond_sc=-0.750] over 3 residues" in checkpoint
    assert "weighted total -8.000" in checkpoint
    final = next(line for line in lines if ": final" in line)
    assert "assembly 14 bytes" in final
    error = next(line for line in lines if ": error" in line)
    assert "NO_FOCUS: this operation needs a focused entity" in error
    assert "{'selection_size': '3', 'hint': 'focus an entity first'}" in error
    assert lines[-1] == "outcomes: final, error"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's preload would follow into the workers")
def test_isolated_host_prints_what_the_in_process_host_prints(python_host):
    """`--isolated` runs the same plugins in worker processes of the runner's pool: the same
    outcomes, so the same lines, but for the error's details, which the wire carries as a map
    and therefore in the order of their keys."""
    pytest.importorskip("grpc", reason="the isolated mode needs grpcio (the runner extra)")
    isolated = subprocess.run(
        [sys.executable, str(EXAMPLES / "host.py"), "--isolated"],
        capture_output=True, text=True, timeout=180,
    )  # fmt: skip
    assert isolated.returncode == 0, isolated.stderr
    assert python_host.returncode == 0, python_host.stderr
    in_order = "{'selection_size': '3', 'hint': 'focus an entity first'}"
    by_key = "{'hint': 'focus an entity first', 'selection_size': '3'}"
    assert in_order in python_host.stdout
    assert isolated.stdout == python_host.stdout.replace(in_order, by_key)


def test_native_host_prints_what_the_python_host_prints(native_hosts, python_host):
    """examples/native_host, built against the installed package, makes the contexts and reads
    the outcomes through the host's API; its output is the Python host's, byte for byte."""
    native_host = run_native_host(native_hosts / "native_host" / "native_host", EXAMPLES, timeout=120)
    assert native_host.returncode == 0, native_host.stderr
    assert python_host.returncode == 0, python_host.stderr
    assert native_host.stdout == python_host.stdout
    assert native_host.stdout.count("\n") == 10  # both streams, to their ends


def capped_address_space():
    """A subprocess's address space (and its children's, each its own) capped at 8 GiB: a Dask
    worker maps far more than it uses, so the cap is loose. AddressSanitizer reserves more than
    any cap leaves, so none there."""
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))


def campaign_env():
    """The campaign's environment. Under the sanitizer session its leak check is off there: Dask
    and what it imports (NumPy on 3.9 among them) keep memory until exit, which says nothing of
    this module, whose pickling this suite's own process checks for leaks."""
    env = dict(os.environ)
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


@pytest.fixture
def campaign_module(monkeypatch):
    """examples/campaign.py imported here, as the campaign's own script imports its neighbours."""
    pytest.importorskip("distributed")
    monkeypatch.syspath_prepend(str(EXAMPLES))
    for name in ("campaign", "host", "plugins"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    return importlib.import_module("campaign")


CAMPAIGN = EXAMPLES / "campaign.py"


@pytest.mark.parametrize("batch", [None, "1", "7"], ids=["default batches", "a design per task", "batches of 7"])
def test_campaign_on_a_local_cluster_ranks_as_a_serial_run(campaign_module, batch):
    """examples/campaign.py runs 40 designs on a local Dask cluster of two worker processes, in
    batches of designs per task (by default, and as named, the last one shorter), drawing a
    progress bar on standard error and nothing else there (no log of Dask's, on the way out
    either), and prints what the same designs polled to their end here give, ranked the same
    way: an error among them, and the eight best."""
    command = [sys.executable, str(CAMPAIGN), "--designs", "40", "--workers", "2", "--seed", "6", "--top", "8"]
    command += ["--batch", batch] if batch else []
    done = subprocess.run(
        command, capture_output=True, text=True, timeout=300, env=campaign_env(), preexec_fn=capped_address_space
    )
    assert done.returncode == 0, done.stderr

    designs = campaign_module.designs(40, seed=6)
    outcomes = [campaign_module.poll_to_end(d.operation, d.context) for d in designs]
    where = "(seed 6) on a local cluster of 2 worker processes"
    expected = campaign_module.report(designs, outcomes, 8, where)
    assert done.stdout.splitlines() == expected
    assert expected[0].endswith(": 3 error, 34 final, 3 final without a score")
    assert len(expected) == 3 + 8

    # The bar is redrawn in place ("\r", read here as a new line) as designs finish.
    lines = [line for line in done.stderr.splitlines() if line]
    frames = [line for line in lines if line.startswith("designs [")]
    assert frames == lines
    assert frames[0] == f"designs [{'.' * 40}] 0/40"
    assert frames[-1] == f"designs [{'#' * 40}] 40/40"
    counts = [int(frame.rsplit(" ", 1)[1].split("/")[0]) for frame in frames]
    assert len(counts) > 2 and counts == sorted(counts)


def test_campaign_batches_cover_every_design_once_in_order(campaign_module):
    """The batches of a campaign: every design once, in order, none longer than asked; by
    default about four per worker thread."""
    for count, size in [(1, 1), (40, 7), (40, 40), (40, 1000), (1001, 10)]:
        runs = campaign_module.batches(count, size)
        assert [i for run in runs for i in run] == list(range(count))
        assert max(map(len, runs)) == min(size, count) and min(map(len, runs)) >= 1
    for count, threads, tasks in [(40, 2, 8), (3000, 2, 8), (3000, 1, 4), (5, 4, 5), (1, 2, 1)]:
        assert len(campaign_module.batches(count, campaign_module.default_batch(count, threads))) == tasks


# A campaign that imports Dask fails here, so that a refusal shows the arguments were checked first.
WITHOUT_DASK = """
import runpy, sys
class NoDask:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in ("dask", "distributed"):
            raise ImportError(f"{name} imported before the arguments were checked")
sys.meta_path.insert(0, NoDask())
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

CORES = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


@pytest.mark.parametrize(
    "args, message",
    [
        (["--designs", "0"], "argument --designs: 0 is not a positive number"),
        (["--designs", "100001"], "argument --designs: 100001 is more than 100,000 designs"),
        (["--designs", "many"], "argument --designs: 'many' is not a whole number"),
        (["--designs", "5", "--workers", str(CORES + 1)],
         f"argument --workers: {CORES + 1} worker processes on {CORES} cores: a worker has one thread, so more than one per core only adds cost"),
        (["--batch", "0"], "argument --batch: 0 is not a positive number"),
        (["--scheduler", "nonsense"], "argument --scheduler: 'nonsense' is not a scheduler's address (tcp://HOST:PORT)"),
        (["--scheduler", "tcp://127.0.0.1:65536"],
         "argument --scheduler: 'tcp://127.0.0.1:65536' is not a scheduler's address (tcp://HOST:PORT)"),
        (["--scheduler", "tls://127.0.0.1:8786"],
         "argument --scheduler: 'tls://127.0.0.1:8786' is not a scheduler's address (tcp://HOST:PORT)"),
        (["--scheduler", "127.0.0.1:8786", "--workers", "1"], "--workers is for a local cluster; the one at --scheduler has its own"),
        (["--connect-timeout", "0"], "argument --connect-timeout: 0 is not a time above 0 and up to 3600 seconds"),
        (["--top"], "argument --top: expected one argument"),
    ],
)  # fmt: skip
def test_campaign_refuses_arguments_in_one_line_before_importing_dask(args, message):
    done = subprocess.run(
        [sys.executable, "-c", WITHOUT_DASK, str(CAMPAIGN), *args],
        capture_output=True, text=True, timeout=120, env=campaign_env(),
    )  # fmt: skip
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"campaign.py: {message} (see campaign.py --help)\n"


def test_campaign_with_an_unreachable_scheduler_says_so_in_one_line():
    """A scheduler address where nothing listens (a closed loopback port): the campaign gives up
    after its connect timeout, in one line."""
    pytest.importorskip("distributed")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    command = [sys.executable, str(CAMPAIGN), "--scheduler", f"tcp://127.0.0.1:{port}", "--connect-timeout", "1"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, env=campaign_env())
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"campaign.py: no scheduler answered at tcp://127.0.0.1:{port} within 1 s\n"


def listeners(process):
    """The (address, port) of every TCP socket listening in `process` and its descendants."""
    found = []
    for each in [process, *process.children(recursive=True)]:
        connections = getattr(each, "net_connections", None) or each.connections  # psutil < 6
        with contextlib.suppress(psutil.NoSuchProcess):
            found += [c.laddr[:2] for c in connections(kind="inet") if c.status == psutil.CONN_LISTEN]
    return found


def interrupted_campaign(ready, *args):
    """Runs the campaign in a session of its own, as a terminal runs a command, and once
    `ready(process, standard error so far)` holds (polled for at most two minutes), sends SIGINT
    to its whole process group, as Ctrl-C does. Returns its exit status, standard output and
    error, what `ready` returned, and the processes of the group still alive ten seconds after it
    ended at the latest."""
    process = subprocess.Popen(
        [sys.executable, str(CAMPAIGN), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=campaign_env(), preexec_fn=capped_address_space, start_new_session=True,
    )  # fmt: skip
    output = {"stdout": b"", "stderr": b""}

    def read(name):
        stream = getattr(process, name)
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                return
            output[name] += chunk

    readers = [threading.Thread(target=read, args=(name,), daemon=True) for name in output]
    for reader in readers:
        reader.start()
    try:
        watched = psutil.Process(process.pid)
        deadline = time.monotonic() + 120
        seen = None
        while time.monotonic() < deadline and process.poll() is None:
            seen = ready(watched, output["stderr"].decode())
            if seen:
                break
            time.sleep(0.05)
        assert seen, "the campaign never got ready: " + output["stderr"].decode()
        os.killpg(process.pid, signal.SIGINT)
        status = process.wait(timeout=120)
        for reader in readers:
            reader.join(timeout=60)
        deadline = time.monotonic() + 10
        while True:
            left = [p for p in psutil.process_iter() if group_of(p) == process.pid and not zombie(p)]
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        return status, output["stdout"].decode(), output["stderr"].decode(), seen, left
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=60)


def group_of(process):
    with contextlib.suppress(OSError):
        return os.getpgid(process.pid)
    return None


def zombie(process):
    with contextlib.suppress(psutil.NoSuchProcess):
        return process.status() == psutil.STATUS_ZOMBIE
    return True


def workers(process):
    """The local cluster's worker processes (spawned by multiprocessing) among its children."""
    found = []
    for child in process.children():
        with contextlib.suppress(psutil.NoSuchProcess):
            if "spawn_main" in " ".join(child.cmdline()):
                found.append(child)
    return found


def ignores_sigint(process):
    """Whether the process ignores SIGINT (its ignored signals, from /proc)."""
    with open(f"/proc/{process.pid}/status") as status:
        mask = next(int(line.split()[1], 16) for line in status if line.startswith("SigIgn:"))
    return bool(mask >> (signal.SIGINT - 1) & 1)


def worker_started(process, stderr):
    """A worker process of the local cluster exists (the cluster is starting: the campaign has
    not begun); whether the workers ignore SIGINT."""
    assert "designs [" not in stderr
    started = workers(process)
    return started and [ignores_sigint(worker) for worker in started]


def campaign_running(process, stderr):
    """The progress bar is drawn: the campaign is under way. What it listens on then, and
    whether its workers ignore SIGINT."""
    return "designs [" in stderr and (listeners(process), [ignores_sigint(worker) for worker in workers(process)])


def test_campaign_interrupted_while_its_cluster_starts_stops_it_in_one_line():
    """Ctrl-C while the local cluster starts: the campaign waits for it to have started, stops it
    and says so in one line, with status 130; no worker process reports the interrupt (they
    ignore it), no process of it is left."""
    pytest.importorskip("distributed")
    status, out, err, ignoring, left = interrupted_campaign(worker_started, "--designs", "2000", "--batch", "1")
    assert (status, out, err) == (130, "", "campaign.py: interrupted\n")
    assert left == []
    assert ignoring and all(ignoring)


def test_campaign_interrupted_while_running_stops_in_one_line():
    """Ctrl-C while the designs run: the bar's line is ended, the tasks cancelled and the cluster
    shut down in order, in one line with status 130 and nothing of Dask's (its worker processes
    ignore the interrupt); no process of it is left. While it ran, it listened on the loopback interface only, and not on the dashboard's
    port 8787 (it asks for no dashboard)."""
    pytest.importorskip("distributed")
    # Enough designs on one worker that the run cannot end between the first drawing of the bar
    # and the interrupt (several seconds here), not so many that cancelling them takes long.
    status, out, err, (listening, ignoring), left = interrupted_campaign(
        campaign_running, "--designs", "2000", "--batch", "1", "--workers", "1"
    )
    assert (status, out) == (130, ""), err
    bar, message, end = err.split("\n")
    assert (message, end) == ("campaign.py: interrupted", "")
    frames = bar.split("\r")
    assert frames[0] == "" and all(frame.startswith("designs [") for frame in frames[1:])
    assert not frames[-1].endswith("8000/8000")
    assert left == []
    assert listening and {address for address, _ in listening} == {"127.0.0.1"}
    assert 8787 not in {port for _, port in listening}
    assert len(ignoring) == 1 and all(ignoring)
