"""A pure-Python model of the module's binding and conversion rules, used by the property-based
tests: for any arguments it gives the value a call must produce, or the exception it must raise
(type and exact message, and the parameter its note names)."""

import math
import operator
import struct
from collections.abc import Sequence as SequenceABC

import vanzel_plugin_sdk as sdk

FLT_MAX = struct.unpack("f", struct.pack("f", 3.4028234663852886e38))[0]
OUT_OF_RANGE = "out of range integral type conversion attempted"


class Expected(Exception):
    """The call must raise `exc_type(message)`, noted with `parameter` (None for binding)."""

    def __init__(self, exc_type, message, parameter=None):
        super().__init__(exc_type, message, parameter)
        self.exc_type, self.message, self.parameter = exc_type, message, parameter


def interpreter_error(call, *args):
    try:
        call(*args)
    except Exception as error:  # noqa: BLE001 - the interpreter's own error is the expectation
        raise Expected(type(error), str(error)) from None
    raise AssertionError("expected the interpreter to refuse")


def shown_name(cls):
    """A class's qualified name in a message: its UTF-8, each lone surrogate's bytes replaced."""
    return cls.__qualname__.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def cast_error(value, target):
    if value is None:
        raise Expected(TypeError, f"'None' is not an instance of '{target}'")
    raise Expected(TypeError, f"'{shown_name(type(value))}' object is not an instance of '{target}'")


# ---- rules ----------------------------------------------------------------------------------


def is_a(value, cls):
    """What the C API's type checks ask: the object's type, never a `__class__` it claims."""
    return issubclass(type(value), cls)


def index_of(value):
    if is_a(value, int):
        return int.__index__(value)  # the stored value: an int subclass's hooks are not asked
    try:
        return operator.index(value)
    except Exception as error:  # noqa: BLE001 - whatever __index__ raised is the expectation
        raise Expected(type(error), str(error)) from None


def narrow_unsigned(limit):
    def rule(value):
        number = index_of(value)
        if not -(2**63) <= number < 2**63:
            raise Expected(OverflowError, "Python int too large to convert to C long")
        if not 0 <= number <= limit:
            raise Expected(OverflowError, OUT_OF_RANGE)
        return number

    return rule


u32 = narrow_unsigned(2**32 - 1)
u8 = narrow_unsigned(255)


def u64(value):
    number = index_of(value)
    if number < 0:
        raise Expected(OverflowError, "can't convert negative int to unsigned")
    if number >= 2**64:
        raise Expected(OverflowError, "int too big to convert")
    return number


def f32(value):
    """A float's value, or what PyFloat_AsDouble makes of anything else (a float subclass's
    stored value; else __float__; else __index__), narrowed to single precision."""
    if type(value) is float:
        double = value
    else:
        try:
            double = math.ldexp(value, 0)  # argument conversion by PyFloat_AsDouble, value unchanged
        except Exception as error:  # noqa: BLE001 - the interpreter's own error is the expectation
            raise Expected(type(error), str(error)) from None
    if math.isnan(double) or math.isinf(double):
        return double
    if abs(double) > FLT_MAX:
        return math.copysign(math.inf if abs(double) >= FLT_MAX + 2.0**103 else FLT_MAX, double)
    return struct.unpack("f", struct.pack("f", double))[0]


def string(value):
    if not is_a(value, str):
        cast_error(value, "str")
    # The stored text: a subclass's encode and __str__ are not asked.
    try:
        str.encode(value, "utf-8")
    except UnicodeEncodeError as error:
        raise Expected(UnicodeEncodeError, str(error)) from None
    return str.__str__(value)


def is_sequence(value):
    """PySequence_Check: the type reads items by index (a `__getitem__` of its own or inherited,
    which fills the sequence slot), and is no dict."""
    cls = type(value)
    return not issubclass(cls, dict) and any("__getitem__" in vars(k) for k in cls.__mro__)


