"""The wire format of vanzel_plugin_wire against the official protocol-buffer runtime, whose
Python code is generated from the schema that the module carries (the `official` fixture):

- every record crosses both ways with every property and every presence intact (an absent
  optional field apart from an empty or zero one, a row without residue apart from a residue of
  zeros), and our bytes are the official deterministic serialisation byte for byte, for drawn
  records and for a table of edge values; floats travel bit for bit;
- map entries are the one documented difference in order, shown by a test of its own;
- golden files pin the bytes of one record of each kind (and of each state of a PollOutcome);
- the codec's description of every message is the schema's, field by field.
"""

import ast
import os
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

import vanzel_plugin_sdk as sdk
import vanzel_plugin_wire as wire
from conftest import without_sanitizer_variables
from wire_records import (
    DECODERS, EDGE_FLOATS, RUNNING, SIGNALLING_NAN_BITS, TERMINAL, U32_MAX, U64_MAX, build, build_official, f32,
    field, official_view, outcome_view, prefix_free, same, split_fields, view,
)  # fmt: skip

P = sdk.PollOutcome
RECORDS = list(DECODERS)


def parse_official(official, name, data):
    message = getattr(official, name)()
    message.ParseFromString(bytes(data))
    return message


def check_both_ways(official, name, v):
    """Record `name` with view `v`: ours encoded reads back as `v` in the official runtime, the
    official serialisation decodes as `v` here, and the two are the same bytes."""
    ours = build(name, v)
    assert same(view(ours), v)
    assert same(wire.to_builtins(ours), v)
    encoded = wire.encode(ours)
    assert same(official_view(name, parse_official(official, name, encoded)), v)

    theirs = build_official(official, name, v)
    assert same(official_view(name, theirs), v)
    serialized = theirs.SerializeToString(deterministic=True)
    decoded = DECODERS[name](serialized)
    assert type(decoded) is type(ours)
    assert same(view(decoded), v)
    assert encoded == serialized
    assert wire.encode(decoded) == serialized


# ---- drawn records ---------------------------------------------------------------------------


def quiet(bits):
    """The bits, a NaN made quiet (a signalling one would not survive a Python float)."""
    return bits | 0x00400000 if bits & 0x7F800000 == 0x7F800000 and bits & 0x007FFFFF else bits


u32s = st.integers(0, U32_MAX)
u64s = st.integers(0, U64_MAX)
floats = st.one_of(
    st.sampled_from(EDGE_FLOATS),
    st.integers(0, U32_MAX).map(lambda bits: f32(quiet(bits))),
    st.floats(width=32, allow_nan=False),
)
texts = st.one_of(st.sampled_from(["", "\0", "a\0b", "é", "\U0010ffff", "\ufeff", "日本"]), st.text(max_size=8))
blobs = st.one_of(st.sampled_from([b"", b"\0", bytes(range(256))]), st.binary(max_size=40))


def optional(strategy):
    return st.one_of(st.none(), strategy)


