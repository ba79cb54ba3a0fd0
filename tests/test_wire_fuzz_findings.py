"""Bytes on which the wire fuzzer (tests/fuzz/fuzz_wire.py) once found our decoder reading
otherwise than the official runtime, each beside the official runtime's reading: both must give
the same values, and our encoding of what we read is the official deterministic serialization
of what it read."""

import pytest
from google.protobuf.message import DecodeError

import vanzel_plugin_wire as wire


def length(payload):
    assert len(payload) < 128
    return bytes([len(payload)]) + payload


def error_outcome(*entries):
    """A PollOutcome holding an Error whose details are the given raw map entries."""
    error = b"".join(b"\x1a" + length(entry) for entry in entries)
    return b"\x2a" + length(error)


KEY_A, VALUE_1, VALUE_2 = b"\x0a\x01a", b"\x12\x011", b"\x12\x012"

# A map entry that holds anything besides a key and a value of wire type 2 stays out of the
# map (the official runtime keeps it among the unknown fields), where we had put it in.
MAP_ENTRIES = {
    "a plain entry (kept)": (error_outcome(KEY_A + VALUE_1), {"a": "1"}),
    "an unknown varint field": (error_outcome(KEY_A + VALUE_1 + b"\x18\x01"), {}),
    "an unknown field before the key": (error_outcome(b"\x25\x00\x00\x00\x00" + KEY_A + VALUE_1), {}),
    "an empty group": (error_outcome(KEY_A + b"\x23\x24" + VALUE_1), {}),
    "the key as a varint": (error_outcome(b"\x08\x07" + VALUE_1), {}),
    "the value as fixed32": (error_outcome(KEY_A + b"\x15\x00\x00\x80\x3f"), {}),
    "an unknown entry after a plain one of its key": (
        error_outcome(KEY_A + VALUE_1, KEY_A + VALUE_2 + b"\x18\x00"), {"a": "1"},
    ),
    "a plain entry after an unknown one of its key": (
        error_outcome(KEY_A + VALUE_1 + b"\x18\x00", KEY_A + VALUE_2), {"a": "2"},
    ),
    # The fuzzer's own input: the third entry's value given as field 3 (the keys 'a' and 'ab'
    # make the two runtimes order the entries otherwise, so this row compares parses).
    "the fuzzer's input, a value as field 3": (
        bytes.fromhex("2a1f1a060a01611201311a070a0261621201321a0c1a0a6f6e6c792076616c7565"), {"a": "1", "ab": "2"},
    ),
    "an unknown entry between two plain ones": (
        error_outcome(b"\x0a\x01b" + VALUE_1, KEY_A + b"\x18\x05", b"\x0a\x01c"), {"b": "1", "c": ""},
    ),
}  # fmt: skip


@pytest.mark.parametrize("data, details", MAP_ENTRIES.values(), ids=MAP_ENTRIES)
def test_a_map_entry_with_other_fields_stays_out_of_the_map(official, data, details):
    outcome = wire.decode_poll_outcome(data)
    theirs = official.PollOutcome()
    theirs.ParseFromString(data)
    assert dict(theirs.error.details) == details  # the official reading, as the row states it
    assert outcome.kind == "error"
    assert dict(outcome.error_details) == details
    assert wire.to_builtins(outcome)["error_details"] == details
    theirs.DiscardUnknownFields()
    if "ab" in details:  # a key that is a prefix of another: the entries' order differs
        back = official.PollOutcome()
        back.ParseFromString(wire.encode(outcome))
        assert back == theirs
    else:
        assert wire.encode(outcome) == theirs.SerializeToString(deterministic=True)
    again = wire.decode_poll_outcome(wire.encode(outcome))
    assert dict(again.error_details) == details


# An entry that stays out of the map is read in full all the same: what is malformed inside it
# refuses the whole message, here and in the official runtime; an unknown field's bytes are not
# text, so they may be any bytes.
LEFT_OUT = {
    "unknown bytes that are not UTF-8": (error_outcome(KEY_A + b"\x1a\x01\xff"), {}),
    "a key that is not UTF-8": (error_outcome(b"\x0a\x01\xff" + b"\x18\x00"), "Error.details: invalid UTF-8 at byte 6"),
    "a truncated unknown varint": (error_outcome(KEY_A + b"\x18"), "Error: the data ends inside a varint at byte 8"),
    "an end-group tag alone": (error_outcome(KEY_A + b"\x2c"), "Error: an end-group tag outside a group at byte 7"),
}  # fmt: skip


@pytest.mark.parametrize("data, expected", LEFT_OUT.values(), ids=LEFT_OUT)
def test_a_map_entry_left_out_is_still_read_in_full(official, data, expected):
    theirs = official.PollOutcome()
    if isinstance(expected, dict):
        theirs.ParseFromString(data)
        assert dict(theirs.error.details) == expected
        assert dict(wire.decode_poll_outcome(data).error_details) == expected
        return
    with pytest.raises(DecodeError):
        theirs.ParseFromString(data)
    with pytest.raises(ValueError) as refused:
        wire.decode_poll_outcome(data)
    assert str(refused.value) == expected
