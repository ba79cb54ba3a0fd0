"""The suite runs against the installed wheel, and the wheel holds what a plugin author needs and
nothing that only the tests need."""

import sys
import sysconfig
from importlib import metadata
from pathlib import Path

import pytest

import vanzel_plugin_sdk as sdk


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
    assert files == [
        "../../../share/vanzel_plugin_sdk/vanzel_plugin.proto",
        "vanzel_plugin_sdk-stubs/__init__.pyi",
        Path(sdk.__file__).name,
        "vanzel_plugin_wire-stubs/__init__.pyi",
        Path(wire.__file__).name,
    ]
    # The schema lands under the environment's share/, and is the text the codec was built from.
    schema = Path(sys.prefix) / "share" / "vanzel_plugin_sdk" / "vanzel_plugin.proto"
    assert schema.read_text() == wire.SCHEMA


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
