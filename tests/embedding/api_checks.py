"""Checks that run inside api_host (a native host linking the module through the host's API):
`run(name)` runs one and raises AssertionError when it fails. `_host_api` turns what the API
gives into plain Python values with the C API alone; each check compares them with what the
module's properties give in the same runtime."""

import importlib.machinery
import importlib.util
import math
import os
import struct
import sys

import _host_api

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
SUBNORMAL = struct.unpack("f", struct.pack("I", 1))[0]  # the least float32 above zero


def sdk():
    import vanzel_plugin_sdk

    return vanzel_plugin_sdk


def exact(value):
    """repr tells NaN, -0.0 and 0.0 apart and compares NaN equal to itself."""
    return repr(value)


# ---- the same reads through the properties ---------------------------------------------------


def read_score(score):
    if score is None:
        return None
    rows = [
        (None if r.entity_id is None else (r.entity_id, r.residue_index), r.terms)
        for r in score.per_residue_terms
    ]
    return (score.term_names, score.whole_pose_terms, rows, [(b.kind, b.value) for b in score.bonus_breakdown])


def read_outcome(o):
    error = o.kind == "error"
    return (
        o.kind, o.assembly, o.progress, o.stage, read_score(o.score),
        o.error_code if error else None, o.error_message if error else None,
        list(o.error_details.items()) if error else None,
    )  # fmt: skip


def scores():
    m = sdk()
    row = m.ResidueTermScores
    return [
        m.ScoreReport([], [], [], []),
        m.ScoreReport(
            ["", "fa\0atr", "hbond_sc"],
            [math.nan, -0.0, SUBNORMAL, math.inf, -math.inf, 3.4028234663852886e38],
            [row(U64_MAX, U32_MAX, [1.5, -0.0]), row(0, 0, []), row(7, 1, [math.nan])],
            [m.BonusContribution("", 0.0), m.BonusContribution("b\0nus", -SUBNORMAL)],
        ),
    ]


def outcomes():
    m = sdk()
    P = m.PollOutcome
    empty, full = scores()
    return [
        P.pending(),
        P.pending(b"", 0.0, "", score=empty),
        P.pending(b"\0ab\0", 1.0, "st\0age", score=full),
        P.pending(progress=-0.0),
        P.pending(progress=SUBNORMAL),
        P.checkpoint(b"x" * 100_000, 0.5, "minimised", score=full),
        P.checkpoint(b"", None, None),
        P.cancelled(b""),
        P.cancelled(b"\0", score=full),
        P.final_(bytes(range(256)), score=full),
        P.final_(b""),
        P.error("", "", {}),
        P.error("E\0", "m\0", {"": "", "k\0": "v\0", "b": "2", "a": "1"}),
    ]


# ---- checks ----------------------------------------------------------------------------------


def check_outcomes():
    """Every kind and field, read as a copy and borrowed, equals what the properties give."""
    for o in outcomes():
        expected = exact(read_outcome(o))
        assert exact(_host_api.read_outcome(o)) == expected, (o, _host_api.read_outcome(o))
        assert exact(_host_api.borrow_outcome(o)) == expected, o
    print("outcomes ok")


def check_kind_names():
    """The public kind_name names each kind in variant order (check_outcomes compares it with the
    property for every kind) and says when a variant holds no value at all."""
    assert _host_api.kind_names() == ["pending", "checkpoint", "cancelled", "final", "error", "valueless"]
    print("kind names ok")


def check_scores():
    for s in scores():
        expected = exact(read_score(s))
        assert exact(_host_api.read_score(s)) == expected, s
        assert exact(_host_api.borrow_score(s)) == expected, s
    print("scores ok")


def described(error):
    return f"{type(error).__name__}: {error}"


def refused(call, *args):
    try:
        call(*args)
    except BaseException as error:  # noqa: BLE001
        return described(error)
    return "no exception"


