"""The native host's package as another machine's host meets it: its installed files name nothing
of the machine that built it, its CMake config finds a Python of its own major.minor and build
among several and refuses another one named, its targets pass on exactly what a host needs (the
include folder once, Py_DEBUG of a debug interpreter, the link options of an instrumented build),
and hosts built with no flags of their own run: by CMake, and by a plain compiler command from
`pkg-config --cflags --libs` with the package moved elsewhere first."""

import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import doc_pages
from conftest import host_package, run_native_host, without_sanitizer_variables

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
ROOT = EXAMPLES.parent
THIS_VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"
DEBUG_INTERPRETER = bool(sysconfig.get_config_var("Py_DEBUG"))

# A host project that reads the package's targets: each line "-- vanzel: NAME=VALUE".
READER = """\
cmake_minimum_required(VERSION 3.18)
project(package_reader LANGUAGES CXX)
find_package(vanzel_plugin_sdk CONFIG REQUIRED)
foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_LINK_OPTIONS)
    get_target_property(value vanzel_plugin_sdk::core ${property})
    message(STATUS "vanzel: ${property}=${value}")
endforeach()
message(STATUS "vanzel: Python_EXECUTABLE=${Python_EXECUTABLE}")
message(STATUS "vanzel: Python_VERSION=${Python_VERSION}")
"""


def read_package(folder, *defines, env=None):
    """Configures the reader project in `folder` against the host package; the finished command
    and what it printed as {NAME: [values]} (an unset property has none)."""
    source = folder / "reader"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(READER)
    command = [
        shutil.which("cmake") or "cmake", "-S", str(source), "-B", str(folder / "build"),
        f"-DCMAKE_PREFIX_PATH={host_package()}", *defines,
    ]  # fmt: skip
    done = subprocess.run(
        command, capture_output=True, text=True, env=env or without_sanitizer_variables(), timeout=300
    )
    values = {}
    for line in done.stdout.splitlines():
        if line.startswith("-- vanzel: "):
            name, _, value = line.removeprefix("-- vanzel: ").partition("=")
            values[name] = [] if value.endswith("-NOTFOUND") or not value else value.split(";")
    return done, values


def instrumentation_needs():
    """The link options that the package's archive needs of whatever links it, from the
    instrumentation's own symbols that its objects call."""
    (library,) = host_package().glob("lib*/libvanzel_plugin_sdk.a")
    listed = subprocess.run(["nm", "--undefined-only", str(library)], capture_output=True, text=True, timeout=60)
    assert listed.returncode == 0, listed.stderr
    needed = {line.split()[-1] for line in listed.stdout.splitlines() if line.strip()}
    options = []
    if any(name.startswith(("__asan_", "__ubsan_")) for name in needed):
        options.append("-fsanitize=address,undefined")
    if any(name.startswith("__gcov_") for name in needed):
        options.append("--coverage")
    return options


def interpreter_facts(executable):
    """(executable, version, is a debug build) of a working interpreter, or None."""
    if executable is None:
        return None
    # The version as FindPython gives it, without a pre-release's suffix.
    script = (
        "import sys, sysconfig; print(sys.executable, '.'.join(map(str, sys.version_info[:3])), "
        "bool(sysconfig.get_config_var('Py_DEBUG')))"
    )
    asked = subprocess.run(
        [executable, "-c", script], capture_output=True, text=True, env=without_sanitizer_variables(), timeout=60
    )
    if asked.returncode != 0:
        return None
    path, version, debug = asked.stdout.split()
    return Path(path), version, debug == "True"


def other_version():
    """An installed CPython of another major.minor: (executable, version, debug), or None."""
    names = [f"python3.{minor}" for minor in range(9, 16) if minor != sys.version_info.minor]
    return next(filter(None, (interpreter_facts(shutil.which(name)) for name in names)), None)


def other_build():
    """An installed CPython of this major.minor but the other build (debug or release)."""
    names = [f"python{THIS_VERSION}", f"python{THIS_VERSION}d", f"python{THIS_VERSION}-dbg"]
    found = (interpreter_facts(shutil.which(name)) for name in names)
    return next((facts for facts in found if facts and facts[2] != DEBUG_INTERPRETER), None)


def test_the_installed_files_name_no_interpreter_of_the_build_machine():
    """Every installed file but the archive (whose objects record where they were compiled) is
    free of the paths of the interpreter that the package was built with: a host elsewhere finds
    its own."""
    interpreter = {
        sys.executable, os.path.realpath(sys.executable), sys._base_executable,
        os.path.realpath(sys._base_executable), sys.prefix, sys.base_prefix,
        sysconfig.get_paths()["include"], sysconfig.get_config_var("LIBDIR"),
    } - {"/", "/usr", "/usr/local"}  # fmt: skip
    files = [path for path in host_package().rglob("*") if path.is_file() and path.suffix != ".a"]
    names = {path.name for path in files}
    assert {"vanzel_plugin_sdkConfig.cmake", "vanzel_plugin_sdkTargets.cmake", "vanzel_plugin_sdk.pc"} <= names
    found = [(path.name, text) for path in files for text in interpreter if text in path.read_text()]
    assert found == []


