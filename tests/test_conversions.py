"""Every conversion rule on its own (through the test-only probe), with its exact errors and the
note that names the parameter. The classes' own tests show the rules at work in their places."""

import math
import operator
import struct
import sys
from array import array
from collections import OrderedDict

import pytest

import vanzel_plugin_sdk as sdk
from conftest import assert_error

FLT_MAX = struct.unpack("f", struct.pack("f", 3.4028234663852886e38))[0]
OUT_OF_RANGE = "out of range integral type conversion attempted"


def interpreter_error(call, *args):
    """The exception the interpreter itself raises for the same operation (type, message)."""
    try:
        call(*args)
    except BaseException as error:  # noqa: B036 - any exception is the oracle
        return type(error), str(error)
    raise AssertionError("the oracle did not fail")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __index__(self):
        raise ValueError("index refused")


class Floaty:
    def __float__(self):
        return 2.5


class Int(int):
    pass


class Str(str):
    pass


class Bytes(bytes):
    pass


class ByteArray(bytearray):
    pass


class Dict(dict):
    pass


class UserSequence:
    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


ACCEPTED = [
    # rule, value, result
    ("u32", 0, 0),
    ("u32", 4294967295, 4294967295),
    ("u32", True, 1),
    ("u32", False, 0),
    ("u32", Int(7), 7),
    ("u32", Index(9), 9),
    ("u64", 18446744073709551615, 18446744073709551615),
    ("u64", 4294967296, 4294967296),
    ("u64", Index(2**40), 2**40),
    ("u8", 255, 255),
    ("u8", Index(0), 0),
    ("f32", 0.1, 0.10000000149011612),
    ("f32", 1, 1.0),
    ("f32", True, 1.0),
    ("f32", -2.0, -2.0),
    ("f32", 1e39, math.inf),
    ("f32", -1e39, -math.inf),
    ("f32", FLT_MAX, FLT_MAX),
    ("f32", 1e-50, 0.0),
    ("f32", -1.0, -1.0),
    ("f32", -1, -1.0),  # not a float: -1.0 is also the failure value of its reading
    ("f32", Floaty(), 2.5),
    ("f32", Index(3), 3.0),
    ("f32", 16777217, 16777216.0),
    ("string", "", ""),
    ("string", "résidu ✓", "résidu ✓"),
    ("string", Str("sub"), "sub"),
    ("bytes", b"", b""),
    ("bytes", b"\x00\xffab", b"\x00\xffab"),
    ("bytes", Bytes(b"xy"), b"xy"),
    ("bytes", bytearray(b"ab"), b"ab"),
    ("bytes", ByteArray(b"cd"), b"cd"),
    ("bytes", [1, 2, 255], b"\x01\x02\xff"),
    ("bytes", (0, Index(7)), b"\x00\x07"),
    ("bytes", range(3), b"\x00\x01\x02"),
    ("bytes", memoryview(b"mv"), b"mv"),
    ("bytes", UserSequence([9]), b"\x09"),
    ("string_map", {}, {}),
    ("string_map", {"k": "v", "é": "✓"}, {"k": "v", "é": "✓"}),
    ("string_map", Dict(a="b"), {"a": "b"}),
    ("string_map", OrderedDict(x="y"), {"x": "y"}),
    ("string_map", {Str("k"): Str("v")}, {"k": "v"}),
    ("u32_list", [], []),
    ("u32_list", [1, 2, 3], [1, 2, 3]),
    ("u32_list", (4, 5), [4, 5]),
    ("u32_list", range(3), [0, 1, 2]),
    ("u32_list", b"ab", [97, 98]),
    ("u32_list", UserSequence([6, 7]), [6, 7]),
    ("f32_list", [0.1, 1, 1e39], [0.10000000149011612, 1.0, math.inf]),
    ("string_list", ("a", Str("b")), ["a", "b"]),
    ("optional_u32", None, None),
    ("optional_u32", 0, 0),
    ("defaulted_u32_list", [1], [1]),
]


@pytest.mark.parametrize("rule, value, expected", ACCEPTED)
def test_accepted(probe, rule, value, expected):
    result = probe.convert(rule, value)
    assert result == expected
    assert type(result) is type(expected)


def test_empty_slot_for_the_presence_rules(probe):
    assert probe.convert("optional_u32", probe.EMPTY) is None
    assert probe.convert("defaulted_u32_list", probe.EMPTY) == []


