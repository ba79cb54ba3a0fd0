"""The runner's part of the host package, as a native host meets it: pkg-config's
vanzel_plugin_sdk_runner and the config's `runner` component give a program that runs the example
plugins in workers and links no libpython; without gRPC C++ the package is configured without
the runner and says so."""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from conftest import host_package, same_on_every_interpreter, without_sanitizer_variables

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"

# A host of the runner in a few lines: the two example plugins, each polled to its end.
PROGRAM = r"""
#include <vanzel_plugin_sdk/runner.hpp>

#include <cstdio>

namespace runner = vanzel_plugin_sdk::runner;
namespace python = vanzel_plugin_sdk::python;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    runner::LocalWorkers options;
    options.python = argv[1];
    options.paths = {argv[2]};
    options.plugins = {{"redesign", "plugins:redesign"}, {"unsupported", "plugins:unsupported"}};
    options.workers = 1;
    auto pool = runner::Pool::spawn(options);
    if (!pool) {
        std::printf("no pool: %s\n", pool.failure().c_str());
        return 1;
    }
    vanzel_plugin_sdk::protocol::DispatchContext context;
    context.focused_entity_id = 1;
    context.selection = {{1, 41}, {1, 42}, {1, 43}};
    context.designable = {{1, 42}, {1, 43}, {2, 7}};
    for (const char* plugin : {"redesign", "unsupported"}) {
        auto stream = pool.value().start(plugin, context);
        if (!stream) return 3;
        std::printf("%s:", plugin);
        while (true) {
            auto outcome = stream.value().poll(60.0);
            if (!outcome) {
                std::printf(" %s\n", outcome.failure().c_str());
                return 4;
            }
            std::printf(" %s", python::kind_name(outcome.value()));
            if (stream.value().ended()) break;
        }
        std::printf("\n");
        context.focused_entity_id.reset();
    }
    return 0;
}
"""

EXPECTED = "redesign: pending pending pending checkpoint final\nunsupported: pending error\n"


def runner_package():
    package = host_package()
    if not list(package.glob("lib*/libvanzel_plugin_sdk_runner.a")):
        pytest.skip(
            "this host package has no runner: gRPC C++ was not found, or the session builds none "
            "(noxfile.py, RUNNER_VERSIONS)"
        )
    return package


def pkg_config(env, *args):
    done = subprocess.run(["pkg-config", *args], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def links_python(program):
    """What of libpython the program needs: the libraries ldd lists and the undefined Py symbols."""
    listed = subprocess.run(["ldd", str(program)], capture_output=True, text=True, timeout=60)
    assert listed.returncode == 0, listed.stderr
    libraries = [line for line in listed.stdout.splitlines() if "libpython" in line]
    symbols = subprocess.run(["nm", "-u", "-C", str(program)], capture_output=True, text=True, timeout=60)
    assert symbols.returncode == 0, symbols.stderr
    python_symbols = [line for line in symbols.stdout.split() if line.startswith(("Py", "_Py"))]
    return libraries + python_symbols


def test_a_runner_host_built_from_pkg_config_runs_the_plugins_without_libpython(tmp_path):
    """`pkg-config --cflags --libs vanzel_plugin_sdk_runner` (which requires the interpreter's
    headers and grpc++, not the interpreter's embedding package) builds a host that runs the
    example plugins in a worker, polls them to their ends, and links no libpython."""
    package = runner_package()
    if shutil.which("pkg-config") is None:
        pytest.skip("pkg-config is not installed (Debian's pkgconf; the nox sessions install it as root)")
    (listing,) = package.glob("lib*/pkgconfig")
    env = without_sanitizer_variables()
    env["PKG_CONFIG_PATH"] = os.pathsep.join([str(listing), sysconfig.get_config_var("LIBPC")])
    requires = pkg_config(env, "--print-requires", "vanzel_plugin_sdk_runner").split()
    assert requires == [f"python-{sysconfig.get_config_var('LDVERSION')}", "grpc++"]
    source = tmp_path / "runner_host.cpp"
    source.write_text(PROGRAM)
    program = tmp_path / "runner_host"
    flags = os.environ.get("VANZEL_HOST_FLAGS", "")
    command = (
        f"g++ -std=c++17 -Wall -Wextra -Werror {flags} {shlex.quote(str(source))} "
        f"$(pkg-config --cflags --libs vanzel_plugin_sdk_runner) -o {shlex.quote(str(program))}"
    )
    built = subprocess.run(["bash", "-c", command], capture_output=True, text=True, env=env, timeout=600)
    assert built.returncode == 0, command + "\n" + built.stderr
    assert links_python(program) == []
    ran = subprocess.run(
        [str(program), sys.executable, str(EXAMPLES)], capture_output=True, text=True, timeout=120
    )
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert ran.stdout == EXPECTED


# A host project that reads the runner's target: each line "-- vanzel: NAME=VALUE".
READER = """\
cmake_minimum_required(VERSION 3.18)
project(runner_reader LANGUAGES CXX)
find_package(vanzel_plugin_sdk CONFIG REQUIRED COMPONENTS runner)
get_target_property(value vanzel_plugin_sdk::runner INTERFACE_LINK_LIBRARIES)
message(STATUS "vanzel: links=${value}")
"""


def test_the_runner_component_links_grpc_and_no_libpython(tmp_path):
    """find_package(... COMPONENTS runner) gives vanzel_plugin_sdk::runner, which brings gRPC C++'s
    libraries (named at the package's build, without asking pkg-config) and threads, and nothing
    of the interpreter's library."""
    package = runner_package()
    source = tmp_path / "reader"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(READER)
    command = [
        shutil.which("cmake") or "cmake", "-S", str(source), "-B", str(tmp_path / "build"),
        f"-DCMAKE_PREFIX_PATH={package}", f"-DPython_EXECUTABLE={sys.executable}",
    ]  # fmt: skip
    done = subprocess.run(command, capture_output=True, text=True, env=without_sanitizer_variables(), timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    (line,) = [line for line in done.stdout.splitlines() if line.startswith("-- vanzel: links=")]
    links = line.split("=", 1)[1].split(";")
    assert "-lgrpc++" in links and "-lgpr" in links
    assert "Threads::Threads" in links
    assert not [item for item in links if "Python" in item]


@same_on_every_interpreter
def test_without_grpc_the_package_is_configured_without_the_runner(tmp_path):
    """Where pkg-config finds no gRPC C++, the package's build says that the runner is not built
    and has no runner target; the host's library is configured as ever."""
    host_package()
    command = [
        shutil.which("cmake") or "cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"),
        f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON",
    ]  # fmt: skip
    done = subprocess.run(command, capture_output=True, text=True, env=without_sanitizer_variables(), timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "no gRPC C++ (pkg-config grpc++) found; the runner is not built" in done.stdout
    targets = subprocess.run(
        ["cmake", "--build", str(tmp_path / "build"), "--target", "help"],
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert targets.returncode == 0, targets.stderr
    assert "vanzel_core" in targets.stdout and "vanzel_runner" not in targets.stdout
