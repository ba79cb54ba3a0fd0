"""Python module entry point. Registers the receive-direction read types
(`DispatchContext`, `ResidueRef`) and the return-direction constructible
types (`PollOutcome` and the `ScoreReport` family) a plugin builds."""

from collections.abc import Sequence
from typing import Literal, Protocol, SupportsFloat, SupportsIndex, TypeVar, final

from typing_extensions import Never, TypeAlias

__all__ = [
    "ResidueRef",
    "DispatchContext",
    "PollOutcome",
    "ScoreReport",
    "ResidueTermScores",
    "BonusContribution",
]

# What the conversions accept. An integer parameter takes an int (bool included) or any object
# with __index__ (its range is checked at run time); a score or a progress takes a float, or any
# object with __float__ or __index__; an assembly is bytes, a bytearray, a memoryview or any other
# sequence of integers 0..255. A str is refused wherever a sequence is expected, which a checker
# cannot tell, since a str is a Sequence[str].
#
# A sequence of numbers may also be an array of numbers that is not typed as a sequence, such as
# a NumPy array (read from its buffer when it is one-dimensional): `_Array`, anything with a
# length, items by index and the `__array__` conversion.
_Integer: TypeAlias = SupportsIndex
_Score: TypeAlias = SupportsFloat | SupportsIndex

_Item_co = TypeVar("_Item_co", covariant=True)

class _Array(Protocol[_Item_co]):
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> _Item_co: ...
    def __array__(self) -> object: ...

_Scores: TypeAlias = Sequence[_Score] | _Array[_Score]
_Assembly: TypeAlias = bytes | bytearray | memoryview | Sequence[SupportsIndex] | _Array[SupportsIndex]

_Kind: TypeAlias = Literal["pending", "checkpoint", "cancelled", "final", "error"]

@final
class ResidueRef:
    """Reference to a specific residue inside an entity. Mirror of
    `proto::plugin::ResidueRef`."""

    def __new__(cls, entity_id: _Integer, residue_index: _Integer) -> ResidueRef: ...
    @property
    def entity_id(self) -> int:
        """Raw entity id (`u32`) the residue belongs to."""
    @property
    def residue_index(self) -> int:
        """0-indexed residue position within the entity."""

@final
class DispatchContext:
    """Captured by the orchestrator at op-trigger time and frozen on the wire.
    Streams do NOT receive an updated context mid-flight; only
    `UpdateStream(params)` can change values during a running stream."""

    def __new__(
        cls,
        focused_entity_id: _Integer | None = None,
        selection: Sequence[ResidueRef] = ...,
        designable: Sequence[ResidueRef] = ...,
    ) -> DispatchContext: ...
    @property
    def focused_entity_id(self) -> int | None:
        """Raw id (`u32`) of the focused entity, or `None` in session mode."""
    @property
    def selection(self) -> list[ResidueRef]:
        """Residue selection at op-trigger time."""
    @property
    def designable(self) -> list[ResidueRef]:
        """Residues the plugin may redesign (the puzzle's design mask)."""

