#!/usr/bin/env python3
"""Coverage-guided differential fuzzing of the wire decoder against the official protobuf runtime.

Every input is decoded as each of the six messages twice: by `vanzel_plugin_wire.decode_*` and by
the official Python runtime, from code that grpc_tools' protoc generates at start from
`vanzel_plugin_wire.SCHEMA` (the schema as installed). The two must agree:

- on accepting or refusing the bytes, except where this decoder refuses by design what the
  official runtime takes: a uint32 field above 2**32 - 1 (the official runtime truncates), a
  ResidueRef's entity id above 2**32 - 1 (a ResidueRef record, alone or in a DispatchContext,
  holds 32 bits; a score row's residue takes all 64), and a PollOutcome with none of
  its states; each such refusal is checked against the bytes (the value at the offset the
  error names) or the official parse;
- when both accept, on every value: floats bit for bit, the presence of every optional and
  message-typed field, the oneof's member, the map's contents (the last value of a key given
  twice) - read through the records' properties and through `to_builtins`;
- on the bytes written back: `encode(decode(b))` is the official runtime's deterministic
  serialization of its own parse (unknown fields discarded), except for a map holding a key that
  is a prefix of another, whose entries the two order differently: then the official runtime
  reads our encoding back, and must read what it read first; and `decode(encode(x))` gives back
  every value of `x`;
- and a bytearray and a memoryview of the bytes decode as the bytes do.

A difference prints both sides and ends the process with exit status 77 (the input is written to
$VANZEL_FUZZ_ARTIFACTS); a crash or a sanitizer report ends it as libFuzzer does.

Half the mutations are libFuzzer's own on the raw bytes; the other half read the bytes as
protobuf fields and change one field, one level down or deeper (a value replaced by an edge
value, a field duplicated, dropped, moved, or given another wire type, a nested message
mutated), writing the lengths back so the enclosing messages stay well formed.

Run by the `fuzz` nox session on 3.11 and 3.13 beside `fuzz_calls.py`
(`python3 -m nox -s fuzz-3.13 -- --minutes N`), from the seed corpus in `wire_corpus/`.
"""

from __future__ import annotations

import hashlib
import importlib
import os
import random
import re
import struct
import sys
import tempfile
from pathlib import Path

import atheris

import vanzel_plugin_sdk as sdk
import vanzel_plugin_wire as wire

DIFFERENCE = 77
UINT32_MAX = 2**32 - 1


# ---- the official runtime, generated from the installed schema --------------------------------


def official_module():
    from grpc_tools import protoc

    folder = Path(tempfile.mkdtemp(prefix="vanzel_wire_fuzz_"))
    (folder / "vanzel_plugin.proto").write_text(wire.SCHEMA, encoding="utf-8")
    status = protoc.main(["protoc", f"-I{folder}", f"--python_out={folder}", "vanzel_plugin.proto"])
    if status != 0:
        sys.exit(f"protoc failed with status {status}")
    sys.path.insert(0, str(folder))
    return importlib.import_module("vanzel_plugin_pb2")


pb = official_module()
from google.protobuf.message import DecodeError  # noqa: E402 - after the generated code

KINDS = [
    ("ResidueRef", wire.decode_residue_ref, pb.ResidueRef),
    ("DispatchContext", wire.decode_dispatch_context, pb.DispatchContext),
    ("PollOutcome", wire.decode_poll_outcome, pb.PollOutcome),
    ("ScoreReport", wire.decode_score_report, pb.ScoreReport),
    ("ResidueTermScores", wire.decode_residue_term_scores, pb.ResidueTermScores),
    ("BonusContribution", wire.decode_bonus_contribution, pb.BonusContribution),
]
RECORDS = {
    "ResidueRef": sdk.ResidueRef,
    "DispatchContext": sdk.DispatchContext,
    "PollOutcome": sdk.PollOutcome,
    "ScoreReport": sdk.ScoreReport,
    "ResidueTermScores": sdk.ResidueTermScores,
    "BonusContribution": sdk.BonusContribution,
}


# ---- both sides as plain values ---------------------------------------------------------------


