#!/usr/bin/env python3
"""Prints the failed tests of a nox run, from the pytest reports that each session leaves in
build/ci-results/: which session, which test, and the end of what it printed. .ci/run calls it
after a failed run, so that the last lines of CI's log say what failed without the whole log.

    python3 tools/ci_failures.py [RESULTS_DIR]
"""

import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

LINES_PER_FAILURE = 12  # the end of each failure's text: the assertion and where it stood
MOST_FAILURES = 8  # per session; the rest are counted


def failures(report: Path):
    """(test id, text) of each failed or erroring test case of one JUnit XML report."""
    for case in ElementTree.parse(report).iter("testcase"):
        for outcome in ("failure", "error"):
            found = case.find(outcome)
            if found is not None:
                name = f"{case.get('classname', '')}::{case.get('name', '')}"
                text = found.text or found.get("message", "")
                yield name, text


def main() -> int:
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else "build/ci-results")
    reports = sorted(folder.glob("*.xml"))
    if not reports:
        print(f"ci_failures: no test reports in {folder}: the failure came before any test ran")
        return 0
    # A test that fails alike in several sessions is printed once, with every session named.
    sessions_of = {}
    for report in reports:
        try:
            found = list(failures(report))
        except ElementTree.ParseError as error:
            print(f"{report.stem}: unreadable report ({error})")
            continue
        for name, text in found[:MOST_FAILURES]:
            tail = tuple(line[:300] for line in text.rstrip().splitlines()[-LINES_PER_FAILURE:])
            sessions_of.setdefault((name, tail), []).append(report.stem)
        if len(found) > MOST_FAILURES:
            print(f"--- {report.stem}: {len(found) - MOST_FAILURES} more failed tests than shown")
    print("==== failed tests, by session " + "=" * 60)
    for (name, tail), sessions in sessions_of.items():
        print(f"--- {', '.join(sessions)}: {name}")
        for line in tail:
            print(f"    {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
