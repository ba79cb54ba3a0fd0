import sys

import pytest

import vanzel_plugin_sdk as sdk

HAS_NOTES = sys.version_info >= (3, 11)


def assert_error(excinfo, exc_type, message, note=None):
    """The exception is exactly `exc_type` with `message`; a conversion error names its parameter
    in its last note (where the interpreter has notes), a binding error has no note."""
    error = excinfo.value
    assert type(error) is exc_type, repr(error)
    assert str(error) == message
    notes = getattr(error, "__notes__", None)
    if note is None:
        assert notes is None
    elif HAS_NOTES:
        assert notes[-1] == f"while processing '{note}'"
    else:
        assert notes is None


@pytest.fixture
def raises():
    """raises(exc_type, message, note, call, *args, **kwargs): the call fails exactly so."""

    def check(exc_type, message, note, call, *args, **kwargs):
        with pytest.raises(BaseException) as excinfo:
            call(*args, **kwargs)
        assert_error(excinfo, exc_type, message, note)
        return excinfo.value

    return check


@pytest.fixture(scope="session")
def probe():
    """The test-only probe module, built beside the real one by the test command."""
    import _vanzel_probe

    return _vanzel_probe


def pairs(residues):
    return [(r.entity_id, r.residue_index) for r in residues]


@pytest.fixture
def ref():
    return sdk.ResidueRef
