"""The host's C++ API (vanzel_plugin_sdk/host.hpp), driven from a native host that links the module
(tests/embedding/api_host.cpp): each check of tests/embedding/api_checks.py runs in a runtime of
its own and compares what the API gives with what the properties give there."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vanzel_plugin_sdk as sdk
from conftest import (
    configure_hosts,
    host_package,
    run_native_host,
    same_on_every_interpreter,
    sanitizer_reported,
    without_sanitizer_variables,
)

HERE = Path(__file__).resolve().parent


def run_host(native_hosts, *args, folders=()):
    # The checks, the subinterpreter runner, and the wheel's copy of the module on sys.path.
    folders = [HERE / "embedding", HERE, Path(sdk.__file__).parent, *folders]
    done = run_native_host(native_hosts / "api_host", *args, folders=folders)
    assert not sanitizer_reported(done.stderr), done.stderr
    return done


CHECKS = [
    "outcomes", "kind_names", "scores", "wrong_types", "failing_borrow", "kept_alive", "failing_copy", "contexts",
    "second_copy", "builtin", "versions", "before_import", "subinterpreter",
    "wire_encode", "wire_encode_refused", "wire_decode", "wire_decode_refused", "wire_contexts", "wire_round_trip",
    "wire_failing_allocations", "wire_encode_unreadable", "wire_two_gigabytes",
]  # fmt: skip


@pytest.mark.parametrize("check", CHECKS)
def test_api_check(native_hosts, check):
    """Each check prints its name, in words, and "ok" when it passed."""
    done = run_host(native_hosts, check)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == [check.replace("_", " ") + " ok"]


@pytest.mark.parametrize(
    "args, expected",
    [
        # Registered before each of three runtimes: listed once every time, never refused.
        (["restarts", "3", "builtin"], ["register: 1", "builtin ok"] * 3),
        # Without registration the import finds the wheel's copy, which the API refuses to use.
        (["unregistered", "unregistered"], ["unregistered ok"]),
        # Another init function holds the name: registration refuses.
        (["taken"], ["taken: 0"]),
    ],
)
def test_registration(native_hosts, args, expected):
    done = run_host(native_hosts, *args)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == expected


def test_pickles_load_and_are_made_in_every_runtime_of_a_host(native_hosts, tmp_path):
    """Pickles of every class made here by the wheel's modules load in each of two runtimes of a
    host, where both modules are built-ins, and encode there to the bytes they encode to here; each
    runtime pickles and copies every class itself (check_pickling)."""
    import pickle

    import vanzel_plugin_wire as wire

    R = sdk.ResidueRef
    objects = [
        R(1, 2),
        sdk.DispatchContext(7, [R(1, 2), R(2**32 - 1, 0)], [R(3, 4)]),
        sdk.PollOutcome.checkpoint(b"\0a", 0.5, "s", score=sdk.ScoreReport(["t"], [1.5], [])),
        sdk.PollOutcome.error("E", "m", {"a": "1", "b": ""}),
        sdk.ScoreReport(["a", "b"], [0.5, -0.0], [sdk.ResidueTermScores(2**40, 3, [1.0, 2.0])],
                        [sdk.BonusContribution("k", -1.5)]),
        sdk.ResidueTermScores(1, 2, [float("nan")]),
        sdk.BonusContribution("b\0nus", 2.5),
    ]  # fmt: skip
    pickles = [(pickle.dumps(obj, protocol), wire.encode(obj)) for obj in objects for protocol in range(2, 6)]
    (tmp_path / "pickled_elsewhere.py").write_text(f"PICKLES = {pickles!r}\n")
    done = run_host(native_hosts, "restarts", "2", "pickling", folders=[tmp_path])
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == ["register: 1", "pickling ok"] * 2


def test_the_library_defines_only_names_of_its_own():
    """Linked into a host, the library can meet none of the host's names: every strong symbol it
    defines is in vanzel_plugin_sdk's inline namespace, and there is no init function (the
    host's API enters its own)."""
    (library,) = host_package().glob("lib*/libvanzel_plugin_sdk.a")
    listed = subprocess.run(["nm", "-C", "--defined-only", str(library)], capture_output=True, text=True)
    assert listed.returncode == 0, listed.stderr
    abi = f"py{sys.version_info.major}_{sys.version_info.minor}_"
    # "<address> <kind> <name>"; upper-case kinds T, D, B and R are strong global definitions.
    entries = [line.split(" ", 2) for line in listed.stdout.splitlines()]
    strong = [entry[2] for entry in entries if len(entry) == 3 and entry[1] in ("T", "D", "B", "R")]
    assert any(name.startswith("vanzel_plugin_sdk::v0_" + abi) for name in strong), strong[:5]
    # Sanitizer and coverage builds add symbols of the instrumentation's own.
    instrumentation = ("__odr_asan", "__asan", "__ubsan", "__gcov", "__sancov")
    foreign = [
        name for name in strong if not name.startswith(("vanzel_plugin_sdk::", *instrumentation))
    ]
    assert foreign == []


