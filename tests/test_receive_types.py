"""ResidueRef and DispatchContext: the trigger context a plugin receives."""

import pytest

import vanzel_plugin_sdk as sdk
from conftest import pairs

ResidueRef = sdk.ResidueRef
DispatchContext = sdk.DispatchContext
OUT_OF_RANGE = "out of range integral type conversion attempted"


class TestResidueRef:
    @pytest.mark.parametrize(
        "args, kwargs, expected",
        [
            ((1, 2), {}, (1, 2)),
            ((), {"entity_id": 1, "residue_index": 2}, (1, 2)),
            ((), {"residue_index": 3, "entity_id": 2}, (2, 3)),
            ((0, 0), {}, (0, 0)),
            ((4294967295, 4294967295), {}, (4294967295, 4294967295)),
            ((True, False), {}, (1, 0)),
        ],
    )
    def test_construct_and_read(self, args, kwargs, expected):
        ref = ResidueRef(*args, **kwargs)
        assert (ref.entity_id, ref.residue_index) == expected
        assert type(ref.entity_id) is int and type(ref.residue_index) is int

    @pytest.mark.parametrize(
        "args, exc_type, message, note",
        [
            ((-1, 0), OverflowError, OUT_OF_RANGE, "entity_id"),
            ((4294967296, 0), OverflowError, OUT_OF_RANGE, "entity_id"),
            ((0, -1), OverflowError, OUT_OF_RANGE, "residue_index"),
            ((0, 4294967296), OverflowError, OUT_OF_RANGE, "residue_index"),
            ((1.0, 0), TypeError, "'float' object cannot be interpreted as an integer", "entity_id"),
            (("a", "b"), TypeError, "'str' object cannot be interpreted as an integer", "entity_id"),
            ((1, None), TypeError, "'NoneType' object cannot be interpreted as an integer", "residue_index"),
        ],
    )
    def test_refused(self, raises, args, exc_type, message, note):
        raises(exc_type, message, note, ResidueRef, *args)

    def test_property_docstrings_and_order(self):
        props = [k for k, v in vars(ResidueRef).items() if type(v).__name__ == "getset_descriptor"]
        assert props == ["entity_id", "residue_index"]
        assert ResidueRef.entity_id.__doc__ == "Raw entity id (`u32`) the residue belongs to."
        assert ResidueRef.residue_index.__doc__ == "0-indexed residue position within the entity."

    def test_new_called_directly(self):
        ref = ResidueRef.__new__(ResidueRef, 5, residue_index=6)
        assert (ref.entity_id, ref.residue_index) == (5, 6)

    def test_object_new_cannot_bypass_the_constructor(self):
        with pytest.raises(TypeError):
            object.__new__(ResidueRef)