residue_refs = st.fixed_dictionaries({"entity_id": u32s, "residue_index": u32s})
rows = st.one_of(
    st.fixed_dictionaries({"entity_id": u64s, "residue_index": u32s, "terms": st.lists(floats, max_size=4)}),
    st.fixed_dictionaries({"entity_id": st.none(), "residue_index": st.none(), "terms": st.lists(floats, max_size=4)}),
)
bonuses = st.fixed_dictionaries({"kind": texts, "value": floats})
reports = st.fixed_dictionaries({
    "term_names": st.lists(texts, max_size=4),
    "whole_pose_terms": st.lists(floats, max_size=4),
    "per_residue_terms": st.lists(rows, max_size=3),
    "bonus_breakdown": st.lists(bonuses, max_size=3),
})  # fmt: skip
contexts = st.fixed_dictionaries({
    "focused_entity_id": optional(u32s),
    "selection": st.lists(residue_refs, max_size=4),
    "designable": st.lists(residue_refs, max_size=4),
})  # fmt: skip
# Maps without a key that is a prefix of another: their entries come in the same order from
# both runtimes (test_map_entries_differ_in_order_only_where_a_key_is_a_prefix_of_another).
details = st.dictionaries(texts, texts, max_size=4).filter(prefix_free)
outcomes = st.one_of(
    st.builds(
        outcome_view, st.sampled_from(RUNNING), assembly=optional(blobs), progress=optional(floats),
        stage=optional(texts), score=optional(reports),
    ),
    st.builds(outcome_view, st.sampled_from(TERMINAL), assembly=blobs, score=optional(reports)),
    st.builds(outcome_view, st.just("error"), error_code=texts, error_message=texts, error_details=details),
)  # fmt: skip
STRATEGIES = {
    "ResidueRef": residue_refs,
    "DispatchContext": contexts,
    "PollOutcome": outcomes,
    "ScoreReport": reports,
    "ResidueTermScores": rows,
    "BonusContribution": bonuses,
}


@pytest.mark.parametrize("name", RECORDS)
@seed(20261215)
@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_drawn_records_cross_both_ways_byte_for_byte(official, name, data):
    check_both_ways(official, name, data.draw(STRATEGIES[name], label=name))


# ---- edge values -----------------------------------------------------------------------------

EMPTY_REPORT = {"term_names": [], "whole_pose_terms": [], "per_residue_terms": [], "bonus_breakdown": []}
ROW_WITHOUT_RESIDUE = {"entity_id": None, "residue_index": None, "terms": [1.5]}
ROW_OF_ZEROS = {"entity_id": 0, "residue_index": 0, "terms": []}
EDGE_REPORT = {
    "term_names": ["", "\0", "fa_atr", "é\0日本\U0010ffff", "x" * 300],
    "whole_pose_terms": EDGE_FLOATS,
    "per_residue_terms": [
        {"entity_id": U64_MAX, "residue_index": U32_MAX, "terms": EDGE_FLOATS},
        ROW_WITHOUT_RESIDUE,
        ROW_OF_ZEROS,
        {"entity_id": None, "residue_index": None, "terms": []},
        {"entity_id": 2**32, "residue_index": 2**31, "terms": [-0.0]},
    ],
    "bonus_breakdown": [{"kind": "", "value": 0.0}, {"kind": "", "value": -0.0}]
    + [{"kind": f"k\0{i}", "value": x} for i, x in enumerate(EDGE_FLOATS)],
}
# The empty key, a prefix of every other, is in the test of map order.
ALL_STRINGS = {"\0": "", "é": "日本", "\U0010ffff": "x" * 200, "code\nline": "a\0b", "k": "\0\0"}

