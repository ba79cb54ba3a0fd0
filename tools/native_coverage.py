"""Line and branch coverage of src/ from the counters of a `-DVANZEL_COVERAGE=ON` build.

    python tools/native_coverage.py [--html build/coverage/index.html] BUILD_DIR...

Reads every object's counters in the build folders with `gcov -a -b -c` (the module and the
probe compile the same core, so each line of src/ has a copy in each; a line or branch counts as
run when any copy ran it), prints a table per file of src/, optionally writes gcovr's HTML report
of the same counters, and exits non-zero when

- a line of src/ that gcc instruments never ran and tools/coverage_exemptions.toml does not
  exempt it,
- an exemption matches no unrun line (its text is gone, not unique in its file, or now runs),
- branch coverage of src/binding/ is below 90%.

Branches are those of source decisions: gcc also lists, for each call inside a scope that holds
an object with a destructor, the call's normal and exceptional edge, and the branches of blocks
that only an exception reaches. Those say nothing about the tests' reach of our decisions, so a
block whose edges are a call's (an edge marked `throw` in any copy), an exception-only block
(`$$$$$`) and a never-run block that holds a call (where the two cannot be told apart) are left
out. Exemptions name lines by their text, so edits elsewhere in a file do not shift them.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from collections import defaultdict
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "src"
EXEMPTIONS = ROOT / "tools" / "coverage_exemptions.toml"
BINDING_BRANCH_MINIMUM = 90.0

LINE = re.compile(r"^\s*([^:]+):\s*(\d+):(.*)$")
BLOCK = re.compile(r"^\s*([^:]+):\s*(\d+)-block\s+(\d+)$")
ARC = re.compile(r"^(call|branch)\s+\d+\s+(.*)$")


@dataclass
class Group:
    """The edges of one basic block as gcov lists them under a line."""

    ran: bool = False  # the block ran in this copy
    exceptional: bool = False  # only an exception reaches it
    holds_call: bool = False
    throw: bool = False  # one of its edges is a call's exceptional edge
    taken: list[bool] = field(default_factory=list)  # per conditional edge


@dataclass
class FileCounts:
    text: dict[int, str] = field(default_factory=dict)
    instrumented: set[int] = field(default_factory=set)
    run: set[int] = field(default_factory=set)
    # (line, index of the group under the line in its function) -> copies of that group
    groups: dict[tuple[int, int], list[Group]] = field(default_factory=lambda: defaultdict(list))


def gcov_text(gcno: Path) -> str:
    result = subprocess.run(
        ["gcov", "-a", "-b", "-c", "-t", "-o", str(gcno.parent), str(gcno)],
        capture_output=True,
        text=True,
        cwd=gcno.parent,
    )
    if result.returncode != 0:
        raise SystemExit(f"gcov failed on {gcno}:\n{result.stderr}")
    return result.stdout


def read_copy(text: str, files: dict[str, FileCounts]) -> None:
    """Adds one object's gcov listing to `files` (only sources under src/)."""
    counts: FileCounts | None = None
    line_no = 0
    index = 0  # group index under the current line, restarted by each listing of the line
    group: Group | None = None

    def start_group(ran: bool, exceptional: bool) -> Group:
        nonlocal index
        new = Group(ran=ran, exceptional=exceptional)
        assert counts is not None
        counts.groups[(line_no, index)].append(new)
        index += 1
        return new

    for raw in text.splitlines():
        if raw.startswith(("function ", "------------------")) or raw.endswith(":") and not raw.startswith(" "):
            continue  # a function's summary, or the heading of one of a template's instances
        arc = ARC.match(raw)
        if arc:
            if counts is None:
                continue
            kind, rest = arc.groups()
            if kind == "call":
                # A call closes its block; the edges listed next, up to the next block heading,
                # are those of the call's own normal and exceptional exit or of the block that it
                # returns to (which gcov lists without a heading).
                current = group or start_group(ran=not rest.startswith("never"), exceptional=False)
                group = start_group(ran=not rest.startswith("never"), exceptional=current.exceptional)
                group.holds_call = True
                continue
            if group is None:
                group = start_group(ran=not rest.startswith("never"), exceptional=False)
            group.taken.append(rest.startswith("taken") and not rest.startswith("taken 0"))
            if "(throw)" in rest:
                group.throw = True
            continue
        block = BLOCK.match(raw)
        if block:
            if counts is None:
                continue
            count = block.group(1).strip()
            group = start_group(ran=count not in ("%%%%%", "$$$$$"), exceptional=count == "$$$$$")
            continue
        listed = LINE.match(raw)
        if not listed:
            continue
        count, number, source = listed.group(1).strip(), int(listed.group(2)), listed.group(3)
        if number == 0:
            if source.startswith("Source:"):
                path = Path(source[len("Source:") :]).resolve()
                inside = path.is_relative_to(SOURCE)
                counts = files.setdefault(path.relative_to(SOURCE).as_posix(), FileCounts()) if inside else None
            continue
        if counts is None:
            continue
        line_no, index, group = number, 0, None
        counts.text[number] = source
        if count == "-" or count == "=====" and source.strip() == "}":
            # Not code, or the end of a scope that only unwinding reaches: its destructor calls.
            continue
        counts.instrumented.add(number)
        if count not in ("#####", "====="):
            if int(count.rstrip("*")) > 0:
                counts.run.add(number)


