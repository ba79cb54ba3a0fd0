"""Numeric arrays read from their buffers: an exact memoryview, array.array or numpy.ndarray with a
one-dimensional C-contiguous buffer of native numbers is read in one pass by the list rule with
the f32, u8, u32 and u64 element rules (and by the byte string rule), and gives exactly what the
element-wise conversion of the same items gives: the same values, or at the first item refused
the same exception, text and note. Everything else keeps the element-wise path."""

import ctypes
import math
import struct
import subprocess
import sys
import textwrap
from array import array

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vanzel_plugin_sdk as sdk

try:
    import numpy as np
except ImportError:  # NumPy's cases skip; array.array and memoryview still run
    np = None

needs_numpy = pytest.mark.skipif(np is None, reason="NumPy is not importable here")


def numpy_case(*values, id=None):
    return pytest.param(*values, id=id, marks=needs_numpy)

INTEGER_FORMATS = "bBhHiIlLqQ"
FLOAT_FORMATS = "fd"
LIST_RULES = ["f32_list", "u8_list", "u32_list", "u64_list", "bytes"]
# The bounds of each target and one past them; and integers that single precision rounds
# differently when they are first rounded to double precision, as element-wise conversion does.
TARGET_EDGES = [-1, 0, 1, 255, 256, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1,
                2**60 + 2**36 + 1, -(2**60 + 2**36 + 1), 2**63 + 2**39 + 1]
FLOAT_EDGES = [
    math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
    1e-45, 1.401298464324817e-45, 1.1754942106924411e-38, 3.4028234663852886e38, 3.4028235677973366e38,
    1e39, -1e39, 0.1, 16777217.0,
]


def integer_range(fmt):
    bits = 8 * struct.calcsize(fmt)
    return (0, 2**bits - 1) if fmt.isupper() else (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1)


def items_of(fmt):
    """Values that fit the format: its own bounds, each target's bounds and one past them."""
    if fmt in FLOAT_FORMATS:
        width = 32 if fmt == "f" else 64
        edges = [v for v in FLOAT_EDGES if fmt == "d" or not math.isfinite(v) or abs(v) <= 3.4028234663852886e38]
        return st.one_of(st.sampled_from(edges), st.floats(width=width))
    low, high = integer_range(fmt)
    edges = [v for v in TARGET_EDGES + [low, low + 1, high - 1, high] if low <= v <= high]
    return st.one_of(st.sampled_from(edges), st.integers(low, high))


def unaligned(values, dtype):
    """A NumPy array at an odd address: NumPy exports a wider item with the prefix `=`."""
    dtype = np.dtype(dtype)
    raw = bytearray(1 + len(values) * dtype.itemsize)
    raw[1:] = np.array(values, dtype=dtype).tobytes()
    return np.frombuffer(raw, dtype, len(values), 1)


# Every exporter the fast path takes, each made from a format and a list of values.
EXPORTERS = {
    "array": lambda fmt, values: array(fmt, values),
    "memoryview": lambda fmt, values: memoryview(array(fmt, values)),
}
if np is not None:
    EXPORTERS["ndarray"] = lambda fmt, values: np.array(values, dtype=fmt)
    EXPORTERS["unaligned ndarray"] = lambda fmt, values: unaligned(values, np.dtype(fmt))


def outcome(probe, rule, value):
    """('ok', read-back made comparable) or ('error', type, text, notes)."""
    try:
        result = probe.convert(rule, value, "p")
    except Exception as error:  # noqa: BLE001 - the very exception is what is compared
        return ("error", type(error), str(error), getattr(error, "__notes__", None))
    if isinstance(result, bytes):
        return ("ok", result)
    return ("ok", [("nan",) if math.isnan(v) else (v, math.copysign(1.0, v)) if isinstance(v, float) else v
                   for v in result])


@st.composite
def arrays(draw):
    fmt = draw(st.sampled_from(INTEGER_FORMATS + FLOAT_FORMATS))
    exporter = draw(st.sampled_from(sorted(EXPORTERS)))
    values = draw(st.lists(items_of(fmt), max_size=12))
    return exporter, fmt, values