EDGES = {
    "residue of zeros": ("ResidueRef", {"entity_id": 0, "residue_index": 0}),
    "residue of maxima": ("ResidueRef", {"entity_id": U32_MAX, "residue_index": U32_MAX}),
    "residue 128/16384 (two- and three-byte varints)": ("ResidueRef", {"entity_id": 128, "residue_index": 16384}),
    "empty context": ("DispatchContext", {"focused_entity_id": None, "selection": [], "designable": []}),
    "context focused on 0": ("DispatchContext", {"focused_entity_id": 0, "selection": [], "designable": []}),
    "context focused on the maximum": (
        "DispatchContext",
        {"focused_entity_id": U32_MAX, "selection": [{"entity_id": 0, "residue_index": 0}], "designable": []},
    ),
    "context with duplicates and a mask only": (
        "DispatchContext",
        {
            "focused_entity_id": None,
            "selection": [],
            "designable": [{"entity_id": 1, "residue_index": 2}] * 3 + [{"entity_id": U32_MAX, "residue_index": 0}],
        },
    ),
    "empty report": ("ScoreReport", EMPTY_REPORT),
    "report of edge values": ("ScoreReport", EDGE_REPORT),
    "row of maxima": ("ResidueTermScores", {"entity_id": U64_MAX, "residue_index": U32_MAX, "terms": EDGE_FLOATS}),
    "row of zeros": ("ResidueTermScores", ROW_OF_ZEROS),
    "row without residue": ("ResidueTermScores", ROW_WITHOUT_RESIDUE),
    "empty row without residue": ("ResidueTermScores", {"entity_id": None, "residue_index": None, "terms": []}),
    "bonus of nothing": ("BonusContribution", {"kind": "", "value": 0.0}),
    "bonus of -0.0": ("BonusContribution", {"kind": "", "value": -0.0}),
    **{
        f"bonus of float bits {struct.pack('>f', x).hex()}": ("BonusContribution", {"kind": "\0é", "value": x})
        for x in EDGE_FLOATS
    },
    "pending of nothing": ("PollOutcome", outcome_view("pending")),
    "pending of empty values": (
        "PollOutcome",
        outcome_view("pending", assembly=b"", progress=0.0, stage="", score=EMPTY_REPORT),
    ),
    "pending with a NaN": ("PollOutcome", outcome_view("pending", progress=EDGE_FLOATS[1], stage="\0")),
    "checkpoint of nothing": ("PollOutcome", outcome_view("checkpoint")),
    "checkpoint of everything": (
        "PollOutcome",
        outcome_view("checkpoint", assembly=bytes(range(256)) * 3, progress=-0.0, stage="日本", score=EDGE_REPORT),
    ),
    "checkpoint of -inf progress": ("PollOutcome", outcome_view("checkpoint", progress=float("-inf"))),
    "cancelled with an empty pose": ("PollOutcome", outcome_view("cancelled", assembly=b"")),
    "cancelled with a score": ("PollOutcome", outcome_view("cancelled", assembly=b"\0", score=EMPTY_REPORT)),
    "final with an empty pose": ("PollOutcome", outcome_view("final", assembly=b"")),
    "final with everything": ("PollOutcome", outcome_view("final", assembly=bytes(range(256)) * 70, score=EDGE_REPORT)),
    "error of nothing": ("PollOutcome", outcome_view("error", error_code="", error_message="", error_details={})),
    "error of every kind of text": (
        "PollOutcome",
        outcome_view("error", error_code="\0", error_message="é" * 100, error_details=ALL_STRINGS),
    ),
}


@pytest.mark.parametrize("case", list(EDGES))
def test_edge_values_cross_both_ways_byte_for_byte(official, case):
    check_both_ways(official, *EDGES[case])


def test_the_edge_table_holds_every_state_and_both_kinds_of_row():
    kinds = {v["kind"] for name, v in EDGES.values() if name == "PollOutcome"}
    assert kinds == set(RUNNING + TERMINAL + ("error",))
    assert {v["entity_id"] is None for name, v in EDGES.values() if name == "ResidueTermScores"} == {True, False}


# Every place a float travels, as (record, the bytes of a record holding `float bits` there).
FLOAT_PLACES = {
    "BonusContribution.value": ("BonusContribution", lambda raw: field(2, 5, raw)),
    "ResidueTermScores.terms": ("ResidueTermScores", lambda raw: field(2, 2, raw * 2)),
    "ScoreReport.whole_pose_terms": ("ScoreReport", lambda raw: field(2, 2, raw + raw)),
    "Pending.progress": ("PollOutcome", lambda raw: field(1, 2, field(2, 5, raw))),
    "Checkpoint.progress": ("PollOutcome", lambda raw: field(2, 2, field(2, 5, raw))),
    "row in a final's score": (
        "PollOutcome",
        lambda raw: field(4, 2, field(2, 2, field(3, 2, field(1, 2, b"") + field(2, 2, raw)))),
    ),
}


