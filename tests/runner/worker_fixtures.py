"""Fixtures of the worker's tests (imported by the test modules that use them): the official
runtime's code for the worker schema, workers started as real subprocesses, and a TLS authority."""

from __future__ import annotations

import datetime
import importlib.util
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

import runner_plugins

HERE = Path(__file__).resolve().parent

# What the sanitizer sessions preload into this process: the compiler and workers run without it
# (as tests/conftest.py keeps them, which this folder's conftest.py shadows as `conftest`).
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


def without_sanitizer_variables():
    return {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}

# The standard health service, as grpc.health.v1 publishes it.
HEALTH_PROTO = """\
syntax = "proto3";
package grpc.health.v1;
message HealthCheckRequest { string service = 1; }
message HealthCheckResponse {
  enum ServingStatus { UNKNOWN = 0; SERVING = 1; NOT_SERVING = 2; SERVICE_UNKNOWN = 3; }
  ServingStatus status = 1;
}
service Health {
  rpc Check(HealthCheckRequest) returns (HealthCheckResponse);
  rpc Watch(HealthCheckRequest) returns (stream HealthCheckResponse);
}
"""


def worker_schema() -> str:
    """The text of vanzel_plugin_worker.proto: as installed (sys.prefix/share/vanzel_plugin_sdk),
    or the source tree's when the installed distribution predates it."""
    for folder in (Path(sys.prefix) / "share" / "vanzel_plugin_sdk", HERE.parent.parent / "schema"):
        path = folder / "vanzel_plugin_worker.proto"
        if path.exists():
            return path.read_text(encoding="utf-8")
    pytest.fail("vanzel_plugin_worker.proto is neither installed nor in the source tree")


class Generated:
    """The official runtime's modules for the worker schema: `records` (vanzel_plugin_pb2),
    `worker` and `worker_grpc` (the service's messages and stubs), `health`, `health_grpc`."""


def _load(name, path, provided):
    """Loads a generated module under a name of its own, with the names it imports in
    `provided` visible in sys.modules only while it runs."""
    saved = {key: sys.modules.get(key) for key in provided}
    sys.modules.update(provided)
    try:
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    finally:
        for key, value in saved.items():
            if value is None:
                sys.modules.pop(key, None)
            else:
                sys.modules[key] = value


@pytest.fixture(scope="session")
def official_worker(official, tmp_path_factory):
    """protoc's Python messages and gRPC stubs for the two schema files (and the health service),
    the records' module being the `official` fixture's (one registration in the default pool)."""
    import vanzel_plugin_wire

    folder = tmp_path_factory.mktemp("official-worker")
    (folder / "vanzel_plugin.proto").write_text(vanzel_plugin_wire.SCHEMA, encoding="utf-8")
    (folder / "vanzel_plugin_worker.proto").write_text(worker_schema(), encoding="utf-8")
    (folder / "health.proto").write_text(HEALTH_PROTO, encoding="utf-8")
    command = [
        sys.executable, "-m", "grpc_tools.protoc", f"-I{folder}", f"--python_out={folder}",
        f"--grpc_python_out={folder}", "vanzel_plugin_worker.proto", "health.proto",
    ]  # fmt: skip
    done = subprocess.run(command, capture_output=True, text=True, env=without_sanitizer_variables(), timeout=120)
    assert done.returncode == 0, done.stderr
    generated = Generated()
    generated.records = official
    generated.worker = _load(
        "_vanzel_official_worker_pb2", folder / "vanzel_plugin_worker_pb2.py", {"vanzel_plugin_pb2": official}
    )
    generated.worker_grpc = _load(
        "_vanzel_official_worker_pb2_grpc", folder / "vanzel_plugin_worker_pb2_grpc.py",
        {"vanzel_plugin_pb2": official, "vanzel_plugin_worker_pb2": generated.worker},
    )  # fmt: skip
    generated.health = _load("_vanzel_official_health_pb2", folder / "health_pb2.py", {})
    generated.health_grpc = _load(
        "_vanzel_official_health_pb2_grpc", folder / "health_pb2_grpc.py", {"health_pb2": generated.health}
    )
    return generated


# ---- workers as subprocesses -------------------------------------------------------------------

RUNNER = str(HERE.parent.parent / "runner")


def worker_environment():
    """This process's environment with the runner and the test plugins importable."""
    env = without_sanitizer_variables()
    paths = [str(HERE)]
    if os.environ.get("PYTHONPATH"):
        paths.append(os.environ["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def grpc_default_environment():
    """worker_environment() with gRPC's own default for its fork support, which tests/conftest.py
    turns off for the suite's processes: for the tests of what the runner does about it."""
    env = worker_environment()
    env.pop("GRPC_ENABLE_FORK_SUPPORT", None)
    return env


PLUGINS = [
    arg for name, target in sorted(runner_plugins.PLUGINS.items()) if name not in ("segfault", "exits")
    for arg in ("--plugin", f"{name}={target}")
] + ["--plugin", "held=service_plugins:held", "--plugin", "context_echo=service_plugins:context_echo",
   "--plugin", "binary_output=service_plugins:binary_output"]  # fmt: skip


class Worker:
    """A worker subprocess: its output goes to a file; `stop()` kills and reaps it. Unless the
    arguments name a parent already, it dies with this process (its standard input a pipe that
    this process holds, and the parent-death signal), should this process die before teardown."""

    def __init__(self, args, folder, stdin=None):
        self.output = folder / f"worker-{time.monotonic_ns()}.out"
        if "--parent-pid" not in args:
            args = [*args, "--parent-pid", str(os.getpid())]
            stdin = subprocess.PIPE if stdin is None else stdin
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "vanzel_plugin_runner.worker", *args],
                stdin=subprocess.DEVNULL if stdin is None else stdin, stdout=out, stderr=subprocess.STDOUT,
                env=worker_environment(),
            )  # fmt: skip

    def text(self):
        return self.output.read_bytes().decode("utf-8", "replace")

    def wait(self, timeout):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=30)
        if self.process.stdin is not None:
            self.process.stdin.close()


