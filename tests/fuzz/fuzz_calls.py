#!/usr/bin/env python3
"""Coverage-guided differential fuzzing of every constructor and factory, and of every property.

The fuzzer's bytes choose an entry point (the five constructors and the five PollOutcome
factories), a calling convention, and a tree of argument values: integers at and one past every
bound, floats with NaN, infinities, -0.0, subnormals and values past single precision, text with
surrogates and non-ASCII, bytes, bytearray, memoryview, array.array, NumPy arrays (where NumPy is
installed) in many dtypes and layouts, lists, tuples, dicts, ranges, the module's own instances,
subclasses that override what a careless reader would ask,
objects that forge `__class__`, and user objects whose `__index__`, `__float__`, `__len__`,
`__iter__` or `__getitem__` raise, lie, or mutate a container being converted.

Each case is built twice from the same bytes, as two worlds that share nothing: the module is
called in one, the model (`tests/model.py`) in the other. The call must give what the model
gives: the same values read back through every property (twice), or the same exception type,
text and note. Both worlds must also see the same hook calls in the same order and end in the
same state, and no object of the module's world may have gained or lost a reference (except
the items that a hook removed from a container). A difference prints both sides and ends the
process with exit status 77; a crash or a sanitizer report ends it as libFuzzer does.

Run by the `fuzz` nox session on 3.11 and 3.13 (`python3 -m nox -s fuzz-3.13 -- --minutes N`),
under atheris with the module built by `-DVANZEL_FUZZ=ON` and the libFuzzer + ASan runtime
preloaded; both interpreters start from the one seed corpus in `corpus/`.
"""

from __future__ import annotations

import array
import functools
import gc
import hashlib
import math
import os
import struct
import sys
import warnings
from collections.abc import Sequence as SequenceABC
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

with atheris.instrument_imports(include=["model"]):
    import model

from lying_values import BytesSub, DictSub, FloatSub, Indexable, IntSub, StrSub, forged_class

import vanzel_plugin_sdk as sdk

try:  # NumPy's arrays where the session installed it
    import numpy
except ImportError:
    numpy = None

DIFFERENCE = 77
HAS_NOTES = sys.version_info >= (3, 11)

# ---- the pools of leaf values -----------------------------------------------------------------

FLT_MAX = model.FLT_MAX
INTEGERS = [
    0, 1, -1, 2, 7, 255, 256, -256, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 1,
    2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 - 1, 2**64, -(2**64), 2**100, 2**1024, -(2**1024),
    True, False,
]  # fmt: skip
FLOATS = [
    0.0, -0.0, 1.0, -1.5, math.nan, -math.nan, math.inf, -math.inf, 5e-324, -5e-324,
    2.2250738585072014e-308, 1.401298464324817e-45, 7e-46, 1.1754943508222875e-38, FLT_MAX, -FLT_MAX,
    FLT_MAX + 2.0**103, FLT_MAX + 2.0**103 - 2.0**75, 3.4028235677973366e38, 1e39, -1e39, 1.7976931348623157e308,
    0.1, 16777217.0, 1 / 3,
]  # fmt: skip
TEXTS = [
    "", "a", "entity_id", "residue_index", "kind", "value", "score", "code", "details", "é", "名前",
    "\U0001f600", "\x00", "\ud800", "\udfff", "a\udc80b", "\U0010ffff", "\ufffd", "ß" * 3, "x" * 40,
]  # fmt: skip
ENCODABLE = [t for t in TEXTS if "\ud800" not in t and "\udfff" not in t and "\udc80" not in t]
BYTES = [b"", b"\x00", b"abc", b"\xff\x00\x80", bytes(range(8)), b"\xed\xa0\x80"]
ARRAY_CODES = ["B", "b", "H", "i", "I", "l", "L", "q", "Q", "f", "d"]
VIEW_FORMATS = ["B", "b", "c", "H", "i", "I", "q", "Q", "f", "d", "?"]
# Every item the one-pass read takes in both byte orders, and some it leaves element-wise.
NUMPY_DTYPES = [
    "u1", "i1", "u2", ">u2", "i2", "u4", "<u4", "i4", ">i4", "u8", "i8", ">i8", "f4", ">f4", "f8", ">f8",
    "f2", "?", "c8", "M8[s]", "V4",
]  # fmt: skip