@pytest.mark.parametrize("place", list(FLOAT_PLACES))
@pytest.mark.parametrize("bits", SIGNALLING_NAN_BITS + [0xFFC00001, 0x80000000, 0x00000001, 0x807FFFFF])
def test_floats_travel_bit_for_bit(official, place, bits):
    """Decoded and encoded again, a float keeps its bits, a signalling NaN's too (a Python float
    could not carry those), as the official runtime keeps them; -0.0 is written, 0.0 is not."""
    name, make = FLOAT_PLACES[place]
    data = make(struct.pack("<I", bits))
    assert wire.encode(DECODERS[name](data)) == data
    assert parse_official(official, name, data).SerializeToString(deterministic=True) == data


def test_nan_payloads_and_negative_zero_read_back_bit_for_bit():
    """A quiet NaN's payload and sign, and -0.0, reach the properties bit for bit; a float of
    implicit presence is written when its bits are not all zero: -0.0 is, 0.0 is not."""
    assert wire.encode(sdk.BonusContribution("", 0.0)) == b""
    assert wire.encode(sdk.BonusContribution("", -0.0)) == field(2, 5, b"\0\0\0\x80")
    nan = f32(0xFFC12345)
    data = wire.encode(P.pending(progress=nan, score=sdk.ScoreReport([], [nan, -0.0], [])))
    outcome = wire.decode_poll_outcome(data)
    assert struct.pack("<d", outcome.progress) == struct.pack("<d", nan)
    assert [struct.pack("<f", x) for x in outcome.score.whole_pose_terms] == [
        struct.pack("<I", 0xFFC12345),
        struct.pack("<I", 0x80000000),
    ]


# ---- map order -------------------------------------------------------------------------------


def entries_of_error(data):
    """The map entries of the Error in a PollOutcome's bytes, as (key, raw entry) in order."""
    ((number, _, error),) = split_fields(data)
    assert number == 5
    entries = [entry for n, _, entry in split_fields(error) if n == 3]
    return [(dict((n, v) for n, _, v in split_fields(entry))[1].decode(), entry) for entry in entries]


def official_map_order(keys):
    """The official runtime's order of map keys when it serialises deterministically: bytewise
    over the common prefix, and on a tie (one key a prefix of the other) the longer key first."""

    class Key:
        def __init__(self, text):
            self.raw = text.encode()

        def __lt__(self, other):
            n = min(len(self.raw), len(other.raw))
            if self.raw[:n] != other.raw[:n]:
                return self.raw[:n] < other.raw[:n]
            return len(self.raw) > len(other.raw)

    return sorted(keys, key=Key)


def test_map_entries_differ_in_order_only_where_a_key_is_a_prefix_of_another(official):
    """Error.details is written sorted by key bytewise. The official runtime sorts its map
    entries otherwise where one key is a prefix of another ('a' and 'ab', or the empty key and
    any other): longer first. Such maps are the same entries in another order, and each side
    reads the other's bytes as the same map; maps without prefix keys are the same bytes."""
    details = {"ab": "1", "a": "2", "": "3", "b": "4", "abc": "5", "é": "6", "e": "7", "\0": "8"}
    v = outcome_view("error", error_code="c", error_message="m", error_details=details)
    ours = wire.encode(build("PollOutcome", v))
    theirs = build_official(official, "PollOutcome", v).SerializeToString(deterministic=True)

    our_entries, their_entries = entries_of_error(ours), entries_of_error(theirs)
    assert [k for k, _ in our_entries] == sorted(details, key=str.encode)
    assert [k for k, _ in their_entries] == official_map_order(details)
    assert ours != theirs
    assert sorted(our_entries) == sorted(their_entries)
    assert len(ours) == len(theirs)
    assert same(official_view("PollOutcome", parse_official(official, "PollOutcome", ours)), v)
    assert same(view(wire.decode_poll_outcome(theirs)), v)

    prefix_free_details = {k: x for k, x in details.items() if k not in ("", "a", "ab")}
    assert prefix_free(prefix_free_details)
    v = dict(v, error_details=prefix_free_details)
    assert wire.encode(build("PollOutcome", v)) == build_official(official, "PollOutcome", v).SerializeToString(
        deterministic=True
    )


