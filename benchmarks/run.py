#!/usr/bin/env python3
"""Speed of vanzel_plugin_sdk beside its peers, on every CPython 3.9-3.15 this machine can provide.

    python3 benchmarks/run.py             # the whole run (about 6 minutes on 2 cores)
    python3 benchmarks/run.py --smoke     # each case once, tiny sizes, this interpreter only
    python3 benchmarks/run.py --repeat ref_pos 100000   # the module's statement, for callgrind

The whole run, for each interpreter found (pyenv's versions first, then PATH): makes or reuses a
venv in benchmarks/build/, installs the peers and build tools from PyPI into it, builds and
installs this repository's module into it (`pip install .`, so C++ changes are measured), builds
the nanobind and pybind11 peers and the C floor module from benchmarks/native/, then runs the
cases in that venv. It prints one table per interpreter, writes benchmarks/build/results.json and
results.md, and draws benchmarks/speed.png. See benchmarks/README.md.

3.14 and 3.15 need a newer C library than this machine's: where the machine has neither, their
part of the run goes on inside the Debian-unstable root of tools/unstable_root.sh (root user,
Debian's packages reachable), with the same folders bound at the same paths.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILD = HERE / "build"
PNG = HERE / "speed.png"
SUPPORTED = ["3.9", "3.10", "3.11", "3.12", "3.13", "3.14", "3.15"]
ROOT_VERSIONS = ["3.14", "3.15"]
UNSTABLE_ROOT = ROOT / "tools" / "unstable_root.sh"
INSIDE_ROOT = os.environ.get("VANZEL_INSIDE_ROOT") == "1"
REQUIREMENTS = ["msgspec", "numpy", "nanobind>=2", "pybind11>=2.12", "scikit-build-core>=0.10",
                "cmake>=3.18", "ninja"]
PLOT_REQUIREMENTS = ["matplotlib"]


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# ---- interpreters, venvs and builds ------------------------------------------------------------


def _version_key(path: str) -> tuple:
    match = re.search(r"/versions/(\d+)\.(\d+)\.(\d+)", path)
    return tuple(int(p) for p in match.groups()) if match else (0, 0, 0)


def find_interpreter(version: str) -> str | None:
    """The newest pyenv python<version>, else one on PATH; None if there is no working one."""
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = sorted(glob.glob(f"{pyenv_root}/versions/{version}.*/bin/python{version}"),
                        key=_version_key, reverse=True)
    on_path = shutil.which(f"python{version}")
    if on_path:
        candidates.append(on_path)
    for candidate in candidates:
        try:
            if subprocess.run([candidate, "-c", "import venv"], capture_output=True).returncode == 0:
                return candidate
        except OSError:
            pass
    return None


def step(name: str, command: list, **kwargs) -> None:
    """Runs one set-up command with its output in build/logs/; stops the run if it fails."""
    logs = BUILD / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    log_file = logs / f"{name}.log"
    with open(log_file, "w") as out:
        result = subprocess.run([str(c) for c in command], stdout=out, stderr=subprocess.STDOUT,
                                **kwargs)
    if result.returncode != 0:
        tail = log_file.read_text(errors="replace").splitlines()[-40:]
        log("\n".join(tail))
        raise SystemExit(f"run.py: {name} failed (exit {result.returncode}); see {log_file}")


def venv_env(venv: Path) -> dict:
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(venv / "bin"), env.get("PATH", "")])
    env["VIRTUAL_ENV"] = str(venv)
    env.pop("PYTHONPATH", None)
    return env


def ensure_venv(name: str, base_python: str, requirements: list) -> Path:
    """A venv of our own under build/ with `requirements` installed; made anew when the base
    interpreter or the list changes."""
    venv = BUILD / f"venv-{name}"
    python = venv / "bin" / "python"
    stamp = venv / "benchmark-requirements.txt"
    wanted = "\n".join([f"# {os.path.realpath(base_python)}"] + requirements) + "\n"
    if not python.exists() or not stamp.exists() or stamp.read_text() != wanted:
        step(f"{name}-venv", [base_python, "-m", "venv", "--clear", venv])
        step(f"{name}-requirements", [python, "-m", "pip", "install", "-q", *requirements],
             env=venv_env(venv))
        stamp.write_text(wanted)
    return venv


def install_module(version: str, venv: Path) -> None:
    """Builds this repository's module and installs it into the venv (incremental build folder
    of its own, so re-running after a C++ change rebuilds only what changed)."""
    build_dir = BUILD / version / "module"
    step(f"{version}-module", [venv / "bin" / "python", "-m", "pip", "install", "-q",
                               "--no-build-isolation", "--force-reinstall", "--no-deps",
                               f"--config-settings=build-dir={build_dir}", "."],
         cwd=ROOT, env=venv_env(venv))


def build_native_peers(version: str, venv: Path) -> Path:
    """Builds benchmarks/native/ (nanobind peer, pybind11 peer, C floor) for this interpreter."""
    python = venv / "bin" / "python"
    env = venv_env(venv)

    def cmake_dir(module: str, flag: str) -> str:
        return subprocess.run([str(python), "-m", module, flag], capture_output=True, text=True,
                              check=True, env=env).stdout.strip()

    build_dir = BUILD / version / "native"
    step(f"{version}-native-configure",
         [venv / "bin" / "cmake", "-S", HERE / "native", "-B", build_dir, "-G", "Ninja",
          f"-DCMAKE_MAKE_PROGRAM={venv / 'bin' / 'ninja'}", "-DCMAKE_BUILD_TYPE=Release",
          f"-DPython_EXECUTABLE={python}",
          f"-Dnanobind_DIR={cmake_dir('nanobind', '--cmake_dir')}",
          f"-Dpybind11_DIR={cmake_dir('pybind11', '--cmakedir')}"], env=env)
    step(f"{version}-native-build",
         [venv / "bin" / "cmake", "--build", build_dir, "--parallel", str(os.cpu_count() or 2)],
         env=env)
    return build_dir / "modules"


def run_interpreter(version: str, base_python: str, args) -> dict:
    started = time.monotonic()
    log(f"== CPython {version} ({base_python})")
    venv = ensure_venv(version, base_python, REQUIREMENTS)
    install_module(version, venv)
    modules = build_native_peers(version, venv)
    log(f"   venv, module and peers ready in {time.monotonic() - started:.0f} s; measuring")
    out = BUILD / version / "results.json"
    command = [venv / "bin" / "python", HERE / "run.py", "--worker", out, "--peers-dir", modules,
               "--rounds", args.rounds, "--sample-ms", args.sample_ms, "--warmup", args.warmup]
    result = subprocess.run([str(c) for c in command], cwd=BUILD, env=venv_env(venv))
    if result.returncode != 0:
        raise SystemExit(f"run.py: the measurement on CPython {version} failed")
    log(f"   CPython {version} done in {time.monotonic() - started:.0f} s")
    return json.loads(out.read_text())


def run_in_unstable_root(version: str, args) -> dict | None:
    """The whole part of one interpreter, run inside the Debian-unstable root; None when this
    machine cannot provide the root."""
    if INSIDE_ROOT or version not in ROOT_VERSIONS:
        return None
    if subprocess.run([str(UNSTABLE_ROOT), "ensure"]).returncode != 0:
        return None
    command = [UNSTABLE_ROOT, "run", ROOT, f"/usr/bin/python{version}", HERE / "run.py",
               "--only", version, "--rounds", args.rounds, "--sample-ms", args.sample_ms,
               "--warmup", args.warmup]
    if subprocess.run([str(c) for c in command]).returncode != 0:
        raise SystemExit(f"run.py: the run on CPython {version} in the unstable root failed")
    return json.loads((BUILD / version / "results.json").read_text())


# ---- the report --------------------------------------------------------------------------------


def fmt_ns(value: float) -> str:
    if value >= 1000:
        return f"{value:,.0f}"
    return f"{value:.1f}"


def report(runs: list) -> str:
    import cases

    peers = [p for p in cases.PEERS if any(p in r["results"]["ref_pos"] for r in runs)]
    lines = [
        "Median ns per operation, lower is better. In brackets: that peer's time over "
        "vanzel_plugin_sdk's (above 1: the module is faster). module/floor: the module's time "
        "over the floor's. *: the peer shares the immutable elements (records, str) with the "
        "caller instead of copying them in or building new ones, so it does less work.",
        "",
    ]
    for run in runs:
        versions = ", ".join(f"{k} {v}" for k, v in run["versions"].items()
                             if k != "vanzel_plugin_sdk")
        lines.append(f"### CPython {run['python']}" + (f" ({versions})" if versions else ""))
        lines.append("")
        header = ["operation"] + [cases.PEER_TITLES[p] for p in peers] + ["floor", "module/floor"]
        lines.append("| " + " | ".join(header) + " |")
        lines.append("|" + "---|" + "---:|" * (len(header) - 1))
        for op in cases.OPERATIONS:
            results = run["results"][op.key]
            module = results[cases.MODULE]["median"]
            cells = [op.label, fmt_ns(module)]
            for peer in peers[1:]:
                if peer in results:
                    value = results[peer]["median"]
                    shares = "*" if (peer, op.key) in cases.SHARING else ""
                    cells.append(f"{fmt_ns(value)} ({value / module:.2f}){shares}")
                else:
                    cells.append("-")
            floor = results.get(cases.FLOOR)
            cells += [fmt_ns(floor["median"]), f"{module / floor['median']:.2f}"] if floor \
                else ["-", "-"]
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
        lines.append(f"Timing loop overhead, included in every figure: "
                     f"{fmt_ns(run['loop_overhead_ns'])} ns per operation.")
        lines.append("")
        if run.get("arrays"):
            lines.append("Numeric arrays (module only): the call with the array over its baseline, "
                         "and the most that the ratio may be where a target is stated:")
            lines.append("")
            lines.append("| case | array | baseline | baseline ns | ratio | target |")
            lines.append("|---|---:|---|---:|---:|---:|")
            for op in cases.ARRAY_OPERATIONS:
                timed = run["arrays"][op.key]
                array_ns, base_ns = timed["array"]["median"], timed["baseline"]["median"]
                target = f"{op.target:.1f}" if op.target else "-"
                lines.append(f"| {op.label} | {fmt_ns(array_ns)} | {op.baseline_label} | "
                             f"{fmt_ns(base_ns)} | {array_ns / base_ns:.2f} | {target} |")
            lines.append("")
        lines.append("`sys.getsizeof` of one instance, bytes (shallow: buffers and objects it "
                     "points to are not counted):")
        lines.append("")
        lines.append("| record | " + " | ".join(cases.PEER_TITLES[p] for p in peers) + " |")
        lines.append("|---|" + "---:|" * len(peers))
        for record, by_peer in run["sizes"].items():
            lines.append(f"| {record} | " + " | ".join(str(by_peer.get(p, "-")) for p in peers)
                         + " |")
        lines.append("")
    lines.append("Floors:")
    lines += [f"- {op.label}: {op.floor}" for op in cases.OPERATIONS if op.floor]
    return "\n".join(lines)


# ---- entry points ------------------------------------------------------------------------------


def worker(args) -> None:
    """Runs the cases inside the current (venv) interpreter and writes their results."""
    sys.path.insert(0, str(args.peers_dir))
    import cases

    result = cases.run(rounds=args.rounds, sample_ms=args.sample_ms, warmup=args.warmup,
                       log=lambda m: log(f"   {m}"))
    Path(args.worker).write_text(json.dumps(result, indent=1))


def smoke() -> None:
    """Each case once at tiny sizes, this module and the pure-Python peers, on this
    interpreter, with the same checks as a full run; nothing is compiled or written."""
    import cases

    result = cases.run(smoke=True, log=log)
    print("Smoke run: tiny sizes, each case timed once; the figures mean nothing.\n")
    print(report([result]))
    print(f"smoke run passed: {len(cases.OPERATIONS)} operations, "
          f"{len(cases.ARRAY_OPERATIONS)} numeric-array cases")


def repeat(key: str, count: int) -> None:
    """Runs the module's statement of one case `count` times in this interpreter (compiled into a
    loop, as timed), and nothing else that grows with `count`: for callgrind, whose totals of two
    runs, their difference over the difference of the counts, give one operation's
    instructions. Needs only the installed module."""
    import timeit

    import vanzel_plugin_sdk

    import cases

    stmts, ns = cases.peer_cases(vanzel_plugin_sdk, cases.FULL, False, False)
    if key not in stmts:
        raise SystemExit(f"run.py: no case {key!r}; one of {', '.join(stmts)}")
    timeit.Timer(stmts[key], globals=ns).timeit(count)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true",
                        help="each case once, tiny sizes, this interpreter, no compilation")
    parser.add_argument("--python", action="append", choices=SUPPORTED,
                        help="only this interpreter version (repeatable; default: all found)")
    parser.add_argument("--rounds", type=int, default=101, help="samples per case (median)")
    parser.add_argument("--sample-ms", type=float, default=3.0, help="duration of one sample")
    parser.add_argument("--warmup", type=int, default=3, help="discarded samples per case")
    parser.add_argument("--no-plot", action="store_true", help="do not redraw speed.png")
    parser.add_argument("--repeat", nargs=2, metavar=("CASE", "N"),
                        help="run the module's statement of one case N times, for callgrind")
    parser.add_argument("--worker", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--only", choices=SUPPORTED, help=argparse.SUPPRESS)
    parser.add_argument("--peers-dir", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args)
    if args.smoke:
        return smoke()
    if args.repeat:
        return repeat(args.repeat[0], int(args.repeat[1]))
    if args.only:  # one interpreter's part, for a run made outside the unstable root
        found = find_interpreter(args.only)
        if not found:
            raise SystemExit(f"run.py: CPython {args.only} is not here")
        run_interpreter(args.only, found, args)
        return

    started = time.monotonic()
    versions = args.python or SUPPORTED
    runs = []
    for version in versions:
        path = find_interpreter(version)
        result = run_interpreter(version, path, args) if path else run_in_unstable_root(version, args)
        if result is None:
            log(f"run.py: CPython {version} is not installed here; it is left out")
        else:
            runs.append(result)
    if not runs:
        raise SystemExit("run.py: no interpreter found")
    text = report(runs)
    (BUILD / "results.json").write_text(json.dumps(runs, indent=1))
    (BUILD / "results.md").write_text(text + "\n")
    print(text)
    if not args.no_plot:
        venv = ensure_venv("plot", sys.executable, PLOT_REQUIREMENTS)
        step("plot", [venv / "bin" / "python", HERE / "plot.py", BUILD / "results.json", PNG])
        log(f"plot: {PNG}")
    minutes, seconds = divmod(int(time.monotonic() - started), 60)
    log(f"whole run: {minutes} min {seconds:02d} s")


if __name__ == "__main__":
    main()