def check_wrong_types():
    """Anything but an instance gets the instance rule's TypeError and keeps its references."""
    m = sdk()
    foreign = [1, None, "PollOutcome", m.ResidueRef(1, 2), m.PollOutcome, object()]
    cases = [
        (_host_api.read_outcome, "PollOutcome", foreign + [scores()[0]]),
        (_host_api.borrow_outcome, "PollOutcome", foreign + [scores()[0]]),
        (_host_api.read_score, "ScoreReport", foreign + [outcomes()[0]]),
        (_host_api.borrow_score, "ScoreReport", foreign + [outcomes()[0]]),
    ]
    for read, target, objects in cases:
        for obj in objects:
            subject = "'None'" if obj is None else f"'{type(obj).__qualname__}' object"
            before = sys.getrefcount(obj)
            for _ in range(100):
                got = refused(read, obj)
            assert got == f"TypeError: {subject} is not an instance of '{target}'", got
            assert sys.getrefcount(obj) == before, (read, obj)
    for which, target in [(0, "PollOutcome"), (1, "ScoreReport"), (2, "PollOutcome")]:
        got = refused(_host_api.read_null, which)
        assert got == f"TypeError: NULL is not an instance of '{target}'", got
    print("wrong types ok")


def refused_with_cause(call, *args):
    """What `call(*args)` raised and its __cause__ (None if it has none), each as "Type: text"."""
    try:
        call(*args)
    except BaseException as error:  # noqa: BLE001
        cause = error.__cause__
        return described(error), None if cause is None else described(cause)
    raise AssertionError(f"{call} raised nothing")


def check_failing_borrow():
    """A reader that fails reports its own failure: a Python exception it set as it is, a C++
    exception it threw as a RuntimeError naming it (std::bad_alloc as MemoryError), with the
    Python exception it had set before throwing as the cause. The shared borrow ends all the
    same, and no reference is lost."""
    threw = "RuntimeError: the reader passed to vanzel_plugin_sdk::{} threw "
    cases = [
        (0, "MemoryError: ", None),
        (1, "KeyError: 'set by the host'", None),
        (2, threw + "int", None),
        (3, threw + "std::runtime_error: disk full", None),
        (4, threw + "std::runtime_error: disk full", "KeyError: 'set by the host'"),
        (5, "MemoryError: ", "KeyError: 'set by the host'"),
    ]
    objects = [(0, outcomes()[2], "borrow_poll_outcome"), (1, scores()[1], "borrow_score_report")]
    for which, obj, function in objects:
        before = sys.getrefcount(obj)
        for how, expected, cause in cases:
            got, got_cause = refused_with_cause(_host_api.failing_borrow, obj, how, which)
            assert (got, got_cause) == (expected.format(function), cause), (how, got, got_cause)
        assert sys.getrefcount(obj) == before
    # The shared borrow ended with each call: the objects read as before.
    assert exact(_host_api.read_outcome(objects[0][1])) == exact(read_outcome(objects[0][1]))
    assert exact(_host_api.read_score(objects[1][1])) == exact(read_score(objects[1][1]))
    print("failing borrow ok")


def check_kept_alive():
    """A borrowed read keeps its object alive while the reader runs, even when the reader drops
    every other reference to it: the record read after that is whole. The read's own reference
    ends with it."""
    m = sdk()
    assembly = bytes(range(256)) * 64
    for _ in range(100):
        assert _host_api.borrow_while_clearing([m.PollOutcome.final_(assembly)]) == ("final", assembly)
        assert _host_api.borrow_while_releasing(lambda: m.PollOutcome.final_(assembly)) == ("final", assembly)
    pending = m.PollOutcome.pending()
    before = sys.getrefcount(pending)
    holder = [pending]
    assert _host_api.borrow_while_clearing(holder) == ("pending", None)
    assert holder == [] and sys.getrefcount(pending) == before
    print("kept alive ok")