@pytest.mark.parametrize("rule", LIST_RULES)
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(case=arrays())
def test_buffer_read_equals_element_wise(probe, rule, case):
    exporter, fmt, values = case
    value = EXPORTERS[exporter](fmt, values)
    items = list(value)  # what the element-wise path converts: the iteration's items
    takes_floats = rule == "f32_list"
    # The case really exercises the fast path where it applies.
    assert probe.reads_buffer(value, takes_floats) is (takes_floats or fmt in INTEGER_FORMATS)
    fast = outcome(probe, rule, value)
    assert fast == outcome(probe, rule, items)
    if fast[0] == "error":
        assert fast[3] is None or fast[3] == ["while processing 'p'"]


@pytest.mark.parametrize("fmt", ["n", "N"])
def test_memoryview_size_formats(probe, fmt):
    view = memoryview(array("q", [0, 1, 2**31, -5 if fmt == "n" else 5])).cast("B").cast(fmt)
    assert probe.reads_buffer(view, False)
    for rule in LIST_RULES:
        assert outcome(probe, rule, view) == outcome(probe, rule, list(view))


@pytest.mark.parametrize("fmt, values", [("@d", [1.5, -0.0, 1e39]), ("@i", [0, 7, -1]), ("@Q", [0, 2**32, 2**64 - 1])])
def test_memoryview_with_explicit_native_order(probe, fmt, values):
    """`@` says native sizes and order as no prefix does: read from the buffer, as element-wise."""
    view = memoryview(array(fmt[1], values)).cast("B").cast(fmt)
    assert probe.reads_buffer(view, True)
    for rule in LIST_RULES:
        assert outcome(probe, rule, view) == outcome(probe, rule, list(view))


class IteratesOtherwise(array):
    def __iter__(self):
        return iter([7] * len(self))


def ndarray_subclass(values):
    class NdarraySubclass(np.ndarray):
        def __iter__(self):
            return iter([7.0] * len(self))

    return np.array(values).view(NdarraySubclass)


def bool_view():
    return memoryview(bytes([0, 1, 1])).cast("?")


# Arrays the fast path leaves to the element-wise path: (make, takes floats), by name.
ELEMENT_WISE = [
    pytest.param(lambda: IteratesOtherwise("i", [1, 2, 3]), True, id="array subclass overriding __iter__"),
    numpy_case(lambda: ndarray_subclass([0.0, 1.0, 2.0]), True, id="ndarray subclass overriding __iter__"),
    pytest.param(lambda: memoryview(array("i", [1, 2, 3, 4]))[::2], True, id="strided memoryview"),
    pytest.param(lambda: memoryview(array("d", [1.5, 2.5]))[::-1], True, id="reversed memoryview"),
    numpy_case(lambda: np.arange(8, dtype=np.float32)[::2], True, id="strided ndarray"),
    numpy_case(lambda: np.zeros((2, 2), dtype=np.float32), True, id="two-dimensional ndarray"),
    pytest.param(lambda: memoryview(bytes(4)).cast("B", [2, 2]), True, id="two-dimensional memoryview"),
    numpy_case(lambda: np.array(1.5, dtype=np.float32), True, id="zero-dimensional ndarray"),
    numpy_case(lambda: np.array([1.5, -2.0, 1e39], dtype=">f8"), True, id="big-endian float ndarray"),
    numpy_case(lambda: np.array([1, 300, -1], dtype=">i4"), False, id="big-endian integer ndarray"),
    numpy_case(lambda: np.array([True, False, True]), True, id="bool ndarray"),
    numpy_case(lambda: np.array([True, False, True]), False, id="bool ndarray, integer rule"),
    pytest.param(bool_view, False, id="bool memoryview"),
    numpy_case(lambda: np.array([1.5, 65504.0], dtype=np.float16), True, id="half-precision ndarray"),
    numpy_case(lambda: np.array([1 + 2j], dtype=np.complex64), True, id="complex ndarray"),
    numpy_case(lambda: np.array([0.5 - 1j, 2.0], dtype=np.complex128), True, id="double complex ndarray"),
    numpy_case(lambda: np.array([1 + 0j, 2 + 0j], dtype=np.complex64), False, id="complex ndarray, integer rule"),
    numpy_case(lambda: np.array([1, 2.5, 3], dtype=object), True, id="object ndarray"),
    pytest.param(lambda: memoryview(b"ab").cast("c"), False, id="char memoryview"),
    pytest.param(lambda: array("d", [1.0, 2.0]), False, id="float array, integer rule"),
    numpy_case(lambda: np.array([1.0, 2.0]), False, id="float ndarray, integer rule"),
    numpy_case(lambda: memoryview(unaligned([1, 2], np.int32)), True, id="standard-size memoryview"),
    pytest.param(lambda: memoryview((ctypes.c_double.__ctype_be__ * 2)(1.5, 2.5)), True, id="big-endian ctypes memoryview"),
    pytest.param(lambda: memoryview((ctypes.c_double.__ctype_le__ * 2)(1.5, 2.5)), True, id="little-endian ctypes memoryview"),
    pytest.param(lambda: b"\x01\x02", False, id="bytes"),
    pytest.param(lambda: bytearray(b"\x01\x02"), False, id="bytearray"),
]


