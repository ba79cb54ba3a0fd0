"""The Python surface of vanzel_plugin_wire: pickling and copying of every class, unpickling in a
fresh process, to_builtins, the errors of every function, and what the module documents about
itself (names, signatures, docstrings, the stub's docstrings)."""

import ast
import copy
import inspect
import json
import math
import pickle
import pickletools
import struct
import subprocess
import sys
import textwrap
from array import array
from pathlib import Path

import pytest

import vanzel_plugin_sdk as sdk
import vanzel_plugin_wire as wire

P = sdk.PollOutcome
U32 = 2**32 - 1
U64 = 2**64 - 1
TIMEOUT = 120


def f32(bits):
    """The float32 of the bit pattern `bits`, as a Python float."""
    return struct.unpack("<f", struct.pack("<I", bits))[0]


# Floats that only a bitwise comparison tells apart: NaNs with payloads and either sign, the
# signed zeros, the infinities, the largest float32 and the smallest subnormal.
ODD_FLOATS = [f32(0x7FC00001), f32(0xFFC12345), f32(0x7FFFFFFF), -0.0, 0.0, math.inf, -math.inf,
              f32(0x7F7FFFFF), f32(0x00000001), -f32(0x00000001), 0.1]  # fmt: skip
NAMES = ["fa_atr", "", "ü€𝄞", "nul\x00inside"]
ROWS = [
    sdk.ResidueTermScores(U64, U32, ODD_FLOATS),
    sdk.ResidueTermScores(0, 0, []),
    # A row that names no residue is made by the decoder only (the constructor always sets one).
    wire.decode_residue_term_scores(b"\x12\x08" + struct.pack("<ff", -0.0, f32(0x7FC00002))),
]
BONUSES = [sdk.BonusContribution("ü€𝄞", -0.0), sdk.BonusContribution("", f32(0xFFC12345)),
           sdk.BonusContribution("k", 0.0)]  # fmt: skip
REPORT = sdk.ScoreReport(NAMES, ODD_FLOATS[::-1], ROWS, BONUSES)
EMPTY_REPORT = sdk.ScoreReport([], [], [])
DETAILS = {"b": "2", "a": "1", "ab": "3", "": "", "ü": "\x00€"}

# Every class, PollOutcome in each of its five states, each with values at the edges: largest
# integers, odd floats, empty and absent values told apart.
SAMPLES = {
    "ResidueRef": sdk.ResidueRef(U32, U32),
    "ResidueRef zero": sdk.ResidueRef(0, 0),
    "DispatchContext": sdk.DispatchContext(U32, [sdk.ResidueRef(U32, 0), sdk.ResidueRef(1, U32)],
                                           [sdk.ResidueRef(5, 6)] * 3),  # fmt: skip
    "DispatchContext focused on 0": sdk.DispatchContext(0),
    "DispatchContext empty": sdk.DispatchContext(),
    "ScoreReport": REPORT,
    "ScoreReport empty": EMPTY_REPORT,
    "ResidueTermScores": ROWS[0],
    "ResidueTermScores without residue": ROWS[2],
    "BonusContribution": BONUSES[0],
    "BonusContribution NaN": BONUSES[1],
    "pending": P.pending(bytes(range(256)), -0.0, "stage ü", REPORT),
    "pending bare": P.pending(),
    "pending empty but present": P.pending(b"", 0.0, "", EMPTY_REPORT),
    "checkpoint": P.checkpoint(b"\x00" * 1000, f32(0x7FC00001), "s", REPORT),
    "cancelled": P.cancelled(b"", None),
    "cancelled with score": P.cancelled(b"pose", EMPTY_REPORT),
    "final": P.final_(bytes(range(256)) * 4, REPORT),
    "error": P.error("code ü", "message\x00", DETAILS),
    "error empty": P.error("", "", {}),
}

PICKLE_PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))


def properties(cls):
    return [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]


def plain(value):
    """`value` with every instance replaced by its class and properties, floats by their bits and
    dicts by their items in order: two values are equal only if they are bit for bit the same."""
    if type(value).__module__ == "vanzel_plugin_sdk":
        return (type(value), {name: plain(getattr(value, name)) for name in properties(type(value))})
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, list):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return ("dict", [(plain(k), plain(v)) for k, v in value.items()])
    return (type(value), value)


