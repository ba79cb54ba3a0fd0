"""Hostile bytes at the decoders of vanzel_plugin_wire, each read beside the official runtime
(the `official` fixture): what it accepts we accept with the same meaning; what it refuses we
refuse with a ValueError that names the message, the field and the byte where the fault starts.
The documented differences: a uint32 value past 32 bits (the official runtime truncates it), a
context's residue entity id past 32 bits (its record holds 32) and a PollOutcome of none of its
five states (the official runtime reads an empty oneof) are refused here.

Then: every prefix of rich encodings, lengths that claim gigabytes (nothing is allocated for
them), nesting at the limit, invalid UTF-8 of every kind, the accepted variants of the wire
format, every kind of buffer, and loops of decodes that may not grow memory or references."""

import gc
import os
import random
import re
import struct
import subprocess
import sys
import textwrap
import threading
import tracemalloc
from array import array

import pytest
from google.protobuf.message import DecodeError

import vanzel_plugin_sdk as sdk
import vanzel_plugin_wire as wire
from conftest import SANITIZED
from leak_measure import BOUND, REFTOTAL_BOUND, WARMUP, native_heap_in_use, reference_total_growth, run, window_growth
from wire_records import (
    DECODERS, U32_MAX, U64_MAX, f32, field, official_view, outcome_view, same, varint, view,
)  # fmt: skip

P = sdk.PollOutcome
ERROR_PATTERN = re.compile(r"(\w+)(?:\.(\w+))?: (.+) at byte (\d+)", re.S)


def ours(name, data):
    """('ok', view) or ('refused', message) for our decoder of `name`."""
    try:
        return "ok", view(DECODERS[name](data))
    except ValueError as error:
        assert type(error) is ValueError
        return "refused", str(error)


def theirs(official, name, data):
    """('ok', view) or ('refused', None) for the official runtime."""
    message = getattr(official, name)()
    try:
        message.ParseFromString(bytes(data))
    except DecodeError:
        return "refused", None
    return "ok", official_view(name, message)


def offset_of(text):
    match = ERROR_PATTERN.fullmatch(text)
    assert match, text
    return int(match.group(4))


# ---- truncation ------------------------------------------------------------------------------

REPORT = sdk.ScoreReport(
    ["fa_atr", "é" * 70, ""],
    [1.0, float("nan"), -0.0],
    [sdk.ResidueTermScores(2**40 + 1, 300, [0.5, 1.5, 2.5]), sdk.ResidueTermScores(0, 0, [])],
    [sdk.BonusContribution("DisulfideCountScore", -3.0), sdk.BonusContribution("", 0.25)],
)
RICH = {
    "pending": ("PollOutcome", wire.encode(P.pending(bytes(range(140)), 0.5, "stage é", REPORT))),
    "final": ("PollOutcome", wire.encode(P.final_(b"pose", REPORT))),
    "error": ("PollOutcome", wire.encode(P.error("E", "message", {"key": "value", "zé": "\0", "k" * 130: ""}))),
    "context": (
        "DispatchContext",
        wire.encode(sdk.DispatchContext(2**31, [sdk.ResidueRef(1, 2**20), sdk.ResidueRef(0, 0)], [sdk.ResidueRef(7, 8)])),
    ),
    "report": ("ScoreReport", wire.encode(REPORT)),
    "row": ("ResidueTermScores", wire.encode(sdk.ResidueTermScores(U64_MAX, U32_MAX, [1.0, 2.0]))),
}
TRUNCATION = re.compile(r"the data ends inside a (varint|fixed-width value|group)|a length of \d+ bytes where \d+ remain")


@pytest.mark.parametrize("case", list(RICH))
def test_every_prefix_reads_as_the_official_runtime_reads_it(official, case):
    """A prefix that ends between fields is a message of fewer fields, read as the official
    runtime reads it; one that ends inside a field is refused, as there, naming a byte inside it.
    The empty prefix of a PollOutcome holds no state: refused here, an empty oneof there."""
    name, data = RICH[case]
    accepted = 0
    for n in range(len(data) + 1):
        prefix = data[:n]
        status, result = ours(name, prefix)
        if n == 0 and name == "PollOutcome":
            assert (status, result) == ("refused", "PollOutcome: none of the five states is given at byte 0")
            assert theirs(official, name, prefix)[0] == "ok"
            continue
        official_status, official_result = theirs(official, name, prefix)
        assert status == official_status, (n, result)
        if status == "ok":
            accepted += 1
            assert same(result, official_result), n
        else:
            match = ERROR_PATTERN.fullmatch(result)
            assert match, result
            assert TRUNCATION.fullmatch(match.group(3)), result
            assert int(match.group(4)) <= n, result
    # The whole message, and (but for a PollOutcome's one field) prefixes between fields.
    assert accepted >= (1 if name == "PollOutcome" else 2)


# ---- refused bytes ---------------------------------------------------------------------------


def groups(depth, number=15):
    """`depth` unknown groups nested in one another."""
    return varint(number << 3 | 3) * depth + varint(number << 3 | 4) * depth


class ReadByEarlierRuntimes(dict):
    """What an earlier release of the official runtime reads from bytes that a later one refuses
    (a length of six bytes: read by 6.33, refused by 7.37)."""