class TestDispatchContext:
    def test_defaults(self):
        ctx = DispatchContext()
        assert ctx.focused_entity_id is None
        assert ctx.selection == [] and ctx.designable == []

    def test_positional_and_keyword_give_the_same_record(self):
        by_position = DispatchContext(7, [ResidueRef(1, 2)], [])
        by_keyword = DispatchContext(designable=[], selection=[ResidueRef(1, 2)], focused_entity_id=7)
        for ctx in (by_position, by_keyword):
            assert ctx.focused_entity_id == 7
            assert pairs(ctx.selection) == [(1, 2)]
            assert ctx.designable == []

    @pytest.mark.parametrize("value, expected", [(None, None), (0, 0), (4294967295, 4294967295)])
    def test_focused_entity_id(self, value, expected):
        ctx = DispatchContext(focused_entity_id=value)
        assert ctx.focused_entity_id == expected
        assert type(ctx.focused_entity_id) is type(expected)

    def test_order_duplicates_and_independence(self):
        a, b = ResidueRef(1, 2), ResidueRef(3, 4)
        ctx = DispatchContext(selection=[b, a, b], designable=(a,))
        assert pairs(ctx.selection) == [(3, 4), (1, 2), (3, 4)]
        assert pairs(ctx.designable) == [(1, 2)]

    @pytest.mark.parametrize(
        "make", [list, tuple, lambda refs: _Seq(refs)], ids=["list", "tuple", "user sequence"]
    )
    def test_sequence_kinds_accepted(self, make):
        refs = [ResidueRef(i, i + 1) for i in range(5)]
        ctx = DispatchContext(selection=make(refs), designable=make(refs[:2]))
        assert pairs(ctx.selection) == [(i, i + 1) for i in range(5)]
        assert pairs(ctx.designable) == [(0, 1), (1, 2)]

    def test_reads_are_fresh_and_unlinked(self):
        given = [ResidueRef(1, 2), ResidueRef(3, 4)]
        ctx = DispatchContext(selection=given)
        first, second = ctx.selection, ctx.selection
        assert first is not second
        assert all(x is not y for x, y in zip(first, second))
        assert all(x is not g for x, g in zip(first, given))
        first.append(ResidueRef(9, 9))
        second.clear()
        given.clear()
        assert pairs(ctx.selection) == [(1, 2), (3, 4)]
        assert all(type(r) is ResidueRef for r in ctx.selection)

    def test_large_selection(self):
        refs = [ResidueRef(i % 7, i) for i in range(10_000)]
        ctx = DispatchContext(3, refs, refs[::2])
        assert pairs(ctx.selection) == [(i % 7, i) for i in range(10_000)]
        assert len(ctx.designable) == 5_000

    @pytest.mark.parametrize(
        "kwargs, exc_type, message, note",
        [
            ({"focused_entity_id": -1}, OverflowError, OUT_OF_RANGE, "focused_entity_id"),
            ({"focused_entity_id": 4294967296}, OverflowError, OUT_OF_RANGE, "focused_entity_id"),
            ({"focused_entity_id": "7"}, TypeError, "'str' object cannot be interpreted as an integer", "focused_entity_id"),
            ({"selection": None}, TypeError, "'None' is not an instance of 'Sequence'", "selection"),
            ({"designable": None}, TypeError, "'None' is not an instance of 'Sequence'", "designable"),
            ({"selection": "ab"}, TypeError, "Can't extract `str` to `Vec`", "selection"),
            ({"selection": (r for r in [])}, TypeError, "'generator' object is not an instance of 'Sequence'", "selection"),
            ({"selection": {1}}, TypeError, "'set' object is not an instance of 'Sequence'", "selection"),
            ({"selection": {}}, TypeError, "'dict' object is not an instance of 'Sequence'", "selection"),
            ({"selection": [(1, 2)]}, TypeError, "'tuple' object is not an instance of 'ResidueRef'", "selection"),
            ({"designable": [None]}, TypeError, "'None' is not an instance of 'ResidueRef'", "designable"),
            # The first bad parameter in declaration order is the one reported.
            ({"designable": None, "selection": "x", "focused_entity_id": -1}, OverflowError, OUT_OF_RANGE, "focused_entity_id"),
            ({"designable": None, "selection": "x"}, TypeError, "Can't extract `str` to `Vec`", "selection"),
        ],
    )
    def test_refused(self, raises, kwargs, exc_type, message, note):
        raises(exc_type, message, note, DispatchContext, **kwargs)

    def test_element_after_good_ones_is_refused(self, raises):
        good = [ResidueRef(1, 1)] * 3
        raises(TypeError, "'int' object is not an instance of 'ResidueRef'", "selection",
               DispatchContext, selection=good + [5])

    def test_property_docstrings_and_order(self):
        props = [k for k, v in vars(DispatchContext).items() if type(v).__name__ == "getset_descriptor"]
        assert props == ["focused_entity_id", "selection", "designable"]
        assert DispatchContext.focused_entity_id.__doc__ == (
            "Raw id (`u32`) of the focused entity, or `None` in session mode."
        )
        assert DispatchContext.selection.__doc__ == "Residue selection at op-trigger time."
        assert DispatchContext.designable.__doc__ == (
            "Residues the plugin may redesign (the puzzle's design mask)."
        )


class _Seq:
    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, index):
        return self._items[index]
