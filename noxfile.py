"""Test and build sessions for every CPython 3.9-3.13 that this machine has.

`python3 -m nox` runs the format check and the tests on each interpreter: each test session
builds the wheel and the test-only probe, installs both into a fresh venv, and runs the suite
against what was installed. `python3 -m nox -s wheels` builds one wheel per interpreter into
dist/. An interpreter that is missing is reported at the end; a missing 3.9 or a missing
default interpreter (the one that runs nox) fails the run.
"""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import nox

SUPPORTED = ["3.9", "3.10", "3.11", "3.12", "3.13"]
DEFAULT = f"{sys.version_info.major}.{sys.version_info.minor}"
ALWAYS_REQUIRED = {"3.9", DEFAULT}
ROOT = Path(__file__).parent

nox.needs_version = ">=2024.3.2"  # the per-session reuse_venv
nox.options.sessions = ["format", "tests", "sanitize"]
nox.options.reuse_existing_virtualenvs = True
nox.options.error_on_missing_interpreters = True


def _works(executable: str) -> bool:
    try:
        return subprocess.run([executable, "-c", "import sys"], capture_output=True).returncode == 0
    except OSError:
        return False


def find_interpreter(version: str) -> str | None:
    """A working python<version>: on PATH first, then among pyenv's installed versions."""
    candidates = []
    on_path = shutil.which(f"python{version}")
    if on_path:
        candidates.append(on_path)
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(f"{pyenv_root}/versions/{version}.*/bin/python{version}"), reverse=True)
    if version == DEFAULT:
        candidates.append(sys.executable)
    return next((c for c in candidates if _works(c)), None)


INTERPRETERS = {v: find_interpreter(v) for v in SUPPORTED}
FOUND = {v: path for v, path in INTERPRETERS.items() if path}
MISSING = [v for v, path in INTERPRETERS.items() if not path]
# nox resolves "3.X" through PATH; put the interpreters found first on it.
os.environ["PATH"] = os.pathsep.join(
    [str(Path(p).parent) for p in FOUND.values()] + [os.environ.get("PATH", "")]
)


def _report_missing() -> None:
    for version in MISSING:
        print(f"nox: CPython {version} is not installed on this machine; its tests did not run.")


if MISSING:
    import atexit

    atexit.register(_report_missing)
    absent_required = ALWAYS_REQUIRED.intersection(MISSING)
    if absent_required:
        raise SystemExit(f"nox: required interpreters missing: {sorted(absent_required)}")

# Warnings are errors in the builds that the tests run; the test builds keep their own build
# folders, apart from those of `pip install .` and of the wheels session.
WERROR = "--config-settings=cmake.define.VANZEL_WERROR=ON"


def build_wheel(session: nox.Session, source: Path, into: Path, *settings: str) -> None:
    """Builds the wheel of the project at `source` for the session's interpreter into `into`."""
    session.run(
        "python", "-m", "pip", "wheel", "--no-deps", "--wheel-dir", str(into), *settings, str(source)
    )


def fresh_wheel(session: nox.Session, source: Path, name: str, *settings: str) -> Path:
    """Builds into an emptied folder of the session's and returns the one wheel built there."""
    into = Path(session.create_tmp()) / name
    shutil.rmtree(into, ignore_errors=True)
    build_wheel(session, source, into, *settings)
    (wheel,) = into.glob("*.whl")
    return wheel


def install_module_and_probe(session: nox.Session, build_prefix: str, *settings: str) -> None:
    """Builds the module's wheel and the test-only probe's with `settings`, each in a build folder
    of its own under build/, and installs both into the session's venv; the test tools come
    from the module's own `test` extra."""
    builds = {"wheel": (ROOT, ""), "probe": (ROOT / "tests" / "probe", "-probe")}
    wheels = {
        name: fresh_wheel(
            session,
            source,
            name,
            *settings,
            f"--config-settings=build-dir={ROOT}/build/{build_prefix}{suffix}-{{wheel_tag}}",
        )
        for name, (source, suffix) in builds.items()
    }
    session.install(f"{wheels['wheel']}[test]")
    session.install("--no-deps", str(wheels["probe"]))


@nox.session(python=list(FOUND), venv_backend="venv", reuse_venv=False)
def tests(session: nox.Session) -> None:
    """Build the wheel and the test-only probe, install both into a fresh venv, and run pytest."""
    install_module_and_probe(session, "nox", WERROR)
    # Run from the tests folder so that the installed module, not the source tree, is imported.
    session.chdir(ROOT / "tests")
    session.run("python", "-m", "pytest", "-q", *session.posargs)


@nox.session(python=list(FOUND), venv_backend="venv")
def wheels(session: nox.Session) -> None:
    """The shipped wheel for this interpreter, into dist/ (`nox -s wheels`: one per interpreter)."""
    build_wheel(session, ROOT, ROOT / "dist")


@nox.session(python=DEFAULT, venv_backend="venv")
def format(session: nox.Session) -> None:
    """clang-format must leave every C++ file unchanged."""
    session.install("clang-format")
    patterns = ("src/**/*.[ch]pp", "tests/**/*.[ch]pp", "benchmarks/**/*.[ch]pp")
    # Build folders (benchmarks/build holds venvs and third-party sources) are not ours to format.
    files = sorted(
        str(p)
        for pattern in patterns
        for p in ROOT.glob(pattern)
        if "build" not in p.relative_to(ROOT).parts
    )
    session.run("clang-format", "--dry-run", "--Werror", *files)


def _compiler_library(name: str) -> str:
    return subprocess.run(
        ["g++", f"-print-file-name={name}"], capture_output=True, text=True, check=True
    ).stdout.strip()


@nox.session(python=[v for v in ("3.9", DEFAULT, "3.13") if v in FOUND], venv_backend="venv", reuse_venv=False)
def sanitize(session: nox.Session) -> None:
    """The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of the
    module and the probe, with leak detection on; then a check that a lost block is reported."""
    settings = [
        WERROR,
        "--config-settings=cmake.define.VANZEL_SANITIZE=ON",
        "--config-settings=cmake.build-type=RelWithDebInfo",
    ]
    install_module_and_probe(session, "nox-sanitize", *settings)
    version = tuple(int(part) for part in session.python.split("."))
    sanitizer = ROOT / "tests" / "sanitizer"
    suppressions = Path(session.create_tmp()).resolve() / "lsan.supp"
    parts = [sanitizer / "lsan.supp"] + ([sanitizer / "lsan-3.13.supp"] if version >= (3, 13) else [])
    suppressions.write_text("".join(part.read_text() for part in parts))
    lsan = f"exitcode=23:suppressions={suppressions}:print_suppressions=0"
    env = {
        # libstdc++ is preloaded with the runtime so that it can intercept C++ throws.
        "LD_PRELOAD": f"{_compiler_library('libasan.so')} {_compiler_library('libstdc++.so')}",
        "ASAN_OPTIONS": "detect_leaks=1:strict_init_order=1:check_initialization_order=1",
        "LSAN_OPTIONS": lsan,
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        # Object memory straight from malloc, so that the sanitizer sees every block.
        "PYTHONMALLOC": "malloc",
        "VANZEL_SANITIZED": "1",
    }
    session.chdir(ROOT / "tests")
    session.run("python", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs", *session.posargs, env=env)
    # Leak detection must really be on: a block lost on purpose has to fail the run.
    session.run(
        "python",
        "-c",
        "import _vanzel_probe; _vanzel_probe.leak_for_sanitizer_check()",
        env=env,
        success_codes=[23],
        silent=True,
    )