def bits(value):
    """A float as its exact bits (NaN payloads and -0.0 told apart)."""
    if type(value) is not float:
        return ("not a float", repr(value))
    return ("f", struct.pack("<d", value).hex())


def floats(values):
    return [bits(v) for v in values]


def ours_view(record):
    """A record read through its properties, recursively."""
    if isinstance(record, sdk.ResidueRef):
        return {"entity_id": record.entity_id, "residue_index": record.residue_index}
    if isinstance(record, sdk.DispatchContext):
        return {
            "focused_entity_id": record.focused_entity_id,
            "selection": [ours_view(r) for r in record.selection],
            "designable": [ours_view(r) for r in record.designable],
        }
    if isinstance(record, sdk.ResidueTermScores):
        return {
            "entity_id": record.entity_id,
            "residue_index": record.residue_index,
            "terms": floats(record.terms),
        }
    if isinstance(record, sdk.BonusContribution):
        return {"kind": record.kind, "value": bits(record.value)}
    if isinstance(record, sdk.ScoreReport):
        return {
            "term_names": list(record.term_names),
            "whole_pose_terms": floats(record.whole_pose_terms),
            "per_residue_terms": [ours_view(r) for r in record.per_residue_terms],
            "bonus_breakdown": [ours_view(b) for b in record.bonus_breakdown],
        }
    if isinstance(record, sdk.PollOutcome):
        score = record.score
        progress = record.progress
        return {
            "kind": record.kind,
            "assembly": record.assembly,
            "progress": None if progress is None else bits(progress),
            "stage": record.stage,
            "score": None if score is None else ours_view(score),
            "error_code": record.error_code,
            "error_message": record.error_message,
            "error_details": dict(record.error_details),
        }
    return ("unexpected", type(record).__qualname__)


def builtins_view(value):
    """`to_builtins`' output with its floats as bits."""
    if isinstance(value, float):
        return bits(value)
    if isinstance(value, list):
        return [builtins_view(v) for v in value]
    if isinstance(value, dict):
        return {k: builtins_view(v) for k, v in value.items()}
    return value


def builtins_of_view(view):
    """What `to_builtins` gives for a record whose property view is `view`."""
    if isinstance(view, dict):
        return {k: builtins_of_view(v) for k, v in view.items()}
    if isinstance(view, list):
        return [builtins_of_view(v) for v in view]
    return view


def official_residue(message):
    return {"entity_id": message.entity_id, "residue_index": message.residue_index}


def official_report(message):
    return {
        "term_names": list(message.term_names),
        "whole_pose_terms": floats(message.whole_pose_terms),
        "per_residue_terms": [official_view("ResidueTermScores", r) for r in message.per_residue_terms],
        "bonus_breakdown": [official_view("BonusContribution", b) for b in message.bonus_breakdown],
    }


def official_view(kind, message):
    """The official parse in the shape of `ours_view`."""
    if kind == "ResidueRef":
        return official_residue(message)
    if kind == "DispatchContext":
        return {
            "focused_entity_id": message.focused_entity_id if message.HasField("focused_entity_id") else None,
            "selection": [official_residue(r) for r in message.selection],
            "designable": [official_residue(r) for r in message.designable],
        }
    if kind == "ResidueTermScores":
        has = message.HasField("residue")
        return {
            "entity_id": message.residue.entity_id if has else None,
            "residue_index": message.residue.residue_index if has else None,
            "terms": floats(message.terms),
        }
    if kind == "BonusContribution":
        return {"kind": message.kind, "value": bits(message.value)}
    if kind == "ScoreReport":
        return official_report(message)
    case = message.WhichOneof("state")
    view = {
        "kind": case, "assembly": None, "progress": None, "stage": None, "score": None,
        "error_code": None, "error_message": None, "error_details": {},
    }  # fmt: skip
    if case is None:
        return view
    state = getattr(message, case)
    if case in ("pending", "checkpoint"):
        view["assembly"] = state.latest_assembly if state.HasField("latest_assembly") else None
        view["progress"] = bits(state.progress) if state.HasField("progress") else None
        view["stage"] = state.stage if state.HasField("stage") else None
    elif case in ("cancelled", "final"):
        view["assembly"] = state.assembly
    if case == "error":
        view["error_code"] = state.code
        view["error_message"] = state.message
        view["error_details"] = dict(state.details)
    elif state.HasField("score"):
        view["score"] = official_report(state.score)
    return view


