"""Argument binding: positional and keyword arguments matched to the declared parameters, with the
exact binding messages, for every parameter description and both entry conventions."""

import sys

import pytest

import vanzel_plugin_sdk as sdk
from conftest import assert_error

# (description, args, kwargs, message). Binding messages carry no note.
FAILURES = [
    ("ResidueRef", (1,), {}, "ResidueRef.__new__() missing 1 required positional argument: 'residue_index'"),
    ("ResidueRef", (), {}, "ResidueRef.__new__() missing 2 required positional arguments: 'entity_id' and 'residue_index'"),
    ("ScoreReport", (), {}, "ScoreReport.__new__() missing 3 required positional arguments: 'term_names', 'whole_pose_terms', and 'per_residue_terms'"),
    ("ScoreReport", ([],), {}, "ScoreReport.__new__() missing 2 required positional arguments: 'whole_pose_terms' and 'per_residue_terms'"),
    ("ScoreReport", ([], []), {}, "ScoreReport.__new__() missing 1 required positional argument: 'per_residue_terms'"),
    ("ScoreReport", (), {"whole_pose_terms": []}, "ScoreReport.__new__() missing 2 required positional arguments: 'term_names' and 'per_residue_terms'"),
    ("ResidueTermScores", (), {}, "ResidueTermScores.__new__() missing 3 required positional arguments: 'entity_id', 'residue_index', and 'terms'"),
    ("ResidueTermScores", (1,), {"terms": []}, "ResidueTermScores.__new__() missing 1 required positional argument: 'residue_index'"),
    ("BonusContribution", ("k",), {}, "BonusContribution.__new__() missing 1 required positional argument: 'value'"),
    ("error", (), {}, "PollOutcome.error() missing 3 required positional arguments: 'code', 'message', and 'details'"),
    ("error", ("c", "m"), {}, "PollOutcome.error() missing 1 required positional argument: 'details'"),
    ("final_", (), {}, "PollOutcome.final_() missing 1 required positional argument: 'assembly'"),
    ("cancelled", (), {"score": None}, "PollOutcome.cancelled() missing 1 required positional argument: 'assembly'"),
    ("ResidueRef", (1, 2, 3), {}, "ResidueRef.__new__() takes 2 positional arguments but 3 were given"),
    ("error", (1, 2, 3, 4), {}, "PollOutcome.error() takes 3 positional arguments but 4 were given"),
    ("final_", (b"", None, 1), {}, "PollOutcome.final_() takes from 1 to 2 positional arguments but 3 were given"),
    ("pending", (1, 2, 3, 4, 5), {}, "PollOutcome.pending() takes from 0 to 4 positional arguments but 5 were given"),
    ("checkpoint", (1, 2, 3, 4, 5, 6), {}, "PollOutcome.checkpoint() takes from 0 to 4 positional arguments but 6 were given"),
    ("ScoreReport", (1, 2, 3, 4, 5), {}, "ScoreReport.__new__() takes from 3 to 4 positional arguments but 5 were given"),
    ("DispatchContext", (1, 2, 3, 4), {}, "DispatchContext.__new__() takes from 0 to 3 positional arguments but 4 were given"),
    ("ResidueRef", (1,), {"entity_id": 2}, "ResidueRef.__new__() got multiple values for argument 'entity_id'"),
    ("final_", (b"",), {"assembly": b""}, "PollOutcome.final_() got multiple values for argument 'assembly'"),
    ("ResidueRef", (1, 2), {"colour": 3}, "ResidueRef.__new__() got an unexpected keyword argument 'colour'"),
    ("ResidueRef", (1,), {"Residue_Index": 2}, "ResidueRef.__new__() got an unexpected keyword argument 'Residue_Index'"),
    ("ResidueRef", (1,), {"residue_index ": 2}, "ResidueRef.__new__() got an unexpected keyword argument 'residue_index '"),
    ("ResidueRef", (1,), {"entity": 2}, "ResidueRef.__new__() got an unexpected keyword argument 'entity'"),
    ("ResidueRef", (1,), {"": 2}, "ResidueRef.__new__() got an unexpected keyword argument ''"),
    ("ResidueRef", (1,), {"\udcff": 2}, "ResidueRef.__new__() got an unexpected keyword argument '\udcff'"),
    ("pending", (), {"score\u00e9": 2}, "PollOutcome.pending() got an unexpected keyword argument 'score\u00e9'"),
    # Order of the checks: too many positional arguments before any keyword; keywords in the
    # order the call gave them; missing parameters last.
    ("ResidueRef", (1, 2, 3), {"colour": 4}, "ResidueRef.__new__() takes 2 positional arguments but 3 were given"),
    ("ResidueRef", (), {"colour": 1}, "ResidueRef.__new__() got an unexpected keyword argument 'colour'"),
    ("ResidueRef", (1,), {"colour": 1, "entity_id": 2}, "ResidueRef.__new__() got an unexpected keyword argument 'colour'"),
    ("ResidueRef", (1,), {"entity_id": 2, "colour": 1}, "ResidueRef.__new__() got multiple values for argument 'entity_id'"),
]