def same_unordered(value):
    """plain(), with the entries of each dict sorted: the wire message orders a map by its keys."""
    if isinstance(value, tuple) and value[0] == "dict":
        return ("dict", sorted((k, same_unordered(v)) for k, v in value[1]))
    if isinstance(value, tuple) and isinstance(value[1], dict):
        return (value[0], {k: same_unordered(v) for k, v in value[1].items()})
    if isinstance(value, list):
        return [same_unordered(v) for v in value]
    return value


def assert_same_record(copied, original):
    assert type(copied) is type(original)
    assert copied is not original
    assert same_unordered(plain(copied)) == same_unordered(plain(original))


COPIERS = {
    **{f"pickle protocol {p}": (lambda p: lambda o: pickle.loads(pickle.dumps(o, protocol=p)))(p)
       for p in PICKLE_PROTOCOLS},  # fmt: skip
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    "decode(encode())": lambda o: wire._reduce(o)[0](wire.encode(o)),
}


class TestPicklingAndCopying:
    @pytest.mark.parametrize("copier", list(COPIERS))
    @pytest.mark.parametrize("name", list(SAMPLES))
    def test_copy_is_a_new_instance_with_the_same_record_bit_for_bit(self, name, copier):
        original = SAMPLES[name]
        before = plain(original)
        assert_same_record(COPIERS[copier](original), original)
        assert plain(original) == before  # the original is untouched

    def test_a_copy_orders_the_error_details_by_their_bytes(self):
        """The wire message writes a map ordered by its keys' bytes, so a copy's details are the
        same dict in that order, whatever order the original was given."""
        copied = copy.copy(SAMPLES["error"])
        assert copied.error_details == DETAILS
        assert list(copied.error_details) == sorted(DETAILS, key=str.encode)
        assert list(SAMPLES["error"].error_details) == list(DETAILS)

    def test_the_residue_less_row_stays_without_residue(self):
        copied = pickle.loads(pickle.dumps(ROWS[2]))
        assert (copied.entity_id, copied.residue_index) == (None, None)
        assert [struct.pack("<d", t) for t in copied.terms] == [struct.pack("<d", t) for t in ROWS[2].terms]

    @pytest.mark.parametrize("protocol", PICKLE_PROTOCOLS)
    def test_an_instance_pickled_twice_in_one_pickle_stays_one_object(self, protocol):
        row = SAMPLES["ResidueTermScores"]
        loaded = pickle.loads(pickle.dumps([row, row, SAMPLES["ResidueRef"]], protocol=protocol))
        assert loaded[0] is loaded[1]
        assert_same_record(loaded[0], row)
        assert_same_record(loaded[2], SAMPLES["ResidueRef"])

    def test_deepcopy_keeps_shared_instances_shared(self):
        ref = SAMPLES["ResidueRef"]
        holder = {"a": ref, "b": [ref, SAMPLES["final"]]}
        copied = copy.deepcopy(holder)
        assert copied["a"] is copied["b"][0]
        assert copied["a"] is not ref
        assert_same_record(copied["b"][1], SAMPLES["final"])

    @pytest.mark.parametrize("protocol", [p for p in PICKLE_PROTOCOLS if p >= 3])
    @pytest.mark.parametrize("name", list(SAMPLES))
    def test_a_pickle_names_the_decode_function_and_holds_the_message(self, name, protocol):
        """Nothing in the pickle but the class's decode function, found by its name in
        vanzel_plugin_wire, and the bytes of the wire message."""
        obj = SAMPLES[name]
        data = pickle.dumps(obj, protocol=protocol)
        strings = [arg for op, arg, _ in pickletools.genops(data) if isinstance(arg, (str, bytes))]
        decoder = wire._reduce(obj)[0].__name__
        if protocol >= 4:
            assert strings == ["vanzel_plugin_wire", decoder, wire.encode(obj)]
        else:
            assert strings == [f"vanzel_plugin_wire {decoder}", wire.encode(obj)]

    @pytest.mark.parametrize("name", list(SAMPLES))
    def test_reduce_gives_the_decode_function_and_the_message(self, name):
        obj = SAMPLES[name]
        function, args = wire._reduce(obj)
        expected = "decode_" + "".join("_" + c.lower() if c.isupper() else c for c in type(obj).__name__)[1:]
        assert function is getattr(wire, expected)
        assert args == (wire.encode(obj),) and type(args[0]) is bytes

    def test_each_class_is_registered_with_copyreg(self):
        import copyreg

        for name in sdk.__all__:
            assert copyreg.dispatch_table[getattr(sdk, name)] is wire._reduce