# ---- the refusals that are ours alone ---------------------------------------------------------

REFUSAL = re.compile(r"^(\w+)(?:\.(\w+))?: (.*) at byte (\d+)$", re.S)
RANGE = {
    ("ResidueRef", "residue_index", "does not fit a uint32"),
    ("DispatchContext", "focused_entity_id", "does not fit a uint32"),
    ("ResidueRef", "entity_id", "is out of range for this record (at most 4294967295)"),
}


def varint_at(data, offset):
    value = 0
    for i in range(10):
        if offset + i >= len(data):
            return None
        byte = data[offset + i]
        value |= (byte & 0x7F) << (7 * i)
        if byte < 0x80:
            return value & (2**64 - 1)
    return None


def documented_refusal(kind, data, text, official):
    """None when ours refused `data` (which the official runtime took) for a reason of its own
    that the bytes bear out; otherwise what is wrong."""
    found = REFUSAL.match(text)
    if not found:
        return f"refusal text in an unexpected form: {text!r}"
    message, field, problem, offset = found.group(1), found.group(2), found.group(3), int(found.group(4))
    if kind == "PollOutcome" and message == "PollOutcome" and field is None:
        if problem == "none of the five states is given" and official.WhichOneof("state") is None:
            return None
        return f"refused a PollOutcome the official runtime reads as {official.WhichOneof('state')!r}"
    number, _, rest = problem.partition(" ")
    if (message, field, rest) not in RANGE or not number.isdigit():
        return "refused what the official runtime accepts"
    if field == "entity_id" and kind not in ("ResidueRef", "DispatchContext"):
        return "refused a 64-bit entity id of a score row"
    value = varint_at(data, offset)
    if value is None or value != int(number) or value <= UINT32_MAX:
        return f"range refusal not borne out by the bytes: varint at byte {offset} is {value!r}"
    return None


# ---- the comparison ---------------------------------------------------------------------------


def prefix_keys(details):
    keys = sorted(k.encode("utf-8") for k in details)
    return any(b.startswith(a) for a, b in zip(keys, keys[1:]))


def has_prefix_keys(view):
    if isinstance(view, dict):
        if prefix_keys(view.get("error_details") or {}):
            return True
        return any(has_prefix_keys(v) for v in view.values())
    if isinstance(view, list):
        return any(has_prefix_keys(v) for v in view)
    return False


def check_kind(kind, decode, official_type, data):
    """The problems with one message kind for one input, as lines of text (none: agreement)."""
    try:
        ours = decode(data)
        ours_error = None
    except ValueError as error:
        ours, ours_error = None, str(error)
    except BaseException as error:  # noqa: BLE001 - anything but ValueError is a fault
        return [f"{kind}: ours raised {type(error).__qualname__}: {error}"]

    official = official_type()
    try:
        official.ParseFromString(data)
        official_error = None
    except DecodeError as error:
        official_error = str(error)

    if ours_error is not None and official_error is not None:
        return []
    if ours_error is not None:
        why = documented_refusal(kind, data, ours_error, official)
        if why is None:
            return []
        return [f"{kind}: {why}", f"  ours:     refused: {ours_error}",
                f"  official: {official_view(kind, official)!r}"]  # fmt: skip
    if official_error is not None:
        return [f"{kind}: accepted what the official runtime refuses",
                f"  ours:     {ours_view(ours)!r}", f"  official: refused: {official_error}"]  # fmt: skip

    problems = []
    if type(ours) is not RECORDS[kind]:
        return [f"{kind}: decoded as {type(ours).__qualname__}"]
    mine, theirs = ours_view(ours), official_view(kind, official)
    if mine != theirs:
        problems += [f"{kind}: values differ", f"  ours:     {mine!r}", f"  official: {theirs!r}"]
    built = builtins_view(wire.to_builtins(ours))
    if built != builtins_of_view(mine):
        problems += [f"{kind}: to_builtins differs from the properties",
                     f"  to_builtins: {built!r}", f"  properties:  {mine!r}"]  # fmt: skip

    # Written back: the official deterministic bytes, or (prefix keys) the same parse.
    try:
        encoded = wire.encode(ours)
    except BaseException as error:  # noqa: BLE001 - a decoded record must encode
        return problems + [f"{kind}: encode of the decoded record raised {type(error).__qualname__}: {error}"]
    official.DiscardUnknownFields()
    expected = official.SerializeToString(deterministic=True)
    if has_prefix_keys(theirs):
        again = official_type()
        again.ParseFromString(encoded)
        if official_view(kind, again) != theirs:
            problems += [f"{kind}: our encoding parses back differently (map with prefix keys)",
                         f"  ours:     {encoded.hex()}", f"  official: {expected.hex()}"]  # fmt: skip
    elif encoded != expected:
        problems += [f"{kind}: encode(decode(b)) differs from the official serialization",
                     f"  ours:     {encoded.hex()}", f"  official: {expected.hex()}"]  # fmt: skip

    # And read back: every value again.
    try:
        back = ours_view(decode(encoded))
    except BaseException as error:  # noqa: BLE001 - our own bytes must decode
        return problems + [f"{kind}: decode(encode(x)) raised {type(error).__qualname__}: {error}",
                           f"  bytes: {encoded.hex()}"]  # fmt: skip
    if back != mine:
        problems += [f"{kind}: decode(encode(x)) differs", f"  x:    {mine!r}", f"  back: {back!r}"]
    return problems


