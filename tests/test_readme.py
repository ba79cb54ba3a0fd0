"""The README's examples run: every `pycon` block is a doctest, run against the installed module,
so the documentation cannot drift from what the module does."""

import doctest
import re
from pathlib import Path

import pytest

import vanzel_plugin_sdk as sdk

README = Path(__file__).resolve().parent.parent / "README.md"


def pycon_blocks():
    """(line number, text) of every ```pycon block of the README."""
    text = README.read_text()
    return [
        (text.count("\n", 0, match.start(1)) + 1, match.group(1))
        for match in re.finditer(r"^```pycon\n(.*?)^```$", text, flags=re.M | re.S)
    ]


BLOCKS = pycon_blocks()


def numpy_importable():
    try:
        import numpy  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("line, block", BLOCKS, ids=[f"README.md:{line}" for line, _ in BLOCKS])
def test_example_runs_as_shown(line, block):
    if "import numpy" in block and not numpy_importable():
        pytest.skip("the example needs NumPy, which is not importable here")
    test = doctest.DocTestParser().get_doctest(block, {}, f"README.md:{line}", str(README), line)
    assert test.examples, "a pycon block without a >>> example"
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    result = runner.run(test, out=report.append)
    assert result.failed == 0, "".join(report)


FACTORIES = ["pending", "checkpoint", "cancelled", "final_", "error"]


@pytest.mark.parametrize("name", sdk.__all__ + [f"PollOutcome.{f}" for f in FACTORIES])
def test_every_class_and_factory_has_a_running_example(name):
    """Each class is called (or, without a constructor, its factories are), each factory too."""
    examples = "".join(block for _, block in BLOCKS)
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
    ci_lines = (README.parent / ".ci" / "run").read_text().splitlines()
    run_lines = [line for line in ci_lines if line and not line.startswith(("#", "set ", "cd "))]
    assert run_lines == [commands[1]]
