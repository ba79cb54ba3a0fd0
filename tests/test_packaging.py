"""The suite runs against the installed wheel, and the wheel holds what a plugin author needs and
nothing that only the tests need."""

import subprocess
import sys
import sysconfig
from importlib import metadata
from pathlib import Path

import pytest

import vanzel_plugin_sdk as sdk

# The runner's modules, as the wheel ships them: a module added to the package is added here.
RUNNER_FILES = [
    "__init__.py", "_client.py", "_inprocess.py", "_model.py", "_params.py", "_pool.py",
    "_protocol.py", "_service.py", "_spawn.py", "_stream.py", "codes.py", "py.typed", "worker.py",
]


def installed_files(distribution):
    """Every file of the distribution, as paths relative to where it was installed, without its
    own metadata folder."""
    return sorted(
        str(f) for f in metadata.files(distribution) if not f.parts[0].endswith(".dist-info")
    )


def test_module_is_imported_from_the_installation_not_the_source_tree():
    module = Path(sdk.__file__).resolve()
    assert module.parent == Path(sysconfig.get_paths()["platlib"]).resolve()
    record = {f.locate().resolve() for f in metadata.files("vanzel_plugin_sdk")}
    assert module in record


def test_wheel_holds_the_modules_their_stubs_and_the_schema_only():
    import vanzel_plugin_wire as wire

    files = installed_files("vanzel_plugin_sdk")
    # pip writes the console script and its __pycache__ entries of the runner beside the wheel's
    # own files; the wheel's are what it shipped.
    shipped = [f for f in files if "__pycache__" not in f and not f.startswith("../../../bin/")]
    runner = [f"vanzel_plugin_runner/{name}" for name in RUNNER_FILES]
    assert shipped == sorted([
        "../../../share/vanzel_plugin_sdk/vanzel_plugin.proto",
        "../../../share/vanzel_plugin_sdk/vanzel_plugin_worker.proto",
        "vanzel_plugin_sdk-stubs/__init__.pyi",
        Path(sdk.__file__).name,
        "vanzel_plugin_wire-stubs/__init__.pyi",
        Path(wire.__file__).name,
        *runner,
    ])
    assert [f for f in files if f.startswith("../../../bin/")] == ["../../../bin/vanzel-plugin-worker"]
    # The schema lands under the environment's share/, and is the text the codec was built from.
    schema = Path(sys.prefix) / "share" / "vanzel_plugin_sdk" / "vanzel_plugin.proto"
    assert schema.read_text() == wire.SCHEMA
    service = schema.with_name("vanzel_plugin_worker.proto").read_text()
    assert 'import "vanzel_plugin.proto";' in service and "service PluginWorker {" in service


def test_runner_imports_without_grpcio_until_a_pool_is_asked_for():
    """The in-process runner needs nothing beyond the module; grpcio comes with the first use
    of a pool (the `runner` extra)."""
    code = (
        "import sys, vanzel_plugin_runner as r; assert 'grpc' not in sys.modules, 'grpc imported';"
        "from vanzel_plugin_sdk import DispatchContext, PollOutcome;"
        "s = r.start(lambda ctx: iter([PollOutcome.final_(b'x')]), DispatchContext());"
        "assert s.poll().kind == 'final'; assert 'grpc' not in sys.modules"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


def test_probe_is_a_distribution_of_its_own():
    import _vanzel_probe

    assert installed_files("vanzel_probe") == [Path(_vanzel_probe.__file__).name]
    assert Path(_vanzel_probe.__file__).resolve().parent == Path(sdk.__file__).resolve().parent


def test_metadata_says_what_a_package_index_and_tools_read():
    meta = metadata.metadata("vanzel_plugin_sdk")
    classifiers = set(meta.get_all("Classifier"))
    for minor in range(9, 16):
        assert f"Programming Language :: Python :: 3.{minor}" in classifiers
    assert {
        "Typing :: Typed",
        "Operating System :: POSIX :: Linux",
        "Programming Language :: Python :: Implementation :: CPython",
    } <= classifiers
    assert meta["Requires-Python"] == ">=3.9"


def test_shipped_wheel_asks_for_glibc_2_17_only():
    """The test sessions install the wheel as auditwheel repairs it for release: with the C++
    runtime linked in, it needs nothing newer than manylinux_2_17 (glibc 2.17), whichever
    toolchain built it."""
    wheel = metadata.distribution("vanzel_plugin_sdk").read_text("WHEEL") or ""
    tags = [line.split(": ", 1)[1] for line in wheel.splitlines() if line.startswith("Tag: ")]
    platforms = {tag.split("-")[2] for tag in tags}
    if platforms == {"linux_x86_64"}:
        pytest.skip("this session installs a build that is not repaired for release")
    assert platforms <= {"manylinux_2_17_x86_64", "manylinux2014_x86_64"}, platforms