def fail(data, lines):
    sys.stdout.flush()
    print("\n=== difference between our decoder and the official runtime ===", file=sys.stderr)
    print(f"input ({len(data)} bytes): {data.hex()}", file=sys.stderr)
    for line in lines:
        print(line, file=sys.stderr)
    path = Path(os.environ.get("VANZEL_FUZZ_ARTIFACTS", ".")) / f"difference-{hashlib.sha1(data).hexdigest()}"
    path.write_bytes(data)
    print(f"input written to {path}", file=sys.stderr)
    sys.stderr.flush()
    os._exit(DIFFERENCE)


def test_one_input(data):
    problems = []
    for kind, decode, official_type in KINDS:
        problems += check_kind(kind, decode, official_type, data)
    # The same bytes through other buffer kinds decode alike.
    if not problems and data:
        for view in (bytearray(data), memoryview(data)):
            for kind, decode, _ in KINDS:
                try:
                    first = ("ok", ours_view(decode(data)))
                except ValueError as error:
                    first = ("refused", str(error))
                try:
                    second = ("ok", ours_view(decode(view)))
                except ValueError as error:
                    second = ("refused", str(error))
                if first != second:
                    problems += [f"{kind}: {type(view).__name__} decodes otherwise",
                                 f"  bytes: {first!r}", f"  {type(view).__name__}: {second!r}"]  # fmt: skip
    if problems:
        fail(data, problems)


# ---- structure-aware mutation -----------------------------------------------------------------

EDGE_VARINTS = [0, 1, 127, 128, 2**31 - 1, 2**31, UINT32_MAX, 2**32, 2**63, 2**64 - 1]
EDGE_FLOATS = [
    b"\x00\x00\x00\x00", b"\x00\x00\x00\x80", b"\x00\x00\xc0\x7f", b"\x01\x00\x80\x7f", b"\x01\x00\xc0\xff",
    b"\x00\x00\x80\x7f", b"\x00\x00\x80\xff", b"\x01\x00\x00\x00", b"\xff\xff\x7f\x7f",
]  # fmt: skip
EDGE_TEXTS = [b"", b"a", b"ab", b"\xc3\xa9", b"\xed\xa0\x80", b"\xff", b"\xf4\x90\x80\x80", b"\x00"]


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def split_fields(data):
    """The bytes as a list of [number, wire type, payload] (groups kept whole, as raw bytes after
    their start tag), or None when they do not read as fields."""
    fields, at = [], 0
    while at < len(data):
        tag, at = read_varint(data, at)
        if tag is None or tag >> 3 == 0:
            return None
        number, wtype = tag >> 3, tag & 7
        if wtype == 0:
            value, at = read_varint(data, at)
            if value is None:
                return None
            payload = value
        elif wtype in (1, 5):
            size = 8 if wtype == 1 else 4
            if at + size > len(data):
                return None
            payload, at = data[at : at + size], at + size
        elif wtype == 2:
            size, at = read_varint(data, at)
            if size is None or at + size > len(data):
                return None
            payload, at = data[at : at + size], at + size
        else:
            return None  # groups: left to the raw mutations
        fields.append([number, wtype, payload])
    return fields