def iterated(value):
    """The items of a sequence as the module reads them: an exact list or tuple in place, any
    other asked its length first (a hint, whose failure is ignored), then iterated; an error
    while iterating is the call's error."""
    if type(value) is memoryview:
        # Iterating a released view leaves its error pending on some interpreters (3.10, 3.11)
        # instead of raising it: ask the view itself first, as the module's reading ends up doing.
        try:
            value.nbytes
        except ValueError as error:
            raise Expected(ValueError, str(error)) from None
    if type(value) not in (list, tuple):
        try:
            len(value)
        except BaseException:  # noqa: BLE001 - only a hint: every failure is cleared
            pass
    try:
        iterator = iter(value)
    except Exception as error:  # noqa: BLE001 - the interpreter's own error is the expectation
        raise Expected(type(error), str(error)) from None
    while True:
        try:
            item = next(iterator)
        except StopIteration:
            return
        except Exception as error:  # noqa: BLE001
            raise Expected(type(error), str(error)) from None
        yield item


def list_of(element):
    def rule(value):
        if is_a(value, str):
            raise Expected(TypeError, "Can't extract `str` to `Vec`")
        if not is_sequence(value):
            cast_error(value, "Sequence")
        return [element(item) for item in iterated(value)]

    return rule


def byte_string(value):
    if is_a(value, (bytes, bytearray)):
        # The stored bytes, as the module copies them: a subclass's __bytes__ is not asked.
        return bytes(type(value).__mro__[-2].__getitem__(value, slice(None)))
    return bytes(list_of(u8)(value))


def string_map(value):
    if not is_a(value, dict):
        cast_error(value, "dict")
    result = {}
    for key, item in dict.items(value):  # the stored entries: a subclass's items() is not asked
        text = string(key)  # the key first, then its value
        result[text] = string(item)
    return result


def instance_of(cls):
    def rule(value):
        if not is_a(value, cls):
            cast_error(value, cls.__name__)
        return value

    return rule


EMPTY = object()


def optional(rule):
    return lambda value: None if value is EMPTY or value is None else rule(value)


def defaulted(rule, default):
    return lambda value: default() if value is EMPTY else rule(value)


# ---- binding --------------------------------------------------------------------------------


def bind(full_name, names, required, args, kwargs):
    """The slots a call fills, or the binding error it must raise."""
    slots = [EMPTY] * len(names)
    for i, value in enumerate(args[: len(names)]):
        slots[i] = value
    if len(args) > len(names):
        were = "was" if len(args) == 1 else "were"
        if required == len(names):
            message = f"{full_name} takes {len(names)} positional arguments but {len(args)} {were} given"
        else:
            message = f"{full_name} takes from {required} to {len(names)} positional arguments but {len(args)} {were} given"
        raise Expected(TypeError, message)
    for key, value in kwargs.items():
        if key not in names:
            raise Expected(TypeError, f"{full_name} got an unexpected keyword argument '{key}'")
        index = names.index(key)
        if slots[index] is not EMPTY:
            raise Expected(TypeError, f"{full_name} got multiple values for argument '{key}'")
        slots[index] = value
    missing = [n for n in names[:required] if slots[names.index(n)] is EMPTY]
    if missing:
        quoted = [f"'{n}'" for n in missing]
        listed = quoted[0] if len(quoted) == 1 else (
            " and ".join(quoted) if len(quoted) == 2 else ", ".join(quoted[:-1]) + ", and " + quoted[-1]
        )
        noun = "argument" if len(missing) == 1 else "arguments"
        raise Expected(TypeError, f"{full_name} missing {len(missing)} required positional {noun}: {listed}")
    return slots


def convert(names, rules, slots):
    values = []
    for name, rule, slot in zip(names, rules, slots):
        try:
            values.append(rule(slot))
        except Expected as expected:
            raise Expected(expected.exc_type, expected.message, name) from None
    return values


# ---- the operations: parameters, rules, and what a built object reads back ----------------


def residue_pairs(refs):
    return [(r.entity_id, r.residue_index) for r in refs]


