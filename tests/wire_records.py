"""The records of the wire tests as plain values, and the three ways to meet them: our objects
(built by the classes' constructors and factories, read back by their properties), the official
runtime's messages (built field by field, read back with their presence), and bytes.

A record's *view* is a dict keyed as its properties, the way `vanzel_plugin_wire.to_builtins`
spells it: a PollOutcome has all eight keys, a ResidueTermScores without residue reads None for
both ids, a nested record is a nested view. Floats in views are doubles that a float32 holds
exactly, so they cross both ways unchanged; `same` compares them bit for bit (NaN payloads, -0.0).
"""

import struct

import vanzel_plugin_sdk as sdk
import vanzel_plugin_wire as wire

P = sdk.PollOutcome

DECODERS = {
    "ResidueRef": wire.decode_residue_ref,
    "DispatchContext": wire.decode_dispatch_context,
    "PollOutcome": wire.decode_poll_outcome,
    "ScoreReport": wire.decode_score_report,
    "ResidueTermScores": wire.decode_residue_term_scores,
    "BonusContribution": wire.decode_bonus_contribution,
}

RUNNING = ("pending", "checkpoint")
TERMINAL = ("cancelled", "final")
STATES = RUNNING + TERMINAL + ("error",)


def f32(bits):
    """The float32 of these bits, widened to a Python float."""
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def f32_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


# Float32 values that must cross unchanged: NaNs with payloads and signs, infinities, zeros of
# both signs, the smallest and largest subnormals, the smallest normal and the largest finite.
# All quiet NaNs: a signalling one does not survive being widened to a Python float (the tests of
# bytes carry those).
EDGE_FLOAT_BITS = [
    0x7FC00000, 0x7FC12345, 0xFFC00001, 0x7FFFFFFF, 0xFFFFFFFF,
    0x7F800000, 0xFF800000, 0x00000000, 0x80000000,
    0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF,
    0x3F800000, 0x3DCCCCCD,
]  # fmt: skip
EDGE_FLOATS = [f32(bits) for bits in EDGE_FLOAT_BITS]
# Signalling NaNs: they travel bit for bit inside the records, bytes to bytes.
SIGNALLING_NAN_BITS = [0x7F800001, 0x7FA00000, 0xFFBFFFFF, 0x7F812345]

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1


# ---- views from our objects and from the official messages ----------------------------------


def view(obj):
    """The view of one of our objects, read through its properties (not through to_builtins)."""
    name = type(obj).__name__
    if name == "ResidueRef":
        return {"entity_id": obj.entity_id, "residue_index": obj.residue_index}
    if name == "DispatchContext":
        return {
            "focused_entity_id": obj.focused_entity_id,
            "selection": [view(r) for r in obj.selection],
            "designable": [view(r) for r in obj.designable],
        }
    if name == "BonusContribution":
        return {"kind": obj.kind, "value": obj.value}
    if name == "ResidueTermScores":
        return {"entity_id": obj.entity_id, "residue_index": obj.residue_index, "terms": obj.terms}
    if name == "ScoreReport":
        return {
            "term_names": obj.term_names,
            "whole_pose_terms": obj.whole_pose_terms,
            "per_residue_terms": [view(r) for r in obj.per_residue_terms],
            "bonus_breakdown": [view(b) for b in obj.bonus_breakdown],
        }
    assert name == "PollOutcome", name
    score = obj.score
    return {
        "kind": obj.kind,
        "assembly": obj.assembly,
        "progress": obj.progress,
        "stage": obj.stage,
        "score": None if score is None else view(score),
        "error_code": obj.error_code,
        "error_message": obj.error_message,
        "error_details": obj.error_details,
    }


def official_view(name, message):
    """The view of an official message of the record `name`, presence included."""
    if name == "ResidueRef":
        return {"entity_id": message.entity_id, "residue_index": message.residue_index}
    if name == "DispatchContext":
        focused = message.focused_entity_id if message.HasField("focused_entity_id") else None
        return {
            "focused_entity_id": focused,
            "selection": [official_view("ResidueRef", r) for r in message.selection],
            "designable": [official_view("ResidueRef", r) for r in message.designable],
        }
    if name == "BonusContribution":
        return {"kind": message.kind, "value": message.value}
    if name == "ResidueTermScores":
        has = message.HasField("residue")
        return {
            "entity_id": message.residue.entity_id if has else None,
            "residue_index": message.residue.residue_index if has else None,
            "terms": list(message.terms),
        }
    if name == "ScoreReport":
        return {
            "term_names": list(message.term_names),
            "whole_pose_terms": list(message.whole_pose_terms),
            "per_residue_terms": [official_view("ResidueTermScores", r) for r in message.per_residue_terms],
            "bonus_breakdown": [official_view("BonusContribution", b) for b in message.bonus_breakdown],
        }
    assert name == "PollOutcome", name
    kind = message.WhichOneof("state")
    result = outcome_view(kind)
    state = getattr(message, kind) if kind is not None else None
    if kind in RUNNING:
        result["assembly"] = state.latest_assembly if state.HasField("latest_assembly") else None
        result["progress"] = state.progress if state.HasField("progress") else None
        result["stage"] = state.stage if state.HasField("stage") else None
    if kind in TERMINAL:
        result["assembly"] = state.assembly
    if kind in RUNNING + TERMINAL and state.HasField("score"):
        result["score"] = official_view("ScoreReport", state.score)
    if kind == "error":
        result.update(error_code=state.code, error_message=state.message, error_details=dict(state.details))
    return result


