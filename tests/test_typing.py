"""The type information that checkers and editors see: the stub package installed beside the
module agrees with the module (stubtest), is precise enough to catch real mistakes, and the
example host and plugins type-check strictly against it."""

import ast
import doctest
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

import doc_pages
import vanzel_plugin_sdk as sdk

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
STUB = Path(sdk.__file__).parent / "vanzel_plugin_sdk-stubs" / "__init__.pyi"


def checker_env():
    """The environment of a type checker's process. Under the sanitizer session its leak check is
    off there: the checker's own compiled modules keep memory until exit, which says nothing of
    this module (whose leaks the suite's own processes report)."""
    env = dict(os.environ)
    if env.get("VANZEL_SANITIZED") == "1":
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


# The checks that run only the type checker over source files (none of the module's native code
# runs in them): the sessions under the sanitizers and under a debug interpreter leave them to
# the plain test sessions, as they would only run the checker slower.
checker_only = pytest.mark.skipif(
    os.environ.get("VANZEL_CHECKER_RUNS_ELSEWHERE") == "1",
    reason="only the type checker runs: checked in the plain test sessions",
)


def run_mypy(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "mypy", *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=300,
        env=checker_env(),
    )


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return str(tmp_path_factory.mktemp("mypy_cache"))


@pytest.mark.parametrize("module", ["vanzel_plugin_sdk", "vanzel_plugin_wire"])
def test_stubs_agree_with_the_module(tmp_path, module):
    # No allowlist: every difference between the stubs and the module is an error.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
        env=checker_env(),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 module" in result.stdout


@checker_only
def test_examples_type_check_strictly(mypy_cache):
    # The campaign needs Dask (the `dask` extra, also in `test`); without it, the rest is checked.
    examples = ["host.py", "plugins.py"]
    if importlib.util.find_spec("distributed") is not None:
        examples.append("campaign.py")
    result = run_mypy("--strict", "--cache-dir", mypy_cache, *examples, cwd=EXAMPLES)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"Success: no issues found in {len(examples)} source files" in result.stdout


def readme_numpy_example():
    """The plugin authors' example that builds a ScoreReport from a NumPy matrix, as a script."""
    (block,) = [b.text for b in doc_pages.blocks("pycon") if "import numpy" in b.text and "ScoreReport(" in b.text]
    return "".join(example.source for example in doctest.DocTestParser().get_examples(block))