def branch_figures(counts: FileCounts, missed: list[int] | None = None) -> tuple[int, int]:
    """(taken, total) conditional edges of source decisions, each counted once over the copies;
    the lines of edges never taken go to `missed`."""
    taken = total = 0
    for (line, _), copies in sorted(counts.groups.items()):
        if not any(copy.taken for copy in copies):
            continue
        if any(copy.throw for copy in copies) or all(copy.exceptional for copy in copies):
            continue
        ran = [copy for copy in copies if copy.ran and not copy.exceptional]
        if not ran and any(copy.holds_call for copy in copies):
            continue
        width = max(len(copy.taken) for copy in copies)
        total += width
        ran = sum(any(i < len(c.taken) and c.taken[i] for c in copies) for i in range(width))
        taken += ran
        if missed is not None and ran < width:
            missed.append(line)
    return taken, total


@dataclass
class Exemption:
    file: str
    lines: list[str]
    reason: str


def load_exemptions() -> list[Exemption]:
    import tomllib  # 3.11+: only the session's run needs it, not the tool's tests

    data = tomllib.loads(EXEMPTIONS.read_text())
    found = []
    for entry in data.get("exemption", []):
        lines = [line.strip() for line in entry["text"].strip().splitlines() if line.strip()]
        if not entry.get("reason", "").strip():
            raise SystemExit(f"{EXEMPTIONS}: an exemption in {entry['file']} gives no reason")
        found.append(Exemption(entry["file"], lines, entry["reason"]))
    return found