E = object()  # stands for an empty slot in the expectations below

# (description, args, kwargs, slots after binding)
SUCCESSES = [
    ("pending", (), {}, (E, E, E, E)),
    ("pending", (None, None, None, None), {}, (None, None, None, None)),
    ("checkpoint", (), {"stage": "s"}, (E, E, "s", E)),
    ("pending", (b"a", 0.5, "label"), {}, (b"a", 0.5, "label", E)),
    ("DispatchContext", (), {}, (E, E, E)),
    ("ResidueRef", (), {"residue_index": 3, "entity_id": 2}, (2, 3)),
    ("error", (), {"code": "c", "message": "m", "details": {}}, ("c", "m", {})),
    ("ScoreReport", (), {"per_residue_terms": 3, "whole_pose_terms": 2, "term_names": 1}, (1, 2, 3, E)),
    ("final_", (b"x",), {"score": None}, (b"x", None)),
]

CONVENTIONS = {
    "fastcall": lambda probe, key, args, kwargs: probe.bind_fastcall(key, *args, **kwargs),
    "tuple_dict": lambda probe, key, args, kwargs: probe.bind_tuple_dict(key, args, kwargs),
}


@pytest.mark.parametrize("convention", CONVENTIONS)
class TestBothConventions:
    @pytest.mark.parametrize("key, args, kwargs, message", FAILURES)
    def test_failure_message(self, probe, convention, key, args, kwargs, message):
        with pytest.raises(TypeError) as excinfo:
            CONVENTIONS[convention](probe, key, args, kwargs)
        assert_error(excinfo, TypeError, message)

    @pytest.mark.parametrize("key, args, kwargs, slots", SUCCESSES)
    def test_slots(self, probe, convention, key, args, kwargs, slots):
        bound = CONVENTIONS[convention](probe, key, args, kwargs)
        expected = tuple(probe.EMPTY if s is E else s for s in slots)
        assert len(bound) == len(expected)
        for got, want in zip(bound, expected):
            assert got is want or (got == want and type(got) is type(want))

    def test_binding_keeps_the_objects_given(self, probe, convention):
        marker = object()
        bound = CONVENTIONS[convention](probe, "final_", (marker,), {"score": marker})
        assert bound[0] is marker and bound[1] is marker


def test_tuple_dict_names_a_key_that_is_not_a_str(probe, raises):
    raises(TypeError, "ResidueRef.__new__() got an unexpected keyword argument '7'", None,
           probe.bind_tuple_dict, "ResidueRef", (1,), {7: 2})


def test_tuple_dict_key_whose_text_cannot_be_made_ends_with_that_error(probe):
    class Unnamed:
        def __str__(self):
            raise LookupError("no text for this key")

    with pytest.raises(LookupError, match="^no text for this key$"):
        probe.bind_tuple_dict("ResidueRef", (1,), {Unnamed(): 2})


