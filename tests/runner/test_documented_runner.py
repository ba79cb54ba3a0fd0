"""The runner guide's programs and its worker command run as the guide shows them (the names that
only a real deployment has, its hosts and port, replaced by loopback workers of the test)."""

import importlib.util
import os
import shlex
import sys
from pathlib import Path

import pytest

import doc_pages

if importlib.util.find_spec("grpc") is None:
    pytest.skip("the isolated mode needs grpcio (the runner extra)", allow_module_level=True)
if os.environ.get("VANZEL_SANITIZED") == "1":
    pytest.skip(
        "the sanitizers' preloaded runtime would follow into every worker process", allow_module_level=True
    )

from vanzel_plugin_sdk import DispatchContext, ResidueRef  # noqa: E402
from worker_fixtures import Authority, listening_worker  # noqa: E402

PAGE = "docs/guides/runner.md"
ROOT = Path(__file__).resolve().parent.parent.parent
WAIT = 60.0  # seconds any one wait may take at most (a busy 2-core machine)
CONTEXT = DispatchContext(1, [ResidueRef(1, 4), ResidueRef(1, 5)], [ResidueRef(1, 5)])


def run_program(text, names, cwd):
    """Runs a Python block of the guide in a namespace holding `names`, from the folder `cwd`."""
    before = os.getcwd()
    os.chdir(cwd)
    try:
        namespace = dict(names)
        exec(compile(text, f"{PAGE} block", "exec"), namespace)
        return namespace
    finally:
        os.chdir(before)


def test_the_local_pool_example_runs():
    """The isolated workers' example, from the project's root (its `paths=["examples"]`): the
    stream runs in a worker and is polled to its final outcome."""
    program = doc_pages.block(PAGE, "from vanzel_plugin_runner import Pool")
    done = run_program(program, {"context": CONTEXT}, ROOT)
    assert done["outcome"].kind == "final"
    assert done["pool"].worker_pids == []  # closed on leaving the block


def test_the_worker_command_and_the_remote_pool_example_run(tmp_path):
    """The guide's worker command (TLS, client certificates) started twice on loopback ports, as
    the two design nodes, with the certificate files it names; then the remote pool example,
    whose host certificate the workers' client CA signed, starts a stream on them."""
    hosts, workers = Authority("hosts CA"), Authority("workers CA")
    worker_cert, worker_key = workers.issue("worker", server=True)
    host_cert, host_key = hosts.issue("host")
    files = {"worker.pem": worker_cert, "worker.key": worker_key, "hosts-ca.pem": hosts.ca,
             "workers-ca.pem": workers.ca, "host.pem": host_cert, "host.key": host_key}  # fmt: skip
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    shown = doc_pages.block(PAGE, "vanzel-plugin-worker --plugin redesign=plugins:redesign --path examples \\")
    command = shlex.split(shown.replace("\\\n", " "))
    assert command[0] == "vanzel-plugin-worker" and "--tls-client-ca" in command and "--insecure" not in command
    args = [str(tmp_path / a) if a in files else a for a in command[1:]]
    args[args.index("--path") + 1] = str(ROOT / "examples")
    started = []
    try:
        addresses = [
            listening_worker(
                lambda port: [a if a != "0.0.0.0:7000" else f"127.0.0.1:{port}" for a in args], tmp_path, started, WAIT
            )[1]
            for _ in range(2)
        ]
        program = doc_pages.block(PAGE, "from vanzel_plugin_runner import Pool, TLSCredentials")
        for node, address in zip(("design-node-1:7000", "design-node-2:7000"), addresses):
            assert node in program
            program = program.replace(node, address)
        program += "\n    first = stream.poll(timeout=60.0)\n    stream.close()\n"
        done = run_program(program, {"context": CONTEXT}, tmp_path)
        assert done["first"].kind in ("pending", "checkpoint", "final")
        assert sorted(done["pool"].plugins) == ["redesign"]
    finally:
        for worker in started:
            worker.stop()