@pytest.mark.filterwarnings("ignore:Casting complex values", "ignore:In future, it will be an error")
@pytest.mark.parametrize("make, takes_floats", ELEMENT_WISE)
def test_other_arrays_take_the_element_wise_path(probe, make, takes_floats):
    value = make()
    assert probe.reads_buffer(value, takes_floats) is False
    rules = ["f32_list"] if takes_floats else ["u8_list", "u32_list", "u64_list"]
    for rule in rules:
        try:
            items = list(value)
        except Exception:  # noqa: BLE001 - not iterable as a whole: the same error both ways
            items = value
        assert outcome(probe, rule, value) == outcome(probe, rule, items)


def numpy_bool_refuses_index():
    """Whether this NumPy's bool scalar refuses `__index__` (older ones only warn)."""
    if np is None:
        return False
    import operator
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            operator.index(np.True_)
        except TypeError:
            return True
    return False


BOOL_REFUSES_INDEX = numpy_bool_refuses_index()


@pytest.mark.filterwarnings("ignore:Casting complex values", "ignore:In future, it will be an error")
@pytest.mark.parametrize(
    "rule, make, differs_from_tolist",
    [
        numpy_case("f32_list", lambda: np.array([1 + 2j, -3.5 + 0j], dtype=np.complex64), True, id="complex, float rule"),
        numpy_case("f32_list", lambda: np.array([0.5 - 1j], dtype=np.complex128), True, id="double complex, float rule"),
        numpy_case("u32_list", lambda: np.array([True, False, True]), BOOL_REFUSES_INDEX, id="bool, u32 rule"),
        numpy_case("u8_list", lambda: np.array([False, True]), BOOL_REFUSES_INDEX, id="bool, u8 rule"),
    ],
)
def test_numpy_items_convert_as_iterating_the_array_gives_not_as_tolist(probe, rule, make, differs_from_tolist):
    """An array gives what its iteration gives (`list(arr)`): NumPy's own scalars with their own
    conversions. For complex and bool arrays that is not what `arr.tolist()` gives: a NumPy
    complex converts to its real part (with NumPy's warning) where a Python complex is refused,
    and where NumPy's bool refuses `__index__` (recent releases) it is refused where an int is taken
    while a Python bool passes."""
    value = make()
    got = outcome(probe, rule, value)
    assert got == outcome(probe, rule, list(value))
    assert (got != outcome(probe, rule, value.tolist())) is differs_from_tolist
    if value.dtype.kind == "c":
        assert got == outcome(probe, rule, [float(np.float32(v.real)) for v in value.tolist()])


def test_a_subclass_is_read_through_its_own_iteration(probe):
    assert probe.convert("u32_list", IteratesOtherwise("i", [1, 2, 3])) == [7, 7, 7]
    assert sdk.ResidueTermScores(1, 2, IteratesOtherwise("f", [1.0, 2.0])).terms == [7.0, 7.0]


