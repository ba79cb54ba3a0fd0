"""The records of `vanzel_plugin_sdk` across process boundaries, as the plugin
wire messages of `SCHEMA` (package `proto.plugin`): `encode` and a `decode_*`
function per class; pickling and copying of every class (given to `copyreg`
when this module is imported); and `to_builtins`, the same data as plain
Python values."""

from typing import Any, Callable, Literal, Union, overload

from typing_extensions import Buffer, TypeAlias, TypedDict

from vanzel_plugin_sdk import (
    BonusContribution,
    DispatchContext,
    PollOutcome,
    ResidueRef,
    ResidueTermScores,
    ScoreReport,
)

__all__ = [
    "encode",
    "decode_residue_ref",
    "decode_dispatch_context",
    "decode_poll_outcome",
    "decode_score_report",
    "decode_residue_term_scores",
    "decode_bonus_contribution",
    "to_builtins",
    "describe",
    "SCHEMA",
]

SCHEMA: str

_Record: TypeAlias = Union[
    ResidueRef, DispatchContext, PollOutcome, ScoreReport, ResidueTermScores, BonusContribution
]

class _ResidueRefData(TypedDict):
    entity_id: int
    residue_index: int

class _DispatchContextData(TypedDict):
    focused_entity_id: int | None
    selection: list[_ResidueRefData]
    designable: list[_ResidueRefData]

class _ResidueTermScoresData(TypedDict):
    entity_id: int | None
    residue_index: int | None
    terms: list[float]

class _BonusContributionData(TypedDict):
    kind: str
    value: float

class _ScoreReportData(TypedDict):
    term_names: list[str]
    whole_pose_terms: list[float]
    per_residue_terms: list[_ResidueTermScoresData]
    bonus_breakdown: list[_BonusContributionData]

class _PollOutcomeData(TypedDict):
    kind: Literal["pending", "checkpoint", "cancelled", "final", "error"]
    assembly: bytes | None
    progress: float | None
    stage: str | None
    score: _ScoreReportData | None
    error_code: str | None
    error_message: str | None
    error_details: dict[str, str]

def encode(obj: _Record, /) -> bytes:
    """The bytes of the wire message of `obj`, an instance of any class of
    `vanzel_plugin_sdk`. A message of 2 GiB or more, which no reader accepts,
    raises `ValueError`."""

def decode_residue_ref(data: Buffer, /) -> ResidueRef:
    """A new `ResidueRef` from the bytes of a wire `ResidueRef` message in `data`
    (`bytes`, `bytearray`, `memoryview` or any contiguous buffer). Bytes that are
    refused raise `ValueError`, saying what was wrong and at which byte."""

def decode_dispatch_context(data: Buffer, /) -> DispatchContext:
    """A new `DispatchContext` from the bytes of a wire `DispatchContext` message in `data`
    (`bytes`, `bytearray`, `memoryview` or any contiguous buffer). Bytes that are
    refused raise `ValueError`, saying what was wrong and at which byte."""

def decode_poll_outcome(data: Buffer, /) -> PollOutcome:
    """A new `PollOutcome` from the bytes of a wire `PollOutcome` message in `data`
    (`bytes`, `bytearray`, `memoryview` or any contiguous buffer). Bytes that are
    refused raise `ValueError`, saying what was wrong and at which byte."""

def decode_score_report(data: Buffer, /) -> ScoreReport:
    """A new `ScoreReport` from the bytes of a wire `ScoreReport` message in `data`
    (`bytes`, `bytearray`, `memoryview` or any contiguous buffer). Bytes that are
    refused raise `ValueError`, saying what was wrong and at which byte."""

def decode_residue_term_scores(data: Buffer, /) -> ResidueTermScores:
    """A new `ResidueTermScores` from the bytes of a wire `ResidueTermScores` message in `data`
    (`bytes`, `bytearray`, `memoryview` or any contiguous buffer). Bytes that are
    refused raise `ValueError`, saying what was wrong and at which byte."""

def decode_bonus_contribution(data: Buffer, /) -> BonusContribution:
    """A new `BonusContribution` from the bytes of a wire `BonusContribution` message in `data`
    (`bytes`, `bytearray`, `memoryview` or any contiguous buffer). Bytes that are
    refused raise `ValueError`, saying what was wrong and at which byte."""

@overload
def to_builtins(obj: ResidueRef, /) -> _ResidueRefData:
    """The data of `obj`, an instance of any class of `vanzel_plugin_sdk`, as plain
    `dict`, `list`, `bytes`, `float`, `int`, `str` and `None`, keyed as its properties
    are named (a `PollOutcome` with all eight, `kind` included)."""
@overload
def to_builtins(obj: DispatchContext, /) -> _DispatchContextData: ...
@overload
def to_builtins(obj: PollOutcome, /) -> _PollOutcomeData: ...
@overload
def to_builtins(obj: ScoreReport, /) -> _ScoreReportData: ...
@overload
def to_builtins(obj: ResidueTermScores, /) -> _ResidueTermScoresData: ...
@overload
def to_builtins(obj: BonusContribution, /) -> _BonusContributionData: ...
def describe() -> list[tuple[str, tuple[tuple[str, int, str, str], ...]]]:
    """The wire messages as this codec knows them: a list of `(message, fields)`,
    each field `(name, number, type, label)` as `SCHEMA` spells it."""

def _reduce(obj: _Record, /) -> tuple[Callable[[bytes], Any], tuple[bytes]]:
    """What `copyreg` holds for every class of `vanzel_plugin_sdk`: the decode
    function of the class of `obj` and the bytes of its message."""
