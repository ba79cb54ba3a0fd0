"""Screenshots of the documentation site, kept with the test's output.

They go into the folder that VANZEL_DOCS_SCREENSHOTS names (the docs session sets it), else
into pytest's temporary folder; the run's summary lists where each one went.
"""

import os
import struct
from pathlib import Path

import pytest

SCREENSHOTS = pytest.StashKey()
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data):
    """(width, height) of a PNG, read from its header chunk."""
    assert data[:8] == PNG_SIGNATURE and data[12:16] == b"IHDR", "not a PNG image"
    return struct.unpack(">II", data[16:24])


@pytest.fixture(scope="session")
def screenshot(request, tmp_path_factory):
    """screenshot(driver, name): saves what the browser shows as <name>.png and returns its path."""
    named = os.environ.get("VANZEL_DOCS_SCREENSHOTS")
    folder = Path(named) if named else tmp_path_factory.mktemp("screenshots")
    folder.mkdir(parents=True, exist_ok=True)
    taken = request.config.stash.setdefault(SCREENSHOTS, [])

    def take(driver, name):
        data = driver.get_screenshot_as_png()
        width, height = png_size(data)
        assert width > 0 and height > 0, f"empty screenshot of {driver.current_url}"
        path = folder / f"{name}.png"
        path.write_bytes(data)
        taken.append((path, driver.current_url))
        print(f"screenshot of {driver.current_url}: {path}")
        return path

    return take


def pytest_terminal_summary(terminalreporter, config):
    taken = config.stash.get(SCREENSHOTS, [])
    if taken:
        terminalreporter.section("screenshots of the documentation site")
        for path, url in taken:
            terminalreporter.write_line(f"{path}  ({url})")