# (record, bytes, our exact message, what the official runtime does: None when it refuses too,
# else its reading of the bytes).
REFUSED = {
    "varint of 11 bytes": ("ResidueRef", b"\x08" + b"\x80" * 10 + b"\x00", "ResidueRef.entity_id: a varint longer than 10 bytes at byte 1", None),
    "varint of 11 bytes, unknown field": ("ResidueRef", b"\x10\x01\x48" + b"\xff" * 10 + b"\x01", "ResidueRef: a varint longer than 10 bytes at byte 3", None),
    "varint of 11 bytes in a row's residue": (
        "ScoreReport", field(3, 2, field(1, 2, b"\x10" + b"\x80" * 10 + b"\x00")),
        "ResidueRef.residue_index: a varint longer than 10 bytes at byte 5", None,
    ),
    "varint at the end": ("ResidueRef", b"\x08\x80\x80", "ResidueRef.entity_id: the data ends inside a varint at byte 1", None),
    "tag of 6 bytes": ("ResidueRef", b"\x88\x80\x80\x80\x80\x00\x01", "ResidueRef: a tag or length longer than 5 bytes at byte 0", None),
    "tag of 33 bits": ("ResidueRef", b"\x08\x01\x88\x80\x80\x80\x10\x01", "ResidueRef: a tag larger than 32 bits at byte 2", None),
    "tag at the end": ("BonusContribution", b"\x88", "BonusContribution: the data ends inside a varint at byte 0", None),
    "field number 0": ("ResidueRef", b"\x00\x01", "ResidueRef: field number 0 at byte 0", None),
    "field number 0, length-delimited": ("ResidueRef", b"\x08\x01\x02\x00", "ResidueRef: field number 0 at byte 2", None),
    "field number 0 in a row": ("ScoreReport", field(3, 2, b"\x00\x00"), "ResidueTermScores: field number 0 at byte 2", None),
    "wire type 6": ("ResidueRef", b"\x0e", "ResidueRef: wire type 6 at byte 0", None),
    "wire type 7": ("PollOutcome", b"\x0f", "PollOutcome: wire type 7 at byte 0", None),
    "wire type 7, two-byte tag": ("ResidueRef", b"\x08\x01\x8f\x01", "ResidueRef: wire type 7 at byte 2", None),
    "wire type 6 in a state": ("PollOutcome", field(5, 2, b"\x0a\x00\x16"), "Error: wire type 6 at byte 4", None),
    "end-group tag alone": ("ResidueRef", b"\x0c", "ResidueRef: an end-group tag outside a group at byte 0", None),
    "end-group tag after a field": ("ResidueRef", b"\x08\x01\x0c", "ResidueRef: an end-group tag outside a group at byte 2", None),
    "end-group tag in a nested message": ("ResidueTermScores", field(1, 2, b"\x0c"), "ResidueRef: an end-group tag outside a group at byte 2", None),
    "group ended by another's tag": ("ResidueRef", b"\x1b\x08\x01\x24", "ResidueRef: a group ended by the end tag of another at byte 3", None),
    "group never ended": ("ResidueRef", b"\x1b\x08\x01", "ResidueRef: the data ends inside a group at byte 0", None),
    "group ended past its message": (
        "ResidueTermScores", field(1, 2, b"\x1b") + b"\x1c", "ResidueRef: the data ends inside a group at byte 2", None,
    ),
    "length past the end": ("BonusContribution", b"\x0a\x05ab", "BonusContribution.kind: a length of 5 bytes where 2 remain at byte 1", None),
    "state's length past the end": ("PollOutcome", b"\x0a\x05\x0a\x00", "PollOutcome.pending: a length of 5 bytes where 2 remain at byte 1", None),
    "length past its message, not past the data": (
        "ScoreReport", field(3, 2, b"\x12\x04") + b"\0" * 4, "ResidueTermScores.terms: a length of 4 bytes where 0 remain at byte 3", None,
    ),
    "length of 6 bytes": (
        "BonusContribution", b"\x0a\x80\x80\x80\x80\x80\x00", "BonusContribution.kind: a tag or length longer than 5 bytes at byte 1",
        ReadByEarlierRuntimes({"kind": "", "value": 0.0}),
    ),
    "length of 33 bits": ("BonusContribution", b"\x0a\x81\x80\x80\x80\x10a", "BonusContribution.kind: a length of 4294967297 bytes where 1 remain at byte 1", None),
    "packed floats of 5 bytes": ("ScoreReport", field(2, 2, b"\0" * 5), "ScoreReport.whole_pose_terms: 5 bytes of packed floats at byte 2", None),
    "packed floats of 2 bytes in a row": (
        "ResidueTermScores", b"\x12\x04" + b"\0" * 4 + field(2, 2, b"\0\0"), "ResidueTermScores.terms: 2 bytes of packed floats at byte 8", None,
    ),
    "float cut short": ("BonusContribution", b"\x15\x00\x00", "BonusContribution.value: the data ends inside a fixed-width value at byte 1", None),
    "unknown fixed64 cut short": ("ResidueRef", b"\x19\0\0\0\0\0\0\0", "ResidueRef: the data ends inside a fixed-width value at byte 1", None),
    "unknown fixed32 cut short": ("DispatchContext", b"\x25\0\0\0", "DispatchContext: the data ends inside a fixed-width value at byte 1", None),
    "nesting 101 deep": ("ResidueRef", groups(101), "ResidueRef: messages and groups nested deeper than 100 levels at byte 100", None),
    "nesting 101 deep under a row's residue": (
        "ScoreReport", field(3, 2, field(1, 2, groups(99))), "ResidueRef: messages and groups nested deeper than 100 levels at byte 104", None,
    ),
    "invalid UTF-8": ("BonusContribution", field(1, 2, b"ab\xc0\xaf"), "BonusContribution.kind: invalid UTF-8 at byte 4", None),
    "uint32 past 32 bits": (
        "ResidueRef", b"\x08\x01\x10\x80\x80\x80\x80\x10",
        "ResidueRef.residue_index: 4294967296 does not fit a uint32 at byte 3", {"entity_id": 1, "residue_index": 0},
    ),
    "uint32 of 64 bits in a row's residue": (
        "ResidueTermScores", field(1, 2, b"\x10" + b"\xff" * 9 + b"\x01"),
        "ResidueRef.residue_index: 18446744073709551615 does not fit a uint32 at byte 3",
        {"entity_id": 0, "residue_index": U32_MAX, "terms": []},
    ),
    "focused entity id past 32 bits": (
        "DispatchContext", b"\x08\x81\x80\x80\x80\x10",
        "DispatchContext.focused_entity_id: 4294967297 does not fit a uint32 at byte 1",
        {"focused_entity_id": 1, "selection": [], "designable": []},
    ),
    "a context's entity id past 32 bits": (
        "DispatchContext", field(3, 2, b"\x08\x80\x80\x80\x80\x10"),
        "ResidueRef.entity_id: 4294967296 is out of range for this record (at most 4294967295) at byte 3",
        {"focused_entity_id": None, "selection": [], "designable": [{"entity_id": 2**32, "residue_index": 0}]},
    ),
    "a residue's entity id past 32 bits": (
        "ResidueRef", b"\x08" + b"\xff" * 9 + b"\x01",
        "ResidueRef.entity_id: 18446744073709551615 is out of range for this record (at most 4294967295) at byte 1",
        {"entity_id": U64_MAX, "residue_index": 0},
    ),
    "PollOutcome of nothing": ("PollOutcome", b"", "PollOutcome: none of the five states is given at byte 0", outcome_view(None)),
    "PollOutcome of unknown fields": (
        "PollOutcome", b"\x30\x01" + field(9, 2, b"x"), "PollOutcome: none of the five states is given at byte 5", outcome_view(None),
    ),
    "PollOutcome of a state of the wrong wire type": (
        "PollOutcome", b"\x08\x01\x25\0\0\0\0", "PollOutcome: none of the five states is given at byte 7", outcome_view(None),
    ),
}  # fmt: skip


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused_bytes(official, case):
    name, data, message, official_reading = REFUSED[case]
    assert ours(name, data) == ("refused", message)
    assert offset_of(message) <= len(data)
    if official_reading is None:
        assert theirs(official, name, data) == ("refused", None)
    elif isinstance(official_reading, ReadByEarlierRuntimes):
        assert theirs(official, name, data) in (("refused", None), ("ok", official_reading))
    else:  # a documented difference: the official runtime reads these bytes
        assert theirs(official, name, data) == ("ok", official_reading)


