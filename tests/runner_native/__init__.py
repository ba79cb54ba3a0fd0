"""The tests of the runner for native hosts (a C++ driver that runs plugin streams in worker
processes). A package, so that no conftest here stands in for the suite's own `conftest` module;
its helper modules (the test plugins that workers import by name among them) are imported as
top-level modules, from this folder, and the worker fixtures of tests/runner from theirs."""

import sys
from pathlib import Path

_HERE = Path(__file__).resolve().parent
for _folder in (str(_HERE), str(_HERE.parent / "runner")):
    if _folder not in sys.path:
        sys.path.insert(0, _folder)