def match(exemption: Exemption, counts: FileCounts | None) -> tuple[set[int], str]:
    """The unrun lines that `exemption` covers, or an empty set and why it matches nothing."""
    if counts is None:
        return set(), "no such file among the measured ones"
    numbers = sorted(counts.text)
    stripped = [counts.text[n].strip() for n in numbers]
    # The listed lines in order, with blank lines and comment lines in between allowed.
    starts = []
    for start, text in enumerate(stripped):
        if text != exemption.lines[0]:
            continue
        at, span = start, [numbers[start]]
        for wanted in exemption.lines[1:]:
            at += 1
            while at < len(stripped) and (not stripped[at] or stripped[at].startswith("//")):
                at += 1
            if at >= len(stripped) or stripped[at] != wanted:
                break
            span.append(numbers[at])
        else:
            starts.append(span)
    if not starts:
        return set(), "its text is not in the file"
    if len(starts) > 1:
        return set(), f"its text is in the file {len(starts)} times; list more lines to tell them apart"
    first, last = starts[0][0], starts[0][-1]
    unrun = {n for n in counts.instrumented - counts.run if first <= n <= last}
    if not unrun:
        return set(), "none of its lines goes unrun (they run now, or are no code)"
    return unrun, ""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+", type=Path, help="build folders holding .gcno/.gcda")
    parser.add_argument("--html", type=Path, help="write gcovr's HTML report here")
    parser.add_argument("--missed-branches", action="store_true", help="list the lines of edges never taken")
    options = parser.parse_args()

    files: dict[str, FileCounts] = {}
    for build in options.builds:
        gcnos = sorted(build.resolve().glob("**/*.gcno"))
        if not gcnos:
            raise SystemExit(f"no coverage notes (.gcno) under {build}: not a VANZEL_COVERAGE build")
        for gcno in gcnos:
            read_copy(gcov_text(gcno), files)

    failures: list[str] = []
    exempt: dict[str, set[int]] = defaultdict(set)
    exemptions = load_exemptions()
    for exemption in exemptions:
        lines, problem = match(exemption, files.get(exemption.file.removeprefix("src/")))
        if problem:
            failures.append(f"exemption in {exemption.file} ({exemption.lines[0]!r}) matches nothing: {problem}")
        exempt[exemption.file.removeprefix("src/")] |= lines

    header = f"{'file':<36}  {'lines':>9}  {'line %':>6}  {'branches':>8}  {'branch %':>8}  {'exempt':>6}"
    widths = (36, 9, 6, 8, 8, 6)
    rule = "  ".join("-" * w for w in widths)
    rows = [header, rule]
    totals = [0, 0, 0, 0, 0]
    binding = [0, 0]
    unrun_report = []

    def percent(part: int, whole: int) -> str:
        return f"{100.0 * part / whole:.1f}" if whole else "100.0"

    for name in sorted(files):
        counts = files[name]
        run, instrumented = len(counts.run & counts.instrumented), len(counts.instrumented)
        missed: list[int] = []
        taken, total = branch_figures(counts, missed)
        if options.missed_branches:
            for number in sorted(set(missed)):
                print(f"branch not taken: src/{name}:{number}: {counts.text[number].strip()}")
        excused = exempt.get(name, set())
        for number in sorted(counts.instrumented - counts.run - excused):
            unrun_report.append(f"  src/{name}:{number}: {counts.text[number].strip()}")
        rows.append(
            f"{name:<36}  {f'{run}/{instrumented}':>9}  {percent(run, instrumented):>6}  "
            f"{f'{taken}/{total}':>8}  {percent(taken, total):>8}  {len(excused):>6}"
        )
        for i, value in enumerate((run, instrumented, taken, total, len(excused))):
            totals[i] += value
        if name.startswith("binding/"):
            binding[0] += taken
            binding[1] += total
    rows.append(rule)
    rows.append(
        f"{'all of src/':<36}  {f'{totals[0]}/{totals[1]}':>9}  {percent(totals[0], totals[1]):>6}  "
        f"{f'{totals[2]}/{totals[3]}':>8}  {percent(totals[2], totals[3]):>8}  {totals[4]:>6}"
    )
    print("\n".join(rows))
    binding_percent = 100.0 * binding[0] / binding[1] if binding[1] else 100.0
    print(
        f"\nbranch coverage of src/binding/: {binding_percent:.1f}% "
        f"({binding[0]}/{binding[1]}; at least {BINDING_BRANCH_MINIMUM:.0f}%)"
    )
    print(f"exempt: {totals[4]} lines in {len(exemptions)} entries of {EXEMPTIONS.relative_to(ROOT)}")

    if unrun_report:
        failures.append("lines of src/ that no test runs and no exemption lists:\n" + "\n".join(unrun_report))
    if binding_percent < BINDING_BRANCH_MINIMUM:
        failures.append(f"branch coverage of src/binding/ is {binding_percent:.1f}%, below {BINDING_BRANCH_MINIMUM:.0f}%")

    if options.html:
        options.html.parent.mkdir(parents=True, exist_ok=True)
        gcovr = [
            sys.executable, "-m", "gcovr", "--root", str(ROOT), "--filter", f"{SOURCE}/",
            "--merge-lines", "--exclude-throw-branches", "--exclude-unreachable-branches",
            "--html-details", str(options.html), "--html-title",
            "vanzel_plugin_sdk: coverage of src/ by the suite", *map(str, options.builds),
        ]  # fmt: skip
        subprocess.run(gcovr, check=True, stdout=subprocess.DEVNULL)
        print(
            f"HTML report (gcovr): {options.html}\n  the same lines; its branch figures are gcovr's "
            "own, keeping more of the call edges (the figures above are the ones checked)"
        )

    for failure in failures:
        print(f"\nFAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