def test_another_python_version_fails_at_configure_time(tmp_path):
    """The package is for the interpreter it was built with; a host project that embeds another
    Python major.minor is refused when it configures."""
    others = [
        shutil.which(f"python3.{minor}")
        for minor in range(9, 16)
        if minor != sys.version_info.minor
    ]
    other = next((path for path in others if path), None)
    if other is None:
        pytest.skip("no interpreter of another version on PATH")
    configured = subprocess.run(
        configure_hosts(tmp_path, other), capture_output=True, text=True, env=without_sanitizer_variables()
    )
    assert configured.returncode != 0
    assert "vanzel_plugin_sdk" in configured.stdout + configured.stderr


@pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="the calling rules are checked in debug builds"
)
@pytest.mark.parametrize("mode", ["unlocked", "unlocked-after-subinterpreter"])
def test_a_debug_build_stops_a_call_without_the_lock(native_hosts, mode):
    """Also once a subinterpreter has come and gone, when PyGILState_Check answers yes without
    the lock (3.9-3.13): the call would otherwise go on and crash in PyErr_Occurred."""
    done = run_host(native_hosts, mode)
    assert done.returncode != 0
    assert "vanzel_plugin_sdk: called without holding the interpreter lock" in done.stderr
    assert "read:" not in done.stdout


def test_objects_kept_from_an_earlier_runtime_are_named_so(native_hosts):
    """A host that keeps PyObject pointers across Py_FinalizeEx and reads or encodes them in the
    next runtime is told so: no second copy of the module is involved."""
    done = run_host(native_hosts, "earlier-runtime")
    assert done.returncode == 0, done.stdout + done.stderr
    earlier = "TypeError: '{}' object was made in an earlier Python runtime of this process, finalised since, and is not an instance of this runtime's '{}'"
    assert done.stdout.splitlines() == [
        "read: " + earlier.format("PollOutcome", "PollOutcome"),
        "borrow: " + earlier.format("PollOutcome", "PollOutcome"),
        "score: " + earlier.format("ScoreReport", "ScoreReport"),
        "other class: " + earlier.format("ScoreReport", "PollOutcome"),
        # The wire API's encode_object, which leaves the buffer as it was.
        "encode: " + earlier.format("PollOutcome", "PollOutcome"),
        "encode: " + earlier.format("ResidueRef", "ResidueRef"),
    ]


@pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="the calling rules are checked in debug builds"
)
def test_a_debug_build_stops_a_call_before_the_runtime_exists(native_hosts):
    done = run_host(native_hosts, "uninitialised")
    assert done.returncode != 0
    assert "vanzel_plugin_sdk: called while no Python runtime is initialised" in done.stderr
    assert "read:" not in done.stdout


@same_on_every_interpreter
@pytest.mark.parametrize(
    "define, library",
    [
        # libstdc++'s old copy-on-write std::string.
        ("-D_GLIBCXX_USE_CXX11_ABI=0", "cow"),
        # libstdc++'s debug mode: its containers carry more members, so every record has another
        # size (a PollOutcome 352 bytes instead of 192).
        ("-D_GLIBCXX_DEBUG", "cxx11_stldebug"),
        ("-D_GLIBCXX_DEBUG -D_GLIBCXX_USE_CXX11_ABI=0", "cow_stldebug"),
    ],
)
def test_a_host_with_other_container_layouts_fails_to_link(tmp_path, define, library):
    """The inline namespace names the C++ library's layout of the records' containers: a host
    compiled with another one does not link against the library, instead of passing records of
    another layout (the linker would otherwise keep the host's copies of the standard library's
    functions over the SDK's records, and the library would read them with its own layout)."""
    flags = f"{os.environ.get('VANZEL_HOST_FLAGS', '')} {define}"
    env = without_sanitizer_variables()
    configured = subprocess.run(configure_hosts(tmp_path, sys.executable, flags), capture_output=True, text=True, env=env)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = subprocess.run(
        ["cmake", "--build", str(tmp_path), "--target", "api_host"], capture_output=True, text=True, env=env
    )
    assert built.returncode != 0
    minor = f"v0_py{sys.version_info.major}_{sys.version_info.minor}"
    output = built.stdout + built.stderr
    assert f"undefined reference to `vanzel_plugin_sdk::{minor}_{library}::" in output, output[-3000:]
