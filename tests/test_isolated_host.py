"""examples/isolated_host, the C++ host that runs the example plugins in worker processes through
the runner: built and run by the C++ hosts guide's own commands against the installed package,
it prints what `examples/host.py --isolated` prints, byte for byte, and links no libpython."""

import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import doc_pages
from conftest import SANITIZED, built_once, host_package, without_sanitizer_variables

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
GUIDE = "docs/guides/cpp-hosts.md"
FIRST_LINE = "cmake -S examples/isolated_host -B build/isolated_host -DCMAKE_PREFIX_PATH=/opt/vanzel"
USAGE = (
    "usage: isolated_host PYTHON [FOLDER]  (PYTHON runs the workers and has "
    "vanzel_plugin_sdk[runner] installed; FOLDER holds plugins.py)\n"
)


def runner_package():
    """The host package, if it has the runner; skips the test otherwise."""
    package = host_package()
    if not list(package.glob("lib*/libvanzel_plugin_sdk_runner.a")):
        pytest.skip(
            f"the host package at {package} has no runner: gRPC C++ was not found, or the "
            "session builds none (noxfile.py, RUNNER_VERSIONS)"
        )
    return package


def guide_commands():
    """The guide's commands, as lists of words: configure, build, run."""
    configure, second = doc_pages.block(GUIDE, FIRST_LINE).splitlines()
    build, run = second.split(" && ")
    return shlex.split(configure), shlex.split(build), shlex.split(run)


def as_run_here(words, build, package):
    """A command of the guide with its placeholders made this machine's: the package's prefix, a
    build folder of the test's own, the example's source folder."""
    shown = {
        "-DCMAKE_PREFIX_PATH=/opt/vanzel": f"-DCMAKE_PREFIX_PATH={package}",
        "examples/isolated_host": str(EXAMPLES / "isolated_host"),
        "build/isolated_host": str(build),
        "build/isolated_host/isolated_host": str(build / "isolated_host"),
    }
    return [shown.get(word, word) for word in words]


@pytest.fixture(scope="session")
def isolated_host(tmp_path_factory):
    """The example built once in a run by the guide's configure and build commands (with the
    interpreter named, whose headers the package's config looks for); the program's path and
    the guide's run command."""
    package = runner_package()
    configure, build_command, run = guide_commands()
    with built_once(tmp_path_factory, "isolated-host") as (build, must_build):
        if must_build:
            commands = [
                as_run_here(configure, build, package) + [f"-DPython_EXECUTABLE={sys.executable}"],
                as_run_here(build_command, build, package) + ["-j2"],
            ]
            for command in commands:
                command[0] = shutil.which(command[0]) or command[0]
                done = subprocess.run(
                    command, capture_output=True, text=True, env=without_sanitizer_variables(), timeout=600
                )
                assert done.returncode == 0, shlex.join(command) + "\n" + done.stdout + done.stderr
    return build / "isolated_host", as_run_here(run, build, package)


def run_isolated_host(*args, timeout=180):
    return subprocess.run(
        [*map(str, args)], capture_output=True, text=True, env=without_sanitizer_variables(), timeout=timeout
    )


def test_the_guides_commands_build_a_host_that_prints_what_the_python_host_prints(isolated_host):
    """The guide's commands, as printed (but for the package's prefix and the build folder), and
    `python3` as the workers' Python made this interpreter: the output is `examples/host.py
    --isolated`'s, byte for byte (the error's details in the wire's order, by key), and nothing
    goes to standard error."""
    if SANITIZED:
        pytest.skip("the sanitizer's preload would follow into the workers")
    pytest.importorskip("grpc", reason="the workers need grpcio (the runner extra)")
    program, run = isolated_host
    assert run == [str(program), "python3"]
    ran = run_isolated_host(program, sys.executable)
    python_host = subprocess.run(
        [sys.executable, str(EXAMPLES / "host.py"), "--isolated"], capture_output=True, text=True, timeout=180
    )
    assert python_host.returncode == 0, python_host.stderr
    assert (ran.returncode, ran.stderr) == (0, ""), ran.stderr
    assert ran.stdout == python_host.stdout
    assert "{'hint': 'focus an entity first', 'selection_size': '3'}" in ran.stdout
    assert ran.stdout.endswith("\noutcomes: final, error\n") and ran.stdout.count("\n") == 10


def test_the_host_links_no_libpython(isolated_host):
    """Neither the libraries the program loads nor the symbols it leaves undefined are Python's
    (it links the runner, which links gRPC: their names show that the listings are read)."""
    program, _ = isolated_host
    libraries = subprocess.run(["ldd", str(program)], capture_output=True, text=True, timeout=60)
    assert libraries.returncode == 0, libraries.stderr
    assert "libgrpc++" in libraries.stdout
    assert [line for line in libraries.stdout.splitlines() if "python" in line.lower()] == []
    undefined = subprocess.run(["nm", "-u", str(program)], capture_output=True, text=True, timeout=60)
    assert undefined.returncode == 0, undefined.stderr
    names = [line.split()[-1] for line in undefined.stdout.splitlines() if line.strip()]
    assert any("grpc" in name for name in names)
    assert [name for name in names if name.lstrip("_").startswith("Py")] == []


@pytest.mark.parametrize(
    "args, status, message",
    [
        ((), 2, USAGE),
        (("python3", "a", "b"), 2, USAGE),
        (("python3", "{elsewhere}"), 2, "isolated_host: no plugins.py in {elsewhere}\n"),
        (("{elsewhere}/no-such-python",), 1, "isolated_host: the workers did not start: "),
    ],
    ids=["no arguments", "too many", "a folder without the plugins", "a Python that is not there"],
)
def test_the_host_refuses_in_one_line(isolated_host, tmp_path, args, status, message):
    """Wrong arguments get the usage, a folder without plugins.py and a Python that cannot be
    started get one line saying so, and nothing on standard output."""
    program, _ = isolated_host
    args = [arg.format(elsewhere=tmp_path) for arg in args]
    message = message.format(elsewhere=tmp_path)
    ran = run_isolated_host(program, *args, timeout=120)
    assert (ran.returncode, ran.stdout) == (status, "")
    assert ran.stderr.startswith(message) and ran.stderr.count("\n") == 1, ran.stderr
