import contextlib
import fcntl
import gc
import importlib.abc
import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vanzel_plugin_sdk as sdk

# The suite's own subprocesses (the runner's test workers, compilers, native hosts) are started
# from processes where gRPC may be busy, whose fork handlers would abort some of them before their
# program runs (vanzel_plugin_runner/_spawn.py says why). What the runner does about them is tested
# with gRPC's default (runner/worker_fixtures.py, grpc_default_environment).
os.environ.setdefault("GRPC_ENABLE_FORK_SUPPORT", "0")

HAS_NOTES = sys.version_info >= (3, 11)

# Under the sanitizers on 3.9, NumPy (2.0, the last release for 3.9) keeps objects that it makes
# at import until the process exits, and LeakSanitizer reports them as lost: `import numpy`
# alone gives the very report that the whole suite gives. There the suite runs as if NumPy were
# not installed: its cases skip, and array.array and memoryview take the same buffer read. The
# sanitize session then runs the files that use NumPy again in a process of their own with
# leak detection at exit off and VANZEL_NUMPY_VISIBLE=1, so that NumPy's reads run under
# AddressSanitizer and UBSan too.
SANITIZED = os.environ.get("VANZEL_SANITIZED") == "1"
NUMPY_HIDDEN = SANITIZED and sys.version_info < (3, 10) and os.environ.get("VANZEL_NUMPY_VISIBLE") != "1"


