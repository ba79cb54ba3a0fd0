"""The pure-Python peers and the msgspec peer: the module's records written the way each is
normally written, with the same copy semantics where the library offers a place for them.

Each factory returns a namespace with ResidueRef, DispatchContext, ResidueTermScores,
BonusContribution, ScoreReport and PollOutcome. Lists are copied in as tuples (the elements, which
are immutable records, are shared rather than copied); an assembly is copied in; details are
copied in as a new dict. None of these peers checks that an id fits in 32 bits: their
constructors store what they are given, which is less work than the module does.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from types import SimpleNamespace
from typing import Any, Optional


def _copy_bytes(data: Any) -> bytes:
    # bytes(data) would hand back the same object for a bytes argument; this always copies.
    return memoryview(data).tobytes()


def _peer(*classes: type) -> SimpleNamespace:
    """A peer: its classes by name."""
    return SimpleNamespace(**{c.__name__: c for c in classes})


def dataclass_peer() -> SimpleNamespace:
    """Frozen dataclasses (with slots where the interpreter has them, 3.10+)."""
    options = {"frozen": True}
    if sys.version_info >= (3, 10):
        options["slots"] = True

    @dataclass(**options)
    class ResidueRef:
        entity_id: int
        residue_index: int

    @dataclass(**options)
    class DispatchContext:
        focused_entity_id: Optional[int] = None
        selection: tuple = ()
        designable: tuple = ()

        def __post_init__(self) -> None:
            object.__setattr__(self, "selection", tuple(self.selection))
            object.__setattr__(self, "designable", tuple(self.designable))

    @dataclass(**options)
    class ResidueTermScores:
        entity_id: int
        residue_index: int
        terms: tuple

        def __post_init__(self) -> None:
            object.__setattr__(self, "terms", tuple(self.terms))

    @dataclass(**options)
    class BonusContribution:
        kind: str
        value: float

    @dataclass(**options)
    class ScoreReport:
        term_names: tuple
        whole_pose_terms: tuple
        per_residue_terms: tuple
        bonus_breakdown: tuple = ()

        def __post_init__(self) -> None:
            object.__setattr__(self, "term_names", tuple(self.term_names))
            object.__setattr__(self, "whole_pose_terms", tuple(self.whole_pose_terms))
            object.__setattr__(self, "per_residue_terms", tuple(self.per_residue_terms))
            object.__setattr__(self, "bonus_breakdown", tuple(self.bonus_breakdown))

    @dataclass(**options)
    class PollOutcome:
        kind: str
        assembly: Optional[bytes] = None
        score: Any = None
        error_code: Optional[str] = None
        error_message: Optional[str] = None
        error_details: Optional[dict] = None

        @classmethod
        def final_(cls, assembly, score=None):
            return cls("final", _copy_bytes(assembly), score)

        @classmethod
        def error(cls, code, message, details):
            return cls("error", None, None, code, message, dict(details))

    return _peer(ResidueRef, DispatchContext, ResidueTermScores, BonusContribution, ScoreReport,
                 PollOutcome)


def slots_peer() -> SimpleNamespace:
    """Hand-written classes with __slots__ (mutable, as such classes usually are)."""

    class ResidueRef:
        __slots__ = ("entity_id", "residue_index")

        def __init__(self, entity_id, residue_index):
            self.entity_id = entity_id
            self.residue_index = residue_index

    class DispatchContext:
        __slots__ = ("focused_entity_id", "selection", "designable")

        def __init__(self, focused_entity_id=None, selection=(), designable=()):
            self.focused_entity_id = focused_entity_id
            self.selection = tuple(selection)
            self.designable = tuple(designable)

    class ResidueTermScores:
        __slots__ = ("entity_id", "residue_index", "terms")

        def __init__(self, entity_id, residue_index, terms):
            self.entity_id = entity_id
            self.residue_index = residue_index
            self.terms = tuple(terms)

    class BonusContribution:
        __slots__ = ("kind", "value")

        def __init__(self, kind, value):
            self.kind = kind
            self.value = value

    class ScoreReport:
        __slots__ = ("term_names", "whole_pose_terms", "per_residue_terms", "bonus_breakdown")

        def __init__(self, term_names, whole_pose_terms, per_residue_terms, bonus_breakdown=()):
            self.term_names = tuple(term_names)
            self.whole_pose_terms = tuple(whole_pose_terms)
            self.per_residue_terms = tuple(per_residue_terms)
            self.bonus_breakdown = tuple(bonus_breakdown)

    class PollOutcome:
        __slots__ = ("kind", "assembly", "score", "error_code", "error_message", "error_details")

        def __init__(self, kind, assembly=None, score=None, code=None, message=None,
                     details=None):
            self.kind = kind
            self.assembly = assembly
            self.score = score
            self.error_code = code
            self.error_message = message
            self.error_details = details

        @classmethod
        def final_(cls, assembly, score=None):
            return cls("final", _copy_bytes(assembly), score)

        @classmethod
        def error(cls, code, message, details):
            return cls("error", None, None, code, message, dict(details))

    return _peer(ResidueRef, DispatchContext, ResidueTermScores, BonusContribution, ScoreReport,
                 PollOutcome)


def msgspec_peer() -> SimpleNamespace:
    """Frozen msgspec Structs. A frozen Struct has no hook in which to copy its arguments, so the
    benchmark's statements copy lists at the call site (`tuple(...)`); the factories of
    PollOutcome copy inside, as for the other peers."""
    import msgspec

    class ResidueRef(msgspec.Struct, frozen=True):
        entity_id: int
        residue_index: int

    class DispatchContext(msgspec.Struct, frozen=True):
        focused_entity_id: Optional[int] = None
        selection: tuple = ()
        designable: tuple = ()

    class ResidueTermScores(msgspec.Struct, frozen=True):
        entity_id: int
        residue_index: int
        terms: tuple

    class BonusContribution(msgspec.Struct, frozen=True):
        kind: str
        value: float

    class ScoreReport(msgspec.Struct, frozen=True):
        term_names: tuple
        whole_pose_terms: tuple
        per_residue_terms: tuple
        bonus_breakdown: tuple = ()

    class PollOutcome(msgspec.Struct, frozen=True):
        kind: str
        assembly: Optional[bytes] = None
        score: Any = None
        error_code: Optional[str] = None
        error_message: Optional[str] = None
        error_details: Optional[dict] = None

        @classmethod
        def final_(cls, assembly, score=None):
            return cls("final", _copy_bytes(assembly), score)

        @classmethod
        def error(cls, code, message, details):
            return cls("error", None, None, code, message, dict(details))

    return _peer(ResidueRef, DispatchContext, ResidueTermScores, BonusContribution, ScoreReport,
                 PollOutcome)