def read_varint(data, at):
    value = 0
    for i in range(10):
        if at + i >= len(data):
            return None, at
        value |= (data[at + i] & 0x7F) << (7 * i)
        if data[at + i] < 0x80:
            return value & (2**64 - 1), at + i + 1
    return None, at


def join_fields(fields):
    out = bytearray()
    for number, wtype, payload in fields:
        out += varint(number << 3 | wtype)
        if wtype == 0:
            out += varint(payload)
        elif wtype == 2:
            out += varint(len(payload)) + payload
        else:
            out += payload
    return bytes(out)


def mutate_fields(data, rng, max_size, depth=0):
    fields = split_fields(data)
    if fields is None:  # not fields (a string, or bytes already broken): raw mutation
        return atheris.Mutate(data, max_size if depth == 0 else max(len(data) * 2, 8))
    choice = rng.randrange(8)
    if choice == 0 or not fields:  # a new field, known number or not
        number = rng.choice([1, 2, 3, 4, 5, 6, 15, 16, 2**29 - 1])
        wtype = rng.choice([0, 1, 2, 5, 2, 0])
        payload = (
            rng.choice(EDGE_VARINTS) if wtype == 0
            else rng.choice(EDGE_FLOATS) + b"\x00" * 4 if wtype == 1
            else rng.choice(EDGE_FLOATS) if wtype == 5
            else rng.choice(EDGE_TEXTS + [join_fields([[1, 0, 1]]), b"\x0a\x00"])
        )  # fmt: skip
        fields.insert(rng.randrange(len(fields) + 1), [number, wtype, payload])
    else:
        index = rng.randrange(len(fields))
        number, wtype, payload = fields[index]
        if choice == 1:  # duplicated
            fields.insert(rng.randrange(len(fields) + 1), list(fields[index]))
        elif choice == 2:  # dropped
            del fields[index]
        elif choice == 3:  # moved
            fields.insert(rng.randrange(len(fields)), fields.pop(index))
        elif choice == 4:  # an edge value of its wire type
            if wtype == 0:
                fields[index][2] = rng.choice(EDGE_VARINTS)
            elif wtype == 5:
                fields[index][2] = rng.choice(EDGE_FLOATS)
            elif wtype == 2:
                fields[index][2] = rng.choice(EDGE_TEXTS) + (payload if rng.random() < 0.3 else b"")
        elif choice == 5:  # another wire type for the same number
            fields[index][1] = rng.choice([t for t in (0, 1, 2, 5) if t != wtype])
            fields[index][2] = {0: 1, 1: b"\x00" * 8, 2: b"", 5: b"\x00\x00\x80\x3f"}[fields[index][1]]
        elif wtype == 2 and depth < 6:  # one level down
            if rng.random() < 0.7:
                fields[index][2] = mutate_fields(payload, rng, max_size, depth + 1)
            else:
                fields[index][2] = atheris.Mutate(payload, max(len(payload) * 2, 8))
        elif wtype == 2 and payload and len(payload) % 4 == 0:  # packed floats: one edited
            at = rng.randrange(len(payload) // 4) * 4
            fields[index][2] = payload[:at] + rng.choice(EDGE_FLOATS) + payload[at + 4 :]
    out = join_fields(fields)
    return out[:max_size] if depth == 0 else out


def custom_mutator(data, max_size, seed):
    rng = random.Random(seed)
    if rng.random() < 0.5:
        return atheris.Mutate(data, max_size)
    return mutate_fields(data, rng, max_size)


def main():
    atheris.Setup(sys.argv, test_one_input, custom_mutator=custom_mutator)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