def test_the_core_target_passes_on_what_a_host_needs(tmp_path):
    """The include folder once, Py_DEBUG exactly for a debug interpreter, and the link options
    that the archive's instrumentation needs (none for a plain build)."""
    done, values = read_package(tmp_path, f"-DPython_EXECUTABLE={sys.executable}")
    assert done.returncode == 0, done.stdout + done.stderr
    includes = values["INTERFACE_INCLUDE_DIRECTORIES"]
    assert [Path(folder).resolve() for folder in includes] == [(host_package() / "include").resolve()]
    assert ("Py_DEBUG" in values["INTERFACE_COMPILE_DEFINITIONS"]) == DEBUG_INTERPRETER
    assert values["INTERFACE_LINK_OPTIONS"] == instrumentation_needs()


def test_the_config_finds_its_python_behind_another_version(tmp_path):
    """With no interpreter named and another version's `python3` first on PATH, the config
    passes over it to a Python of its own major.minor and build."""
    other = other_version()
    if other is None:
        pytest.skip("no interpreter of another version on PATH")
    this = Path(sys._base_executable)
    first, second = tmp_path / "first", tmp_path / "second"
    links = ((first, other[0], ("python3", "python")), (second, this, (f"python{THIS_VERSION}",)))
    for folder, target, names in links:
        folder.mkdir()
        for name in names:
            (folder / name).symlink_to(target)
    env = without_sanitizer_variables()
    for variable in ("VIRTUAL_ENV", "CONDA_PREFIX", "PYENV_VERSION"):
        env.pop(variable, None)  # FindPython would look there first
    env["PATH"] = os.pathsep.join([str(first), str(second), env.get("PATH", "")])
    done, values = read_package(tmp_path, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert values["Python_VERSION"][0].startswith(THIS_VERSION + ".")
    (found,) = values["Python_EXECUTABLE"]
    assert Path(found).resolve() == this.resolve()


@pytest.mark.parametrize("find", [other_version, other_build], ids=["another version", "another build"])
def test_a_named_interpreter_unlike_the_package_is_refused(tmp_path, find):
    """An interpreter of another major.minor, or a debug build for a release package (or the
    reverse), named by the host: the config refuses it, naming what it needs and what it found."""
    other = find()
    if other is None:
        pytest.skip(f"no {find.__name__.replace('_', ' ')} installed")
    executable, version, _ = other
    done, _ = read_package(tmp_path, f"-DPython_EXECUTABLE={executable}")
    assert done.returncode != 0
    message = " ".join((done.stdout + done.stderr).split())
    build = THIS_VERSION + (" (debug build)" if DEBUG_INTERPRETER else "")
    assert f"vanzel_plugin_sdk was built for Python {build} and needs a Python like it" in message
    assert f"the one found is {version} ({executable}," in message


@pytest.mark.parametrize(
    "named, present, absent",
    [(None, ["-O3", "-DNDEBUG"], ["-g"]), ("Debug", ["-g"], ["-O3", "-DNDEBUG"])],
    ids=["none named", "Debug named"],
)
def test_the_package_is_optimised_unless_another_build_type_is_named(tmp_path, named, present, absent):
    """The C++ hosts guide's commands name no build type: the project's own configure (Makefiles,
    a single-configuration generator) then compiles the library as Release; a named one is kept."""
    shown = doc_pages.block("docs/guides/cpp-hosts.md", "cmake -S . -B build/host -DPython_EXECUTABLE=python3.11")
    assert "CMAKE_BUILD_TYPE" not in shown and "--component host" in shown
    build = tmp_path / "build"
    command = [
        shutil.which("cmake") or "cmake", "-S", str(ROOT), "-B", str(build), "-G", "Unix Makefiles",
        f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
    ]  # fmt: skip
    if named is not None:
        command.append(f"-DCMAKE_BUILD_TYPE={named}")
    done = subprocess.run(command, capture_output=True, text=True, env=without_sanitizer_variables(), timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    entries = json.loads((build / "compile_commands.json").read_text())
    commands = [shlex.split(entry["command"]) for entry in entries if "/src/binding/" in entry["file"]]
    assert commands
    flags = {flag for command in commands for flag in command}
    assert [flag for flag in present if flag not in flags] == []
    assert [flag for flag in absent if flag in flags] == []


@pytest.fixture(scope="module")
def python_host_output():
    """What examples/host.py prints, which examples/native_host prints too."""
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "host.py")], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_host_built_without_flags_of_its_own_runs(tmp_path, python_host_output):
    """examples/native_host built as its own CMake project with no compiler or linker flags, as
    the C++ hosts guide builds it: an instrumented package brings the link options that its
    archive needs."""
    shown = doc_pages.block(
        "docs/guides/cpp-hosts.md", "cmake -S examples/native_host -B build/native_host -DCMAKE_PREFIX_PATH=/opt/vanzel"
    ).splitlines()
    assert shown[1] == "cmake --build build/native_host && build/native_host/native_host"
    build = tmp_path / "build"
    env = without_sanitizer_variables()
    configure = [
        shutil.which("cmake") or "cmake", "-S", str(EXAMPLES / "native_host"), "-B", str(build),
        f"-DCMAKE_PREFIX_PATH={host_package()}", f"-DPython_EXECUTABLE={sys.executable}",
    ]  # fmt: skip
    for command in (configure, ["cmake", "--build", str(build), "-j2"]):
        done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr
    ran = run_native_host(build / "native_host", EXAMPLES, timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == python_host_output


def pkg_config(env, *args):
    done = subprocess.run(["pkg-config", *args], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


PKG_CONFIG_FIRST_LINE = (
    "export PKG_CONFIG_PATH=/opt/vanzel/lib/pkgconfig:"
    "$(python3.11 -c \"import sysconfig; print(sysconfig.get_config_var('LIBPC'))\")"
)


def readme_pkg_config_build():
    """The C++ hosts guide's commands that build and run examples/native_host without CMake: the compiler
    line (`g++ ... $(pkg-config ...) -o native_host`) and the line that runs it."""
    lines = doc_pages.block("docs/guides/cpp-hosts.md", PKG_CONFIG_FIRST_LINE).splitlines()
    (compile_line,) = [line for line in lines if line.startswith("g++ ")]
    return compile_line, lines[lines.index(compile_line) + 1]


def test_a_host_built_from_pkg_config_runs_from_a_moved_package(tmp_path, python_host_output):
    """The package copied to another folder, examples/native_host compiled by the C++ hosts guide's plain
    compiler command with `pkg-config --cflags --libs vanzel_plugin_sdk` (which requires this
    interpreter's own python-X.Y-embed) and no flags of its own, in a folder that has the
    examples as the repository's root has them: run as the guide runs it, it finds the plugins
    beside itself and prints what the Python host prints. Without them there, or given a folder
    without them, it says so in one line."""
    if shutil.which("pkg-config") is None:
        pytest.skip("pkg-config is not installed (Debian's pkgconf; the nox sessions install it as root)")
    moved = tmp_path / "moved"
    shutil.copytree(host_package(), moved, symlinks=True)
    (listing,) = moved.glob("lib*/pkgconfig")
    env = without_sanitizer_variables()
    env["PKG_CONFIG_PATH"] = os.pathsep.join([str(listing), sysconfig.get_config_var("LIBPC")])
    python_embed = f"python-{sysconfig.get_config_var('LDVERSION')}-embed"
    assert pkg_config(env, "--print-requires", "vanzel_plugin_sdk").split() == [python_embed]
    cflags = shlex.split(pkg_config(env, "--cflags", "vanzel_plugin_sdk"))
    includes = [Path(flag[2:]).resolve() for flag in cflags if flag.startswith("-I")]
    assert (moved / "include").resolve() in includes
    assert ("-DPy_DEBUG" in cflags) == DEBUG_INTERPRETER
    libs = shlex.split(pkg_config(env, "--libs", "vanzel_plugin_sdk"))
    library_folders = [Path(flag[2:]).resolve() for flag in libs if flag.startswith("-L")]
    assert listing.parent.resolve() in library_folders

    compile_line, run_line = readme_pkg_config_build()
    assert "-DPLUGIN_FOLDER" not in compile_line and compile_line.endswith(" -o native_host")
    assert run_line == "./native_host"
    root = tmp_path / "root"
    root.mkdir()
    (root / "examples").symlink_to(EXAMPLES, target_is_directory=True)
    # The interpreter's library is found at run time where its package says it is (the guide's
    # note for an interpreter outside the system's library folders).
    rpath = "-Wl,-rpath," + pkg_config(env, "--variable=libdir", python_embed)
    command = f"{compile_line} {shlex.quote(rpath)}"
    built = subprocess.run(["bash", "-c", command], cwd=root, capture_output=True, text=True, env=env, timeout=600)
    assert built.returncode == 0, command + "\n" + built.stderr
    program = root / "native_host"
    ran = run_native_host(program, timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == python_host_output

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    for args, message in [
        ((elsewhere,), f"native_host: no plugins.py in {elsewhere}"),
        ((), f"native_host: no plugins.py beside {program.resolve()} nor in its examples/: give the folder"),
    ]:
        if not args:
            (root / "examples").unlink()
        lost = run_native_host(program, *args, timeout=120)
        assert (lost.returncode, lost.stdout) == (2, "")
        assert lost.stderr.startswith(message) and lost.stderr.count("\n") == 1