def check_failing_copy():
    """A copying read that runs out of memory at any of the copy's allocations gives MemoryError
    and keeps the object as it was; with enough memory the same read copies it whole."""
    cases = [(0, _host_api.read_outcome, o) for o in outcomes()]
    cases += [(1, _host_api.read_score, s) for s in scores()]
    most = 0
    for which, read, obj in cases:
        expected = read(obj)  # NaN among the terms: compared by repr
        before = sys.getrefcount(obj)
        failing = 0
        while (got := refused(_host_api.read_failing, obj, which, failing)) == "MemoryError: ":
            failing += 1
        assert got == "no exception", got
        assert sys.getrefcount(obj) == before
        assert exact(read(obj)) == exact(expected)
        most = max(most, failing)
    # The full score report's copy allocates at least its six non-empty arrays.
    assert most >= 6, most
    print("failing copy ok")


def residues(refs):
    return [(r.entity_id, r.residue_index) for r in refs]


def check_contexts():
    """Contexts made natively read back exactly, and hold their own copy of the record."""
    m = sdk()
    big = [(i % 7, i) for i in range(100_000)]
    cases = [
        (None, big, list(reversed(big))),
        (U32_MAX, [(U32_MAX, U32_MAX), (0, 0)], []),
        (0, [], []),
    ]
    for focused, selection, designable in cases:
        for how in (0, 1):
            made = _host_api.make_context(focused, selection, designable, how)
            assert type(made) is m.DispatchContext
            assert made.focused_entity_id == focused
            assert residues(made.selection) == selection
            assert residues(made.designable) == designable
            again = _host_api.make_context(focused, selection, designable, how)
            assert again is not made and residues(again.selection) == selection
    print("contexts ok")


def wheel_module_path():
    for folder in sys.path:
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            path = os.path.join(folder, "vanzel_plugin_sdk" + suffix)
            if os.path.exists(path):
                return path
    raise AssertionError("no vanzel_plugin_sdk extension on sys.path")


