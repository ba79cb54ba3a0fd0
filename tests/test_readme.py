"""The documentation's examples run: every `pycon` block of the README and of the site's pages
(docs/) is a doctest, run against the installed module, and every other block is run by a test
named in doc_pages.RUN_ELSEWHERE, so the documentation cannot drift from what the code does."""

import doctest
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vanzel_plugin_sdk as sdk
from doc_pages import README, ROOT, RUN_ELSEWHERE, blocks

PYCON = blocks("pycon")


def numpy_importable():
    try:
        import numpy  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("page, line, block", [(b.page, b.line, b.text) for b in PYCON], ids=[f"{b.page}:{b.line}" for b in PYCON])
def test_example_runs_as_shown(page, line, block):
    if "import numpy" in block and not numpy_importable():
        pytest.skip("the example needs NumPy, which is not importable here")
    test = doctest.DocTestParser().get_doctest(block, {}, f"{page}:{line}", str(ROOT / page), line)
    assert test.examples, "a pycon block without a >>> example"
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    result = runner.run(test, out=report.append)
    assert result.failed == 0, "".join(report)


FACTORIES = ["pending", "checkpoint", "cancelled", "final_", "error"]


@pytest.mark.parametrize("name", sdk.__all__ + [f"PollOutcome.{f}" for f in FACTORIES])
def test_every_class_and_factory_has_a_running_example(name):
    """Each class is called (or, without a constructor, its factories are), each factory too."""
    examples = "".join(block.text for block in PYCON)
    called = rf"\b{re.escape(name)}(\.\w+)?\("
    assert re.search(called, examples), name


def test_the_set_up_gives_two_commands_and_ci_runs_the_test_one():
    """The README's set-up section has exactly two commands, the demonstration and the test
    suite, and `.ci/run` runs the second one word for word."""
    text = README.read_text()
    set_up = text.split("## Set-up", 1)[1].split("\n## ", 1)[0]
    commands = re.findall(r"^```sh\n(.*?)\n```$", set_up, flags=re.M | re.S)
    assert commands == [
        "python3 -m pip install . && python3 examples/host.py",
        "python3 -m pip install nox && python3 -m nox",
    ]
    # The contributors' page shows the same test command, not another.
    assert [b.text for b in blocks("sh") if b.page == "docs/contributing.md"] == [commands[1] + "\n"]
    ci_lines = (README.parent / ".ci" / "run").read_text().splitlines()
    # Word for word, its exit status kept for the end (after the summary of failures).
    assert [line for line in ci_lines if "nox" in line and not line.startswith("#")] == [
        f"{commands[1]} || status=$?"
    ]
    assert ci_lines[-1] == 'exit "$status"'


def test_every_other_block_is_run_by_a_named_test():
    """A block that is not a doctest (a command, a program) is listed with the test that runs it,
    and that test exists; a listed block that no page has any more is gone from the list too."""
    others = {(b.page, b.text.splitlines()[0]) for b in blocks() if b.language != "pycon"}
    assert sorted(others - set(RUN_ELSEWHERE)) == []
    assert sorted(set(RUN_ELSEWHERE) - others) == []
    for test in set(RUN_ELSEWHERE.values()):
        path, name = test.split("::")
        assert re.search(rf"^def {name}\(", (ROOT / "tests" / path).read_text(), flags=re.M), test


FAILING_REPORT = """<?xml version="1.0" encoding="utf-8"?>
<testsuites><testsuite name="pytest" errors="0" failures="1" tests="2">
<testcase classname="test_x" name="test_ok" time="0.1"/>
<testcase classname="test_x" name="test_bad" time="0.1"><failure message="assert 2 == 3">x = 2
&gt;   assert x == 3
E   assert 2 == 3
test_x.py:6: AssertionError</failure></testcase>
</testsuite></testsuites>
"""


@pytest.mark.parametrize("nox_status", [0, 1, 2])
def test_ci_exits_with_the_runs_status_and_ends_a_failed_log_with_the_failed_tests(
    tmp_path, nox_status
):
    """`.ci/run` from a copy of the project whose `python3` stands in for pip and nox: nox's
    status is the script's, and a failed run's log ends with the failed tests of every session."""
    project = README.parent
    for part in (".ci/run", "tools/ci_failures.py"):
        (tmp_path / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(project / part, tmp_path / part)
    (tmp_path / "build" / "ci-results").mkdir(parents=True)
    (tmp_path / "build" / "ci-results" / "stale.xml").write_text(FAILING_REPORT)  # an earlier run's
    stand_in = tmp_path / "bin" / "python3"
    stand_in.parent.mkdir()
    stand_in.write_text(
        "#!/bin/sh\n"
        'if [ "$*" = "-m pip install nox" ]; then exit 0; fi\n'
        'if [ "$*" = "-m nox" ]; then\n'
        "  mkdir -p build/ci-results && cp report.xml build/ci-results/tests-3.9.xml\n"
        "  cp report.xml build/ci-results/tests-3.10.xml\n"
        f"  exit {nox_status}\n"
        "fi\n"
        f'exec {sys.executable} "$@"\n'
    )
    stand_in.chmod(0o755)
    (tmp_path / "report.xml").write_text(FAILING_REPORT)
    environment = {"PATH": f"{stand_in.parent}:/usr/bin:/bin", "HOME": str(tmp_path)}
    ran = subprocess.run(
        ["bash", str(tmp_path / ".ci" / "run")],
        capture_output=True, text=True, env=environment, timeout=60,
    )  # fmt: skip
    assert ran.returncode == nox_status, ran.stderr
    if nox_status == 0:
        assert ran.stdout == ""
    else:
        lines = ran.stdout.splitlines()
        assert lines[-6].startswith("==== failed tests, by session ")
        assert lines[-5:] == [
            "--- tests-3.10, tests-3.9: test_x::test_bad",  # the same failure, printed once
            "    x = 2",
            "    >   assert x == 3",
            "    E   assert 2 == 3",
            "    test_x.py:6: AssertionError",
        ]
        assert "stale" not in ran.stdout