class Behaviour:
    """What one hook does when called: return a value, raise, or mutate a container first."""

    RETURN, RAISE, MUTATE, WRONG_TYPE = range(4)


# ---- the worlds ------------------------------------------------------------------------------


class World:
    """Everything one realisation of a case made: its objects (for the reference counts), the
    hook calls in order, the mutable containers hooks may change, and the objects hooks took
    out of a container (whose reference counts legitimately drop)."""

    def __init__(self):
        self.objects = []
        self.log = []
        self.containers = []
        self.released = set()

    def keep(self, value):
        self.objects.append(value)
        return value

    # Hooks that grow the list being walked would make the walk endless: a few changes at most.
    MUTATIONS = 6

    def mutate(self, which, how):
        if not self.containers or self.log.count("mutated") >= self.MUTATIONS:
            return
        self.log.append("mutated")
        target = self.containers[which % len(self.containers)]
        self.log.append(f"mutate {which % len(self.containers)} {how}")
        if isinstance(target, list):
            self.released.update(id(item) for item in list.copy(target))
            if how == 0:
                target.clear()
            elif how == 1:
                target.append(7)
            elif how == 2 and list.__len__(target):
                target.pop()
            elif how == 3:
                target.insert(0, 300)
            else:
                target[:] = [1, 2.5, "x"]
        elif isinstance(target, dict):
            self.released.update(id(item) for pair in dict.items(target) for item in pair)
            if how % 2:
                target.clear()
            else:
                target["added"] = "x"
        elif isinstance(target, bytearray):
            try:
                if how % 2:
                    target.clear()
                else:
                    target.append(1)
            except BufferError as error:  # an export is held: the container cannot change now
                self.log.append(f"BufferError {error}")


def act(world, label, behaviour):
    """Carries out one hook's behaviour: (kind, payload, target, how)."""
    kind, payload, target, how = behaviour
    world.log.append(label)
    if kind == Behaviour.RAISE:
        raise payload[0](payload[1])
    if kind == Behaviour.MUTATE:
        world.mutate(target, how)
    return payload


class HasIndex:
    def __init__(self, world, index):
        self.world, self.index = world, index

    def __index__(self):
        return act(self.world, "__index__", self.index)


class HasFloat:
    def __init__(self, world, floating):
        self.world, self.floating = world, floating

    def __float__(self):
        return act(self.world, "__float__", self.floating)


class HasBoth(HasIndex, HasFloat):
    def __init__(self, world, index, floating):
        HasIndex.__init__(self, world, index)
        self.floating = floating


class HashingApart(str):
    """Equal to the same text, but hashing apart: one text can be two keys of a dict."""

    def __hash__(self):
        return id(self) & 0xFFFF

    def __eq__(self, other):
        return self is other


class ByteArraySub(bytearray):
    def __iter__(self):
        return iter([1, 2, 3])


class ListSub(list):
    def __init__(self, world, items, length, iteration):
        super().__init__(items)
        self.world, self.length, self.iteration = world, length, iteration

    def __len__(self):
        return act(self.world, "ListSub.__len__", self.length)

    def __iter__(self):
        produced = act(self.world, "ListSub.__iter__", self.iteration)
        return iter(produced if isinstance(produced, list) else list.__iter__(self))


class TupleSub(tuple):
    def __iter__(self):
        return iter(())


class UserSequence:
    """Indexable by position: __len__ and __getitem__ may raise, lie or mutate."""

    def __init__(self, world, items, length, item, fail_at):
        self.world, self.items, self.length, self.item, self.fail_at = world, items, length, item, fail_at

    def __len__(self):
        return act(self.world, "UserSequence.__len__", self.length)

    def __getitem__(self, index):
        self.world.log.append(f"UserSequence.__getitem__ {index!r}")
        if index == self.fail_at:
            return act(self.world, "UserSequence.__getitem__ hook", self.item)
        return self.items[index]


class IterableSequence(UserSequence):
    """Has __iter__ too, which takes precedence over indexing."""

    def __iter__(self):
        self.world.log.append("IterableSequence.__iter__")
        for position, value in enumerate(self.items):
            if position == self.fail_at:
                yield act(self.world, "IterableSequence item hook", self.item)
            yield value