@final
class PollOutcome:
    """Python-constructible poll outcome. Build one of the five terminals/states
    via the `#[staticmethod]` factories; the host reads the variant back via
    `kind` plus the per-field getters."""

    # No constructor: calling the class raises TypeError. A parameter that no value can fill
    # makes a checker reject every call too, and its name says what to do instead.
    def __new__(cls, *, use_a_factory: Never) -> PollOutcome: ...
    @staticmethod
    def pending(
        latest_assembly: _Assembly | None = None,
        progress: _Score | None = None,
        stage: str | None = None,
        score: ScoreReport | None = None,
    ) -> PollOutcome:
        """Stream still running; `latest_assembly` is a discardable preview frame."""
    @staticmethod
    def checkpoint(
        latest_assembly: _Assembly | None = None,
        progress: _Score | None = None,
        stage: str | None = None,
        score: ScoreReport | None = None,
    ) -> PollOutcome:
        """Accepted intermediate the host commits while the stream keeps running."""
    @staticmethod
    def cancelled(assembly: _Assembly, score: ScoreReport | None = None) -> PollOutcome:
        """Stream stopped at host request, returning a usable working pose."""
    @staticmethod
    def final_(assembly: _Assembly, score: ScoreReport | None = None) -> PollOutcome:
        """Stream finished successfully; `assembly` is the definitive output."""
    @staticmethod
    def error(code: str, message: str, details: dict[str, str]) -> PollOutcome:
        """Op-level failure."""
    @property
    def kind(self) -> _Kind:
        """Variant discriminant: one of `"pending"`, `"checkpoint"`,
        `"cancelled"`, `"final"`, `"error"`."""
    @property
    def assembly(self) -> bytes | None:
        """Working assembly bytes, regardless of variant. `Pending` / `Checkpoint`
        may omit it (`None`); `Cancelled` / `Final` always carry it; `Error`
        has none."""
    @property
    def progress(self) -> float | None:
        """Progress fraction in `[0.0, 1.0]` for `Pending` / `Checkpoint`; `None`
        otherwise or when the plugin does not track it."""
    @property
    def stage(self) -> str | None:
        """Human-readable stage label for `Pending` / `Checkpoint`; `None`
        otherwise or when the plugin does not provide one."""
    @property
    def score(self) -> ScoreReport | None:
        """Warm score of the outcome's assembly, if the plugin scored it. `None`
        for `Error`."""
    @property
    def error_code(self) -> str | None:
        """Machine-readable error code for the `Error` variant; `None` otherwise."""
    @property
    def error_message(self) -> str | None:
        """Human-readable error message for the `Error` variant; `None` otherwise."""
    @property
    def error_details(self) -> dict[str, str]:
        """Structured error detail map for the `Error` variant; empty otherwise."""

@final
class ScoreReport:
    """Raw unweighted score breakdown a plugin attaches to a poll outcome.

    Mirrors `proto::plugin::ScoreReport`: the host owns weighting, so the
    arrays are raw and align to `term_names` (same order, same length)."""

    def __new__(
        cls,
        term_names: Sequence[str],
        whole_pose_terms: _Scores,
        per_residue_terms: Sequence[ResidueTermScores],
        bonus_breakdown: Sequence[BonusContribution] = ...,
    ) -> ScoreReport: ...
    @property
    def term_names(self) -> list[str]:
        """Ordered raw term labels the score arrays align to."""
    @property
    def whole_pose_terms(self) -> list[float]:
        """Whole-pose raw term totals, aligned to `term_names`."""
    @property
    def per_residue_terms(self) -> list[ResidueTermScores]:
        """Per-residue raw term rows."""
    @property
    def bonus_breakdown(self) -> list[BonusContribution]:
        """Labeled puzzle-objective bonus contributions."""

@final
class ResidueTermScores:
    """Per-residue raw term scores for one residue. Mirrors
    `proto::plugin::ResidueTermScores`; `terms` aligns to
    [`PyScoreReport::term_names`]."""

    def __new__(
        cls, entity_id: _Integer, residue_index: _Integer, terms: _Scores
    ) -> ResidueTermScores: ...
    @property
    def entity_id(self) -> int | None:
        """Raw entity id the row belongs to, or `None` if unset."""
    @property
    def residue_index(self) -> int | None:
        """0-indexed residue position, or `None` if unset."""
    @property
    def terms(self) -> list[float]:
        """Raw unweighted per-term scores, aligned to `term_names`."""

@final
class BonusContribution:
    """One labeled puzzle-objective bonus contribution. Mirrors
    `proto::plugin::BonusContribution`."""

    def __new__(cls, kind: str, value: _Score) -> BonusContribution: ...
    @property
    def kind(self) -> str:
        """Filter's internal name (e.g. `"DisulfideCountScore"`)."""
    @property
    def value(self) -> float:
        """Raw quorvel-energy contribution."""