def run_python(script, stdin=b""):
    """Runs `script` in a fresh interpreter; its standard output."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], input=stdin, capture_output=True, timeout=TIMEOUT
    )
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout


# Loads a pickle from standard input having imported neither module, and answers with a pickle of
# what was imported before and after, and of the loaded value's data as to_builtins gives it.
LOAD_IN_FRESH_PROCESS = """
import pickle, sys
before = sorted(m for m in sys.modules if m.startswith("vanzel"))
loaded = pickle.loads(sys.stdin.buffer.read())
after = sorted(m for m in sys.modules if m.startswith("vanzel"))
wire = sys.modules["vanzel_plugin_wire"]
data = [(type(o).__module__, type(o).__name__, wire.to_builtins(o)) for o in loaded]
sys.stdout.buffer.write(pickle.dumps((before, after, data)))
"""


def builtins_bits(value):
    """to_builtins() data made comparable bit for bit (floats by their bits)."""
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, list):
        return [builtins_bits(v) for v in value]
    if isinstance(value, dict):
        return {k: builtins_bits(v) for k, v in value.items()}
    return value


class TestFreshProcesses:
    @pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
    def test_a_fresh_process_unpickles_without_importing_anything(self, protocol):
        objects = list(SAMPLES.values())
        before, after, data = pickle.loads(run_python(LOAD_IN_FRESH_PROCESS, pickle.dumps(objects, protocol)))
        assert before == []
        assert after == ["vanzel_plugin_sdk", "vanzel_plugin_wire"]
        assert [(m, n) for m, n, _ in data] == [("vanzel_plugin_sdk", type(o).__name__) for o in objects]
        assert [builtins_bits(d) for _, _, d in data] == [builtins_bits(wire.to_builtins(o)) for o in objects]

    def test_a_process_that_imports_only_the_wire_module_pickles(self):
        """Instances made by the decode functions of a process that imported vanzel_plugin_wire
        alone pickle, and a second fresh process loads them."""
        names = ("final", "error", "ResidueTermScores without residue")
        messages = {name: wire.encode(SAMPLES[name]) for name in names}
        made = run_python(f"""
            import pickle, sys
            import vanzel_plugin_wire as wire
            objects = [wire.decode_poll_outcome({messages['final']!r}),
                       wire.decode_poll_outcome({messages['error']!r}),
                       wire.decode_residue_term_scores({messages['ResidueTermScores without residue']!r})]
            sys.stdout.buffer.write(pickle.dumps(objects))
        """)
        _, after, data = pickle.loads(run_python(LOAD_IN_FRESH_PROCESS, made))
        assert after == ["vanzel_plugin_sdk", "vanzel_plugin_wire"]
        expected = [SAMPLES["final"], SAMPLES["error"], ROWS[2]]
        assert [builtins_bits(d) for _, _, d in data] == [builtins_bits(wire.to_builtins(o)) for o in expected]

    def test_the_bridge_shows_no_address_and_its_removal_is_named(self):
        """The module's bridge lies in the interpreter's dict, which Python code can reach (through
        ctypes, and from 3.13, when the collector tracks that dict, through gc.get_objects()):
        its key shows no address, and vanzel_plugin_wire, imported once the bridge is gone, says
        that it was removed."""
        out = run_python("""
            import ctypes, gc, sys
            import vanzel_plugin_sdk
            get = ctypes.pythonapi.PyInterpreterState_Get
            get.restype = ctypes.c_void_p
            get_dict = ctypes.pythonapi.PyInterpreterState_GetDict
            get_dict.restype, get_dict.argtypes = ctypes.c_void_p, [ctypes.c_void_p]
            # A borrowed reference: a py_object result would be taken as a new one, and the dict
            # would lose a reference at exit (a debug build stops on it).
            state = ctypes.cast(get_dict(get()), ctypes.py_object).value
            found = [o for o in gc.get_objects() if o is state]
            assert found or sys.version_info < (3, 13)
            print(sorted(key for key in state if "vanzel" in str(key)))
            del state["vanzel_plugin_sdk.bridge"]
            try:
                import vanzel_plugin_wire
            except ImportError as error:
                print(error)
        """)
        assert out.decode().splitlines() == [
            "['vanzel_plugin_sdk.bridge']",
            "vanzel_plugin_wire cannot use vanzel_plugin_sdk: the bridge that it leaves in the "
            "interpreter's dict has been removed since it was imported",
        ]

    def test_without_the_wire_module_instances_neither_pickle_nor_copy(self):
        """Pickling and copying are the wire module's: a process that never imported it has
        neither, and has both once it does."""
        out = run_python("""
            import copy, pickle, sys
            import vanzel_plugin_sdk as sdk
            ref = sdk.ResidueRef(1, 2)
            for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
                try:
                    attempt(ref)
                    print("done")
                except TypeError as error:
                    print("cannot" if "cannot pickle" in str(error) else repr(error))
            import vanzel_plugin_wire
            print(copy.copy(ref).residue_index, pickle.loads(pickle.dumps(ref)).entity_id)
        """)
        assert out.decode().split() == ["cannot", "cannot", "cannot", "2", "1"]


# What to_builtins gives, written out: every key, in the order of the class's properties.
REPORT_DATA = {
    "term_names": ["a", "b"],
    "whole_pose_terms": [1.5, -0.0],
    "per_residue_terms": [{"entity_id": U64, "residue_index": 3, "terms": [0.5, 0.10000000149011612]},
                          {"entity_id": None, "residue_index": None, "terms": []}],  # fmt: skip
    "bonus_breakdown": [{"kind": "k", "value": 2.5}],
}
NO_ERROR = {"error_code": None, "error_message": None, "error_details": {}}


def small_report():
    no_residue = wire.decode_residue_term_scores(b"")
    return sdk.ScoreReport(["a", "b"], [1.5, -0.0], [sdk.ResidueTermScores(U64, 3, [0.5, 0.1]), no_residue],
                           [sdk.BonusContribution("k", 2.5)])  # fmt: skip


TO_BUILTINS = [
    ("ResidueRef", lambda: sdk.ResidueRef(U32, 7), {"entity_id": U32, "residue_index": 7}),
    ("DispatchContext", lambda: sdk.DispatchContext(0, [sdk.ResidueRef(1, 2)], [sdk.ResidueRef(3, 4)] * 2),
     {"focused_entity_id": 0, "selection": [{"entity_id": 1, "residue_index": 2}],
      "designable": [{"entity_id": 3, "residue_index": 4}] * 2}),
    ("DispatchContext empty", lambda: sdk.DispatchContext(),
     {"focused_entity_id": None, "selection": [], "designable": []}),
    ("ScoreReport", small_report, REPORT_DATA),
    ("ResidueTermScores", lambda: sdk.ResidueTermScores(2**40, 0, [1.0]),
     {"entity_id": 2**40, "residue_index": 0, "terms": [1.0]}),
    ("ResidueTermScores without residue", lambda: wire.decode_residue_term_scores(b"\x15\x00\x00\x80\x3f"),
     {"entity_id": None, "residue_index": None, "terms": [1.0]}),
    ("BonusContribution", lambda: sdk.BonusContribution("ü", 0.1), {"kind": "ü", "value": 0.10000000149011612}),
    ("pending", lambda: P.pending(b"ab", 0.25, "s", small_report()),
     {"kind": "pending", "assembly": b"ab", "progress": 0.25, "stage": "s", "score": REPORT_DATA, **NO_ERROR}),
    ("pending bare", lambda: P.pending(),
     {"kind": "pending", "assembly": None, "progress": None, "stage": None, "score": None, **NO_ERROR}),
    ("checkpoint", lambda: P.checkpoint(b"", 0.0, ""),
     {"kind": "checkpoint", "assembly": b"", "progress": 0.0, "stage": "", "score": None, **NO_ERROR}),
    ("cancelled", lambda: P.cancelled(b"x"),
     {"kind": "cancelled", "assembly": b"x", "progress": None, "stage": None, "score": None, **NO_ERROR}),
    ("final", lambda: P.final_(b"pose", sdk.ScoreReport([], [], [])),
     {"kind": "final", "assembly": b"pose", "progress": None, "stage": None,
      "score": {"term_names": [], "whole_pose_terms": [], "per_residue_terms": [], "bonus_breakdown": []},
      **NO_ERROR}),
    ("error", lambda: P.error("E42", "went wrong", {"b": "1", "a": ""}),
     {"kind": "error", "assembly": None, "progress": None, "stage": None, "score": None,
      "error_code": "E42", "error_message": "went wrong", "error_details": {"b": "1", "a": ""}}),
]  # fmt: skip


WITHOUT_BYTES = [row for row in TO_BUILTINS if not isinstance(row[2].get("assembly"), bytes)]


def exact_types(value):
    """`value` with the exact type of every part beside it."""
    if isinstance(value, dict):
        return (type(value), [(exact_types(k), exact_types(v)) for k, v in value.items()])
    if isinstance(value, list):
        return (type(value), [exact_types(v) for v in value])
    return (type(value), value)


class TestToBuiltins:
    @pytest.mark.parametrize("make, expected", [row[1:] for row in TO_BUILTINS], ids=[row[0] for row in TO_BUILTINS])
    def test_exact_data(self, make, expected):
        obj = make()
        data = wire.to_builtins(obj)
        # Plain types only, keys in the order of the class's properties, nested dicts in order.
        assert exact_types(data) == exact_types(expected)
        assert list(data) == properties(type(obj))

    @pytest.mark.parametrize("name", list(SAMPLES))
    def test_the_data_is_what_the_properties_read(self, name):
        obj = SAMPLES[name]

        def read(value):
            if type(value).__module__ == "vanzel_plugin_sdk":
                return {p: read(getattr(value, p)) for p in properties(type(value))}
            return [read(v) for v in value] if isinstance(value, list) else value

        assert plain(wire.to_builtins(obj)) == plain(read(obj))

    def test_each_call_gives_new_objects(self):
        outcome = SAMPLES["error"]
        first = wire.to_builtins(outcome)
        first["error_details"]["added"] = "x"
        first["kind"] = "changed"
        assert wire.to_builtins(outcome) == wire.to_builtins(copy.copy(outcome))
        assert "added" not in outcome.error_details

    @pytest.mark.parametrize("make, expected", [r[1:] for r in WITHOUT_BYTES], ids=[r[0] for r in WITHOUT_BYTES])
    def test_records_without_bytes_go_to_json_and_back(self, make, expected):
        assert json.loads(json.dumps(wire.to_builtins(make()))) == expected

    def test_bytes_stay_bytes(self):
        assert wire.to_builtins(SAMPLES["final"])["assembly"] == bytes(range(256)) * 4
        with pytest.raises(TypeError, match="bytes is not JSON serializable"):
            json.dumps(wire.to_builtins(SAMPLES["final"]))


INSTANCE_FUNCTIONS = ["encode", "to_builtins", "_reduce"]


class Plain:
    pass


class TestErrors:
    @pytest.mark.parametrize("function", INSTANCE_FUNCTIONS)
    @pytest.mark.parametrize("value, type_name", [
        (1, "int"), (None, "NoneType"), (True, "bool"), (b"\x08\x01", "bytes"), ("text", "str"),
        (sdk.ResidueRef, "type"), (sdk, "module"), (Plain(), "Plain"), ({"entity_id": 1}, "dict"),
    ])  # fmt: skip
    def test_a_value_of_another_class_is_refused(self, function, value, type_name, raises):
        raises(TypeError,
               f"{function}() takes an instance of ResidueRef, DispatchContext, PollOutcome, ScoreReport, "
               f"ResidueTermScores or BonusContribution, not '{type_name}'",
               None, getattr(wire, function), value)  # fmt: skip

    @pytest.mark.parametrize("function", INSTANCE_FUNCTIONS)
    def test_a_second_copy_of_the_module_is_named(self, function, probe, raises):
        """The probe links its own copy of the classes: an instance of that copy has the same
        class name and is still not one of the instances that this module reads."""
        row = probe.row_without_residue()
        assert type(row).__name__ == "ResidueTermScores" and type(row) is not sdk.ResidueTermScores
        raises(TypeError,
               f"{function}(): the 'ResidueTermScores' object comes from a second copy of the module "
               f"vanzel_plugin_sdk, not the one that vanzel_plugin_wire uses", None, getattr(wire, function), row)

    @pytest.mark.parametrize("function", INSTANCE_FUNCTIONS + ["decode_poll_outcome"])
    def test_one_argument_exactly(self, function):
        with pytest.raises(TypeError, match=r"takes exactly one argument \(0 given\)"):
            getattr(wire, function)()
        with pytest.raises(TypeError, match=r"takes exactly one argument \(2 given\)"):
            getattr(wire, function)(SAMPLES["ResidueRef"], SAMPLES["ResidueRef"])
        with pytest.raises(TypeError, match="takes no keyword arguments"):
            getattr(wire, function)(obj=SAMPLES["ResidueRef"])

    @pytest.mark.parametrize("value, error, message", [
        (1, TypeError, "a bytes-like object is required, not 'int'"),
        (None, TypeError, "a bytes-like object is required, not 'NoneType'"),
        ("\x08\x01", TypeError, "a bytes-like object is required, not 'str'"),
        ([8, 1], TypeError, "a bytes-like object is required, not 'list'"),
        (sdk.ResidueRef(1, 2), TypeError, "a bytes-like object is required, not 'vanzel_plugin_sdk.ResidueRef'"),
        (memoryview(b"\x08\x01\x10\x02")[::2], BufferError, "memoryview: underlying buffer is not C-contiguous"),
    ])  # fmt: skip
    @pytest.mark.parametrize("decoder", [n for n in wire.__all__ if n.startswith("decode_")])
    def test_decode_takes_a_contiguous_buffer(self, decoder, value, error, message):
        with pytest.raises(error) as excinfo:
            getattr(wire, decoder)(value)
        assert type(excinfo.value) is error
        assert str(excinfo.value) in (message, message.replace("vanzel_plugin_sdk.", ""))

    def test_a_released_memoryview_is_refused(self):
        view = memoryview(wire.encode(SAMPLES["ResidueRef"]))
        view.release()
        with pytest.raises(ValueError, match="operation forbidden on released memoryview object"):
            wire.decode_residue_ref(view)

    @pytest.mark.parametrize("data", [
        lambda m: m, lambda m: bytearray(m), lambda m: memoryview(m), lambda m: memoryview(b"xx" + m + b"yy")[2:-2],
        lambda m: array("B", m), lambda m: memoryview(bytearray(m)).cast("c"),
    ], ids=["bytes", "bytearray", "memoryview", "memoryview slice", "array", "cast memoryview"])  # fmt: skip
    def test_decode_reads_any_contiguous_buffer(self, data):
        message = wire.encode(SAMPLES["final"])
        assert_same_record(wire.decode_poll_outcome(data(message)), SAMPLES["final"])

    @pytest.mark.parametrize("good", [True, False])
    def test_decode_lets_go_of_the_buffer(self, good):
        """The exporter is released after a decode, whether it succeeded or not: the bytearray
        can be resized afterwards, and the instance does not see the change."""
        data = bytearray(wire.encode(SAMPLES["pending"]) + (b"" if good else b"\x0a\x05"))
        if good:
            decoded = wire.decode_poll_outcome(data)
        else:
            with pytest.raises(ValueError):
                wire.decode_poll_outcome(data)
        data[:] = b"\x00" * 3  # a BufferError if an export were still held
        if good:
            assert_same_record(decoded, SAMPLES["pending"])

    # The bytes of one message given to another message's decoder: decoded as what its fields
    # mean to the other message (a field of the wrong wire type skipped, as an unknown field),
    # or refused where the bytes break the other message's rules.
    @pytest.mark.parametrize("source, decoder, expected", [
        (sdk.ResidueRef(7, 9), "decode_bonus_contribution", {"kind": "", "value": 0.0}),
        (sdk.ResidueRef(7, 9), "decode_dispatch_context", {"focused_entity_id": 7, "selection": [], "designable": []}),
        (sdk.DispatchContext(5), "decode_residue_ref", {"entity_id": 5, "residue_index": 0}),
        (sdk.BonusContribution("k", 0.5), "decode_score_report",
         {"term_names": ["k"], "whole_pose_terms": [0.5], "per_residue_terms": [], "bonus_breakdown": []}),
        (sdk.ResidueTermScores(2**40, 1, []), "decode_residue_ref", {"entity_id": 0, "residue_index": 0}),
        (sdk.ScoreReport([""], [], []), "decode_poll_outcome",
         {"kind": "pending", "assembly": None, "progress": None, "stage": None, "score": None, **NO_ERROR}),
        (P.pending(b"\xff"), "decode_score_report", "ScoreReport.term_names: invalid UTF-8 at byte 4"),
        (sdk.ScoreReport([], [], []), "decode_poll_outcome", "PollOutcome: none of the five states is given at byte 0"),
    ])  # fmt: skip
    def test_the_message_of_another_class(self, source, decoder, expected):
        message = wire.encode(source)
        if isinstance(expected, str):
            with pytest.raises(ValueError) as excinfo:
                getattr(wire, decoder)(message)
            assert type(excinfo.value) is ValueError and str(excinfo.value) == expected
        else:
            assert wire.to_builtins(getattr(wire, decoder)(message)) == expected

    @pytest.mark.parametrize("decoder", [n for n in wire.__all__ if n.startswith("decode_")])
    def test_every_message_given_to_every_decoder_decodes_or_is_refused_with_value_error(self, decoder):
        for name, obj in SAMPLES.items():
            try:
                decoded = getattr(wire, decoder)(wire.encode(obj))
            except ValueError as error:
                assert type(error) is ValueError and " at byte " in str(error), name
            else:
                assert type(decoded).__name__ == "".join(p.title() for p in decoder[7:].split("_")), name


# ---- what the module says about itself --------------------------------------------------------

STUB = Path(sdk.__file__).parent / "vanzel_plugin_wire-stubs" / "__init__.pyi"
PUBLIC = ["encode", "decode_residue_ref", "decode_dispatch_context", "decode_poll_outcome", "decode_score_report",
          "decode_residue_term_scores", "decode_bonus_contribution", "to_builtins", "describe", "SCHEMA"]  # fmt: skip
SIGNATURES = {
    "encode": "(obj, /)",
    **{name: "(data, /)" for name in PUBLIC if name.startswith("decode_")},
    "to_builtins": "(obj, /)",
    "describe": "()",
    "_reduce": "(obj, /)",
}
FUNCTIONS = list(SIGNATURES)


def stub_docstrings():
    tree = ast.parse(STUB.read_text())
    docs = {"": ast.get_docstring(tree, clean=False)}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and ast.get_docstring(node) is not None:
            docs[node.name] = ast.get_docstring(node, clean=True)
    return docs, tree


class TestWhatTheModuleSays:
    def test_all_and_module_docstring(self):
        assert wire.__all__ == PUBLIC
        assert wire.__doc__.startswith("The records of `vanzel_plugin_sdk` across process boundaries")
        assert set(wire.__all__) | {"_reduce"} == {n for n in vars(wire) if not n.startswith("__")}

    @pytest.mark.parametrize("name", FUNCTIONS)
    def test_signature_name_and_module(self, name):
        function = getattr(wire, name)
        assert str(inspect.signature(function)) == SIGNATURES[name]
        assert function.__name__ == function.__qualname__ == name
        assert function.__module__ == "vanzel_plugin_wire"
        # The signature block is cut off the docstring.
        assert not function.__doc__.startswith(name) and "\n--\n" not in function.__doc__

    @pytest.mark.parametrize("name", ["", *FUNCTIONS])
    def test_the_stub_docstrings_are_the_module_docstrings(self, name):
        docs, _ = stub_docstrings()
        runtime = wire.__doc__ if name == "" else getattr(wire, name).__doc__
        assert docs[name] == runtime

    def test_the_stub_lists_the_same_names(self):
        _, tree = stub_docstrings()
        (all_node,) = [n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__"]
        assert ast.literal_eval(all_node.value) == wire.__all__

    def test_decode_docstrings_name_their_class(self):
        for name in FUNCTIONS:
            if name.startswith("decode_"):
                cls = type(getattr(wire, name)(b"\x22\x00" if name == "decode_poll_outcome" else b"")).__name__
                assert getattr(wire, name).__doc__.startswith(f"A new `{cls}` from the bytes of a wire `{cls}` message")

    def test_help_renders_every_function(self):
        out = run_python("import pydoc, vanzel_plugin_wire as m; print(pydoc.render_doc(m, renderer=pydoc.plaintext))")
        text = out.decode()
        for name in PUBLIC[:-1]:
            assert f"{name}{SIGNATURES[name]}" in text