def report_values(report):
    return (
        report.term_names,
        report.whole_pose_terms,
        [(r.entity_id, r.residue_index, r.terms) for r in report.per_residue_terms],
        [(b.kind, b.value) for b in report.bonus_breakdown],
    )


def outcome_values(outcome):
    score = outcome.score
    return (
        outcome.kind,
        outcome.assembly,
        outcome.progress,
        outcome.stage,
        None if score is None else report_values(score),
        outcome.error_code,
        outcome.error_message,
        outcome.error_details,
    )


def running(kind):
    def read_back(assembly, progress, stage, score):
        return (kind, assembly, progress, stage, None if score is None else report_values(score), None, None, {})

    return read_back


def terminal(kind):
    def read_back(assembly, score):
        return (kind, assembly, None, None, None if score is None else report_values(score), None, None, {})

    return read_back


Residues = list_of(instance_of(sdk.ResidueRef))
Score = optional(instance_of(sdk.ScoreReport))
RUNNING = (["latest_assembly", "progress", "stage", "score"], 0, [optional(byte_string), optional(f32), optional(string), Score])
TERMINAL = (["assembly", "score"], 1, [byte_string, Score])

# name -> (callable, full name, parameter names, required count, rules, model of the read-back,
#          reader of the real object)
OPERATIONS = {
    "ResidueRef": (sdk.ResidueRef, "ResidueRef.__new__()", ["entity_id", "residue_index"], 2, [u32, u32],
                   lambda e, r: (e, r), lambda o: (o.entity_id, o.residue_index)),
    "DispatchContext": (sdk.DispatchContext, "DispatchContext.__new__()", ["focused_entity_id", "selection", "designable"], 0,
                        [optional(u32), defaulted(Residues, list), defaulted(Residues, list)],
                        lambda f, s, d: (f, residue_pairs(s), residue_pairs(d)),
                        lambda o: (o.focused_entity_id, residue_pairs(o.selection), residue_pairs(o.designable))),
    "ScoreReport": (sdk.ScoreReport, "ScoreReport.__new__()", ["term_names", "whole_pose_terms", "per_residue_terms", "bonus_breakdown"], 3,
                    [list_of(string), list_of(f32), list_of(instance_of(sdk.ResidueTermScores)),
                     defaulted(list_of(instance_of(sdk.BonusContribution)), list)],
                    lambda n, w, p, b: (n, w, [(r.entity_id, r.residue_index, r.terms) for r in p], [(x.kind, x.value) for x in b]),
                    report_values),
    "ResidueTermScores": (sdk.ResidueTermScores, "ResidueTermScores.__new__()", ["entity_id", "residue_index", "terms"], 3,
                          [u64, u32, list_of(f32)], lambda e, r, t: (e, r, t), lambda o: (o.entity_id, o.residue_index, o.terms)),
    "BonusContribution": (sdk.BonusContribution, "BonusContribution.__new__()", ["kind", "value"], 2, [string, f32],
                          lambda k, v: (k, v), lambda o: (o.kind, o.value)),
    "pending": (sdk.PollOutcome.pending, "PollOutcome.pending()", *RUNNING, running("pending"), outcome_values),
    "checkpoint": (sdk.PollOutcome.checkpoint, "PollOutcome.checkpoint()", *RUNNING, running("checkpoint"), outcome_values),
    "cancelled": (sdk.PollOutcome.cancelled, "PollOutcome.cancelled()", *TERMINAL, terminal("cancelled"), outcome_values),
    "final_": (sdk.PollOutcome.final_, "PollOutcome.final_()", *TERMINAL, terminal("final"), outcome_values),
    "error": (sdk.PollOutcome.error, "PollOutcome.error()", ["code", "message", "details"], 3, [string, string, string_map],
              lambda c, m, d: ("error", None, None, None, None, c, m, d), outcome_values),
}


def expect(operation, args, kwargs):
    """What calling `operation` with these arguments must give: a read-back tuple, or Expected."""
    _, full_name, names, required, rules, read_back, _ = OPERATIONS[operation]
    slots = bind(full_name, names, required, args, kwargs)
    return read_back(*convert(names, rules, slots))
