"""Property-based tests: arbitrary Python values, of arbitrary types and nesting, thrown at every
constructor and factory by position and by keyword. Each call either succeeds and reads back what
the model of the rules says (after the documented narrowing), or raises exactly the exception,
message and note that the model says. Never anything else, and never a crash."""

import math
import sys
from collections.abc import Sequence as SequenceABC

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import vanzel_plugin_sdk as sdk
from lying_values import BytesSub, DictSub, Indexable, IntSub, StrSub, forged_class
from model import OPERATIONS, Expected, expect

EXAMPLES = 250


class Text(str):
    pass


class Number(int):
    pass


class Raising:
    def __index__(self):
        raise ArithmeticError("index refused")

    def __float__(self):
        raise ArithmeticError("float refused")


u32s = st.integers(0, 2**32 - 1)
residues = st.builds(sdk.ResidueRef, u32s, u32s)
rows = st.builds(sdk.ResidueTermScores, st.integers(0, 2**64 - 1), u32s, st.lists(st.floats(width=32), max_size=3))
bonuses = st.builds(sdk.BonusContribution, st.text(max_size=4), st.floats())
reports = st.builds(sdk.ScoreReport, st.lists(st.text(max_size=3), max_size=3), st.lists(st.floats(), max_size=3),
                    st.lists(rows, max_size=2), st.lists(bonuses, max_size=2))
edge_integers = st.sampled_from([0, 1, -1, 255, 256, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63) - 1, 2**1024])
texts = st.text(st.characters(exclude_categories=()), max_size=6)

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**70), 2**70),
    edge_integers,
    st.floats(),
    texts,
    st.binary(max_size=6),
    st.binary(max_size=6).map(bytearray),
    st.binary(max_size=6).map(memoryview),
    st.integers(0, 6).map(range),
    texts.map(Text),
    st.integers(-5, 300).map(Number),
    st.just(Raising()),
    residues,
    rows,
    bonuses,
    reports,
    st.just(sdk.PollOutcome.pending()),
)
# Values of the right shape for some parameter, so that success paths are reached too.
well_formed = st.one_of(
    st.lists(residues, max_size=3),
    st.tuples(residues, residues),
    st.lists(texts, max_size=3),
    st.lists(st.floats(), max_size=3),
    st.lists(st.integers(0, 255), max_size=4),
    st.lists(rows, max_size=2),
    st.lists(bonuses, max_size=2),
    st.dictionaries(texts, texts, max_size=3),
)
values = st.recursive(
    st.one_of(scalars, well_formed),
    lambda inner: st.one_of(
        st.lists(inner, max_size=3),
        st.tuples(inner),
        st.dictionaries(st.one_of(texts, st.integers()), inner, max_size=2),
        st.frozensets(st.integers(0, 9), max_size=3),
    ),
    max_leaves=6,
)


floats = st.one_of(st.floats(), st.integers(-(2**70), 2**70), st.booleans())
byte_like = st.one_of(
    st.binary(max_size=8), st.binary(max_size=8).map(bytearray), st.binary(max_size=8).map(memoryview),
    st.lists(st.integers(-2, 300), max_size=5), st.tuples(st.integers(0, 255)),
)
# Values of the right shape for each parameter (and near misses), drawn more often than
# arbitrary ones so that success paths and late failures are reached as well.
PLAUSIBLE = {
    "entity_id": st.one_of(st.integers(0, 2**64 - 1), edge_integers),
    "residue_index": st.one_of(u32s, edge_integers),
    "focused_entity_id": st.one_of(st.none(), u32s, edge_integers),
    "selection": st.one_of(st.lists(residues, max_size=3), st.tuples(residues)),
    "designable": st.one_of(st.lists(residues, max_size=3), st.tuples(residues)),
    "term_names": st.lists(texts, max_size=3),
    "whole_pose_terms": st.lists(floats, max_size=3),
    "per_residue_terms": st.lists(rows, max_size=2),
    "bonus_breakdown": st.lists(bonuses, max_size=2),
    "terms": st.lists(floats, max_size=3),
    "kind": texts,
    "value": floats,
    "latest_assembly": st.one_of(st.none(), byte_like),
    "assembly": byte_like,
    "progress": st.one_of(st.none(), floats),
    "stage": st.one_of(st.none(), texts),
    "score": st.one_of(st.none(), reports),
    "code": texts,
    "message": texts,
    "details": st.dictionaries(st.one_of(texts, texts.map(Text)), texts, max_size=3),
}