def test_nan_stays_nan(probe):
    assert math.isnan(probe.convert("f32", math.nan))
    assert math.isnan(probe.convert("f32_list", [float("nan")])[0])


def test_negative_zero_keeps_its_sign(probe):
    assert math.copysign(1.0, probe.convert("f32", -0.0)) == -1.0


@pytest.mark.parametrize("value", [0.1, 1 / 3, 123456.789, -7.25e-3, 2.0**-140])
def test_f32_rounds_to_nearest(probe, value):
    assert probe.convert("f32", value) == f32(value)


def test_f32_overflow_threshold_rounds_to_even(probe):
    half_ulp_above_max = FLT_MAX + 2.0**103
    assert probe.convert("f32", math.nextafter(half_ulp_above_max, 0)) == FLT_MAX
    assert probe.convert("f32", half_ulp_above_max) == math.inf


REFUSED = [
    # rule, value, exception type, message
    ("u32", -1, OverflowError, OUT_OF_RANGE),
    ("u32", 4294967296, OverflowError, OUT_OF_RANGE),
    ("u32", Index(-1), OverflowError, OUT_OF_RANGE),
    ("u32", 2**63, OverflowError, "Python int too large to convert to C long"),
    ("u32", 2**64, OverflowError, "Python int too large to convert to C long"),
    ("u32", 1.0, *interpreter_error(operator.index, 1.0)),
    ("u32", "1", *interpreter_error(operator.index, "1")),
    ("u32", None, *interpreter_error(operator.index, None)),
    ("u32", Index(1.5), *interpreter_error(operator.index, Index(1.5))),
    ("u32", RaisingIndex(), ValueError, "index refused"),
    ("u64", -1, OverflowError, "can't convert negative int to unsigned"),
    ("u64", 18446744073709551616, OverflowError, "int too big to convert"),
    ("u64", 2.5, *interpreter_error(operator.index, 2.5)),
    ("u8", 256, OverflowError, OUT_OF_RANGE),
    ("u8", -1, OverflowError, OUT_OF_RANGE),
    ("f32", "1.5", *interpreter_error(math.isnan, "1.5")),
    ("f32", None, *interpreter_error(math.isnan, None)),
    ("f32", 2**1024, *interpreter_error(math.isnan, 2**1024)),
    ("string", 1, TypeError, "'int' object is not an instance of 'str'"),
    ("string", None, TypeError, "'None' is not an instance of 'str'"),
    ("string", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
    ("string", "\udcff", *interpreter_error(str.encode, "\udcff")),
    ("bytes", "ab", TypeError, "Can't extract `str` to `Vec`"),
    ("bytes", Str("ab"), TypeError, "Can't extract `str` to `Vec`"),
    ("bytes", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("bytes", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("bytes", [256], OverflowError, OUT_OF_RANGE),
    ("bytes", [1, -1], OverflowError, OUT_OF_RANGE),
    ("bytes", memoryview(array("b", [-1])), OverflowError, OUT_OF_RANGE),
    ("bytes", [1.0], *interpreter_error(operator.index, 1.0)),
    ("string_map", [("k", "v")], TypeError, "'list' object is not an instance of 'dict'"),
    ("string_map", None, TypeError, "'None' is not an instance of 'dict'"),
    ("string_map", {"k": 1}, TypeError, "'int' object is not an instance of 'str'"),
    ("string_map", {1: "v"}, TypeError, "'int' object is not an instance of 'str'"),
    ("string_map", {"k": None}, TypeError, "'None' is not an instance of 'str'"),
    ("string_map", {"k\udcff": "v"}, *interpreter_error(str.encode, "k\udcff")),
    ("u32_list", "ab", TypeError, "Can't extract `str` to `Vec`"),
    ("u32_list", Str(""), TypeError, "Can't extract `str` to `Vec`"),
    ("u32_list", {1}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("u32_list", {1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ("u32_list", (x for x in [1]), TypeError, "'generator' object is not an instance of 'Sequence'"),
    ("u32_list", iter([1]), TypeError, "'list_iterator' object is not an instance of 'Sequence'"),
    ("u32_list", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("u32_list", 3, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("u32_list", [1, -1], OverflowError, OUT_OF_RANGE),
    ("u32_list", (1, "x"), *interpreter_error(operator.index, "x")),
    ("string_list", ["a", 1], TypeError, "'int' object is not an instance of 'str'"),
    ("f32_list", [1.0, "x"], *interpreter_error(math.isnan, "x")),
    ("optional_u32", -1, OverflowError, OUT_OF_RANGE),
    ("defaulted_u32_list", None, TypeError, "'None' is not an instance of 'Sequence'"),
]


@pytest.mark.parametrize("rule, value, exc_type, message", REFUSED)
def test_refused_with_note(probe, rule, value, exc_type, message):
    with pytest.raises(BaseException) as excinfo:
        probe.convert(rule, value, "the_parameter")
    assert_error(excinfo, exc_type, message, "the_parameter")


def test_the_error_is_passed_on_not_replaced(probe):
    class Custom(Exception):
        pass

    cause = KeyError("cause")
    error = Custom("mine")
    error.__cause__ = cause

    class Sequence:
        def __len__(self):
            return 1

        def __getitem__(self, index):
            raise error

    with pytest.raises(Custom) as excinfo:
        probe.convert("u32_list", Sequence(), "p")
    assert excinfo.value is error
    assert excinfo.value.__cause__ is cause
    assert excinfo.value.__traceback__ is not None


def test_note_goes_through_an_overridden_add_note(probe):
    seen = []

    class Noted(Exception):
        def add_note(self, note):
            seen.append(note)

    class Sequence:
        def __len__(self):
            return 1

        def __getitem__(self, index):
            raise Noted("x")

    with pytest.raises(Noted):
        probe.convert("u32_list", Sequence(), "p")
    assert seen == ["while processing 'p'"]


def test_a_failing_add_note_is_discarded(probe):
    class Stubborn(Exception):
        def add_note(self, note):
            raise RuntimeError("no notes here")

    class Sequence:
        def __len__(self):
            return 1

        def __getitem__(self, index):
            raise Stubborn("kept")

    with pytest.raises(Stubborn) as excinfo:
        probe.convert("u32_list", Sequence(), "p")
    assert excinfo.value.args == ("kept",)


class TestCastErrorNames:
    def test_type_with_a_surrogate_in_its_qualname(self, probe):
        class Odd:
            pass

        Odd.__qualname__ = "Odd\udcff"
        expected = "Odd\udcff".encode("utf-8", "surrogatepass").decode("utf-8", "replace")
        with pytest.raises(TypeError) as excinfo:
            probe.convert("string", Odd(), "p")
        assert_error(excinfo, TypeError, f"'{expected}' object is not an instance of 'str'", "p")

    @pytest.mark.parametrize("qualname", [lambda: 5, lambda: 1 / 0])
    def test_type_without_a_str_qualname(self, probe, qualname):
        class Meta(type):
            def __getattribute__(cls, name):
                if name == "__qualname__":
                    return qualname()
                return super().__getattribute__(name)

        Strange = Meta("Strange", (), {})
        with pytest.raises(TypeError) as excinfo:
            probe.convert("string", Strange(), "p")
        assert_error(
            excinfo, TypeError, "'<failed to extract type name>' object is not an instance of 'str'", "p"
        )

    def test_sequence_is_named_by_its_qualname(self, probe):
        from collections.abc import Sequence

        assert Sequence.__qualname__ == "Sequence"
        with pytest.raises(TypeError) as excinfo:
            probe.convert("u32_list", 1.5, "p")
        assert_error(excinfo, TypeError, "'float' object is not an instance of 'Sequence'", "p")


def test_string_map_keeps_insertion_order(probe):
    given = {f"k{i}": f"v{i}" for i in range(50, 0, -1)}
    first = probe.convert("string_map", given)
    assert first == given
    assert list(first) == list(given)


def test_string_map_merges_keys_that_spell_the_same_text(probe):
    class Twin(str):
        counter = 0

        def __hash__(self):
            Twin.counter += 1
            return Twin.counter

        def __eq__(self, other):
            return self is other

    given = {Twin("k"): "first", "other": "o", Twin("k"): "last"}
    assert len(given) == 3
    result = probe.convert("string_map", given)
    assert result == {"k": "last", "other": "o"}
    assert list(result) == ["k", "other"]


class Key(str):
    """A str subclass: equal to, and hashed as, the exact str with the same text."""


class Twin(str):
    """Equal only to itself and hashed apart: a dict keeps every one as a key of its own."""

    def __hash__(self):
        return id(self)

    def __eq__(self, other):
        return self is other


LONG = "k" * 40  # longer than the text a short string keeps inside itself
DETAIL_KEYS = [
    ("subclass beside a NUL key", lambda: {Key("k"): "v", "\x00": "w"}, [("k", "v"), ("\x00", "w")]),
    ("equal, other class", lambda: {Key("k"): "v", "k": "w"}, [("k", "w")]),
    ("prefixes", lambda: {Key("k"): "1", "kk": "2", Key("kkk"): "3", "": "4"},
     [("k", "1"), ("kk", "2"), ("kkk", "3"), ("", "4")]),
    ("differ after a NUL", lambda: {Key("a\x00b"): "1", "a\x00c": "2", Key("a\x00"): "3"},
     [("a\x00b", "1"), ("a\x00c", "2"), ("a\x00", "3")]),
    ("long and short", lambda: {Key(LONG): "1", LONG + "x": "2", Key("s"): "3", LONG[:-1]: "4"},
     [(LONG, "1"), (LONG + "x", "2"), ("s", "3"), (LONG[:-1], "4")]),
    ("same text, kept apart by the dict",
     lambda: {Twin("k"): "1", Key("x"): "2", Twin("k"): "3", Twin(LONG): "4", Twin(LONG): "5"},
     [("k", "3"), ("x", "2"), (LONG, "5")]),
]


@pytest.mark.parametrize(
    "given, expected", [case[1:] for case in DETAIL_KEYS], ids=[case[0] for case in DETAIL_KEYS]
)
def test_detail_keys_merge_only_when_they_spell_the_same_text(given, expected):
    """Keys that are str subclasses send the details through the merging of equal spellings; only
    keys with the very same text may merge (the first keeps its place, the last value wins)."""
    details = sdk.PollOutcome.error("c", "m", given()).error_details
    assert list(details.items()) == expected
    assert all(type(key) is str for key in details)


def released_view():
    view = memoryview(b"ab")
    view.release()
    return view


MEMORYVIEWS = [
    ("contiguous", lambda: memoryview(b"abc")),
    ("strided", lambda: memoryview(b"abcdef")[::2]),
    ("reversed", lambda: memoryview(bytearray(b"xyz"))[::-1]),
    ("empty", lambda: memoryview(b"")),
    ("unsigned array", lambda: memoryview(array("B", [0, 128, 255]))),
    ("signed in range", lambda: memoryview(array("b", [1, 2]))),
    ("signed negative", lambda: memoryview(array("b", [1, -2]))),
    ("wide items", lambda: memoryview(array("H", [1, 255]))),
    ("wide item too big", lambda: memoryview(array("H", [1, 256]))),
    ("char format", lambda: memoryview(b"ab").cast("c")),
    ("two-dimensional", lambda: memoryview(b"abcd").cast("B", [2, 2])),
]


@pytest.mark.parametrize("make", [m for _, m in MEMORYVIEWS], ids=[n for n, _ in MEMORYVIEWS])
def test_memoryview_reads_as_its_items_would(probe, make):
    """A memoryview gives the bytes its iteration yields, or the error that iteration gives."""
    try:
        items = [operator.index(item) for item in iter(make())]
        if not all(0 <= item <= 255 for item in items):
            raise OverflowError(OUT_OF_RANGE)
        expected = bytes(items)
    except BaseException as error:  # noqa: B036 - compare with whatever iteration raised
        with pytest.raises(type(error)) as excinfo:
            probe.convert("bytes", make(), "p")
        assert str(excinfo.value) == str(error)
        return
    assert probe.convert("bytes", make()) == expected


def test_released_memoryview(probe):
    with pytest.raises(ValueError) as excinfo:
        probe.convert("bytes", released_view(), "p")
    assert_error(excinfo, ValueError, "operation forbidden on released memoryview object", "p")


def test_large_inputs_round_trip(probe):
    values = list(range(200_000))
    assert probe.convert("u32_list", values) == values
    blob = bytes(range(256)) * 4096
    assert probe.convert("bytes", blob) == blob
    assert probe.convert("bytes", bytearray(blob)) == blob