@checker_only
def test_readme_numpy_example_type_checks_strictly(tmp_path, mypy_cache):
    (tmp_path / "readme_numpy.py").write_text(readme_numpy_example())
    result = run_mypy("--strict", "--cache-dir", mypy_cache, "readme_numpy.py", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 source file" in result.stdout


# One statement per case, type-checked with --strict against the installed stubs: None where the
# checker must accept it, else the error code that it must report on that line.
CHECKS = [
    # receive direction
    ("ResidueRef(1, residue_index=True)", None),
    ("ResidueRef(1.5, 2)", "arg-type"),
    ("ResidueRef(1)", "call-arg"),
    ("ResidueRef(1, 2, 3)", "call-arg"),
    ("ResidueRef(1, 2).entity_id = 3", "misc"),
    ("class Sub(ResidueRef): ...", "misc"),
    ("DispatchContext(None, (ResidueRef(1, 2),), [])", None),
    ("DispatchContext(selection=[(1, 2)])", "list-item"),
    ("DispatchContext(selection=None)", "arg-type"),
    ("focused: int | None = DispatchContext().focused_entity_id", None),
    ("focused: int = DispatchContext().focused_entity_id", "assignment"),
    ("selection: list[ResidueRef] = DispatchContext().selection", None),
    # score report family
    ("ScoreReport(('a',), [1, 2.5], [ResidueTermScores(1, 2, [0.5])], [BonusContribution('k', 1)])", None),
    ("ScoreReport(['a'], [1.0], [None])", "list-item"),
    ("ScoreReport(['a'], [1.0], [], None)", "arg-type"),
    ("ScoreReport(['a'], ['1.0'], [])", "list-item"),
    ("ResidueTermScores(1, 2, ['x'])", "list-item"),
    ("row: int | None = ResidueTermScores(1, 2, []).entity_id", None),
    ("row: int = ResidueTermScores(1, 2, []).entity_id", "assignment"),
    ("terms: list[float] = ResidueTermScores(1, 2, []).terms", None),
    ("BonusContribution(1, 2.0)", "arg-type"),
    ("value: float = BonusContribution('k', 1).value", None),
    # numeric arrays where a sequence of numbers is taken
    ("ResidueTermScores(1, 2, np.zeros(3, dtype=np.float32))", None),
    ("ScoreReport(['a'], np.ones(1), [ResidueTermScores(1, 2, np.arange(1))])", None),
    ("ResidueTermScores(1, 2, array('d', [1.0]))", None),
    ("ResidueTermScores(1, 2, memoryview(b'x'))", None),
    ("ResidueTermScores(1, 2, {0: 1.0})", "arg-type"),
    ("PollOutcome.final_(np.frombuffer(b'pose', dtype=np.uint8))", None),
    ("PollOutcome.final_(array('B', b'pose'))", None),
    # poll outcomes
    ("PollOutcome()", "call-arg"),
    ("PollOutcome.pending()", None),
    ("PollOutcome.pending(bytearray(b'x'), 1, 'stage', ScoreReport([], [], []))", None),
    ("PollOutcome.pending(progress='half')", "arg-type"),
    ("PollOutcome.pending(score=5)", "arg-type"),
    ("PollOutcome.checkpoint([1, 2, 255], 0.5)", None),
    ("PollOutcome.final_(memoryview(b'x'))", None),
    ("PollOutcome.final_('text')", "arg-type"),
    ("PollOutcome.final_(None)", "arg-type"),
    ("PollOutcome.cancelled()", "call-arg"),
    ("PollOutcome.error('c', 'm', {'k': 'v'})", None),
    ("PollOutcome.error('c', 'm', {'k': 1})", "dict-item"),
    ("PollOutcome.error('c', 'm')", "call-arg"),
    ("outcome: PollOutcome = PollOutcome.pending().pending()", None),
    ("kind: Literal['pending', 'checkpoint', 'cancelled', 'final', 'error'] = outcome.kind", None),
    ("typo = outcome.kind == 'finished'", "comparison-overlap"),
    ("assembly: bytes | None = outcome.assembly", None),
    ("assembly: bytes = outcome.assembly", "assignment"),
    ("progress: float | None = outcome.progress", None),
    ("stage: str = outcome.stage", "assignment"),
    ("score: ScoreReport | None = outcome.score", None),
    ("code: str | None = outcome.error_code", None),
    ("details: dict[str, str] = outcome.error_details", None),
    ("outcome.kind = 'final'", "misc"),
    # vanzel_plugin_wire
    ("message: bytes = wire.encode(PollOutcome.error('c', 'm', {}))", None),
    ("wire.encode(b'x')", "arg-type"),
    ("ref: ResidueRef = wire.decode_residue_ref(bytearray(b'x'))", None),
    ("ctx: DispatchContext = wire.decode_dispatch_context(array('B', b'x'))", None),
    ("wire.decode_poll_outcome('text')", "arg-type"),
    ("ref2: ResidueRef = wire.decode_dispatch_context(b'')", "assignment"),
    ("entity: int = wire.to_builtins(ResidueRef(1, 2))['entity_id']", None),
    ("row_entity: int = wire.to_builtins(ResidueTermScores(1, 2, []))['entity_id']", "assignment"),
    ("details: dict[str, str] = wire.to_builtins(outcome)['error_details']", None),
    ("wire.to_builtins(outcome)['colour']", "typeddict-item"),
    ("wire.to_builtins(1)", "call-overload"),
]

CHECKS_HEADER = """\
from __future__ import annotations

from array import array
from typing import Literal

import numpy as np

from vanzel_plugin_sdk import (
    BonusContribution,
    DispatchContext,
    PollOutcome,
    ResidueRef,
    ResidueTermScores,
    ScoreReport,
)
import vanzel_plugin_wire as wire

outcome = PollOutcome.pending()
"""


@pytest.fixture(scope="module")
def checked(tmp_path_factory, mypy_cache):
    """Type-checks every case, each in a function of its own, in one run of the checker. Gives
    the errors by line number, and the line number of each case."""
    source, lines = CHECKS_HEADER.splitlines(), {}
    for number, (code, _) in enumerate(CHECKS):
        source += ["", "", f"def case_{number}() -> None:", f"    {code}"]
        lines[code] = len(source)
    folder = tmp_path_factory.mktemp("checks")
    (folder / "checks.py").write_text("\n".join(source) + "\n")
    result = run_mypy(
        "--strict", "--show-error-codes", "--cache-dir", mypy_cache, "checks.py", cwd=folder
    )
    # 0: no errors, 1: errors found; anything else means that the checker itself failed.
    assert result.returncode in (0, 1), result.stdout + result.stderr
    errors = {}
    for message in result.stdout.splitlines():
        parts = message.split(":", 3)
        if len(parts) == 4 and parts[0] == "checks.py" and parts[2].strip() == "error":
            errors.setdefault(int(parts[1]), []).append(parts[3].strip())
    return errors, lines


@checker_only
@pytest.mark.parametrize("code, expected", CHECKS, ids=[code for code, _ in CHECKS])
def test_checker_verdict(checked, code, expected):
    errors, lines = checked
    found = errors.get(lines[code], [])
    if expected is None:
        assert found == []
    else:
        assert len(found) == 1 and found[0].endswith(f"[{expected}]"), found


@checker_only
def test_checker_reports_nothing_outside_the_cases(checked):
    errors, lines = checked
    assert set(errors) <= set(lines.values()), errors


def stub_definitions():
    """(qualified name, kind, docstring) for everything that the stub documents; nothing when
    the stub is missing, which test_stub_is_installed_beside_the_module reports."""
    if not STUB.is_file():
        return
    tree = ast.parse(STUB.read_text())
    yield "vanzel_plugin_sdk", "module", ast.get_docstring(tree, clean=False)
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):  # not a private protocol
            yield node.name, "class", ast.get_docstring(node, clean=True)
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and ast.get_docstring(item) is not None:
                    decorators = {ast.unparse(d) for d in item.decorator_list}
                    kind = "property" if "property" in decorators else "staticmethod"
                    yield f"{node.name}.{item.name}", kind, ast.get_docstring(item, clean=True)


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file()


def test_every_property_and_factory_is_in_the_stub():
    documented = {name: kind for name, kind, _ in stub_definitions()}
    for class_name in sdk.__all__:
        cls = getattr(sdk, class_name)
        assert documented[class_name] == "class"
        for name, value in vars(cls).items():
            if type(value).__name__ == "getset_descriptor":
                assert documented[f"{class_name}.{name}"] == "property"
            elif isinstance(value, staticmethod):
                assert documented[f"{class_name}.{name}"] == "staticmethod"


DEFINITIONS = list(stub_definitions())


@pytest.mark.parametrize("name, kind, doc", DEFINITIONS, ids=[name for name, _, _ in DEFINITIONS])
def test_stub_docstring_is_the_module_docstring(name, kind, doc):
    """Editors show the stub's docstrings: they must be the module's own, word for word."""
    if kind == "module":
        runtime = sdk.__doc__
    elif kind == "class":
        runtime = getattr(sdk, name).__doc__
    else:
        class_name, member = name.split(".")
        cls = getattr(sdk, class_name)
        runtime = vars(cls)[member].__doc__ if kind == "property" else getattr(cls, member).__doc__
    assert doc == runtime