class HideNumpy(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ImportError(f"{name} is hidden from this sanitized run", name=name)
        return None


if NUMPY_HIDDEN:
    sys.meta_path.insert(0, HideNumpy())


def assert_error(excinfo, exc_type, message, note=None):
    """The exception is exactly `exc_type` with `message`; a conversion error names its parameter
    in its last note (where the interpreter has notes), a binding error has no note."""
    error = excinfo.value
    assert type(error) is exc_type, repr(error)
    assert str(error) == message
    notes = getattr(error, "__notes__", None)
    if note is None:
        assert notes is None
    elif HAS_NOTES:
        assert notes[-1] == f"while processing '{note}'"
    else:
        assert notes is None


@pytest.fixture
def raises():
    """raises(exc_type, message, note, call, *args, **kwargs): the call fails exactly so."""

    def check(exc_type, message, note, call, *args, **kwargs):
        with pytest.raises(BaseException) as excinfo:
            call(*args, **kwargs)
        assert_error(excinfo, exc_type, message, note)
        return excinfo.value

    return check


# A check whose outcome does not depend on the interpreter (a C++ host's link against
# other standard library settings, say): a run of nox has it done in its coverage session only;
# a plain pytest run does it.
same_on_every_interpreter = pytest.mark.skipif(
    os.environ.get("VANZEL_SAME_ON_EVERY_INTERPRETER_RUN_ELSEWHERE") == "1",
    reason="the same on every interpreter: run in the coverage session",
)


@pytest.fixture(scope="module")
def frozen_heap():
    """For a module's leak loops: what is alive before them goes to the collector's permanent
    generation, so that each gc.collect() of a window walks what the loops made instead of the
    whole process (pytest's, NumPy's, Dask's and grpcio's objects in a full run: a tenth of a
    second a collection, most of a loop's time)."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def pytest_configure(config):
    """Under the sanitizers, each pytest process (pytest-xdist's workers too) writes its process
    id to the file that VANZEL_SANITIZED_PROCESSES names, so that the session can tell their leak
    reports, written at their exit, from those of the processes that the tests start."""
    listing = os.environ.get("VANZEL_SANITIZED_PROCESSES")
    if listing:
        with open(listing, "a") as processes:
            processes.write(f"{os.getpid()}\n")


@pytest.fixture(scope="session")
def probe():
    """The test-only probe module, built beside the real one by the test command."""
    import _vanzel_probe

    return _vanzel_probe


def pairs(residues):
    return [(r.entity_id, r.residue_index) for r in residues]


@pytest.fixture
def ref():
    return sdk.ResidueRef


def run_isolated(script, must_succeed=True):
    """Runs `script` in a new interpreter with the debug allocator, which turns a read of freed
    memory into a crash (under AddressSanitizer the plain allocator, which it watches itself);
    returns its standard output, or None when it failed and need not succeed."""
    env = dict(os.environ, PYTHONMALLOC="malloc" if SANITIZED else "debug")
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, env=env, timeout=120
    )
    if result.returncode != 0 and not must_succeed:
        return None
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return result.stdout


# ---- native hosts ----------------------------------------------------------------------------

# What the sanitizer sessions preload into this process: the compiler must run without it.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


def without_sanitizer_variables():
    return {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}


def host_package():
    """The host package that the nox session installed for this interpreter (VANZEL_HOST_PACKAGE);
    skips the test without one."""
    package = os.environ.get("VANZEL_HOST_PACKAGE")
    if not package:
        pytest.skip("no host package: VANZEL_HOST_PACKAGE is set by the nox sessions")
    return Path(package)


def configure_hosts(build, python, flags=None, build_type=None):
    """The command that configures tests/embedding into `build` against the host package, for the
    interpreter `python`, with `flags` for compiling and linking and `build_type` if given."""
    command = [
        shutil.which("cmake") or "cmake", "-S", str(Path(__file__).parent / "embedding"),
        "-B", str(build), f"-DCMAKE_PREFIX_PATH={host_package()}", f"-DPython_EXECUTABLE={python}",
    ]  # fmt: skip
    if build_type is not None:
        command.append(f"-DCMAKE_BUILD_TYPE={build_type}")
    if flags is not None:
        command += [f"-DCMAKE_CXX_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}"]
    return command


@contextlib.contextmanager
def built_once(tmp_path_factory, name):
    """A folder `name` that one process of this pytest run builds, and every other one (the
    workers of pytest-xdist) waits for and reuses: yields (folder, whether the caller must build
    it). The folder counts as built once the block ends without an exception; a build that failed
    is attempted again by the next process that asks."""
    if os.environ.get("PYTEST_XDIST_WORKER") is None:
        yield tmp_path_factory.mktemp(name), True
        return
    # The workers' temporary folders are siblings in the run's own folder.
    folder = tmp_path_factory.getbasetemp().parent / name
    built = folder.with_name(name + ".built")
    with open(folder.with_name(name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if built.exists():
                yield folder, False
                return
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            yield folder, True
            built.touch()
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


@pytest.fixture(scope="session")
def native_hosts(tmp_path_factory):
    """The native hosts of tests/embedding, built once in a run against the host package that the
    nox session installed (VANZEL_HOST_PACKAGE) for this interpreter; the folder holding them."""
    host_package()
    with built_once(tmp_path_factory, "native-hosts") as (build, must_build):
        if must_build:
            flags = os.environ.get("VANZEL_HOST_FLAGS", "")
            configure = configure_hosts(build, sys.executable, flags, "RelWithDebInfo")
            for command in (configure, ["cmake", "--build", str(build), "-j2"]):
                done = subprocess.run(command, capture_output=True, text=True, env=without_sanitizer_variables())
                assert done.returncode == 0, done.stdout + done.stderr
    return build


def embedded_environment(*folders):
    """The environment of a native host that embeds this interpreter: its home, and `folders` as
    the whole of PYTHONPATH (none: no PYTHONPATH)."""
    env = dict(os.environ, PYTHONHOME=sys.base_prefix)
    env.pop("PYTHONSTARTUP", None)
    if folders:
        env["PYTHONPATH"] = os.pathsep.join(map(str, folders))
    else:
        env.pop("PYTHONPATH", None)
    return env


def run_native_host(program, *args, folders=(), timeout=300):
    """Runs a native host with `args`, embedding this interpreter with `folders` on its path."""
    return subprocess.run(
        [str(program), *map(str, args)], capture_output=True, text=True,
        env=embedded_environment(*folders), timeout=timeout,
    )  # fmt: skip


def sanitizer_reported(stderr):
    return "Sanitizer" in stderr or "runtime error" in stderr


# ---- the official protocol-buffer runtime ----------------------------------------------------


@pytest.fixture(scope="session")
def official(tmp_path_factory):
    """The official runtime's Python code for the wire schema, generated by its compiler from the
    schema that the installed vanzel_plugin_wire carries, and loaded under a name of its own
    without touching sys.path or sys.modules (its file joins the runtime's default descriptor
    pool, as any generated module does)."""
    import vanzel_plugin_wire

    folder = tmp_path_factory.mktemp("official-wire")
    (folder / "vanzel_plugin.proto").write_text(vanzel_plugin_wire.SCHEMA, encoding="utf-8")
    # The compiler runs in a process of its own, without the sanitizers of this one.
    env = without_sanitizer_variables()
    command = [sys.executable, "-m", "grpc_tools.protoc", f"-I{folder}", f"--python_out={folder}", "vanzel_plugin.proto"]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    spec = importlib.util.spec_from_file_location("_vanzel_official_plugin_pb2", folder / "vanzel_plugin_pb2.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