# ---- golden files ----------------------------------------------------------------------------

# The bytes of these records are pinned by tests/golden/<name>.bin. Run the tests with
# VANZEL_WRITE_GOLDEN=1 to (re)write the files from the table after a deliberate change of the
# format (then review the diff: an old reader must still read what a new writer writes).
GOLDEN_FOLDER = Path(__file__).parent / "golden"
REPORT = sdk.ScoreReport(
    ["fa_atr", "fa_rep", "hbond_sc", "é\0"],
    [-1234.5, 0.0, float("inf"), -0.0],
    [
        sdk.ResidueTermScores(7, 0, [-1.5, 2.25, 0.0, 1e-40]),
        sdk.ResidueTermScores(2**64 - 1, 2**32 - 1, [0.5]),
        sdk.ResidueTermScores(0, 0, []),
    ],
    [sdk.BonusContribution("DisulfideCountScore", -3.0), sdk.BonusContribution("", 0.0)],
)
GOLDEN = {
    "residue_ref": lambda: sdk.ResidueRef(300, 4294967295),
    "dispatch_context": lambda: sdk.DispatchContext(
        0, [sdk.ResidueRef(1, 2), sdk.ResidueRef(1, 2), sdk.ResidueRef(70000, 0)], [sdk.ResidueRef(4294967295, 9)]
    ),
    "score_report": lambda: REPORT,
    "residue_term_scores": lambda: sdk.ResidueTermScores(2**40 + 3, 129, [1.0, float("-inf"), f32(0x7FC12345)]),
    "bonus_contribution": lambda: sdk.BonusContribution("Ångström bonus", 0.1),
    "poll_pending": lambda: P.pending(b"", 0.25, "", REPORT),
    "poll_checkpoint": lambda: P.checkpoint(bytes(range(200)), stage="relax 3/5"),
    "poll_cancelled": lambda: P.cancelled(b"\x00\xffPOSE", None),
    "poll_final": lambda: P.final_(b"final pose\n" * 20, REPORT),
    "poll_error": lambda: P.error("E_TIMEOUT", "no answer in 30 s", {"budget_s": "30", "stage": "pack", "zé": "\0"}),
}


@pytest.mark.parametrize("name", list(GOLDEN))
def test_golden_files(official, name):
    record = GOLDEN[name]()
    kind = type(record).__name__
    path = GOLDEN_FOLDER / f"{name}.bin"
    if os.environ.get("VANZEL_WRITE_GOLDEN") == "1":
        GOLDEN_FOLDER.mkdir(exist_ok=True)
        path.write_bytes(wire.encode(record))
    golden = path.read_bytes()
    assert wire.encode(record) == golden
    assert same(view(DECODERS[kind](golden)), view(record))
    assert same(official_view(kind, parse_official(official, kind, golden)), view(record))


def test_golden_files_are_the_table_and_hold_every_state():
    assert sorted(p.stem for p in GOLDEN_FOLDER.glob("*.bin")) == sorted(GOLDEN)
    assert {GOLDEN[f"poll_{state}"]().kind for state in RUNNING + TERMINAL + ("error",)} == set(
        RUNNING + TERMINAL + ("error",)
    )
    assert {type(make()).__name__ for make in GOLDEN.values()} == set(RECORDS)


# ---- the schema and the codec's description --------------------------------------------------