def nested(context, depth):
    """Bytes of record `context` with `depth` groups nested inside the given place."""
    if context == "ResidueRef":
        return groups(depth)
    if context == "ScoreReport row residue":
        return field(3, 2, field(1, 2, groups(depth)))
    assert context == "PollOutcome error details entry"
    return field(5, 2, field(3, 2, field(1, 2, b"k") + groups(depth)))


# (context, the record decoded, how many messages lie between the outermost and the groups)
NESTING = [("ResidueRef", "ResidueRef", 0), ("ScoreReport row residue", "ScoreReport", 2), ("PollOutcome error details entry", "PollOutcome", 2)]


@pytest.mark.parametrize("context, name, messages", NESTING)
def test_nesting_is_refused_past_100_levels_as_the_official_runtime_refuses_it(official, context, name, messages):
    limit = 100 - messages
    for depth in (limit - 1, limit):
        status, _ = ours(name, nested(context, depth))
        assert status == "ok" == theirs(official, name, nested(context, depth))[0]
    status, message = ours(name, nested(context, limit + 1))
    assert status == "refused"
    assert ": messages and groups nested deeper than 100 levels at byte " in message
    assert theirs(official, name, nested(context, limit + 1))[0] == "refused"


# ---- lengths that claim more than there is ---------------------------------------------------

GIGABYTE_CLAIMS = {
    "string": ("BonusContribution", b"\x0a\xff\xff\xff\xff\x0f", "BonusContribution.kind: a length of 4294967295 bytes where 0 remain at byte 1"),
    "bytes": ("PollOutcome", field(4, 2, b"\x0a\xfe\xff\xff\xff\x0f"), "Final.assembly: a length of 4294967294 bytes where 0 remain at byte 3"),
    "packed floats": ("ScoreReport", b"\x12\xfc\xff\xff\xff\x0f\0\0\0\0", "ScoreReport.whole_pose_terms: a length of 4294967292 bytes where 4 remain at byte 1"),
    "message": ("ScoreReport", b"\x1a\x80\x80\x80\x80\x04", "ScoreReport.per_residue_terms: a length of 1073741824 bytes where 0 remain at byte 1"),
    "state": ("PollOutcome", b"\x22\x80\x80\x80\x80\x02", "PollOutcome.final: a length of 536870912 bytes where 0 remain at byte 1"),
    "map entry": ("PollOutcome", field(5, 2, b"\x1a\xff\xff\xff\xff\x07"), "Error.details: a length of 2147483647 bytes where 0 remain at byte 3"),
    "map key": ("PollOutcome", field(5, 2, field(3, 2, b"\x0a\xff\xff\xff\x7f")), "Error.details: a length of 268435455 bytes where 0 remain at byte 5"),
    "unknown field": ("ResidueRef", b"\x08\x01\x52\xff\xff\xff\xff\x0f", "ResidueRef: a length of 4294967295 bytes where 0 remain at byte 3"),
}  # fmt: skip


@pytest.mark.parametrize("case", list(GIGABYTE_CLAIMS))
def test_lengths_claiming_gigabytes_are_refused(official, case):
    name, data, message = GIGABYTE_CLAIMS[case]
    assert ours(name, data) == ("refused", message)
    assert theirs(official, name, data) == ("refused", None)


def test_lengths_claiming_gigabytes_allocate_nothing():
    """With allocations capped far below the claims (the address space, or the sanitizer's
    largest allocation), every claim is refused as a ValueError, not a MemoryError: the length is
    checked against the bytes at hand before anything is allocated. A 1 GiB bytearray shows that
    the cap is in force."""
    claims = [(DECODERS[name].__name__, data, message) for name, data, message in GIGABYTE_CLAIMS.values()]
    script = textwrap.dedent(
        f"""
        import resource, sys
        import vanzel_plugin_wire as wire

        if {not SANITIZED!r}:
            with open("/proc/self/status") as status:
                vm = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
            limit = (vm + 64 * 1024) * 1024
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            bytearray(1 << 30)
            print("the cap is not in force")
        except MemoryError:
            pass
        for decoder, data, message in {claims!r}:
            try:
                getattr(wire, decoder)(data)
                print("accepted", data)
            except ValueError as error:
                if str(error) != message:
                    print("another message:", error)
        print("done")
        """
    )
    env = dict(os.environ)
    if SANITIZED:
        options = [env.get("ASAN_OPTIONS", ""), "allocator_may_return_null=1", "max_allocation_size_mb=64"]
        env["ASAN_OPTIONS"] = ":".join(o for o in options if o)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"


def test_a_refused_claim_leaves_the_traced_memory_small():
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        for name, data, _ in GIGABYTE_CLAIMS.values():
            with pytest.raises(ValueError):
                DECODERS[name](data)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak - base < 64 * 1024


