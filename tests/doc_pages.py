"""The documentation's pages (the README and the site's Markdown pages under docs/) and their code
blocks, for the tests that run them.

Every block of every page runs somewhere in the suite: a `pycon` block is a doctest
(test_readme.py); any other block is listed in RUN_ELSEWHERE, by its page and first line, with the
test that runs it (or builds and runs what it shows), and the tests take the block's text from
the page through `block()`, so that a page cannot show what the suite does not run.
"""

from pathlib import Path
from typing import List, NamedTuple

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DOCS = ROOT / "docs"


class Block(NamedTuple):
    page: str  # relative to the project's root
    line: int  # of the block's first line of code
    language: str
    text: str


def pages() -> List[Path]:
    """The README and every page of the site."""
    return [README, *sorted(p for p in DOCS.rglob("*.md") if "_build" not in p.parts)]


def blocks(language: str = "") -> List[Block]:
    """Every fenced code block of the pages (of one language when named); a MyST directive
    (```{name}) is not a code block."""
    found = []
    for page in pages():
        opened = None  # (info, first line number) of the fence being read
        body: List[str] = []
        for number, line in enumerate(page.read_text().splitlines(), 1):
            if opened is None and line.startswith("```"):
                opened, body = (line[3:].strip(), number + 1), []
            elif opened is not None and line == "```":
                info, first = opened
                if not info.startswith("{") and (not language or info == language):
                    found.append(Block(str(page.relative_to(ROOT)), first, info, "\n".join(body) + "\n"))
                opened = None
            elif opened is not None:
                body.append(line)
    return found


def block(page: str, first_line: str) -> str:
    """The text of the block of `page` whose first line is `first_line`."""
    (found,) = [b.text for b in blocks() if b.page == page and b.text.splitlines()[0] == first_line]
    return found


# The blocks that are not doctests: (page, first line) -> the test that runs what the block shows.
RUN_ELSEWHERE = {
    ("README.md", "python3 -m pip install . && python3 examples/host.py"):
        "test_readme.py::test_the_set_up_gives_two_commands_and_ci_runs_the_test_one",
    ("README.md", "python3 -m pip install nox && python3 -m nox"):
        "test_readme.py::test_the_set_up_gives_two_commands_and_ci_runs_the_test_one",
    ("docs/contributing.md", "python3 -m pip install nox && python3 -m nox"):
        "test_readme.py::test_the_set_up_gives_two_commands_and_ci_runs_the_test_one",
    ("docs/speed.md", "python3 benchmarks/run.py"):
        "test_benchmark_smoke.py::test_smoke_run_covers_every_operation_and_checks_every_peer",
    ("docs/guides/cpp-hosts.md", "cmake -S . -B build/host -DPython_EXECUTABLE=python3.11"):
        "test_host_package.py::test_the_package_is_optimised_unless_another_build_type_is_named",
    ("docs/guides/cpp-hosts.md", "cmake -S examples/native_host -B build/native_host -DCMAKE_PREFIX_PATH=/opt/vanzel"):
        "test_host_package.py::test_a_host_built_without_flags_of_its_own_runs",
    ("docs/guides/cpp-hosts.md",
     "export PKG_CONFIG_PATH=/opt/vanzel/lib/pkgconfig:$(python3.11 -c \"import sysconfig; print(sysconfig.get_config_var('LIBPC'))\")"):
        "test_host_package.py::test_a_host_built_from_pkg_config_runs_from_a_moved_package",
    ("docs/guides/cpp-hosts.md", "cmake -S examples/isolated_host -B build/isolated_host -DCMAKE_PREFIX_PATH=/opt/vanzel"):
        "test_isolated_host.py::test_the_guides_commands_build_a_host_that_prints_what_the_python_host_prints",
    ("docs/guides/python-hosts.md",
     "python3 -m pip install \".[dask]\" && python3 examples/campaign.py --designs 300 --workers 2"):
        "test_examples.py::test_campaign_on_a_local_cluster_ranks_as_a_serial_run",
    ("docs/guides/runner.md", "from vanzel_plugin_runner import Pool"):
        "runner/test_documented_runner.py::test_the_local_pool_example_runs",
    ("docs/guides/runner.md", "vanzel-plugin-worker --plugin redesign=plugins:redesign --path examples \\"):
        "runner/test_documented_runner.py::test_the_worker_command_and_the_remote_pool_example_run",
    ("docs/guides/runner.md", "from vanzel_plugin_runner import Pool, TLSCredentials"):
        "runner/test_documented_runner.py::test_the_worker_command_and_the_remote_pool_example_run",
}  # fmt: skip
