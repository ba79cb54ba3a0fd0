"""A stream's params: validation, and the read-only mapping that a plugin receives."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Dict, Iterator, Optional

__all__ = ["StreamParams", "validate_params"]

_SHOWN = 60  # characters of a refused key shown in a message


def _shown(key: str) -> str:
    text = repr(key)
    return text if len(text) <= _SHOWN else text[: _SHOWN - 4] + "...'"


def _plain(text: str, what: str) -> str:
    """`text` as an exact str that UTF-8 can carry (a str subclass loses its class)."""
    if type(text) is not str:
        text = str.__str__(text)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{what} is not UTF-8 text (it holds a lone surrogate)") from None
    return text


def validate_params(
    params: Optional[Mapping[str, str]], *, argument: str = "params", allow_none: bool = False
) -> Dict[str, str]:
    """Checks that `params` is a mapping of str to str and returns it as a new dict.

    With `allow_none`, ``None`` stands for no params (an empty dict). Anything but a
    ``collections.abc.Mapping``, a key that is not a ``str`` or a value that is not a ``str`` is
    refused with ``TypeError`` naming the offending type (and the key, for a value); a key or
    value holding a lone surrogate, which the wire's UTF-8 cannot carry, with ``ValueError``.
    Subclasses of ``str`` are accepted and stored as plain ``str``. The work is linear in the
    size of `params`.
    """
    if params is None and allow_none:
        return {}
    if not isinstance(params, Mapping):
        raise TypeError(f"{argument} must be a mapping of str to str, not {type(params).__name__}")
    checked: Dict[str, str] = {}
    for key, value in params.items():
        if not isinstance(key, str):
            raise TypeError(f"{argument} keys must be str, not {type(key).__name__}")
        if not isinstance(value, str):
            raise TypeError(
                f"{argument} values must be str, not {type(value).__name__} (key {_shown(key)})"
            )
        key = _plain(key, f"{argument} key {_shown(key)}")
        checked[key] = _plain(value, f"{argument} value of key {_shown(key)}")
    return checked


class StreamParams(Mapping[str, str]):
    """The params of a running stream, as the plugin sees them: a read-only ``str -> str``
    mapping (a ``collections.abc.Mapping``).

    The runner replaces its whole contents when an update is delivered (at the poll after
    ``Stream.update``), so a plugin that keeps this object always reads the latest params.
    Reading is safe from any thread: an update swaps the contents at once, never piece by piece.
    """

    __slots__ = ("_data",)

    def __init__(self, params: Optional[Mapping[str, str]] = None) -> None:
        """Makes a mapping holding a copy of `params` (validated as ``validate_params`` does;
        ``None``: empty)."""
        self._data: Dict[str, str] = validate_params(params, allow_none=True)

    def __getitem__(self, key: str) -> str:
        return self._data[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._data)

    def __len__(self) -> int:
        return len(self._data)

    def __contains__(self, key: object) -> bool:
        return key in self._data

    def __repr__(self) -> str:
        return f"StreamParams({self._data!r})"

    def _replace(self, data: Dict[str, str]) -> None:
        """Installs `data` (already validated, owned by this mapping from now on)."""
        self._data = data