def test_a_state_given_again_and_again_is_read_at_the_cost_of_its_bytes():
    """An Error given 50,000 times over (970 KB), one new map key each time, is merged into one
    Error of 50,000 entries, the last value of a key kept at its first place. Its duplicate keys
    are merged once, when the whole message has been read: merged after every repetition, the
    bytes would cost 50,000 passes over a growing map (hours of processor time), and the cap of
    60 s of processor time in the child process would end the decode."""
    script = textwrap.dedent(
        """
        import resource
        import vanzel_plugin_wire as wire

        def field(number, payload):
            assert len(payload) < 128
            return bytes([number << 3 | 2, len(payload)]) + payload

        def entry(key, value):
            return field(3, field(1, key) + field(2, value))

        resource.setrlimit(resource.RLIMIT_CPU, (60, 60))
        count = 50000
        data = b"".join(field(5, entry(b"k%d" % (i % 40000), b"v%d" % i)) for i in range(count))
        details = wire.decode_poll_outcome(data).error_details
        assert list(details) == ["k%d" % i for i in range(40000)], len(details)
        assert details["k0"] == "v40000" and details["k9999"] == "v49999" and details["k10000"] == "v10000"
        print(len(data), len(details))
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "966670 40000\n"


# 100 keys that all fall into bucket 0 of a libstdc++ std::unordered_set sized for 200 elements
# under the unseeded std::hash<std::string_view> (benchmarks/colliding_keys.cpp 200): what an
# index of an Error's details by that hash would have met. benchmarks/hash_flooding.py shows what
# 20,000 such keys cost.
COLLIDING_KEYS = [
    "k218", "k28e", "k2da", "k3d7", "k3ff", "k459", "k479", "k516", "k521", "k5c1", "k5db", "k5e9",
    "k6e8", "k713", "k732", "k767", "k79b", "k7b9", "k7db", "ka21", "ka36", "kca6", "kcb9", "kce3",
    "kd14", "kea6", "k106d", "k18fc", "k190a", "k1964", "k1b5d", "k1b85", "k1bc0", "k1c01",
    "k1c3c", "k1d07", "k1e2a", "k1ec6", "k207c", "k2432", "k2454", "k2696", "k2842", "k28a0",
    "k28a8", "k29de", "k2a5e", "k2a6b", "k2ab8", "k2af0", "k2d8c", "k2f19", "k2f6e", "k30c6",
    "k30f6", "k337b", "k3389", "k33dc", "k34b9", "k34c9", "k3539", "k35c8", "k3853", "k3866",
    "k386c", "k38ca", "k392b", "k3a32", "k3baf", "k3c0c", "k3ca1", "k3cc2", "k3d0b", "k40a9",
    "k40e2", "k4130", "k4316", "k4507", "k45db", "k474a", "k47bc", "k47f6", "k482c", "k4915",
    "k4c0f", "k4cea", "k4d60", "k4e67", "k4eab", "k4f0b", "k4ffa", "k50d6", "k5114", "k512f",
    "k518b", "k518c", "k51af", "k5465", "k5473", "k5511",
]


class DetailKey(str):
    """A str subclass: PollOutcome.error cannot assume that distinct keys spell distinct text."""


def test_keys_chosen_to_share_a_hash_bucket_merge_as_any_others(official):
    """Each of the colliding keys given twice (200 map entries, the second round with new values
    and in reverse order): decoded, and given to PollOutcome.error as str-subclass keys, the
    details hold each key once at its first place with its last value, as a dict keeps them and
    as the official runtime reads them."""
    second = list(reversed(COLLIDING_KEYS))
    entries = [(key, "first " + key) for key in COLLIDING_KEYS] + [(key, "last " + key) for key in second]
    expected = {}
    for key, value in entries:
        expected[key] = value
    data = b"".join(
        field(5, 2, field(3, 2, field(1, 2, key.encode()) + field(2, 2, value.encode()))) for key, value in entries
    )
    decoded = wire.decode_poll_outcome(data).error_details
    assert list(decoded.items()) == list(expected.items())
    reference = official.PollOutcome.FromString(data)
    assert dict(reference.error.details) == decoded
    built = sdk.PollOutcome.error("c", "m", {DetailKey(key): value for key, value in entries}).error_details
    assert list(built.items()) == list(expected.items())


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than the cap allows")
def test_two_gibibytes_are_refused_both_ways():
    """As the official runtimes: a message of 2 GiB or more (an unknown field of 2^31 bytes) is
    refused with ValueError, 2 GiB less one byte is read, and an outcome whose message would
    have 2 GiB or more (an assembly of 2^31 bytes) is neither encoded nor pickled. The input is
    an anonymous mapping, committed only where written; the child process has its address space
    capped (the assembly's copy, 2 GiB, is the one large commitment) and its processor time."""
    script = textwrap.dedent(
        """
        import mmap, pickle, resource
        import vanzel_plugin_sdk as sdk
        import vanzel_plugin_wire as wire

        size = 2**31
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (used + 2 * size + 2**30, resource.RLIM_INFINITY))
        resource.setrlimit(resource.RLIMIT_CPU, (120, 120))
        memory = mmap.mmap(-1, size)
        for total in (size - 1, size):
            # One unknown field (number 15, length-delimited) that fills the message.
            length = total - 6
            memory[:6] = bytes([0x7A] + [(length >> s & 0x7F) | (0x80 if s < 28 else 0) for s in range(0, 35, 7)])
            with memoryview(memory)[:total] as data:
                for decode in (wire.decode_residue_ref, wire.decode_poll_outcome):
                    try:
                        print(decode.__name__, total, wire.to_builtins(decode(data)))
                    except ValueError as error:
                        print(decode.__name__, total, error)
        outcome = sdk.PollOutcome.final_(memoryview(memory))
        memory.close()
        for encode in (wire.encode, pickle.dumps):
            try:
                encode(outcome)
            except ValueError as error:
                print(error)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    too_long = "a message of {} bytes, longer than the 2147483647 (2 GiB less one byte) that readers accept"
    residue = wire.to_builtins(sdk.ResidueRef(0, 0))
    assert result.stdout.splitlines() == [
        f"decode_residue_ref 2147483647 {residue}",
        "decode_poll_outcome 2147483647 PollOutcome: none of the five states is given at byte 2147483647",
        "decode_residue_ref 2147483648 ResidueRef: " + too_long.format(2147483648) + " at byte 2147483647",
        "decode_poll_outcome 2147483648 PollOutcome: " + too_long.format(2147483648) + " at byte 2147483647",
        "PollOutcome: " + too_long.format(2147483660),
        "PollOutcome: " + too_long.format(2147483660),
    ]


def test_a_buffer_written_while_it_is_decoded_gives_a_reading_or_value_error():
    """Large messages are decoded without the interpreter lock, so another thread may write the
    buffer meanwhile (not resize it: it stays exported, and the resize fails with BufferError).
    Whatever mix of old and new bytes the decoder meets, it gives an object whose every string
    is valid text (to_builtins reads them all), or the decoder's own ValueError."""
    names = [f"term_{k}" for k in range(20)]
    rows = [sdk.ResidueTermScores(1, i, [float(k) for k in range(20)]) for i in range(5000)]
    data = bytearray(wire.encode(sdk.ScoreReport(names, [0.5] * 20, rows)))
    assert len(data) > 64 * 1024
    stop = threading.Event()
    resizes = {"refused": 0}

    def writer():
        rng = random.Random(7)
        while not stop.is_set():
            # Half of the writes among the term names, the only strings.
            place = rng.randrange(200) if rng.random() < 0.5 else rng.randrange(len(data))
            data[place] = rng.randrange(256)
            try:
                data.append(0)
                del data[-1]
            except BufferError:
                resizes["refused"] += 1

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        # At least 100 decodes, and on until the writer has met one (a resize refused while the
        # buffer was exported: it ran during a decode), 2,000 at most.
        for done in range(2000):
            if done >= 100 and resizes["refused"]:
                break
            try:
                wire.to_builtins(wire.decode_score_report(data))
            except ValueError as error:
                assert type(error) is ValueError and ERROR_PATTERN.fullmatch(str(error)), error
    finally:
        stop.set()
        thread.join(timeout=60)
    assert not thread.is_alive()
    assert resizes["refused"] > 0


# ---- invalid UTF-8 ---------------------------------------------------------------------------

INVALID_UTF8 = {
    "overlong 2 bytes": b"\xc0\xaf",
    "overlong 2 bytes (C1)": b"\xc1\xbf",
    "overlong 3 bytes": b"\xe0\x80\xaf",
    "overlong 3 bytes, highest": b"\xe0\x9f\xbf",
    "overlong 4 bytes": b"\xf0\x80\x80\xaf",
    "overlong 4 bytes, highest": b"\xf0\x8f\xbf\xbf",
    "high surrogate": b"\xed\xa0\x80",
    "low surrogate": b"\xed\xbf\xbf",
    "surrogate pair": b"\xed\xa0\xbd\xed\xb2\xa9",
    "past U+10FFFF": b"\xf4\x90\x80\x80",
    "lead byte F5": b"\xf5\x80\x80\x80",
    "byte FE": b"\xfe",
    "byte FF": b"\xff",
    "lone continuation": b"\x80",
    "continuation after a complete sequence": b"\xc3\xa9\xbf",
    "bad continuation": b"\xe2\x28\xa1",
    "ASCII in place of a continuation": b"\xc3\x41",
    "truncated 2 bytes": b"\xc3",
    "truncated 3 bytes": b"\xe2\x82",
    "truncated 4 bytes": b"\xf0\x9f\x98",
}


def utf8_place(place, text):
    """(record, bytes holding `text` in that place, the byte the text starts at, message.field)."""
    if place == "BonusContribution.kind":
        return "BonusContribution", field(2, 5, b"\0" * 4) + field(1, 2, text), 7, place
    if place == "ScoreReport.term_names":
        return "ScoreReport", field(1, 2, b"ok") + field(1, 2, text), 6, place
    if place == "Pending.stage":
        return "PollOutcome", field(1, 2, field(3, 2, text)), 4, place
    if place == "Error.message":
        return "PollOutcome", field(5, 2, field(1, 2, b"c") + field(2, 2, text)), 7, place
    if place == "Error.details key":
        return "PollOutcome", field(5, 2, field(3, 2, field(1, 2, text))), 6, "Error.details"
    assert place == "Error.details value"
    return "PollOutcome", field(5, 2, field(3, 2, field(1, 2, b"k") + field(2, 2, text))), 9, "Error.details"


UTF8_PLACES = ["BonusContribution.kind", "ScoreReport.term_names", "Pending.stage", "Error.message", "Error.details key", "Error.details value"]
# Valid text before the fault: none, ASCII running past an eight-byte block, and two-byte letters.
LEADS = {"no lead": b"", "ASCII lead": b"abcdefghij", "accented lead": "é".encode() * 5}


@pytest.mark.parametrize("lead", list(LEADS))
@pytest.mark.parametrize("place", UTF8_PLACES)
@pytest.mark.parametrize("kind", list(INVALID_UTF8))
def test_invalid_utf8_is_refused_where_it_starts(official, kind, place, lead):
    bad = INVALID_UTF8[kind]
    text = LEADS[lead] + bad + (b"" if kind.startswith("truncated") else b"tail")
    with pytest.raises(UnicodeDecodeError):
        text.decode("utf-8")
    name, data, start, where = utf8_place(place, text)
    assert len(text) < 128  # one length byte: the text starts where utf8_place says
    fault = start + len(LEADS[lead])
    if kind == "continuation after a complete sequence":
        fault += 2
    assert ours(name, data) == ("refused", f"{where}: invalid UTF-8 at byte {fault}")
    assert theirs(official, name, data) == ("refused", None)


VALID_UTF8 = ["\0", "\x7f", "\x80", "\u07ff", "\u0800", "\ud7ff", "\ue000", "\ufffd", "\uffff", "\U00010000", "\U0010ffff"]


@pytest.mark.parametrize("place", UTF8_PLACES)
def test_valid_utf8_at_the_edges_of_its_ranges_is_read(official, place):
    text = "".join(VALID_UTF8)
    for piece in (text, text * 5, "abcdefg" + text):
        name, data, _, _ = utf8_place(place, piece.encode())
        status, result = ours(name, data)
        assert status == "ok"
        assert same(result, theirs(official, name, data)[1])
        assert piece in texts_in(result)


def texts_in(value):
    """Every str in a view, dict keys included."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, dict):
        return [t for k, v in value.items() for t in texts_in(k) + texts_in(v)]
    if isinstance(value, list):
        return [t for v in value for t in texts_in(v)]
    return []


def test_a_bytes_field_takes_any_bytes():
    pose = bytes(INVALID_UTF8["surrogate pair"] + INVALID_UTF8["byte FF"])
    assert wire.decode_poll_outcome(field(4, 2, field(1, 2, pose))).assembly == pose


# ---- accepted variants -----------------------------------------------------------------------

N1, N2, N3 = 1.5, f32(0xFFC12345), -0.0
F = {x: struct.pack("<f", x) for x in (N1, N3)}
F[N2] = struct.pack("<I", 0xFFC12345)
UNKNOWN_OF_EVERY_TYPE = (
    field(9, 0, varint(U64_MAX))
    + field(10, 1, b"\1" * 8)
    + field(11, 2, b"\xff\xfe not a message")
    + field(12, 5, b"\2" * 4)
    + varint(13 << 3 | 3) + field(1, 0, b"\1") + varint(14 << 3 | 3) + field(2, 2, b"x") + varint(14 << 3 | 4)
    + field(3, 5, b"\0" * 4) + field(4, 1, b"\0" * 8) + varint(13 << 3 | 4)
    + varint((2**29 - 1) << 3 | 0) + b"\x05"
)  # fmt: skip
REPORT_VIEW = {"term_names": ["a", "b"], "whole_pose_terms": [N1], "per_residue_terms": [], "bonus_breakdown": []}


def row(entity_id, residue_index, terms):
    return {"entity_id": entity_id, "residue_index": residue_index, "terms": terms}


# (record, variant bytes, the view they mean)
ACCEPTED = {
    "fields reversed": ("ResidueRef", b"\x10\x02\x08\x01", {"entity_id": 1, "residue_index": 2}),
    "report fields reversed": (
        "ScoreReport",
        field(4, 2, field(1, 2, b"k")) + field(3, 2, b"") + field(2, 2, F[N1]) + field(1, 2, b"a"),
        {"term_names": ["a"], "whole_pose_terms": [N1], "per_residue_terms": [row(None, None, [])], "bonus_breakdown": [{"kind": "k", "value": 0.0}]},
    ),
    "pending fields reversed": (
        "PollOutcome",
        field(1, 2, field(4, 2, b"") + field(3, 2, b"s") + field(2, 5, F[N1]) + field(1, 2, b"p")),
        outcome_view("pending", assembly=b"p", progress=N1, stage="s", score={"term_names": [], "whole_pose_terms": [], "per_residue_terms": [], "bonus_breakdown": []}),
    ),
    "error fields reversed, map entry value first": (
        "PollOutcome",
        field(5, 2, field(3, 2, field(2, 2, b"v") + field(1, 2, b"k")) + field(2, 2, b"m") + field(1, 2, b"c")),
        outcome_view("error", error_code="c", error_message="m", error_details={"k": "v"}),
    ),
    "floats unpacked": ("ResidueTermScores", b"".join(field(2, 5, F[x]) for x in (N1, N2, N3)), row(None, None, [N1, N2, N3])),
    "floats packed and unpacked mixed": (
        "ScoreReport",
        field(2, 2, F[N1] + F[N2]) + field(2, 5, F[N3]) + field(1, 2, b"a") + field(2, 2, b"") + field(2, 2, F[N1]),
        {"term_names": ["a"], "whole_pose_terms": [N1, N2, N3, N1], "per_residue_terms": [], "bonus_breakdown": []},
    ),
    "residue given twice, merged": ("ResidueTermScores", field(1, 2, b"\x08\x07") + field(1, 2, b"\x10\x09"), row(7, 9, [])),
    "score given twice, merged": (
        "PollOutcome",
        field(3, 2, field(2, 2, field(1, 2, b"a")) + field(1, 2, b"x") + field(2, 2, field(1, 2, b"b") + field(2, 2, F[N1]))),
        outcome_view("cancelled", assembly=b"x", score=REPORT_VIEW),
    ),
    "state given twice, merged": (
        "PollOutcome",
        field(2, 2, field(2, 5, F[N1]) + field(3, 2, b"first")) + field(2, 2, field(3, 2, b"second")),
        outcome_view("checkpoint", progress=N1, stage="second"),
    ),
    "error given twice, merged": (
        "PollOutcome",
        field(5, 2, field(1, 2, b"c") + field(3, 2, field(1, 2, b"a") + field(2, 2, b"1")))
        + field(5, 2, field(2, 2, b"m") + field(3, 2, field(1, 2, b"b") + field(2, 2, b"2"))),
        outcome_view("error", error_code="c", error_message="m", error_details={"a": "1", "b": "2"}),
    ),
    # Fields in the written order are read in one pass, then what follows by looking tags up:
    # a field of that pass given again, and rows in two runs, mean what they mean anywhere.
    "in order, then the first field again": ("ResidueRef", b"\x08\x01\x10\x02\x08\x05", {"entity_id": 5, "residue_index": 2}),
    "rows in two runs around other fields": (
        "ScoreReport",
        field(1, 2, b"a") + field(3, 2, field(1, 2, b"\x08\x01")) + field(3, 2, field(2, 2, F[N1]))
        + field(4, 2, field(1, 2, b"k")) + field(3, 2, field(1, 2, b"\x10\x03")) + field(1, 2, b"b"),
        {"term_names": ["a", "b"], "whole_pose_terms": [], "per_residue_terms": [row(1, 0, []), row(None, None, [N1]), row(0, 3, [])],
         "bonus_breakdown": [{"kind": "k", "value": 0.0}]},
    ),
    "scalar given twice, the last kept": ("ResidueRef", b"\x08\x05\x10\x03\x08\x00\x10\x04", {"entity_id": 0, "residue_index": 4}),
    "optional values given twice, the last kept": (
        "PollOutcome",
        field(1, 2, field(2, 5, F[N1]) + field(3, 2, b"a") + field(1, 2, b"x") + field(2, 5, F[N2]) + field(3, 2, b"") + field(1, 2, b"yz")),
        outcome_view("pending", assembly=b"yz", progress=N2, stage=""),
    ),
    "text and float given twice": ("BonusContribution", field(1, 2, b"a") + field(2, 5, F[N1]) + field(1, 2, b"b") + field(2, 5, F[N3]), {"kind": "b", "value": N3}),
    "focused entity given twice": ("DispatchContext", b"\x08\x07\x08\x00", {"focused_entity_id": 0, "selection": [], "designable": []}),
    "another state replaces the first": (
        "PollOutcome", field(1, 2, field(2, 5, F[N1])) + field(4, 2, field(1, 2, b"pose")), outcome_view("final", assembly=b"pose"),
    ),
    "a third state replaces both": (
        "PollOutcome",
        field(4, 2, field(1, 2, b"pose")) + field(5, 2, field(1, 2, b"c")) + field(1, 2, b""),
        outcome_view("pending"),
    ),
    "a state again after another starts anew": (
        "PollOutcome",
        field(2, 2, field(3, 2, b"a")) + field(3, 2, b"") + field(2, 2, field(2, 5, F[N1])),
        outcome_view("checkpoint", progress=N1),
    ),
    "map key given twice, the last value kept": (
        "PollOutcome",
        field(5, 2, field(3, 2, field(1, 2, b"k") + field(2, 2, b"1")) + field(3, 2, field(1, 2, b"j")) + field(3, 2, field(1, 2, b"k") + field(2, 2, b"2"))),
        outcome_view("error", error_code="", error_message="", error_details={"k": "2", "j": ""}),
    ),
    "map entries of one field, of none, with the key twice": (
        "PollOutcome",
        field(5, 2, field(3, 2, field(2, 2, b"v")) + field(3, 2, field(1, 2, b"a") + field(1, 2, b"b") + field(2, 2, b"w")) + field(3, 2, b"")),
        outcome_view("error", error_code="", error_message="", error_details={"": "", "b": "w"}),
    ),
    "non-minimal varints": ("ResidueRef", b"\x08\x81\x80\x80\x80\x80\x80\x80\x80\x80\x00\x10\x82\x80\x80\x80\x00", {"entity_id": 1, "residue_index": 2}),
    "non-minimal tags and lengths": (
        "BonusContribution", b"\x8a\x80\x00\x82\x80\x80\x80\x00ab\x95\x00" + F[N1], {"kind": "ab", "value": N1},
    ),
    "non-minimal length of a message": ("ResidueTermScores", b"\x0a\x82\x00\x08\x03", row(3, 0, [])),
    "bits past 64 dropped": ("ResidueTermScores", field(1, 2, b"\x08" + b"\xff" * 9 + b"\x7f"), row(U64_MAX, 0, [])),
    "bits past 64 dropped, bit 63 kept": ("ResidueTermScores", field(1, 2, b"\x08" + b"\x80" * 9 + b"\x03"), row(2**63, 0, [])),
    "a row's entity id of 64 bits": ("ResidueTermScores", field(1, 2, b"\x08" + varint(U64_MAX) + b"\x10" + varint(U32_MAX)), row(U64_MAX, U32_MAX, [])),
    "unknown fields of every wire type": (
        "ResidueRef", UNKNOWN_OF_EVERY_TYPE + b"\x08\x01" + UNKNOWN_OF_EVERY_TYPE + b"\x10\x02" + UNKNOWN_OF_EVERY_TYPE,
        {"entity_id": 1, "residue_index": 2},
    ),
    "unknown fields in nested messages": (
        "PollOutcome",
        field(1, 2, UNKNOWN_OF_EVERY_TYPE + field(4, 2, UNKNOWN_OF_EVERY_TYPE + field(3, 2, UNKNOWN_OF_EVERY_TYPE + field(1, 2, UNKNOWN_OF_EVERY_TYPE)))),
        outcome_view("pending", score={"term_names": [], "whole_pose_terms": [], "per_residue_terms": [row(0, 0, [])], "bonus_breakdown": []}),
    ),
    "unknown fields around a map entry": (
        "PollOutcome",
        UNKNOWN_OF_EVERY_TYPE + field(5, 2, UNKNOWN_OF_EVERY_TYPE + field(3, 2, field(1, 2, b"k") + field(2, 2, b"v")) + UNKNOWN_OF_EVERY_TYPE),
        outcome_view("error", error_code="", error_message="", error_details={"k": "v"}),
    ),
    "groups nested 100 deep": ("BonusContribution", groups(100, 3), {"kind": "", "value": 0.0}),
    "known fields of other wire types": (
        "ResidueRef", field(1, 5, b"\1\0\0\0") + field(1, 2, b"\x01") + field(2, 1, b"\1" * 8) + b"\x0b\x08\x01\x0c" + b"\x10\x06",
        {"entity_id": 0, "residue_index": 6},
    ),
    "a text and a float of other wire types": (
        "BonusContribution", field(1, 0, b"\x05") + field(2, 1, b"\0" * 8) + field(2, 0, b"\x01"), {"kind": "", "value": 0.0},
    ),
    "a residue of another wire type": ("ResidueTermScores", field(1, 0, b"\x01") + field(1, 5, b"\0" * 4), row(None, None, [])),
    "floats of other wire types": ("ResidueTermScores", field(2, 0, b"\x01") + field(2, 1, b"\0" * 8) + field(2, 5, F[N1]), row(None, None, [N1])),
    "a focused entity of another wire type": (
        "DispatchContext", field(1, 5, b"\1\0\0\0") + field(2, 0, b"\x01") + field(3, 5, b"\0" * 4),
        {"focused_entity_id": None, "selection": [], "designable": []},
    ),
    "a state of another wire type, then a state": (
        "PollOutcome", field(1, 0, b"\x01") + field(4, 2, b"") + field(2, 5, b"\0" * 4), outcome_view("final", assembly=b""),
    ),
    "a progress and a map of other wire types": (
        "PollOutcome",
        field(1, 2, field(2, 0, b"\x01") + field(2, 1, b"\0" * 8)) + field(5, 2, field(3, 0, b"\x01")),
        outcome_view("error", error_code="", error_message="", error_details={}),
    ),
    "a row without residue": ("ResidueTermScores", field(2, 2, F[N1]), row(None, None, [N1])),
    "a report of rows without residue": (
        "ScoreReport", field(3, 2, b"") + field(3, 2, field(9, 0, b"\x01")),
        {"term_names": [], "whole_pose_terms": [], "per_residue_terms": [row(None, None, [])] * 2, "bonus_breakdown": []},
    ),
    "a residue of zeros given": ("ResidueTermScores", field(1, 2, b""), row(0, 0, [])),
    "an empty score given": (
        "PollOutcome", field(2, 2, field(4, 2, b"")),
        outcome_view("checkpoint", score={"term_names": [], "whole_pose_terms": [], "per_residue_terms": [], "bonus_breakdown": []}),
    ),
    "zero values written out": ("ResidueRef", b"\x08\x00\x10\x00", {"entity_id": 0, "residue_index": 0}),
    **{f"nothing, as {name}": (name, b"", view(empty)) for name, empty in [
        ("ResidueRef", sdk.ResidueRef(0, 0)),
        ("DispatchContext", sdk.DispatchContext()),
        ("ScoreReport", sdk.ScoreReport([], [], [])),
        ("BonusContribution", sdk.BonusContribution("", 0.0)),
    ]},
    "nothing, as a ResidueTermScores": ("ResidueTermScores", b"", row(None, None, [])),
}  # fmt: skip


@pytest.mark.parametrize("case", list(ACCEPTED))
def test_accepted_variants_mean_what_the_official_runtime_reads(official, case):
    name, data, meaning = ACCEPTED[case]
    status, result = ours(name, data)
    assert status == "ok", result
    assert same(result, meaning)
    official_status, official_result = theirs(official, name, data)
    assert official_status == "ok"
    assert same(official_result, meaning)
    # Written again, it means the same.
    assert same(view(DECODERS[name](wire.encode(DECODERS[name](data)))), meaning)


ENTRIES_WITH_UNKNOWN_FIELDS = {
    "every wire type": field(1, 2, b"k") + UNKNOWN_OF_EVERY_TYPE + field(2, 2, b"v"),
    "a varint": field(9, 0, b"\x01") + field(1, 2, b"k") + field(2, 2, b"v"),
    "a key of another wire type": field(1, 0, b"\x01") + field(2, 2, b"v"),
    "a value of another wire type": field(1, 2, b"k") + field(2, 5, b"\0" * 4),
}


@pytest.mark.parametrize("case", list(ENTRIES_WITH_UNKNOWN_FIELDS))
def test_a_map_entry_with_unknown_fields_is_left_out(official, case):
    """A map entry holding anything besides its key and value (another field, or either of
    another wire type) is read through, then left out of the map, as the official runtime sets
    it aside among the Error's unknown fields; the other entries are read alike."""
    entry = ENTRIES_WITH_UNKNOWN_FIELDS[case]
    data = field(5, 2, field(1, 2, b"c") + field(3, 2, entry) + field(3, 2, field(1, 2, b"j") + field(2, 2, b"w")))
    assert wire.decode_poll_outcome(data).error_details == {"j": "w"}
    message = getattr(official, "PollOutcome")()
    message.ParseFromString(data)
    assert dict(message.error.details) == {"j": "w"}


# ---- buffers ---------------------------------------------------------------------------------

SAMPLE = wire.encode(P.final_(b"pose", REPORT))
SAMPLE_VIEW = view(P.final_(b"pose", REPORT))
REFUSED_SAMPLE = SAMPLE[:-3]
REFUSED_MESSAGE = ours("PollOutcome", REFUSED_SAMPLE)[1]


def buffers(data):
    """The same bytes in every kind of contiguous buffer."""
    padded = bytearray(b"\xff" * 3 + data + b"\xff" * 2)
    two_dimensional = memoryview(bytearray(data)).cast("B", shape=[1, len(data)])
    return {
        "bytes": bytes(data),
        "bytearray": bytearray(data),
        "memoryview": memoryview(data),
        "read-only memoryview of a bytearray": memoryview(bytearray(data)).toreadonly(),
        "memoryview slice at an offset": memoryview(padded)[3:-2],
        "array of unsigned bytes": array("B", data),
        "array of signed bytes": array("b", data),
        "two-dimensional memoryview": two_dimensional,
    }


@pytest.mark.parametrize("kind", list(buffers(SAMPLE)))
def test_every_contiguous_buffer_is_read_from_its_first_byte(kind):
    assert REFUSED_MESSAGE.startswith("PollOutcome.final: a length of ")
    assert same(view(wire.decode_poll_outcome(buffers(SAMPLE)[kind])), SAMPLE_VIEW)
    # Offsets count from the buffer's first byte.
    with pytest.raises(ValueError) as excinfo:
        wire.decode_poll_outcome(buffers(REFUSED_SAMPLE)[kind])
    assert str(excinfo.value) == REFUSED_MESSAGE


def test_an_array_of_wider_items_is_read_as_its_bytes():
    data = wire.encode(sdk.ResidueRef(1, 2))
    assert len(data) == 4
    assert view(wire.decode_residue_ref(array("I", struct.unpack("<I", data)))) == {"entity_id": 1, "residue_index": 2}


def test_a_bytearray_is_released_after_a_decode():
    """Resizing a bytearray fails while a buffer of it is held: it succeeds after a decode, after
    an accepted one and after a refused one."""
    for data in (SAMPLE, REFUSED_SAMPLE):
        buffer = bytearray(data)
        try:
            wire.decode_poll_outcome(buffer)
        except ValueError:
            pass
        buffer.extend(b"\0")
        buffer.clear()


NOT_BUFFERS = {
    "non-contiguous memoryview": (memoryview(SAMPLE * 2)[::2], BufferError, "memoryview: underlying buffer is not C-contiguous"),
    "str": (SAMPLE.decode("latin-1"), TypeError, "a bytes-like object is required, not 'str'"),
    "None": (None, TypeError, "a bytes-like object is required, not 'NoneType'"),
    "list of ints": (list(SAMPLE), TypeError, "a bytes-like object is required, not 'list'"),
    "released memoryview": ("released", ValueError, "operation forbidden on released memoryview object"),
}  # fmt: skip


@pytest.mark.parametrize("kind", list(NOT_BUFFERS))
def test_what_lends_no_contiguous_bytes_is_refused(kind):
    data, error, message = NOT_BUFFERS[kind]
    if data == "released":
        data = memoryview(SAMPLE)
        data.release()
    for decoder in DECODERS.values():
        with pytest.raises(error) as excinfo:
            decoder(data)
        assert type(excinfo.value) is error
        assert str(excinfo.value) == message


# ---- leaks -----------------------------------------------------------------------------------

LEAK_INPUTS = {
    "accepted": SAMPLE,
    "accepted from a bytearray": bytearray(SAMPLE),
    "accepted from a memoryview slice": memoryview(b"xx" + SAMPLE)[2:],
    "refused, truncated": REFUSED_SAMPLE,
    "refused deep inside": wire.encode(P.final_(b"pose", REPORT)).replace(b"fa_atr", b"fa\xffatr"),
    "refused, a length of gigabytes": GIGABYTE_CLAIMS["packed floats"][1],
    "refused, nesting too deep": groups(101),
    "refused, out of range": REFUSED["a context's entity id past 32 bits"][1],
    # A str made here, not a literal: a literal such as "text" is an interned str that the
    # interpreter shares (3.11 keeps it among its static strings), and the count of references to
    # it moves with whatever another thread of the process (pytest-xdist's) happens to do.
    "refused, not a buffer": "".join(["not a ", "buffer"]),
}
LEAK_CALLS = {
    **{
        f"decode_poll_outcome {kind}": (lambda data: lambda: wire.decode_poll_outcome(data))(data)
        for kind, data in LEAK_INPUTS.items()
    },
    **{
        f"{DECODERS[name].__name__} of a rich {case}": (lambda decoder, data: lambda: decoder(data))(DECODERS[name], data)
        for case, (name, data) in RICH.items()
    },
    "decode_dispatch_context refused": lambda: wire.decode_dispatch_context(LEAK_INPUTS["refused, out of range"]),
    "decode_score_report refused": lambda: wire.decode_score_report(GIGABYTE_CLAIMS["packed floats"][1]),
    "encode": lambda: wire.encode(REPORT),
    "encode refused": lambda: wire.encode(SAMPLE),
}
WATCHED = list(LEAK_INPUTS.values()) + [REPORT] + [getattr(sdk, name) for name in sdk.__all__]


@pytest.mark.usefixtures("frozen_heap")
@pytest.mark.parametrize("name", list(LEAK_CALLS))
def test_decoding_in_a_loop_does_not_leak(name):
    call = LEAK_CALLS[name]
    run(call, WARMUP)
    gc.collect()
    counts = [sys.getrefcount(o) for o in WATCHED]
    heap_growth = window_growth(call, native_heap_in_use)
    assert [sys.getrefcount(o) for o in WATCHED] == counts
    if not SANITIZED:  # the sanitizer's allocator is not glibc's
        assert heap_growth <= BOUND
    tracemalloc.start()
    try:
        run(call, WARMUP)
        traced_growth = window_growth(call, lambda: tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    assert traced_growth <= BOUND
    assert reference_total_growth(call) <= REFTOTAL_BOUND