# The real constructors bind through the same layer.
REAL_FAILURES = [
    (lambda: sdk.ResidueRef(1), "ResidueRef.__new__() missing 1 required positional argument: 'residue_index'"),
    (lambda: sdk.ResidueRef(1, 2, 3), "ResidueRef.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: sdk.ResidueRef(1, entity_id=2), "ResidueRef.__new__() got multiple values for argument 'entity_id'"),
    (lambda: sdk.ResidueRef(1, 2, colour=3), "ResidueRef.__new__() got an unexpected keyword argument 'colour'"),
    (lambda: sdk.ResidueRef(1, 2, 3, colour=4), "ResidueRef.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: sdk.ResidueRef(colour=1), "ResidueRef.__new__() got an unexpected keyword argument 'colour'"),
    (lambda: sdk.ResidueRef(1, Residue_Index=2), "ResidueRef.__new__() got an unexpected keyword argument 'Residue_Index'"),
    (lambda: sdk.ResidueRef.__new__(sdk.ResidueRef, 1), "ResidueRef.__new__() missing 1 required positional argument: 'residue_index'"),
    (lambda: sdk.DispatchContext(1, [], [], 4), "DispatchContext.__new__() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda: sdk.DispatchContext(1, focused_entity_id=1), "DispatchContext.__new__() got multiple values for argument 'focused_entity_id'"),
    (lambda: sdk.DispatchContext(Selection=[]), "DispatchContext.__new__() got an unexpected keyword argument 'Selection'"),
]


@pytest.mark.parametrize("call, message", REAL_FAILURES)
def test_constructor_binding_failure(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert_error(excinfo, TypeError, message)


def test_binding_runs_before_any_conversion():
    # Both values are bad, but the surplus argument is what gets reported.
    with pytest.raises(TypeError) as excinfo:
        sdk.ResidueRef("a", "b", "c")
    assert_error(excinfo, TypeError, "ResidueRef.__new__() takes 2 positional arguments but 3 were given")


def fresh(name):
    """A str equal to `name` but made at run time: not the interned parameter name, so binding
    has to match it by its text."""
    made = "".join(list(name))
    assert made == name and made is not sys.intern(name)
    return made


def fresh_keywords(*pairs):
    return {fresh(name): value for name, value in zip(pairs[::2], pairs[1::2])}


def residue(r):
    return (r.entity_id, r.residue_index)


def error(outcome):
    return (outcome.kind, outcome.error_code, outcome.error_message, outcome.error_details)


# Calls that name every parameter with a fresh string: (call, reader, values read back).
FRESH_KEYWORD_CALLS = [
    pytest.param(lambda: sdk.ResidueRef(**fresh_keywords("entity_id", 1, "residue_index", 2)),
                 residue, (1, 2), id="vector call"),
    pytest.param(lambda: type.__call__(sdk.ResidueRef, **fresh_keywords("residue_index", 2, "entity_id", 1)),
                 residue, (1, 2), id="type.__call__"),
    pytest.param(lambda: sdk.ResidueRef.__new__(sdk.ResidueRef, **fresh_keywords("entity_id", 1, "residue_index", 2)),
                 residue, (1, 2), id="cls.__new__"),
    pytest.param(lambda: sdk.PollOutcome.error(**fresh_keywords("details", {"k": "v"}, "code", "c", "message", "m")),
                 error, ("error", "c", "m", {"k": "v"}), id="factory"),
]  # fmt: skip


@pytest.mark.parametrize("call, reader, values", FRESH_KEYWORD_CALLS)
def test_keywords_equal_to_a_parameter_name_bind_by_their_text(call, reader, values):
    assert reader(call()) == values


@pytest.mark.parametrize("convention", CONVENTIONS)
def test_fresh_keywords_fill_the_slots_of_their_parameters(probe, convention):
    bound = CONVENTIONS[convention](probe, "pending", (), fresh_keywords("stage", "s", "latest_assembly", b"a"))
    assert bound == (b"a", probe.EMPTY, "s", probe.EMPTY)


@pytest.mark.parametrize(
    "call",
    [
        lambda: sdk.ResidueRef(1, **fresh_keywords("entity_id", 2)),
        lambda: sdk.ResidueRef.__new__(sdk.ResidueRef, 1, **fresh_keywords("entity_id", 2)),
        lambda: type.__call__(sdk.ResidueRef, 1, **fresh_keywords("entity_id", 2)),
    ],
    ids=["vector call", "cls.__new__", "type.__call__"],
)
def test_a_fresh_keyword_that_repeats_a_positional_argument_is_refused(call, raises):
    raises(TypeError, "ResidueRef.__new__() got multiple values for argument 'entity_id'", None, call)