def wait_ready(worker, ready, timeout=60.0):
    """Calls `ready()` until it stops raising (grpc.RpcError) or the worker dies, within
    `timeout` seconds; returns its result."""
    import grpc

    deadline = time.monotonic() + timeout
    while True:
        if worker.process.poll() is not None:
            pytest.fail(f"the worker exited with {worker.process.returncode}:\n{worker.text()}")
        try:
            return ready()
        except grpc.RpcError:
            if time.monotonic() > deadline:
                pytest.fail(f"the worker did not answer within {timeout} s:\n{worker.text()}")
            time.sleep(0.1)


def private_folder(tmp_path_factory, name="sock"):
    """A new folder of mode 0700 with a short path (a Unix socket address holds 107 bytes)."""
    import tempfile

    folder = Path(tempfile.mkdtemp(prefix=f"vz-{name}-"))
    os.chmod(folder, 0o700)
    return folder


@pytest.fixture
def spawn(tmp_path):
    """spawn(args, stdin=...): a Worker; every one is killed and reaped at teardown."""
    started = []

    def make(args, stdin=None):
        worker = Worker(args, tmp_path, stdin)
        started.append(worker)
        return worker

    yield make
    for worker in started:
        worker.stop()


@pytest.fixture(scope="module")
def socket_worker(tmp_path_factory):
    """One worker on a Unix socket in a 0700 folder, serving the test plugins with room for
    four streams; (worker, target)."""
    from vanzel_plugin_runner._client import WorkerClient

    folder = private_folder(tmp_path_factory)
    path = folder / "worker.sock"
    worker = Worker([*PLUGINS, "--socket", str(path), "--max-streams", "4", "--cancel-grace", "30"],
                    tmp_path_factory.mktemp("worker-out"))  # fmt: skip
    target = f"unix:{path}"
    try:
        with WorkerClient(target) as client:
            wait_ready(worker, lambda: client.describe(timeout=2.0))
        yield worker, target
    finally:
        worker.stop()
        for leftover in folder.iterdir():
            leftover.unlink()
        folder.rmdir()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(worker, port, wait=60.0):
    """Waits until the worker says that it serves on `port` (True: it bound the port, which no
    other socket may share) or ends because it could not listen there (False); fails the test if
    it ends otherwise or takes longer than `wait` seconds."""
    deadline = time.monotonic() + wait
    while worker.process.poll() is None:
        if f" on 127.0.0.1:{port}\n" in worker.text():
            return True
        if time.monotonic() > deadline:
            pytest.fail(f"the worker did not listen on port {port} within {wait} s:\n{worker.text()}")
        time.sleep(0.05)
    if worker.process.returncode == 2 and f"cannot listen on 127.0.0.1:{port}" in worker.text():
        return False
    pytest.fail(f"the worker exited with {worker.process.returncode}:\n{worker.text()}")


def listening_worker(args_for, folder, started, wait=60.0):
    """(worker, "127.0.0.1:port"): a Worker started with `args_for(port)` that serves on a free
    loopback port. The port that free_port() saw free can be taken (by another test's connection)
    before the worker binds it: the worker then ends saying so, and another port is tried. Every
    worker started goes to `started`, for the caller to stop."""
    for _ in range(5):
        port = free_port()
        worker = Worker(args_for(port), folder)
        started.append(worker)
        if listening(worker, port, wait):
            return worker, f"127.0.0.1:{port}"
    pytest.fail(f"no free port held until the worker listened:\n{worker.text()}")


# ---- a TLS authority ---------------------------------------------------------------------------


class Authority:
    """A CA with PEM bytes `ca`, and certificates it signs: `issue(name, server=...)` gives
    (certificate PEM, key PEM)."""

    def __init__(self, name):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        self._x509, self._hashes, self._ec, self._oid = x509, hashes, ec, NameOID
        self.key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (
            x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
            .sign(self.key, hashes.SHA256())
        )  # fmt: skip
        self.ca = self._pem(self.cert)

    def _pem(self, cert):
        from cryptography.hazmat.primitives import serialization

        return cert.public_bytes(serialization.Encoding.PEM)

    def issue(self, name, server=False):
        import ipaddress

        from cryptography.hazmat.primitives import serialization

        x509, NameOID = self._x509, self._oid
        key = self._ec.generate_private_key(self._ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        builder = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(self.cert.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        )  # fmt: skip
        usage = x509.ExtendedKeyUsageOID.SERVER_AUTH if server else x509.ExtendedKeyUsageOID.CLIENT_AUTH
        builder = builder.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
        if server:
            builder = builder.add_extension(
                x509.SubjectAlternativeName([x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False,
            )
        cert = builder.sign(self.key, self._hashes.SHA256())
        key_pem = key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
        return self._pem(cert), key_pem


@pytest.fixture(scope="session")
def authorities():
    """Two unrelated CAs: (the worker's clients' CA, another)."""
    return Authority("vanzel test CA"), Authority("another CA")


def kill_group(process):
    """Kills `process` (started by the test) by its id and reaps it."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGKILL)
    process.wait(timeout=30)