class RegisteredOnly:
    """Registered as a collections.abc.Sequence but without item access by index."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)


SequenceABC.register(RegisteredOnly)


class ProperSequence(Indexable, SequenceABC):
    pass


def forging(target):
    return forged_class(target, f"Forged{target.__name__}")


FORGED = [forging(t) for t in (int, float, str, bytes, dict, list, sdk.ResidueRef, sdk.ScoreReport, sdk.BonusContribution)]


def named(qualname):
    cls = type("Odd", (), {})
    cls.__qualname__ = qualname
    return cls


ODDLY_NAMED = [named(n) for n in ("é", "a\ud800b", "名前", "", "x" * 200, "\udfff")]


class KeyStr(str):
    """A keyword name that is a str subclass."""


# ---- reading the bytes -----------------------------------------------------------------------


class Draw:
    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)

    def below(self, n):
        return self.fdp.ConsumeIntInRange(0, n - 1) if n > 1 else 0

    def pick(self, options):
        return options[self.below(len(options))]

    def flag(self):
        return self.fdp.ConsumeBool()

    def small(self, n=4):
        return self.below(n + 1)


MAX_DEPTH = 3


class Builder:
    """Realises one world's argument values from the bytes."""

    def __init__(self, draw, world):
        self.draw, self.world = draw, world

    def behaviour(self, returning):
        d = self.draw
        kind = d.pick([Behaviour.RETURN, Behaviour.RETURN, Behaviour.RAISE, Behaviour.MUTATE, Behaviour.WRONG_TYPE])
        if kind == Behaviour.RAISE:
            payload = d.pick([(ValueError, "hook refused"), (ArithmeticError, "hook: é\ud800"),
                              (OverflowError, "hook overflow"), (TypeError, ""), (IndexError, "hook index"),
                              (StopIteration, "hook stop"), (KeyError, "k")])  # fmt: skip
            return (kind, payload, 0, 0)
        if kind == Behaviour.WRONG_TYPE:
            return (Behaviour.RETURN, d.pick(["7", None, 2.5, b"1", IntSub(5), [1]]), 0, 0)
        return (kind, returning(), d.below(8), d.below(5))

    def integer(self):
        d = self.draw
        choice = d.below(4)
        if choice == 0:
            return d.pick(INTEGERS)
        if choice == 1:
            return d.fdp.ConsumeIntInRange(-300, 70000)
        if choice == 2:
            return d.fdp.ConsumeInt(d.pick([1, 4, 8, 9, 16]))
        return d.pick(INTEGERS) + d.pick([-1, 1])

    def floating(self):
        d = self.draw
        choice = d.below(3)
        if choice == 0:
            return d.pick(FLOATS)
        if choice == 1:
            return d.fdp.ConsumeRegularFloat() if d.flag() else d.fdp.ConsumeFloat()
        return struct.unpack("<d", bytes(d.fdp.ConsumeBytes(8)).ljust(8, b"\0"))[0]

    def text(self):
        d = self.draw
        if d.below(3) == 0:
            return d.fdp.ConsumeUnicode(d.small(6))
        return d.pick(TEXTS)

    def byte_string(self):
        d = self.draw
        return d.pick(BYTES) if d.flag() else bytes(d.fdp.ConsumeBytes(d.small(12)))

    def number_hook(self):
        d = self.draw
        which = d.below(3)
        w = self.world
        if which == 0:
            return HasIndex(w, self.behaviour(self.integer))
        if which == 1:
            return HasFloat(w, self.behaviour(self.floating))
        return HasBoth(w, self.behaviour(self.integer), self.behaviour(self.floating))

    def instance(self):
        d = self.draw
        which = d.below(6)
        if which == 0:
            return sdk.ResidueRef(d.below(2**32), d.below(2**32))
        if which == 1:
            return sdk.ResidueTermScores(d.fdp.ConsumeIntInRange(0, 2**64 - 1), d.below(2**32),
                                         [d.pick(FLOATS) for _ in range(d.small(3))])  # fmt: skip
        if which == 2:
            return sdk.BonusContribution(d.pick(ENCODABLE), d.pick(FLOATS))
        if which == 3:
            return sdk.ScoreReport([d.pick(ENCODABLE) for _ in range(d.small(2))], [d.pick(FLOATS)],
                                   [sdk.ResidueTermScores(1, 2, [0.5])] * d.small(2),
                                   [sdk.BonusContribution("b", 1.0)] * d.small(2))  # fmt: skip
        if which == 4:
            return sdk.DispatchContext(d.below(2**32) if d.flag() else None, [sdk.ResidueRef(1, 2)] * d.small(2))
        return d.pick([sdk.PollOutcome.pending, sdk.PollOutcome.checkpoint])()

    def items(self, depth):
        return [self.value(depth + 1) for _ in range(self.draw.small(4))]

    def buffer(self):
        d = self.draw
        w = self.world
        which = d.below(7)
        if which == 6 and numpy is not None:
            return w.keep(self.ndarray())
        raw = self.byte_string()
        if which == 0:
            mutable = w.keep(bytearray(raw))
            w.containers.append(mutable)
            return mutable
        if which == 1:
            return w.keep(memoryview(raw))
        if which == 2:
            fmt = d.pick(VIEW_FORMATS)
            size = struct.calcsize(fmt)
            data = raw[: len(raw) // size * size]
            if fmt == "?":
                data = bytes(b & 1 for b in data)
            view = memoryview(data).cast(fmt)
            return w.keep(view[::2] if d.flag() else view)
        if which == 3:
            view = memoryview(bytearray(raw))
            view.release()
            return w.keep(view)
        if which == 4:
            code = d.pick(ARRAY_CODES)
            values = [self.integer() if code not in "fd" else self.floating() for _ in range(d.small(4))]
            try:
                return w.keep(array.array(code, values))
            except (OverflowError, TypeError):
                return w.keep(array.array(code))
        return w.keep(memoryview(bytes(raw)).cast("B", (1, len(raw))) if raw else memoryview(b"x"))

    def ndarray(self):
        """A NumPy array of a few items from the bytes: copied (aligned, writable), over bytes
        (read-only), at an odd address, strided, reversed, two-dimensional or without a dimension."""
        d = self.draw
        dtype = numpy.dtype(d.pick(NUMPY_DTYPES))
        count = d.small(5)
        raw = bytes(d.fdp.ConsumeBytes(dtype.itemsize * count)).ljust(dtype.itemsize * count, b"\0")
        if dtype.kind == "b":
            raw = bytes(b & 1 for b in raw)
        shape = d.below(7)
        if shape == 2:
            odd = bytearray(1 + len(raw))
            odd[1:] = raw
            return numpy.frombuffer(odd, dtype, count, 1)
        array_ = numpy.frombuffer(raw, dtype, count)
        if shape == 0:
            return array_.copy()
        if shape == 3:
            return array_[::2]
        if shape == 4:
            return array_[::-1]
        if shape == 5:
            return array_.reshape(-1, 1)
        if shape == 6:
            return array_[0, ...] if count else array_.reshape(0, 2)
        return array_

    def value(self, depth=0):
        d = self.draw
        w = self.world
        top = 16 if depth < MAX_DEPTH else 9
        which = d.below(top + 1)
        if which == 0:
            return None
        if which == 1:
            return self.integer()
        if which == 2:
            return self.floating()
        if which == 3:
            return self.text()
        if which == 4:
            return w.keep(self.byte_string())
        if which == 5:
            return self.buffer()
        if which == 6:
            return w.keep(self.instance())
        if which == 7:
            return w.keep(self.number_hook())
        if which == 8:
            return self.subclassed()
        if which == 9:
            return w.keep(d.pick(FORGED + ODDLY_NAMED)())
        if which == 10:
            start = d.pick(INTEGERS)
            step = d.pick([1, -1, 2, 2**62])
            return w.keep(range(start, start + step * d.small(5), step))
        if which in (11, 12):
            items = w.keep([])
            w.containers.append(items)
            items.extend(self.items(depth))
            return items
        if which == 13:
            return w.keep(tuple(self.items(depth)))
        if which == 14:
            mapping = w.keep({})
            w.containers.append(mapping)
            for _ in range(d.small(3)):
                key = self.text() if d.below(4) else self.value(depth + 1)
                try:
                    mapping[key] = self.text() if d.flag() else self.value(depth + 1)
                except (TypeError, ValueError):  # unhashable, or a released view
                    pass
            return mapping
        if which == 15:
            return self.user_sequence(depth)
        return self.well_formed(depth)

    def subclassed(self):
        d = self.draw
        which = d.below(8)
        w = self.world
        if which == 0:
            return w.keep(IntSub(self.integer()))
        if which == 1:
            return w.keep(FloatSub(self.floating()))
        if which == 2:
            return w.keep(StrSub(self.text()))
        if which == 3:
            return w.keep(BytesSub(self.byte_string()))
        if which == 4:
            return w.keep(ByteArraySub(self.byte_string()))
        if which == 5:
            return w.keep(DictSub({self.text(): self.text() for _ in range(d.small(2))}))
        if which == 6:
            return w.keep(HashingApart(self.text()))
        return w.keep(TupleSub([self.integer() for _ in range(d.small(2))]))

    def user_sequence(self, depth):
        d = self.draw
        w = self.world
        which = d.below(6)
        items = self.items(depth)
        if which == 0:
            return w.keep(RegisteredOnly(items))
        if which == 1:
            return w.keep(ProperSequence(items))
        if which == 2:
            base = w.keep(ListSub(w, items, self.behaviour(lambda: d.pick([0, 2, 2**62, -1])),
                                  self.behaviour(lambda: [7, 8])))  # fmt: skip
            w.containers.append(base)
            return base
        length = self.behaviour(lambda: d.pick([len(items), 0, 1, 2**62, 2**100, -1]))
        item = self.behaviour(lambda: self.value(depth + 1))
        fail_at = d.below(len(items) + 2)
        cls = UserSequence if which < 4 else IterableSequence
        return w.keep(cls(w, w.keep(items), length, item, fail_at))

    # ---- values of the shape that one parameter takes, with hostile ones mixed in ----------

    def number(self):
        d = self.draw
        which = d.below(8)
        if which == 0:
            return self.world.keep(self.number_hook())
        if which == 1:
            return self.world.keep(IntSub(self.integer()))
        if which == 2:
            return self.world.keep(FloatSub(self.floating()))
        if which == 3:
            return self.value(MAX_DEPTH)
        return self.integer() if which < 6 else self.floating()

    def some_text(self):
        d = self.draw
        which = d.below(6)
        if which == 0:
            return self.world.keep(StrSub(self.text()))
        if which == 1:
            return self.value(MAX_DEPTH)
        return self.text()

    def sequence_of(self, element, depth):
        """A list (most often), tuple or user sequence of `element()`s."""
        d = self.draw
        w = self.world
        items = [element() if d.below(6) else self.value(depth + 1) for _ in range(d.small(4))]
        which = d.below(8)
        if which < 4:
            items = w.keep(items)
            w.containers.append(items)
            return items
        if which < 6:
            return w.keep(tuple(items))
        if which == 6:
            return w.keep(ProperSequence(w.keep(items)))
        length = self.behaviour(lambda: d.pick([len(items), 0, 2**62, -1]))
        item = self.behaviour(element)
        return w.keep(UserSequence(w, w.keep(items), length, item, d.below(len(items) + 2)))

    def plausible(self, name):
        d = self.draw
        w = self.world
        if name in ("entity_id", "residue_index", "focused_entity_id", "value", "progress"):
            return self.number()
        if name in ("kind", "code", "message", "stage"):
            return self.some_text()
        if name in ("selection", "designable"):
            return self.sequence_of(lambda: w.keep(sdk.ResidueRef(d.below(2**32), d.below(2**32))), 0)
        if name == "term_names":
            return self.sequence_of(self.some_text, 0)
        if name in ("whole_pose_terms", "terms"):
            return self.sequence_of(self.number, 0)
        if name == "per_residue_terms":
            return self.sequence_of(lambda: w.keep(sdk.ResidueTermScores(d.below(9), d.below(9), [0.5] * d.small(2))), 0)
        if name == "bonus_breakdown":
            return self.sequence_of(lambda: w.keep(sdk.BonusContribution(d.pick(ENCODABLE), self.floating())), 0)
        if name in ("latest_assembly", "assembly"):
            which = d.below(4)
            if which == 0:
                return w.keep(self.byte_string())
            if which == 1:
                return self.buffer()
            if which == 2:
                return self.sequence_of(lambda: d.pick([0, 1, 255, 256, -1, d.below(256)]), 0)
            return self.subclassed()
        if name == "score":
            return w.keep(self.instance()) if d.below(4) else None
        if name == "details":
            mapping = w.keep(d.pick([dict, DictSub])())
            for _ in range(d.small(3)):
                key = d.pick([self.text, self.some_text, lambda: HashingApart(self.text())])()
                try:
                    dict.__setitem__(mapping, key, self.some_text())
                except (TypeError, ValueError):
                    pass
            if type(mapping) is dict:
                w.containers.append(mapping)
            return mapping
        return self.value()

    def well_formed(self, depth):
        """Values of the right shape for some parameter, so that success paths are reached."""
        d = self.draw
        w = self.world
        which = d.below(7)
        count = d.small(4)
        if which == 0:
            made = [w.keep(sdk.ResidueRef(d.below(2**32), d.below(2**32))) for _ in range(count)]
        elif which == 1:
            made = [self.text() for _ in range(count)]
        elif which == 2:
            made = [self.floating() if d.flag() else self.integer() for _ in range(count)]
        elif which == 3:
            made = [d.below(256) for _ in range(count)]
        elif which == 4:
            made = [w.keep(sdk.ResidueTermScores(d.below(9), d.below(9), [0.25] * d.small(2))) for _ in range(count)]
        elif which == 5:
            made = [w.keep(sdk.BonusContribution(d.pick(ENCODABLE), self.floating())) for _ in range(count)]
        else:
            return w.keep({self.text(): self.text() for _ in range(count)})
        if d.flag():
            made = w.keep(made)
            w.containers.append(made)
            return made
        return w.keep(tuple(made))


# ---- one case --------------------------------------------------------------------------------

OPERATIONS = list(model.OPERATIONS)
CLASSES = {name for name, op in model.OPERATIONS.items() if isinstance(op[0], type)}
CONVENTIONS = ["direct", "keywords", "type.__call__", "cls.__new__", "partial", "__init__ set",
               "through an instance", "__call__"]  # fmt: skip


def build_case(data):
    """One world: the operation, the convention and the arguments that the bytes describe."""
    draw = Draw(data)
    world = World()
    builder = Builder(draw, world)
    operation = draw.pick(OPERATIONS)
    _, _, names, required, _, _, _ = model.OPERATIONS[operation]
    convention = draw.pick(CONVENTIONS)
    given = {}
    for position, name in enumerate(names):
        if position < required or draw.flag():
            which = draw.below(4)
            given[name] = builder.plausible(name) if which < 2 else builder.value() if which == 2 else builder.well_formed(0)
    if draw.below(8) == 0:  # a keyword that names no parameter, or an extra positional value
        given[draw.pick(TEXTS + [n.upper() for n in names])] = builder.value()
    order = list(given)
    if order and draw.flag():
        first = order.pop(draw.below(len(order)))
        order.insert(draw.below(len(order) + 1), first)
    prefix = draw.below(len(order) + 1)
    args = [given[n] for n in order[:prefix]]
    kwargs = {n: given[n] for n in order[prefix:]}
    if draw.below(10) == 0:
        args.append(builder.value())
    if kwargs and draw.below(10) == 0:  # a keyword name that is a str subclass
        key = next(iter(kwargs))
        kwargs = {(KeyStr(k) if k == key else k): v for k, v in kwargs.items()}
    if convention == "keywords" and len(args) <= len(names):  # every argument by name
        moved = {names[i]: a for i, a in enumerate(args) if names[i] not in kwargs}
        if len(moved) == len(args):
            args, kwargs = [], {**moved, **kwargs}
    return operation, convention, args, kwargs, world


def invoke(operation, convention, args, kwargs):
    call = model.OPERATIONS[operation][0]
    if operation in CLASSES:
        cls = call
        if convention == "type.__call__":
            return type.__call__(cls, *args, **kwargs)
        if convention == "cls.__new__":
            return cls.__new__(cls, *args, **kwargs)
        if convention == "__init__ set":
            cls.__init__ = accept_anything
            try:
                return cls(*args, **kwargs)
            finally:
                del cls.__init__
    elif convention == "through an instance":
        return getattr(OUTCOME, call.__name__)(*args, **kwargs)
    if convention == "partial":
        return functools.partial(call, *args)(**kwargs)
    if convention == "__call__":
        return call.__call__(*args, **kwargs)
    return call(*args, **kwargs)


def accept_anything(self, *args, **kwargs):
    pass


OUTCOME = sdk.PollOutcome.pending()
READERS = {model.OPERATIONS[name][0]: model.OPERATIONS[name][6] for name in CLASSES}
READERS[sdk.PollOutcome] = model.outcome_values


def canonical(value):
    """Read-back values made comparable: NaN equals NaN, -0.0 differs from 0.0."""
    if isinstance(value, float):
        return ("nan",) if math.isnan(value) else ("float", value.hex())
    if isinstance(value, (list, tuple)):
        return tuple(canonical(v) for v in value)
    if isinstance(value, dict):
        return ("dict", tuple((canonical(k), canonical(v)) for k, v in value.items()))
    if type(value) in READERS:
        return (type(value).__name__, canonical(READERS[type(value)](value)))
    if type(value) in (int, str, bytes, type(None), bool):
        return (type(value).__name__, value)
    return (type(value).__qualname__,)


def describe_error(error):
    notes = getattr(error, "__notes__", None)
    return ("raises", type(error).__qualname__, str(error), None if notes is None else tuple(notes))


def module_outcome(operation, convention, args, kwargs):
    """What the module gives, as plain text (nothing of the call is kept alive)."""
    read = model.OPERATIONS[operation][6]
    try:
        result = invoke(operation, convention, args, kwargs)
    except BaseException as error:  # noqa: BLE001 - every exception is compared with the model
        return describe_error(error)
    expected_type = model.OPERATIONS[operation][0] if operation in CLASSES else sdk.PollOutcome
    if type(result) is not expected_type:
        return ("wrong type", type(result).__qualname__)
    first, second = repr(canonical(read(result))), repr(canonical(read(result)))
    if first != second:
        return ("read back differently", first, second)
    return ("returns", first)


def model_outcome(operation, args, kwargs):
    try:
        values = model.expect(operation, args, kwargs)
    except model.Expected as failure:
        notes = None
        if failure.parameter is not None and HAS_NOTES:
            notes = (f"while processing '{failure.parameter}'",)
        return ("raises", failure.exc_type.__qualname__, failure.message, notes)
    return ("returns", repr(canonical(values)))


def state(world):
    """The final state of a world's containers and hook calls, as text."""
    shown = []
    for container in world.containers:
        try:
            if isinstance(container, dict):
                items = list(dict.items(container))
            elif isinstance(container, bytearray):
                items = bytes(container)
            else:
                items = list.copy(container)
            shown.append(repr(canonical(items)))
        except BaseException as error:  # noqa: BLE001 - a hook in there may raise
            shown.append(f"unreadable: {type(error).__name__}")
    return shown, list(world.log)


def measure(objects):
    return [sys.getrefcount(o) for o in objects]


def fail(data, operation, convention, args, kwargs, lines):
    sys.stdout.flush()
    print("\n=== difference between the module and the model ===", file=sys.stderr)
    print(f"operation: {operation}   convention: {convention}", file=sys.stderr)
    try:
        print(f"args: {args!r}\nkwargs: {kwargs!r}", file=sys.stderr)
    except BaseException as error:  # noqa: BLE001 - a hostile repr
        print(f"(arguments unprintable: {error!r})", file=sys.stderr)
    for line in lines:
        print(line, file=sys.stderr)
    path = Path(os.environ.get("VANZEL_FUZZ_ARTIFACTS", ".")) / f"difference-{atheris_hash(data)}"
    path.write_bytes(data)
    print(f"input written to {path}", file=sys.stderr)
    sys.stderr.flush()
    os._exit(DIFFERENCE)


def atheris_hash(data):
    return hashlib.sha1(data).hexdigest()


def test_one_input(data):
    operation, convention, args, kwargs, world = build_case(data)
    gc.disable()
    before = measure(world.objects)
    actual = module_outcome(operation, convention, args, kwargs)
    after = measure(world.objects)
    gc.enable()
    module_state = state(world)

    m_operation, m_convention, m_args, m_kwargs, m_world = build_case(data)
    try:
        expected = model_outcome(m_operation, m_args, m_kwargs)
    except BaseException as error:  # noqa: BLE001 - the model itself failed
        expected = ("the model failed", repr(error))
    model_state = state(m_world)

    problems = []
    if actual != expected:
        problems += [f"module: {actual!r}", f"model:  {expected!r}"]
    if module_state != model_state:
        problems += [f"module's world after: {module_state!r}", f"model's world after:  {model_state!r}"]
    changed = [
        (type(o).__qualname__, b, a)
        for o, b, a in zip(world.objects, before, after)
        if a != b and id(o) not in world.released
    ]
    if changed:
        problems.append(f"reference counts changed (type, before, after): {changed!r}")
    if problems:
        fail(data, operation, convention, args, kwargs, problems)


def main():
    warnings.simplefilter("error")
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