# The official runtime's reading of the compiled schema: {message: ((name, number, type, label),
# ...)}, the type and label spelled as in the schema text ('map<string, string>', 'oneof state',
# 'optional' for a field with explicit presence, '' for a plain singular field).
SCHEMA_READER = """
import importlib.util
import sys

from google.protobuf import descriptor_pb2

SCALARS = {"TYPE_UINT32": "uint32", "TYPE_UINT64": "uint64", "TYPE_FLOAT": "float", "TYPE_STRING": "string", "TYPE_BYTES": "bytes"}
spec = importlib.util.spec_from_file_location("_schema_reader_pb2", sys.argv[1])
official = importlib.util.module_from_spec(spec)
spec.loader.exec_module(official)
proto = descriptor_pb2.FileDescriptorProto()
official.DESCRIPTOR.CopyToProto(proto)
FieldProto = descriptor_pb2.FieldDescriptorProto
messages = {}
for message in proto.message_type:
    entries = {f".{proto.package}.{message.name}.{n.name}": n for n in message.nested_type if n.options.map_entry}
    fields = []
    for f in message.field:
        type_name = FieldProto.Type.Name(f.type)
        if f.type_name in entries:
            key, value = (SCALARS[FieldProto.Type.Name(x.type)] for x in entries[f.type_name].field)
            spelled, label = f"map<{key}, {value}>", ""
        else:
            spelled = SCALARS.get(type_name) or f.type_name.rpartition(".")[2]
            if f.label == FieldProto.LABEL_REPEATED:
                label = "repeated"
            elif f.proto3_optional:
                label = "optional"
            elif f.HasField("oneof_index"):
                label = f"oneof {message.oneof_decl[f.oneof_index].name}"
            else:
                label = ""
        fields.append((f.name, f.number, spelled, label))
    messages[message.name] = tuple(fields)
print(repr(messages))
"""


def schema_messages(official):
    """SCHEMA_READER's answer, read in a process of its own without this one's sanitizers: the
    official runtime's descriptor protos keep a block at exit that the leak check of a sanitized
    run would report."""
    done = subprocess.run(
        [sys.executable, "-c", SCHEMA_READER, official.__file__],
        capture_output=True, text=True, env=without_sanitizer_variables(), timeout=120,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    return ast.literal_eval(done.stdout)


def test_the_codec_describes_every_message_as_the_schema_declares_it(official):
    schema = schema_messages(official)
    described = wire.describe()
    assert {name for name, _ in described} == set(schema) == set(official.DESCRIPTOR.message_types_by_name)
    for name, fields in described:
        assert fields == schema[name], name
    # ResidueRef is described twice (a context's residue, and a score row's, whose entity id has
    # 64 bits): both as the one message of the schema.
    assert [name for name, _ in described].count("ResidueRef") == 2


def test_the_schema_declares_the_oneof_and_the_presence_the_records_keep(official):
    messages = official.DESCRIPTOR.message_types_by_name
    (state,) = messages["PollOutcome"].oneofs
    assert state.name == "state"
    assert [f.name for f in state.fields] == ["pending", "checkpoint", "cancelled", "final", "error"]
    # Beside the message fields, these keep absent apart from empty or zero, as the records do.
    optional = {(m.name, f.name) for m in messages.values() for f in m.fields if f.has_presence and f.message_type is None}
    assert optional == {
        ("DispatchContext", "focused_entity_id"),
        *((state, name) for state in ("Pending", "Checkpoint") for name in ("latest_assembly", "progress", "stage")),
    }


def test_the_schema_text(official):
    assert official.DESCRIPTOR.package == "proto.plugin"
    assert official.DESCRIPTOR.name == "vanzel_plugin.proto"
    assert re.search(r"^package proto\.plugin;$", wire.SCHEMA, re.M)
    assert re.search(r'^syntax = "proto3";$', wire.SCHEMA, re.M)
    assert re.search(r"^// FIELD NUMBERS ARE FROZEN\. .*never renumber a field", wire.SCHEMA, re.M | re.S)
    # The module carries the schema of this source tree.
    source = Path(__file__).parent.parent / "schema" / "vanzel_plugin.proto"
    assert source.read_text(encoding="utf-8") == wire.SCHEMA