def load_second_copy():
    """The wheel's module, loaded beside the built-in one under the same name."""
    loader = importlib.machinery.ExtensionFileLoader("vanzel_plugin_sdk", wheel_module_path())
    spec = importlib.util.spec_from_loader("vanzel_plugin_sdk", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def check_second_copy():
    """An instance of the wheel's copy gets an error that names the second copy, from the reads
    and from the wire API's encode_object."""
    other = load_second_copy()
    assert other.PollOutcome is not sdk().PollOutcome
    message = (
        "TypeError: '{0}' object comes from a second copy of the module vanzel_plugin_sdk, loaded "
        "beside the one linked into this program, and is not an instance of its '{0}'"
    )
    o = other.PollOutcome.final_(b"")
    s = other.ScoreReport([], [], [], [])
    before = sys.getrefcount(o)
    for read in (_host_api.read_outcome, _host_api.borrow_outcome):
        assert refused(read, o) == message.format("PollOutcome"), refused(read, o)
    for read in (_host_api.read_score, _host_api.borrow_score):
        assert refused(read, s) == message.format("ScoreReport"), refused(read, s)
    # The wire API's encode_object alike, for every class (its buffer kept: wire_encode_object).
    r = other.ResidueRef(1, 2)
    for obj in (o, s, r, other.BonusContribution("k", 1.0)):
        name = type(obj).__name__
        assert refused(_host_api.wire_encode_object, obj, b"kept") == message.format(name), obj
    assert sys.getrefcount(o) == before
    print("second copy ok")


def check_builtin():
    """The linked module is the built-in one, listed once, ahead of the wheel on sys.path."""
    wheel_module_path()  # the wheel's copy is there to be found
    assert sys.builtin_module_names.count("vanzel_plugin_sdk") == 1
    m = sdk()
    assert not hasattr(m, "__file__"), m.__file__
    assert m.__spec__.origin == "built-in"
    assert _host_api.register_again() is False  # not while a runtime lives
    print("builtin ok")


def check_versions():
    """The library's version, the headers' and the distribution's are one."""
    import importlib.metadata

    library, headers = _host_api.versions()
    assert library == headers == importlib.metadata.version("vanzel_plugin_sdk"), (library, headers)
    print("versions ok")


def check_before_import():
    """The first call of a runtime imports the module instead of failing."""
    assert "vanzel_plugin_sdk" not in sys.modules
    assert refused(_host_api.read_outcome, 1) == (
        "TypeError: 'int' object is not an instance of 'PollOutcome'"
    )
    assert "vanzel_plugin_sdk" in sys.modules
    made = _host_api.make_context(None, [(1, 2)], [], 1)
    assert residues(made.selection) == [(1, 2)]
    print("before import ok")


def check_unregistered():
    """Without registration the import finds the wheel's copy, which the API cannot use."""
    got = refused(_host_api.make_context, None, [], [], 1)
    assert got == (
        "ImportError: import vanzel_plugin_sdk loaded a second copy of the module, not the one "
        "linked into this program: call vanzel_plugin_sdk::register_builtin_module() before "
        "Py_Initialize"
    ), got
    print("unregistered ok")


def check_subinterpreter():
    """From 3.12 every call from a subinterpreter fails as an import there does, whatever the
    subinterpreter's configuration (the wire API's too); before, the class objects of the main
    interpreter serve it.
    The main interpreter is served alike with no other interpreter, with another one alive
    (listed ahead of it) and once that one is gone."""
    import subinterpreters

    m = sdk()  # the main interpreter imports first
    code = "import _host_api\n_host_api.make_context(None, [(1, 2)], [], 1)\n_host_api.read_outcome(1)"
    # The wire API's calls that need the class objects alike.
    wire_code = "import _host_api\n_host_api.wire_make_context(b'\\x12\\x00')\n_host_api.wire_encode_object(1, b'')"
    for config in subinterpreters.available_configs():
        got = subinterpreters.run(code, config)
        wire_got = subinterpreters.run(wire_code, config)
        if sys.version_info >= (3, 12):
            assert got == "ImportError: module vanzel_plugin_sdk does not support loading in subinterpreters", (config, got)
            assert wire_got == got, (config, wire_got)
        else:
            assert got == "TypeError: 'int' object is not an instance of 'PollOutcome'", (config, got)
            assert wire_got.startswith("TypeError: encode() takes an instance of "), (config, wire_got)

    outcome = m.PollOutcome.pending(stage="s")
    expected = exact(read_outcome(outcome))

    def served():
        assert exact(_host_api.read_outcome(outcome)) == expected
        assert exact(_host_api.borrow_outcome(outcome)) == expected
        assert residues(_host_api.make_context(None, [(1, 2)], [], 1).selection) == [(1, 2)]
        assert refused(_host_api.read_outcome, 1) == "TypeError: 'int' object is not an instance of 'PollOutcome'"
        assert _host_api.wire_encode_object(outcome, b"") == wire().encode(outcome)
        assert read_context(_host_api.wire_make_context(b"\x12\x04\x08\x01\x10\x02")) == (None, [(1, 2)], [])

    served()
    for config in subinterpreters.available_configs():
        with subinterpreters.alive(config):
            served()
    served()
    print("subinterpreter ok")


# ---- the wire API (vanzel_plugin_sdk/wire.hpp) -----------------------------------------------


def wire():
    import vanzel_plugin_wire

    return vanzel_plugin_wire


# The kinds of record by their number in _host_api's wire_* functions (the module's class order):
# each with its decoder's name and the read of its properties as wire_decode gives it.
def read_residue(r):
    return (r.entity_id, r.residue_index)


def read_context(c):
    return (c.focused_entity_id, residues(c.selection), residues(c.designable))


def read_row(r):
    return (None if r.entity_id is None else (r.entity_id, r.residue_index), r.terms)


def read_bonus(b):
    return (b.kind, b.value)


RESIDUE, CONTEXT, OUTCOME, SCORE, ROW, BONUS = range(6)
DECODERS = [
    "decode_residue_ref", "decode_dispatch_context", "decode_poll_outcome", "decode_score_report",
    "decode_residue_term_scores", "decode_bonus_contribution",
]  # fmt: skip
READERS = [read_residue, read_context, read_outcome, read_score, read_row, read_bonus]


def python_decode(kind, data):
    return getattr(wire(), DECODERS[kind])(data)


def wire_samples():
    """(kind, live object) for every class, with the values at its limits."""
    m = sdk()
    R = m.ResidueRef
    empty, full = scores()
    samples = [(RESIDUE, R(0, 0)), (RESIDUE, R(U32_MAX, U32_MAX)), (RESIDUE, R(128, 16384))]
    samples += [
        (CONTEXT, m.DispatchContext(None, [], [])),
        (CONTEXT, m.DispatchContext(0, [R(1, 2)], [])),
        (CONTEXT, m.DispatchContext(U32_MAX, [R(i % 7, i) for i in range(1000)], [R(U32_MAX, 0)])),
    ]
    samples += [(OUTCOME, o) for o in outcomes()]
    samples += [(SCORE, empty), (SCORE, full)]
    samples += [(ROW, r) for r in full.per_residue_terms]
    samples += [(BONUS, b) for b in full.bonus_breakdown] + [(BONUS, m.BonusContribution("n", -0.0))]
    return samples


def varint(value):
    out = bytearray()
    while True:
        low, value = value & 0x7F, value >> 7
        out.append(low | (0x80 if value else 0))
        if not value:
            return bytes(out)


# Bytes that every decoder accepts though no encoder writes them, by kind.
ACCEPTED = [
    (RESIDUE, b""),
    (RESIDUE, b"\x10\x02\x08\x01"),  # fields out of order
    (RESIDUE, b"\x08\x81\x80\x80\x80\x80\x80\x80\x80\x80\x00\x10\x05"),  # a ten-byte varint
    (RESIDUE, b"\x08\x01\x08\x07"),  # a scalar twice: the last one
    (RESIDUE, b"\x78\x05\x7d\x00\x00\x00\x00\x7a\x01x\x7b\x08\x01\x7c\x08\x03"),  # unknown fields
    (CONTEXT, b"\x08\x05\x12\x04\x08\x01\x10\x02\x08\x06\x1a\x00"),  # focused twice
    (CONTEXT, b"\x0a\x01\x08\x08\x01"),  # a known field with the wrong wire type: skipped
    (OUTCOME, b"\x22\x00\x0a\x00"),  # final then pending: the last state
    (OUTCOME, b"\x2a\x08\x1a\x06\x0a\x01a\x12\x01b\x2a\x08\x1a\x06\x0a\x01a\x12\x01c"),  # a key twice
    (OUTCOME, b"\x0a\x03\x1a\x01s\x0a\x05\x15\x00\x00\x80\x3f"),  # pending given twice: merged
    (SCORE, b"\x15\x00\x00\xc0\x3f\x12\x04\x00\x00\x20\x40\x15\x00\x00\x00\xc0"),  # unpacked, packed
    (ROW, b""),  # no residue
    (ROW, b"\x0a\x00"),  # a residue of zeros
    (ROW, b"\x0a\x02\x08\x01\x0a\x02\x10\x02"),  # the residue twice: merged
    (BONUS, b"\x0a\x03\xc3\xa9x\x15\x00\x00\x80\x7f"),
]

# Bytes that the decoders refuse, by kind: truncation, long varints, wire types 6 and 7, field 0,
# unmatched end-groups, too deep nesting, lengths past the end, bad UTF-8, values out of range,
# an outcome without a state.
REFUSED = [
    (RESIDUE, b"\x08"),
    (RESIDUE, b"\x08" + b"\x80" * 10 + b"\x01"),
    (RESIDUE, b"\x08" + varint(2**32)),
    (RESIDUE, b"\x10" + varint(2**32)),
    (RESIDUE, b"\x0e"),
    (CONTEXT, b"\x08" + varint(2**32)),
    (CONTEXT, b"\x12\x06\x08" + varint(2**32)),
    (CONTEXT, b"\x1a\x06\x08" + varint(2**32)),
    (CONTEXT, b"\x12\x05\x08\x01"),
    (CONTEXT, b"\xfa" + b"\xff" * 4 + b"\x7f"),
    (OUTCOME, b""),
    (OUTCOME, b"\x07"),
    (OUTCOME, b"\x00\x00"),
    (OUTCOME, b"\x0c"),
    (OUTCOME, b"\x0a\x05ab"),
    (OUTCOME, b"\x7b" * 101 + b"\x7c" * 101),
    (OUTCOME, b"\x0a\xff\xff\xff\xff\x0f"),
    (OUTCOME, b"\x2a\x05\x1a\x03\x0a\x01\xff"),
    (SCORE, b"\x0a\x01\xff"),
    (SCORE, b"\x12\x03\x00\x00\x00"),
    (ROW, b"\x15\x00\x00"),
    (ROW, b"\x0a\x02\x10" + b"\x80"),
    (BONUS, b"\x0a\x01\x80"),
    (BONUS, b"\x0a\x02\xed\xa0"),
]


def check_wire_encode():
    """encode of a record made natively (copied from a live object by the host's API for an
    outcome and a score report) and encode_object of each live object append exactly what
    vanzel_plugin_wire.encode gives to what the buffer held, and keep the objects' references."""
    w = wire()
    for kind, obj in wire_samples():
        expected = w.encode(obj)
        value = obj if kind in (OUTCOME, SCORE) else READERS[kind](obj)
        before = sys.getrefcount(obj)
        for prefix in (b"", b"pre\0fix", b"\x80" * 100):
            assert _host_api.wire_encode_object(obj, prefix) == prefix + expected, (obj, prefix)
            assert _host_api.wire_encode(kind, value, prefix) == prefix + expected, (obj, prefix)
        assert sys.getrefcount(obj) == before, obj
    print("wire encode ok")


def check_wire_encode_refused():
    """encode_object of anything but an instance gets vanzel_plugin_wire.encode's TypeError and
    leaves the buffer as it was (_host_api fails with AssertionError otherwise)."""
    m = sdk()
    w = wire()
    for obj in [1, None, "PollOutcome", b"\x08\x01", m.PollOutcome, m.ResidueRef, object(), w, [m.ResidueRef(1, 2)]]:
        expected = refused(w.encode, obj)
        assert expected.startswith("TypeError: encode() takes an instance of ResidueRef, "), expected
        before = sys.getrefcount(obj)
        for _ in range(100):
            assert refused(_host_api.wire_encode_object, obj, b"kept") == expected, obj
        assert sys.getrefcount(obj) == before, obj
    got = refused(_host_api.wire_encode_object, None, b"kept", True)
    assert got == "TypeError: NULL is not an instance of a vanzel_plugin_sdk class", got
    print("wire encode refused ok")


def check_wire_encode_unreadable():
    """Records made natively that no reader would accept (invalid UTF-8 in any string field, a
    PollOutcome valueless by exception) are refused with ValueError naming the field, and the
    buffer is left as it was."""
    utf8 = "ValueError: {}: invalid UTF-8 at byte {} of the string"
    got = dict(_host_api.wire_encode_unreadable())
    assert got == {
        "valueless": "ValueError: PollOutcome: holds none of its states (valueless by exception)",
        "error code": utf8.format("Error.code", 0),
        "detail key": utf8.format("Error.details", 1),
        "detail value": utf8.format("Error.details", 1),
        "stage": utf8.format("Pending.stage", 2),
        "term name": utf8.format("ScoreReport.term_names", 0),
        "term name in a final": utf8.format("ScoreReport.term_names", 0),
        "bonus kind": utf8.format("BonusContribution.kind", 1),
    }, got
    print("wire encode unreadable ok")


def virtual_memory_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize in /proc/self/status")


def check_wire_two_gigabytes():
    """A message of 2 GiB or more is refused by the host's decode and by vanzel_plugin_wire's
    with the same ValueError (2 GiB less one byte is read), and a Final whose assembly has 2 GiB
    is not encoded. The 2 GiB buffer is an anonymous mapping, committed only where written (its
    first bytes); the address space is capped meanwhile (not under AddressSanitizer, which
    reserves terabytes), so that the check cannot take the machine's memory."""
    import mmap
    import resource

    w = wire()
    size = 2**31
    limit = size - 1
    old = resource.getrlimit(resource.RLIMIT_AS)
    if os.environ.get("VANZEL_SANITIZED") != "1":
        cap = virtual_memory_size() + 2 * size + 2**30
        resource.setrlimit(resource.RLIMIT_AS, (cap, old[1]))
    try:
        memory = mmap.mmap(-1, size)
        try:
            for total in (limit, size):
                # One unknown field (number 15, length-delimited) that fills the message.
                header = b"\x7a" + varint(total - 6)
                assert len(header) == 6
                memory[: len(header)] = header
                with memoryview(memory)[:total] as data:
                    if total == limit:
                        expected = exact(read_residue(sdk().ResidueRef(0, 0)))
                        assert exact(read_residue(w.decode_residue_ref(data))) == expected
                        assert exact(_host_api.wire_decode_buffer(RESIDUE, data)) == expected
                    else:
                        expected = refused(w.decode_residue_ref, data)
                        assert expected == (
                            "ValueError: ResidueRef: a message of 2147483648 bytes, longer than the "
                            "2147483647 (2 GiB less one byte) that readers accept at byte 2147483647"
                        ), expected
                        assert refused(_host_api.wire_decode_buffer, RESIDUE, data) == expected
        finally:
            memory.close()
        got = _host_api.wire_encode_long_assembly(size)
        assert got == (
            "ValueError: PollOutcome: a message of 2147483660 bytes, longer than the 2147483647 "
            "(2 GiB less one byte) that readers accept"
        ), got
    finally:
        resource.setrlimit(resource.RLIMIT_AS, old)
    print("wire two gigabytes ok")


def check_wire_decode():
    """decode_* of what any encoder writes, and of bytes that only other writers send, give the
    record whose every field reads as the decoded object's properties; encoding the record again
    gives what vanzel_plugin_wire.encode gives for that object."""
    w = wire()
    cases = [(kind, w.encode(obj)) for kind, obj in wire_samples()] + ACCEPTED
    for kind, data in cases:
        decoded = python_decode(kind, data)
        expected = exact(READERS[kind](decoded))
        assert exact(_host_api.wire_decode(kind, data)) == expected, (kind, data)
        assert _host_api.wire_reencode(kind, data, b"pre") == b"pre" + w.encode(decoded), (kind, data)
    print("wire decode ok")


def check_wire_decode_refused():
    """Refused bytes give an empty optional with ValueError, its text that of the Python decode;
    a context's refused bytes make no object either."""
    for kind, data in REFUSED:
        expected = refused(python_decode, kind, data)
        assert expected.startswith("ValueError: "), (kind, data, expected)
        for _ in range(20):
            assert refused(_host_api.wire_decode, kind, data) == expected, (kind, data)
            assert refused(_host_api.wire_reencode, kind, data, b"") == expected, (kind, data)
        if kind == CONTEXT:
            assert refused(_host_api.wire_make_context, data) == expected, data
    # Every decoder: the last byte of a message missing.
    w = wire()
    for kind, obj in wire_samples():
        data = w.encode(obj)[:-1]
        if data:
            expected = refused(python_decode, kind, data)
            assert expected.startswith("ValueError: "), (obj, expected)
            assert refused(_host_api.wire_decode, kind, data) == expected, obj
    print("wire decode refused ok")


def check_wire_contexts():
    """make_dispatch_context from bytes gives a new DispatchContext that reads as the one
    decode_dispatch_context gives; an entity id past 32 bits is refused, in the selection and in
    the design mask alike."""
    m = sdk()
    w = wire()
    cases = [w.encode(obj) for kind, obj in wire_samples() if kind == CONTEXT]
    cases += [data for kind, data in ACCEPTED if kind == CONTEXT]
    for data in cases:
        made = _host_api.wire_make_context(data)
        assert type(made) is m.DispatchContext
        assert read_context(made) == read_context(w.decode_dispatch_context(data)), data
        assert _host_api.wire_make_context(data) is not made
    for field in (b"\x12", b"\x1a"):
        for entity, accepted in [(U32_MAX, True), (U32_MAX + 1, False), (U64_MAX, False)]:
            residue = b"\x08" + varint(entity) + b"\x10\x03"
            data = field + varint(len(residue)) + residue
            if accepted:
                made = _host_api.wire_make_context(data)
                lists = [[(entity, 3)] if f == field else [] for f in (b"\x12", b"\x1a")]
                assert read_context(made) == (None, *lists), read_context(made)
            else:
                expected = refused(w.decode_dispatch_context, data)
                assert expected.startswith("ValueError: ResidueRef.entity_id: "), expected
                assert "is out of range for this record (at most 4294967295)" in expected, expected
                assert refused(_host_api.wire_make_context, data) == expected
    print("wire contexts ok")


def check_wire_round_trip():
    """Rich records of every kind built natively, encoded and decoded again, equal field by field
    and encode to the same bytes again."""
    checked = _host_api.wire_round_trip()
    names = ["ResidueRef", "DispatchContext", "PollOutcome", "ScoreReport", "ResidueTermScores", "BonusContribution"]
    assert [name for name, count in checked] == names, checked
    assert all(count >= 2 for name, count in checked), checked
    print("wire round trip ok")


def check_wire_failing_allocations():
    """Each wire call that runs out of memory at any of its C++ allocations gives MemoryError and
    leaves the buffer as it was; with enough memory the same call succeeds (or, for refused bytes,
    gives its ValueError). The objects keep their references and their values."""
    w = wire()
    samples = [(kind, obj) for kind, obj in wire_samples() if kind != OUTCOME] + [(OUTCOME, o) for o in outcomes()[2::3]]
    cases = []
    for kind, obj in samples:
        data = w.encode(obj)
        cases += [(0, kind, obj, "no exception"), (1, kind, data, "no exception"), (3, kind, data, "no exception")]
        if kind == CONTEXT:
            cases.append((2, kind, data, "no exception"))
    for kind, data in REFUSED:
        cases.append((1, kind, data, refused(python_decode, kind, data)))
        if kind == CONTEXT:
            cases.append((2, kind, data, refused(python_decode, kind, data)))
    most = 0
    for call, kind, value, final in cases:
        before = sys.getrefcount(value)
        failing = 0
        while (got := refused(_host_api.wire_failing, call, kind, value, failing)) == "MemoryError: ":
            failing += 1
        assert got == final, (call, kind, value, got)
        assert sys.getrefcount(value) == before
        most = max(most, failing)
    for kind, obj in samples:
        assert _host_api.wire_encode_object(obj, b"") == w.encode(obj)
    # The rich score report alone takes an allocation for each of its non-empty arrays.
    assert most >= 6, most
    print("wire failing allocations ok")


def check_pickling():
    """Both modules are the host's built-ins. Pickles that the wheel's modules made in another
    process load here with no import by the caller; every class pickles (protocols 2-5), copies
    and deep-copies through the built-in vanzel_plugin_wire."""
    import copy
    import pickle

    import pickled_elsewhere

    for name in ("vanzel_plugin_sdk", "vanzel_plugin_wire"):
        assert sys.builtin_module_names.count(name) == 1, name
    assert "vanzel_plugin_wire" not in sys.modules
    loaded = [pickle.loads(data) for data, _ in pickled_elsewhere.PICKLES]
    w = sys.modules["vanzel_plugin_wire"]
    assert w.__spec__.origin == "built-in" and not hasattr(w, "__file__")
    assert [w.encode(obj) for obj in loaded] == [encoded for _, encoded in pickled_elsewhere.PICKLES]
    m = sdk()
    ref = pickle.loads(pickle.dumps(m.ResidueRef(1, 2)))
    assert type(ref) is m.ResidueRef and (ref.entity_id, ref.residue_index) == (1, 2)

    def read(kind, obj):
        # The message orders an error's details by key.
        values = READERS[kind](obj)
        return exact(values[:7] + (sorted(values[7]),) if kind == OUTCOME and values[7] else values)

    for kind, obj in wire_samples():
        expected = read(kind, obj)
        copies = [pickle.loads(pickle.dumps(obj, protocol)) for protocol in range(2, 6)]
        copies += [copy.copy(obj), copy.deepcopy(obj)]
        for made in copies:
            assert type(made) is type(obj) and read(kind, made) == expected, (obj, made)
    print("pickling ok")


def run(name):
    globals()[f"check_{name}"]()
