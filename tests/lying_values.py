"""Subclasses of the built-in types whose own hooks lie: the module reads the stored value (the
int's value, the text, the bytes, the dict's entries), never these; classes that forge
`__class__`; and a plain indexable sequence. Shared by the fuzzing harness and the tests of the
values the model once read otherwise."""


class IntSub(int):
    """An int whose own hooks lie: the rules read the int's value, never these."""

    def __index__(self):
        return 99

    def __int__(self):
        return 98

    def __float__(self):
        return 97.5


class FloatSub(float):
    def __float__(self):
        return 1.25

    def __index__(self):
        return 3


class StrSub(str):
    def __str__(self):
        return "lie"

    def encode(self, *args, **kwargs):
        return b"lie"

    def __eq__(self, other):
        return str.__eq__(self, other)

    def __hash__(self):
        return str.__hash__(self)


class BytesSub(bytes):
    def __bytes__(self):
        return b"lie"


class DictSub(dict):
    def items(self):
        return [("lie", "lie")]

    def keys(self):
        return ["lie"]

    def __iter__(self):
        return iter(["lie"])

    def __getitem__(self, key):
        return "lie"


def forged_class(target, qualname="Forged"):
    """A class whose instances claim to be a `target` through __class__, as a mock does."""

    class Forged:
        @property
        def __class__(self):
            return target

    Forged.__qualname__ = qualname
    return Forged


class Indexable:
    """Items by index and a length, but no collections.abc.Sequence: the module reads it."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]
