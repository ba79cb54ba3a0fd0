"""The native runner's test driver (driver.cpp): built once in a pytest run against the installed
host package (and once more under ThreadSanitizer), run as a subprocess whose JSON lines are
parsed into records; and the Python runner's outcomes written the way the driver writes its
own, for comparison."""

from __future__ import annotations

import json
import os
import selectors
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

import pytest

import native_plugins
from conftest import SANITIZED, built_once, host_package, sanitizer_reported, without_sanitizer_variables

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
RUN_LIMIT = 180.0  # seconds a driver run may take at most (it waits 60 s at most for anything)
BUILD_LIMIT = 1800.0  # seconds a build may take at most (a busy 2-core machine)
TERMINAL_KINDS = ("cancelled", "final", "error")


def runner_package() -> Path:
    """The host package, which must hold the runner; skips the test otherwise."""
    package = host_package()
    if not (package / "lib" / "libvanzel_plugin_sdk_runner.a").exists():
        pytest.skip(f"the host package {package} has no runner (gRPC C++ was not found when it was built)")
    return package


def _run_build(commands, folder: Path) -> None:
    for command in commands:
        done = subprocess.run(
            command, capture_output=True, text=True, env=without_sanitizer_variables(), timeout=BUILD_LIMIT, cwd=folder
        )  # fmt: skip
        assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"


def _configure_driver(build: Path, flags: str, archive: Optional[Path] = None) -> List[str]:
    """The command that configures this folder's CMake project into `build` against the host
    package, with `flags` for compiling and linking (as tests/conftest.py's configure_hosts)."""
    command = [
        shutil.which("cmake") or "cmake", "-S", str(HERE), "-B", str(build),
        f"-DCMAKE_PREFIX_PATH={runner_package()}", f"-DPython_EXECUTABLE={sys.executable}",
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DCMAKE_CXX_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}",
    ]  # fmt: skip
    if archive is not None:
        command.append(f"-DVANZEL_RUNNER_ARCHIVE={archive}")
    return command


def build_driver(tmp_path_factory) -> Path:
    """The driver, built with the session's VANZEL_HOST_FLAGS (once in a run)."""
    runner_package()
    with built_once(tmp_path_factory, "native-runner-driver") as (build, must_build):
        if must_build:
            flags = os.environ.get("VANZEL_HOST_FLAGS", "")
            _run_build([_configure_driver(build, flags), ["cmake", "--build", str(build), "-j2"]], build)
    return build / "driver"


def build_thread_sanitized_driver(tmp_path_factory) -> Path:
    """The driver and the runner's library (this source tree's, as the package was built from
    it) compiled with ThreadSanitizer, once in a run: the runner's CMake target in a build
    folder of its own, linked in place of the package's library."""
    runner_package()
    flags = "-fsanitize=thread -g"
    with built_once(tmp_path_factory, "native-runner-tsan") as (build, must_build):
        if must_build:
            library = build / "runner"
            configure = [
                shutil.which("cmake") or "cmake", "-S", str(ROOT), "-B", str(library),
                f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                f"-DCMAKE_CXX_FLAGS={flags}",
            ]  # fmt: skip
            _run_build([configure, ["cmake", "--build", str(library), "--target", "vanzel_runner", "-j2"]], build)
            (archive,) = library.rglob("libvanzel_plugin_sdk_runner.a")
            driver = build / "driver-build"
            configure = _configure_driver(driver, flags, archive)
            _run_build([configure, ["cmake", "--build", str(driver), "-j2"]], build)
    return build / "driver-build" / "driver"


# ---- running it ---------------------------------------------------------------------------------


def local_arguments() -> List[str]:
    """The options that name the workers' interpreter (this one), the test plugins and their
    folder; under the sanitizers, what the workers need to import the instrumented module (its
    runtime preloaded, leak detection off: the interpreter's own blocks are not the runner's)."""
    arguments = ["--python", sys.executable, "--path", str(HERE)]
    for name, spec in sorted(native_plugins.PLUGINS.items()):
        arguments += ["--plugin", f"{name}={spec}"]
    if SANITIZED and os.environ.get("LD_PRELOAD"):
        arguments += ["--env", f"LD_PRELOAD={os.environ['LD_PRELOAD']}", "--env", "ASAN_OPTIONS=detect_leaks=0"]
    return arguments


class Run:
    """A finished driver run: its exit status, its output and the records it printed."""

    def __init__(self, command, returncode, stdout, stderr, timed_out):
        self.command = command
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.timed_out = timed_out
        self.records: List[Dict[str, Any]] = []
        for line in stdout.splitlines():
            record = parse(line)
            if record is not None:
                self.records.append(record)

    def text(self) -> str:
        """What the run did, for a failing assertion's message."""
        state = "timed out" if self.timed_out else f"exit status {self.returncode}"
        return (
            f"{' '.join(map(str, self.command[:2]))} ...: {state}\n"
            f"--- stdout\n{self.stdout[-30000:]}\n--- stderr\n{self.stderr[-20000:]}"
        )

    def check(self) -> "Run":
        """Fails the test unless the driver ended by itself with status 0, and no sanitizer
        reported anything."""
        assert not self.timed_out and self.returncode == 0, self.text()
        assert not sanitizer_reported(self.stderr), self.text()
        return self

    def where(self, what: str, step: Optional[str] = None) -> List[Dict[str, Any]]:
        return [r for r in self.records if r.get("what") == what and (step is None or r.get("step") == step)]

    def one(self, what: str, step: Optional[str] = None) -> Dict[str, Any]:
        found = self.where(what, step)
        assert len(found) == 1, f"{len(found)} records {what!r} of step {step!r}\n{self.text()}"
        return found[0]

    def outcomes(self, step: str) -> List[Dict[str, Any]]:
        return [r["outcome"] for r in self.where("outcome", step)]

    def as_json(self) -> str:
        return json.dumps([self.command, self.returncode, self.stdout, self.stderr, self.timed_out])

    @classmethod
    def from_json(cls, text: str) -> "Run":
        return cls(*json.loads(text))