def test_a_subclass_put_in_place_of_array_array_before_the_first_import_is_not_read_as_one():
    """Whatever stands at `array.array` when the module is first imported, only the array
    module's own type is read from its buffer: a subclass put there still goes through its own
    iteration, and the real type keeps the buffer read."""
    script = textwrap.dedent(
        """
        import array
        real = array.array
        class Replaced(real):
            def __iter__(self):
                return iter([7] * len(self))
        array.array = Replaced
        import vanzel_plugin_sdk as sdk, _vanzel_probe as probe
        print(sdk.ResidueTermScores(1, 2, Replaced("f", [1.0, 2.0])).terms)
        print(probe.convert("u32_list", Replaced("I", [1, 2, 3]), "p"))
        print(probe.reads_buffer(Replaced("d", [1.0, 2.0]), True), probe.reads_buffer(real("d", [1.0, 2.0]), True))
        print(sdk.ResidueTermScores(1, 2, real("f", [1.0, 2.0])).terms)
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["[7.0, 7.0]", "[7, 7, 7]", "False True", "[1.0, 2.0]"]


@needs_numpy
def test_an_ndarray_subclass_is_read_through_its_own_iteration(probe):
    assert probe.convert("f32_list", ndarray_subclass([0.0, 1.0, 2.0])) == [7.0, 7.0, 7.0]
    assert sdk.ResidueTermScores(1, 2, ndarray_subclass([0.0, 1.0])).terms == [7.0, 7.0]


@needs_numpy
def test_standard_size_memoryview_is_refused_as_its_iteration_refuses(probe):
    view = memoryview(unaligned([1, 2], np.int32))
    assert view.format == "=i"
    with pytest.raises(NotImplementedError) as excinfo:
        probe.convert("u32_list", view, "p")
    with pytest.raises(NotImplementedError) as iteration:
        list(view)
    assert str(excinfo.value) == str(iteration.value)


# The first refused item decides the error, exactly as element by element.
REFUSED = [
    numpy_case("u32_list", lambda: np.array([1, 2, -1, 2**40], dtype=np.int64), OverflowError,
     "out of range integral type conversion attempted"),
    ("u32_list", lambda: array("Q", [1, 2**32]), OverflowError, "out of range integral type conversion attempted"),
    ("u8_list", lambda: memoryview(array("h", [255, 256])), OverflowError,
     "out of range integral type conversion attempted"),
    numpy_case("u8_list", lambda: np.array([0, 2**63], dtype=np.uint64), OverflowError,
     "Python int too large to convert to C long"),
    ("bytes", lambda: array("Q", [2**64 - 1]), OverflowError, "Python int too large to convert to C long"),
    numpy_case("bytes", lambda: np.array([-1], dtype=np.int8), OverflowError, "out of range integral type conversion attempted"),
    ("u64_list", lambda: array("b", [0, -128]), OverflowError, "can't convert negative int to unsigned"),
    numpy_case("u64_list", lambda: np.array([5, -1], dtype=np.int16), OverflowError, "can't convert negative int to unsigned"),
]


@pytest.mark.parametrize("rule, make, exc_type, message", REFUSED)
def test_refused_item_gives_the_element_wise_error(probe, raises, rule, make, exc_type, message):
    raises(exc_type, message, "p", probe.convert, rule, make(), "p")
    raises(exc_type, message, "p", probe.convert, rule, list(make()), "p")


def released_view():
    view = memoryview(array("f", [1.0, 2.0]))
    view.release()
    return view


@pytest.mark.parametrize("rule", LIST_RULES)
def test_released_memoryview_is_refused_as_iteration_refuses(probe, raises, rule):
    assert probe.reads_buffer(released_view(), True) is False
    raises(ValueError, "operation forbidden on released memoryview object", "p", probe.convert, rule,
           released_view(), "p")


@pytest.mark.parametrize("values", [[1, 2, 3], [1, -2, 3], []], ids=["read", "refused", "empty"])
def test_the_buffer_is_released_after_every_outcome(probe, values):
    """An array with an export held cannot grow, and a view with one cannot be released."""
    for rule in LIST_RULES:
        grown = array("i", values)
        view = memoryview(array("i", values))
        for value in (grown, view):
            try:
                probe.convert(rule, value)
            except OverflowError:
                pass
        grown.append(4)
        view.release()


def test_the_buffer_is_read_not_copied_before(probe):
    """Values come from the buffer at the time of the call; a later change is not seen."""
    data = array("f", [1.0, 2.0])
    row = sdk.ResidueTermScores(1, 2, data)
    data[0] = 9.0
    assert row.terms == [1.0, 2.0]


@needs_numpy
def test_large_arrays(probe):
    values = np.arange(200_000, dtype=np.uint32)
    assert probe.convert("u32_list", values) == values.tolist()
    assert probe.convert("u64_list", values.astype(np.int64)) == values.tolist()
    doubles = np.linspace(-1e40, 1e40, 100_001)
    with np.errstate(over="ignore"):
        assert probe.convert("f32_list", doubles) == doubles.astype(np.float32).tolist()
    blob = np.arange(1 << 20, dtype=np.uint32).astype(np.uint8)
    assert probe.convert("bytes", blob) == blob.tobytes()


# ---- narrowing in bulk ----------------------------------------------------------------------
# Arrays of doubles are narrowed to single precision by a loop that the compiler vectorises (two
# items to an instruction, the last few one by one): every lane must narrow as the element rule
# does, NaN payloads, signalling NaNs, subnormals, ties and overflow included.

# (bits of a double, bits of the single that the element rule makes of it)
NARROWED = [
    pytest.param(0x7FF8000000000000, 0x7FC00000, id="quiet NaN"),
    pytest.param(0xFFF8000000000000, 0xFFC00000, id="negative quiet NaN"),
    pytest.param(0x7FF8000000000001, 0x7FC00000, id="NaN payload below the single's bits"),
    pytest.param(0x7FF8000020000000, 0x7FC00001, id="NaN payload in the single's lowest bit"),
    pytest.param(0x7FFFFFFFFFFFFFFF, 0x7FFFFFFF, id="NaN with every payload bit"),
    pytest.param(0x7FF0000000000001, 0x7FC00000, id="signalling NaN, low payload"),
    pytest.param(0x7FF4000000000000, 0x7FE00000, id="signalling NaN, top payload bit"),
    pytest.param(0xFFF00000E0000000, 0xFFC00007, id="negative signalling NaN, low kept bits"),
    pytest.param(0x7FF7FFFFFFFFFFFF, 0x7FFFFFFF, id="signalling NaN with every payload bit"),
    pytest.param(0x7FF0000000000000, 0x7F800000, id="infinity"),
    pytest.param(0xFFF0000000000000, 0xFF800000, id="negative infinity"),
    pytest.param(0x7FEFFFFFFFFFFFFF, 0x7F800000, id="largest double"),
    pytest.param(0xFFEFFFFFFFFFFFFF, 0xFF800000, id="most negative double"),
    pytest.param(0x47EFFFFFE0000000, 0x7F7FFFFF, id="largest single"),
    pytest.param(0x47EFFFFFEFFFFFFF, 0x7F7FFFFF, id="just under half an ulp above the largest single"),
    pytest.param(0x47EFFFFFF0000000, 0x7F800000, id="half an ulp above the largest single"),
    pytest.param(0xC7EFFFFFF0000000, 0xFF800000, id="half an ulp below the most negative single"),
    pytest.param(0x0000000000000000, 0x00000000, id="zero"),
    pytest.param(0x8000000000000000, 0x80000000, id="negative zero"),
    pytest.param(0x0000000000000001, 0x00000000, id="smallest double"),
    pytest.param(0x8000000000000001, 0x80000000, id="smallest negative double"),
    pytest.param(0x36A0000000000000, 0x00000001, id="smallest single"),
    pytest.param(0x3690000000000000, 0x00000000, id="half the smallest single, a tie to zero"),
    pytest.param(0x3690000000000001, 0x00000001, id="just over half the smallest single"),
    pytest.param(0x36A8000000000000, 0x00000002, id="subnormal tie to even"),
    pytest.param(0x380FFFFFC0000000, 0x007FFFFF, id="largest subnormal single"),
    pytest.param(0x380FFFFFE0000000, 0x00800000, id="tie between the subnormals and the normals"),
    pytest.param(0x3810000000000000, 0x00800000, id="smallest normal single"),
    pytest.param(0x3FF0000010000000, 0x3F800000, id="tie down to even"),
    pytest.param(0x3FF0000010000001, 0x3F800001, id="just over a tie"),
    pytest.param(0x3FF0000030000000, 0x3F800002, id="tie up to even"),
    pytest.param(0x3FB999999999999A, 0x3DCCCCCD, id="0.1"),
    pytest.param(0x4170000010000000, 0x4B800000, id="16777217"),
    pytest.param(0xC170000030000000, 0xCB800002, id="-16777219"),
]
NARROWED_BITS = [param.values for param in NARROWED]


def widened_bits(single):
    """The bits of the double that a single's bits read back as (a NaN keeps its payload)."""
    if single & 0x7F800000 == 0x7F800000 and single & 0x7FFFFF:
        return (single >> 31) << 63 | 0x7FF << 52 | (single & 0x7FFFFF) << 29
    return struct.unpack("<Q", struct.pack("<d", struct.unpack("<f", struct.pack("<I", single))[0]))[0]


def bits(values):
    return [struct.unpack("<Q", struct.pack("<d", value))[0] for value in values]


def doubles_exported(by, raw):
    """Doubles with the bits of `raw` (native order), exported `by` one of the fast path's kinds."""
    if by == "array":
        value = array("d")
        value.frombytes(raw)
        return value
    if by == "memoryview":
        return memoryview(raw).cast("d")
    if by == "unaligned memoryview":
        return memoryview(b"\0" + raw)[1:].cast("d")
    if by == "ndarray":
        return np.frombuffer(raw, np.float64)
    return np.frombuffer(b"\0" + raw, np.float64, offset=1)


@pytest.mark.parametrize("double, single", NARROWED)
def test_the_element_rule_narrows_so(probe, double, single):
    """The table itself, item by item: each double given alone as a Python float."""
    value = struct.unpack("<d", struct.pack("<Q", double))[0]
    assert bits(probe.convert("f32_list", [value])) == [widened_bits(single)]


@pytest.mark.parametrize(
    "by",
    ["array", "memoryview", "unaligned memoryview", numpy_case("ndarray"), numpy_case("unaligned ndarray")],
)
def test_doubles_narrow_in_bulk_as_item_by_item(probe, by):
    """The whole table in one array, at each offset from 0 to 7, so that every value passes
    through every lane of the vector loop and through the one-by-one end, aligned and not."""
    pattern = [double for double, _ in NARROWED_BITS]
    expected = [widened_bits(single) for _, single in NARROWED_BITS]
    for offset in range(8):
        padded = [0] * offset + pattern * 3 + [0] * (7 - offset)
        value = doubles_exported(by, struct.pack(f"={len(padded)}Q", *padded))
        assert probe.reads_buffer(value, True)
        narrowed = bits(probe.convert("f32_list", value))
        assert narrowed == bits(probe.convert("f32_list", list(value)))
        assert narrowed[offset : offset + 3 * len(pattern)] == expected * 3, offset
        report = sdk.ScoreReport([], value, [])
        assert bits(report.whole_pose_terms) == narrowed


TAKEN_UP_TO = {"u8_list": 255, "bytes": 255, "u32_list": 2**32 - 1, "u64_list": 2**64 - 1}


@pytest.mark.parametrize("fmt", INTEGER_FORMATS)
@pytest.mark.parametrize("rule", LIST_RULES)
def test_integers_convert_in_bulk_as_item_by_item(probe, fmt, rule):
    """Every integer edge of the format at every lane, and each refusal where it stands: an array
    read whole gives what the element-wise conversion of its items gives."""
    low, high = integer_range(fmt)
    edges = [v for v in TARGET_EDGES + [low, low + 1, high - 1, high] if low <= v <= high]
    for offset in range(8):
        value = array(fmt, [0] * offset + edges * 3)
        assert outcome(probe, rule, value) == outcome(probe, rule, list(value))
        taken = [v for v in edges if 0 <= v <= TAKEN_UP_TO[rule]] if rule != "f32_list" else edges
        value = array(fmt, [0] * offset + taken * 3 + [1] * (7 - offset))
        whole = outcome(probe, rule, value)
        assert whole[0] == "ok"
        assert whole == outcome(probe, rule, list(value))


# ---- the public surface ---------------------------------------------------------------------


@needs_numpy
@pytest.mark.parametrize("dtype", ["float32", "float64", "int32", "uint64"])
def test_score_report_from_numpy_rows(dtype):
    matrix = (np.arange(60).reshape(20, 3) / 7).astype(dtype)
    totals = matrix.sum(axis=0)
    report = sdk.ScoreReport(["a", "b", "c"], totals, [sdk.ResidueTermScores(1, i, r) for i, r in enumerate(matrix)])
    expected = sdk.ScoreReport(["a", "b", "c"], list(totals),
                               [sdk.ResidueTermScores(1, i, list(r)) for i, r in enumerate(matrix)])
    assert report.whole_pose_terms == expected.whole_pose_terms
    assert [r.terms for r in report.per_residue_terms] == [r.terms for r in expected.per_residue_terms]


@pytest.mark.parametrize(
    "make",
    [
        numpy_case(lambda b: np.frombuffer(b, dtype=np.uint8), id="ndarray"),
        pytest.param(lambda b: array("B", b), id="array"),
        pytest.param(lambda b: memoryview(array("B", b)), id="memoryview"),
    ],
)
def test_assembly_from_unsigned_bytes(make):
    blob = bytes(range(256)) * 16
    assert sdk.PollOutcome.final_(make(blob)).assembly == blob
    assert sdk.PollOutcome.pending(make(b"")).assembly == b""


def test_public_errors_keep_their_note(raises):
    raises(OverflowError, "out of range integral type conversion attempted", "assembly",
           sdk.PollOutcome.final_, array("i", [1, 256]))
    raises(TypeError, "'float' object cannot be interpreted as an integer", "assembly",
           sdk.PollOutcome.final_, array("d", [1.0]))


@needs_numpy
@pytest.mark.skipif(sys.byteorder != "little", reason="the standard-size prefix of this machine")
def test_unaligned_ndarray_is_read(probe):
    value = unaligned([1.5, -2.25], np.float64)
    assert memoryview(value).format == "=d"
    assert probe.reads_buffer(value, True)
    assert probe.convert("f32_list", value) == [1.5, -2.25]


# ---- NumPy arrays read from their header ----------------------------------------------------
# Exporting a buffer costs a NumPy array more than reading a short row does, so once an array of
# NumPy's type has exported a buffer that its object header agrees with, arrays of that type are
# read from their header. A runtime starts with no type trusted: these run in fresh processes.


def run_fresh(script):
    """Runs `script` in a new interpreter; its assertion failures fail the test."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


@needs_numpy
def test_numpy_header_is_trusted_once_a_buffer_agreed():
    run_fresh("""
        import numpy as np
        import _vanzel_probe as probe

        one = np.array([1.5], np.float32)
        assert probe.convert("f32_list", one) == [1.5]
        assert not probe.ndarray_header_confirmed(one)  # one item shows no stride
        wide = np.array([1, 2, 3], np.int64)
        assert probe.convert("f32_list", wide) == [1.0, 2.0, 3.0]
        assert probe.ndarray_header_confirmed(wide)
        assert probe.ndarray_header_confirmed(np.zeros((2, 2)))  # the type, whatever the array
    """)


@needs_numpy
def test_the_header_read_leaves_to_the_element_wise_path_what_the_buffer_read_does():
    run_fresh("""
        import numpy as np
        import _vanzel_probe as probe

        cases = [  # (array, takes floats, read in one pass); none can confirm the header
            (np.arange(8, dtype=np.float32)[::2], True, False),
            (np.zeros((2, 2), np.float32), True, False),
            (np.array(1.5, np.float32), True, False),
            (np.array([1.5, -2.0], ">f8"), True, False),
            (np.array([True, False]), False, False),
            (np.array([1.5, 65504.0], np.float16), True, False),
            (np.array([1.0, 2.0]), False, False),
            (np.array([1, 2.5], dtype=object), True, False),
            (np.arange(8, dtype=np.float32)[::8], True, True),  # one item: any stride is contiguous
            (np.zeros(0, np.float64)[::-1], True, True),
        ]

        def outcomes():
            return [probe.reads_buffer(value, takes_floats) for value, takes_floats, _ in cases]

        expected = [read for _, _, read in cases]
        assert outcomes() == expected  # from the buffer export
        assert not probe.ndarray_header_confirmed(cases[0][0])
        assert probe.reads_buffer(np.array([1, 2], "<i2"), False)
        assert probe.ndarray_header_confirmed(cases[0][0])
        assert outcomes() == expected  # from the header
        assert probe.reads_buffer(np.array([3, 4], np.uint8), False)
    """)


@needs_numpy
def test_before_the_header_is_trusted_numpy_arrays_are_read_from_their_buffer():
    """The first arrays of a runtime take the buffer export, NumPy's `=` formats included."""
    run_fresh("""
        import numpy as np
        import _vanzel_probe as probe

        raw = bytearray(17)
        raw[1:] = np.array([1.5, -2.25]).tobytes()
        value = np.frombuffer(raw, np.float64, 2, 1)
        assert memoryview(value).format == "=d"
        assert not probe.ndarray_header_confirmed(value)
        assert probe.reads_buffer(value, True)
        assert probe.convert("f32_list", value) == [1.5, -2.25]
        assert probe.ndarray_header_confirmed(value)
    """)


# How a fake array's header lies; each still exports an honest buffer of its values.
HEADER_LIES = ["data", "nd", "length", "stride", "no dtype", "small dtype", "float32 dtype", "dtype character",
               "user dtype", "negative dtype", "other byte order"]


def test_a_type_whose_header_disagrees_is_never_read_from_it():
    """Static types named numpy.ndarray that are not NumPy's: each liar is read, right, from its
    buffer every time; the small one's memory is never read as a header; and once an honest
    type is trusted, it is read without exporting, and no second type is trusted."""
    run_fresh(f"""
        import _vanzel_probe as probe

        values = [1.5, -2.0, 3.25]
        for lie in {HEADER_LIES!r}:
            fake = probe.fake_ndarray(values, lie)
            for _ in range(2):
                assert probe.convert("f32_list", fake) == values, lie
            assert probe.fake_ndarray_exports(fake) == 2, lie
            assert not probe.ndarray_header_confirmed(fake), lie
        small = probe.small_fake_ndarray(values)
        assert type(small).__name__ == "ndarray" and type(small).__module__ == "numpy"
        assert probe.convert("f32_list", small) == values
        assert not probe.ndarray_header_confirmed(small)

        honest = probe.fake_ndarray(values, "none")
        assert probe.convert("f32_list", honest) == values
        assert probe.ndarray_header_confirmed(honest)
        assert probe.convert("f32_list", honest) == values
        assert probe.convert("f32_list", probe.fake_ndarray([4.0, 5.0], "none")) == [4.0, 5.0]
        assert probe.fake_ndarray_exports(honest) == 1
        try:  # floats for an integer rule: element-wise, and refused there
            probe.convert("u32_list", honest)
        except TypeError as error:
            assert str(error) == "'float' object cannot be interpreted as an integer"
        else:
            raise AssertionError("floats were taken by an integer rule")

        assert probe.convert("f32_list", small) == values
        assert not probe.ndarray_header_confirmed(small)
    """)