def outcome_view(kind, **fields):
    """A PollOutcome's view: `kind` and `fields`, every other property as the state reads it."""
    result = {
        "kind": kind, "assembly": None, "progress": None, "stage": None, "score": None,
        "error_code": None, "error_message": None, "error_details": {},
    }  # fmt: skip
    result.update(fields)
    return result


# ---- records from views ----------------------------------------------------------------------


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def field(number, wire_type, payload=b""):
    """One field: its tag and, for a length-delimited one, its length, then `payload`."""
    tag = varint(number << 3 | wire_type)
    if wire_type == 2:
        return tag + varint(len(payload)) + payload
    return tag + payload


def packed(floats):
    return b"".join(struct.pack("<f", x) for x in floats)


def build(name, v):
    """Our object of record `name` with view `v`. A score row without residue has no constructor:
    it is decoded from its one field, written here by hand."""
    if name == "ResidueRef":
        return sdk.ResidueRef(v["entity_id"], v["residue_index"])
    if name == "DispatchContext":
        return sdk.DispatchContext(
            v["focused_entity_id"],
            [build("ResidueRef", r) for r in v["selection"]],
            [build("ResidueRef", r) for r in v["designable"]],
        )
    if name == "BonusContribution":
        return sdk.BonusContribution(v["kind"], v["value"])
    if name == "ResidueTermScores":
        if v["entity_id"] is None:
            terms = v["terms"]
            return wire.decode_residue_term_scores(field(2, 2, packed(terms)) if terms else b"")
        return sdk.ResidueTermScores(v["entity_id"], v["residue_index"], v["terms"])
    if name == "ScoreReport":
        return sdk.ScoreReport(
            v["term_names"],
            v["whole_pose_terms"],
            [build("ResidueTermScores", r) for r in v["per_residue_terms"]],
            [build("BonusContribution", b) for b in v["bonus_breakdown"]],
        )
    assert name == "PollOutcome", name
    kind = v["kind"]
    score = None if v["score"] is None else build("ScoreReport", v["score"])
    if kind in RUNNING:
        return getattr(P, kind)(v["assembly"], v["progress"], v["stage"], score)
    if kind in TERMINAL:
        return getattr(P, "final_" if kind == "final" else kind)(v["assembly"], score)
    return P.error(v["error_code"], v["error_message"], v["error_details"])


def build_official(pb, name, v, message=None):
    """The official message of record `name` with view `v` (filled into `message` if given)."""
    message = getattr(pb, name)() if message is None else message
    if name == "ResidueRef":
        message.entity_id = v["entity_id"]
        message.residue_index = v["residue_index"]
    elif name == "DispatchContext":
        if v["focused_entity_id"] is not None:
            message.focused_entity_id = v["focused_entity_id"]
        for r in v["selection"]:
            build_official(pb, "ResidueRef", r, message.selection.add())
        for r in v["designable"]:
            build_official(pb, "ResidueRef", r, message.designable.add())
    elif name == "BonusContribution":
        message.kind = v["kind"]
        message.value = v["value"]
    elif name == "ResidueTermScores":
        if v["entity_id"] is not None:
            message.residue.SetInParent()
            build_official(pb, "ResidueRef", v, message.residue)
        message.terms.extend(v["terms"])
    elif name == "ScoreReport":
        message.term_names.extend(v["term_names"])
        message.whole_pose_terms.extend(v["whole_pose_terms"])
        for r in v["per_residue_terms"]:
            build_official(pb, "ResidueTermScores", r, message.per_residue_terms.add())
        for b in v["bonus_breakdown"]:
            build_official(pb, "BonusContribution", b, message.bonus_breakdown.add())
    else:
        assert name == "PollOutcome", name
        kind = v["kind"]
        state = getattr(message, kind)
        state.SetInParent()
        if kind in RUNNING:
            if v["assembly"] is not None:
                state.latest_assembly = v["assembly"]
            if v["progress"] is not None:
                state.progress = v["progress"]
            if v["stage"] is not None:
                state.stage = v["stage"]
        if kind in TERMINAL:
            state.assembly = v["assembly"]
        if kind in RUNNING + TERMINAL and v["score"] is not None:
            state.score.SetInParent()
            build_official(pb, "ScoreReport", v["score"], state.score)
        if kind == "error":
            state.code = v["error_code"]
            state.message = v["error_message"]
            state.details.update(v["error_details"])
    return message


# ---- comparison ------------------------------------------------------------------------------


def bits_of(value):
    """What `same` compares: a float by its double's bits, containers element by element."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, dict):
        return ("dict", {k: bits_of(v) for k, v in value.items()})
    if isinstance(value, list):
        return ("list", [bits_of(v) for v in value])
    return (type(value).__name__, value)


def same(a, b):
    """Views equal with floats bit for bit (a NaN's payload and sign, -0.0 apart from 0.0) and
    every value of the same type (None apart from 0 or an empty text)."""
    return bits_of(a) == bits_of(b)


def prefix_free(keys):
    """No key is a prefix of another (the empty key is a prefix of every other)."""
    ordered = sorted(k.encode() for k in keys)
    return all(not b.startswith(a) for a, b in zip(ordered, ordered[1:]))


def split_fields(data):
    """The fields of one message, in order, as (number, wire type, value): a varint as an int, a
    fixed-width value and a length-delimited one as their bytes. Groups are not read."""
    fields = []
    at = 0

    def read_varint():
        nonlocal at
        value = shift = 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    while at < len(data):
        tag = read_varint()
        number, wire_type = tag >> 3, tag & 7
        if wire_type == 0:
            value = read_varint()
        else:
            size = {1: 8, 5: 4}.get(wire_type)
            if size is None:
                assert wire_type == 2, wire_type
                size = read_varint()
            value = bytes(data[at : at + size])
            at += size
        fields.append((number, wire_type, value))
    return fields
