"""The runner's tests. A package, so that its conftest does not stand in for the suite's own
`conftest` module; its helper modules (the test plugins that workers import by name among them)
are imported as top-level modules, from this folder."""

import sys
from pathlib import Path

_HERE = str(Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
