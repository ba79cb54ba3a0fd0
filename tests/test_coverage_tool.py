"""tools/native_coverage.py, which the coverage session runs: how it reads gcov's listings (two
copies of each line, the module's and the probe's) and how exemptions name unrun lines."""

import importlib.util
import sys
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parent.parent / "tools" / "native_coverage.py"


@pytest.fixture(scope="module")
def tool():
    found = importlib.util.spec_from_file_location("native_coverage", TOOL)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # dataclasses look their module up
    try:
        found.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[found.name]


def listing(tool, lines):
    """A gcov -a -b -c listing of src/binding/sample.cpp with `lines` after its heading."""
    return "\n".join([f"        -:    0:Source:{tool.SOURCE}/binding/sample.cpp", "        -:    0:Runs:1", *lines])


# The module's copy: a call whose edges are its normal and exceptional exit (line 2), a decision
# that went one way (3), a line never run whose block holds a call (4), the closing brace only
# unwinding reaches (5), a catch handler never entered (6, 8), and a template instance's heading.
MODULE_COPY = """\
function _Z1fi called 3 returned 100% blocks executed 80%
        3:    2:    shell::Ref held = make();
        3:    2-block  0
call    0 returned 3
branch  1 taken 3 (fallthrough)
branch  2 taken 0 (throw)
        3:    3:    if (x > 0) return 1;
        3:    3-block  0
branch  0 taken 3 (fallthrough)
branch  1 taken 0
    #####:    4:    if (x < -5) other();
    %%%%%:    4-block  0
call    0 never executed
branch  1 never executed
branch  2 never executed
    =====:    5:}
    $$$$$:    5-block  0
branch  0 never executed
branch  1 never executed
    =====:    6:    } catch (const std::bad_alloc&) {
------------------
_Z1gIiEvv:
        -:    7:    // a comment
    #####:    8:        return -1;
""".splitlines()
# The probe's copy of the same lines: there the decision went the other way.
PROBE_COPY = """\
        1:    2:    shell::Ref held = make();
        1:    2-block  0
call    0 returned 1
branch  1 taken 1 (fallthrough)
branch  2 taken 0 (throw)
        1:    3:    if (x > 0) return 1;
        1:    3-block  0
branch  0 taken 0 (fallthrough)
branch  1 taken 1
    #####:    4:    if (x < -5) other();
    %%%%%:    4-block  0
call    0 never executed
branch  1 never executed
branch  2 never executed
    =====:    5:}
    =====:    6:    } catch (const std::bad_alloc&) {
""".splitlines()


@pytest.fixture
def sample(tool):
    files = {}
    tool.read_copy(listing(tool, MODULE_COPY), files)
    tool.read_copy(listing(tool, PROBE_COPY), files)
    return files["binding/sample.cpp"]


def test_lines_run_in_either_copy_and_unwinding_braces_are_not_lines(sample):
    assert sample.instrumented == {2, 3, 4, 6, 8}
    assert sample.run == {2, 3}


def test_branches_are_source_decisions_merged_over_the_copies(tool, sample):
    missed = []
    # Only line 3's decision counts (the call's edges, the never-run block with a call and the
    # exception-only block do not), and between them the copies took both of its edges.
    assert tool.branch_figures(sample, missed) == (2, 2)
    assert missed == []


def test_a_decision_taken_one_way_in_every_copy_is_half_covered(tool):
    files = {}
    tool.read_copy(listing(tool, MODULE_COPY), files)
    missed = []
    assert tool.branch_figures(files["binding/sample.cpp"], missed) == (1, 2)
    assert missed == [3]


def test_files_outside_src_are_left_out(tool):
    files = {}
    tool.read_copy("        -:    0:Source:/usr/include/c++/12/bits/move.h\n        3:   10:  return x;", files)
    assert files == {}


@pytest.mark.parametrize(
    "lines, exempt, problem",
    [
        (["if (x < -5) other();"], {4}, ""),
        (["} catch (const std::bad_alloc&) {", "return -1;"], {6, 8}, ""),
        (["if (x > 0) return 1;"], set(), "none of its lines goes unrun (they run now, or are no code)"),
        (["if (x < -6) other();"], set(), "its text is not in the file"),
        (["if (x > 0) return 1;", "return -1;"], set(), "its text is not in the file"),
        (["}"], set(), "none of its lines goes unrun (they run now, or are no code)"),
    ],
    ids=["one line", "a span, comments skipped", "runs now", "text gone", "not in a row", "no code"],
)
def test_exemptions_match_unrun_lines_by_their_text(tool, sample, lines, exempt, problem):
    exemption = tool.Exemption("src/binding/sample.cpp", lines, "a reason")
    assert tool.match(exemption, sample) == (exempt, problem)


def test_an_exemption_whose_text_stands_twice_matches_nothing(tool, sample):
    sample.text[8] = "    if (x < -5) other();"
    exemption = tool.Exemption("src/binding/sample.cpp", ["if (x < -5) other();"], "a reason")
    assert tool.match(exemption, sample) == (set(), "its text is in the file 2 times; list more lines to tell them apart")