def parse(line: str) -> Optional[Dict[str, Any]]:
    if not line.startswith("{"):
        return None
    try:
        return json.loads(line)
    except ValueError:
        return {"what": "unparsed", "line": line}


def run_driver(
    driver: Path, *arguments: Any, on_record: Optional[Callable[[Dict[str, Any], "subprocess.Popen[bytes]"], None]] = None,
    timeout: float = RUN_LIMIT, env: Optional[Dict[str, str]] = None,
) -> Run:  # fmt: skip
    """Runs the driver with `arguments`, calling `on_record(record, process)` for each record as
    it comes (to answer on the driver's standard input with `answer`, or to kill it); the driver
    is killed if it takes longer than `timeout` seconds."""
    command = [str(driver), *map(str, arguments)]
    lines: List[str] = []
    timed_out = False
    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors,
            env=without_sanitizer_variables() if env is None else env,
        )  # fmt: skip
        deadline = time.monotonic() + timeout
        try:
            pending = b""
            with selectors.DefaultSelector() as selector:
                selector.register(process.stdout, selectors.EVENT_READ)
                while True:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        timed_out = True
                        break
                    if not selector.select(remaining):
                        continue
                    chunk = os.read(process.stdout.fileno(), 1 << 16)
                    if not chunk:
                        break
                    *complete, pending = (pending + chunk).split(b"\n")
                    for raw in complete:
                        line = raw.decode("utf-8", "replace")
                        lines.append(line)
                        record = parse(line)
                        if record is not None and on_record is not None:
                            on_record(record, process)
            if pending:
                lines.append(pending.decode("utf-8", "replace"))
            try:
                process.wait(timeout=max(deadline - time.monotonic(), 1.0))
            except subprocess.TimeoutExpired:
                timed_out = True
        finally:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=60)
            for pipe in (process.stdin, process.stdout):
                try:
                    pipe.close()
                except OSError:  # the driver is gone with a line unread
                    pass
        errors.seek(0)
        stderr = errors.read().decode("utf-8", "replace")
    return Run(command, process.returncode, "\n".join(lines) + "\n", stderr, timed_out)


def answer(process: "subprocess.Popen[bytes]") -> None:
    """Tells a driver that waits on its standard input to go on."""
    try:
        process.stdin.write(b"go on\n")
        process.stdin.flush()
    except OSError:  # it died meanwhile: its output says so
        pass


def shared_run(tmp_path_factory, name: str, make: Callable[[], Run]) -> Run:
    """The run `make()` gives, made by one process of this pytest run and read by every other
    one (the workers of pytest-xdist), so that the tests that read one run do not run it each."""
    with built_once(tmp_path_factory, name) as (folder, must_run):
        saved = folder / "run.json"
        if must_run:
            saved.write_text(make().as_json(), encoding="utf-8")
        return Run.from_json(saved.read_text(encoding="utf-8"))


# ---- the Python runner's outcomes, as the driver writes them -------------------------------------


def score_record(score) -> Optional[Dict[str, Any]]:
    if score is None:
        return None
    return {
        "term_names": list(score.term_names),
        "whole_pose_terms": list(score.whole_pose_terms),
        "per_residue_terms": [
            {"residue": None if row.entity_id is None else [row.entity_id, row.residue_index], "terms": list(row.terms)}
            for row in score.per_residue_terms
        ],
        "bonus_breakdown": [[bonus.kind, bonus.value] for bonus in score.bonus_breakdown],
    }


def outcome_record(outcome) -> Dict[str, Any]:
    """A PollOutcome as the driver prints one."""
    kind = outcome.kind
    if kind in ("pending", "checkpoint"):
        assembly = outcome.assembly
        return {
            "kind": kind, "assembly": None if assembly is None else assembly.hex(), "progress": outcome.progress,
            "stage": outcome.stage, "score": score_record(outcome.score),
        }  # fmt: skip
    if kind in ("cancelled", "final"):
        return {"kind": kind, "assembly": outcome.assembly.hex(), "score": score_record(outcome.score)}
    return {
        "kind": kind, "code": outcome.error_code, "message": outcome.error_message,
        "details": dict(outcome.error_details),
    }  # fmt: skip


def poll_to_end(stream, limit: int = 50) -> List[Dict[str, Any]]:
    records = []
    for _ in range(limit):
        records.append(outcome_record(stream.poll()))
        if records[-1]["kind"] in TERMINAL_KINDS:
            return records
    pytest.fail(f"no terminal outcome within {limit} polls: {records}")