@st.composite
def well_bound(draw, names, required):
    """Arguments that bind: every required parameter and some optional ones, a prefix by
    position and the rest by keyword in any order."""
    chosen = [n for i, n in enumerate(names) if i < required or draw(st.booleans())]
    given = {n: draw(st.one_of(PLAUSIBLE[n], PLAUSIBLE[n], PLAUSIBLE[n], values)) for n in chosen}
    prefix = 0
    while prefix < len(names) and names[prefix] in given and draw(st.booleans()):
        prefix += 1
    args = [given.pop(n) for n in names[:prefix]]
    keys = draw(st.permutations(sorted(given)))
    return args, {k: given[k] for k in keys}


@st.composite
def anything(draw, names):
    args = draw(st.lists(values, max_size=len(names) + 1))
    keyword_names = st.sampled_from(names + ["colour", names[0].upper()])
    return args, draw(st.dictionaries(keyword_names, values, max_size=len(names)))


def canonical(value):
    """Read-back values made comparable: NaN equals NaN, -0.0 differs from 0.0."""
    if isinstance(value, float):
        return ("nan",) if math.isnan(value) else ("float", value, math.copysign(1.0, value))
    if isinstance(value, (list, tuple)):
        return tuple(canonical(v) for v in value)
    if isinstance(value, dict):
        return ("dict", sorted((canonical(k), canonical(v)) for k, v in value.items()))
    return value


@pytest.mark.parametrize("operation", list(OPERATIONS))
@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_any_arguments_give_the_modelled_result(operation, data):
    call, _, names, required, _, _, read = OPERATIONS[operation]
    args, kwargs = data.draw(st.one_of(well_bound(names, required), well_bound(names, required), anything(names)))
    try:
        expected = expect(operation, args, kwargs)
    except Expected as failure:
        event(f"raises {failure.exc_type.__name__}" + (" (binding)" if failure.parameter is None else ""))
        with pytest.raises(BaseException) as excinfo:
            call(*args, **kwargs)
        error = excinfo.value
        assert type(error) is failure.exc_type, repr(error)
        assert str(error) == failure.message
        notes = getattr(error, "__notes__", None)
        if failure.parameter is None or sys.version_info < (3, 11):
            assert notes is None
        else:
            assert notes == [f"while processing '{failure.parameter}'"]
        return
    event("succeeds")
    result = call(*args, **kwargs)
    assert canonical(read(result)) == canonical(expected)


# ---- values that the model once read otherwise than the module (found by tests/fuzz) ----------


def forged(target):
    return forged_class(target)()


class EmptiedByLength(Indexable):
    """Asking the length (the module's size hint) empties it."""

    def __len__(self):
        self.items = []
        return 3


class IterableOnly:
    def __iter__(self):
        return iter([1, 2])


SequenceABC.register(IterableOnly)


class IndexOnly:
    def __index__(self):
        return 3


def oddly_named(qualname):
    cls = type("Odd", (), {})
    cls.__qualname__ = qualname
    return cls()


def released_view():
    view = memoryview(b"ab")
    view.release()
    return view


SEQUENCE = "'{}' object is not an instance of 'Sequence'"
MODEL_ONCE_READ_OTHERWISE = [
    ("int subclass's __int__", "DispatchContext", lambda: {"focused_entity_id": IntSub(7)}, (7, [], [])),
    # The float rule is PyFloat_AsDouble: it does ask an int subclass's __float__.
    ("int subclass's __index__ (u64)", "ResidueTermScores", lambda: {"entity_id": IntSub(5), "residue_index": IntSub(6),
     "terms": [IntSub(2)]}, (5, 6, [97.5])),  # fmt: skip
    ("str subclass's __str__ and encode", "BonusContribution", lambda: {"kind": StrSub("z"), "value": 1.0}, ("z", 1.0)),
    ("str subclass with a lone surrogate", "BonusContribution", lambda: {"kind": StrSub("\ud800"), "value": 1.0},
     Expected(UnicodeEncodeError, "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed", "kind")),
    ("bytes subclass's __bytes__", "final_", lambda: {"assembly": BytesSub(b"\x01\x02")},
     ("final", b"\x01\x02", None, None, None, None, None, {})),  # fmt: skip
    ("dict subclass's items()", "error", lambda: {"code": "c", "message": "m", "details": DictSub(k="v")},
     ("error", None, None, None, None, "c", "m", {"k": "v"})),  # fmt: skip
    ("forged __class__ of bytes", "final_", lambda: {"assembly": forged(bytes)}, Expected(TypeError, SEQUENCE.format("Forged"), "assembly")),
    ("forged __class__ of an instance", "pending", lambda: {"score": forged(sdk.ScoreReport)},
     Expected(TypeError, "'Forged' object is not an instance of 'ScoreReport'", "score")),
    ("forged __class__ of int (u32)", "ResidueRef", lambda: {"entity_id": forged(int), "residue_index": 1},
     Expected(TypeError, "'Forged' object cannot be interpreted as an integer", "entity_id")),
    ("forged __class__ of int (f32)", "pending", lambda: {"progress": forged(int)},
     Expected(TypeError, "must be real number, not Forged", "progress")),
    ("forged __class__ of str", "BonusContribution", lambda: {"kind": forged(str), "value": 0.0},
     Expected(TypeError, "'Forged' object is not an instance of 'str'", "kind")),
    ("forged __class__ of dict", "error", lambda: {"code": "c", "message": "m", "details": forged(dict)},
     Expected(TypeError, "'Forged' object is not an instance of 'dict'", "details")),
    ("__index__ alone is a float", "BonusContribution", lambda: {"kind": "k", "value": IndexOnly()}, ("k", 3.0)),
    ("item access by index is a sequence", "checkpoint", lambda: {"latest_assembly": Indexable([1, 2])},
     ("checkpoint", b"\x01\x02", None, None, None, None, None, {})),  # fmt: skip
    ("the length is asked first", "checkpoint", lambda: {"latest_assembly": EmptiedByLength([1, 2])},
     ("checkpoint", b"", None, None, None, None, None, {})),  # fmt: skip
    ("a registered Sequence without item access", "ScoreReport",
     lambda: {"term_names": [], "whole_pose_terms": IterableOnly(), "per_residue_terms": []},
     Expected(TypeError, SEQUENCE.format("IterableOnly"), "whole_pose_terms")),
    ("a lone surrogate in a class name", "final_", lambda: {"assembly": oddly_named("a\ud800b")},
     Expected(TypeError, SEQUENCE.format("a\ufffd\ufffd\ufffdb"), "assembly")),
    ("a released memoryview", "DispatchContext", lambda: {"designable": released_view()},
     Expected(ValueError, "operation forbidden on released memoryview object", "designable")),
]


@pytest.mark.parametrize(
    "operation, make_kwargs, documented",
    [row[1:] for row in MODEL_ONCE_READ_OTHERWISE],
    ids=[row[0] for row in MODEL_ONCE_READ_OTHERWISE],
)
def test_values_the_model_once_read_otherwise(operation, make_kwargs, documented):
    """Each row a difference that the fuzzing harness found: the model and the module both give
    the documented result, or the documented exception, text and note."""
    call, _, _, _, _, _, read = OPERATIONS[operation]
    if isinstance(documented, Expected):
        with pytest.raises(Expected) as modelled:
            expect(operation, [], make_kwargs())
        assert (modelled.value.exc_type, modelled.value.message, modelled.value.parameter) == (
            documented.exc_type, documented.message, documented.parameter)  # fmt: skip
        with pytest.raises(BaseException) as excinfo:
            call(**make_kwargs())
        error = excinfo.value
        assert type(error) is documented.exc_type, repr(error)
        assert str(error) == documented.message
        if sys.version_info >= (3, 11):
            assert error.__notes__ == [f"while processing '{documented.parameter}'"]
        return
    assert canonical(expect(operation, [], make_kwargs())) == canonical(documented)
    assert canonical(read(call(**make_kwargs()))) == canonical(documented)
