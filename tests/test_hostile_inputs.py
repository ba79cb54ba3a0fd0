"""Hostile but legal inputs: user objects that raise, lie about their length, mutate what is
being read or call back into the module. Each gets the documented result or exception."""

import operator
import subprocess
import sys
import textwrap

import pytest

import vanzel_plugin_sdk as sdk
from conftest import SANITIZED, pairs, run_isolated

ResidueRef = sdk.ResidueRef
DispatchContext = sdk.DispatchContext


class LyingLength:
    """A sequence of `items` whose __len__ says `length` (or raises it, if an exception)."""

    def __init__(self, items, length):
        self.items = list(items)
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, index):
        return self.items[index]


class RaisingIter:
    def __len__(self):
        return 2

    def __getitem__(self, index):
        return ResidueRef(1, 1)

    def __iter__(self):
        raise RuntimeError("no iteration today")


class RaisingMidway:
    def __init__(self, good):
        self.good = good

    def __len__(self):
        return self.good + 1

    def __getitem__(self, index):
        if index == self.good:
            raise LookupError(f"item {index} is cursed")
        return ResidueRef(index, index)


class TestLengthIsOnlyAHint:
    @pytest.mark.parametrize(
        "length",
        [sys.maxsize, 0, 10**6, ValueError("len refused"), OverflowError("too big"), MemoryError()],
        ids=["maxsize", "zero", "too large", "raises", "overflows", "memoryerror"],
    )
    def test_selection_reads_what_iteration_yields(self, length):
        refs = [ResidueRef(1, 2), ResidueRef(3, 4)]
        ctx = DispatchContext(selection=LyingLength(refs, length))
        assert pairs(ctx.selection) == [(1, 2), (3, 4)]

    def test_length_beyond_ssize_t_is_ignored(self, probe):
        class Huge:
            def __len__(self):
                return 2**100

            def __getitem__(self, index):
                if index < 3:
                    return index
                raise IndexError

        assert probe.convert("u32_list", Huge()) == [0, 1, 2]

    def test_negative_length_is_ignored(self, probe):
        class Negative(LyingLength):
            def __len__(self):
                return -5

        assert probe.convert("u32_list", Negative([4, 5], 0)) == [4, 5]

    def test_discarded_length_error_does_not_leak_into_later_calls(self):
        DispatchContext(selection=LyingLength([], ValueError("x")))
        assert ResidueRef(1, 2).entity_id == 1

    def test_huge_range_fails_on_its_first_bad_element(self, raises, probe):
        raises(TypeError, "'int' object is not an instance of 'ResidueRef'", "selection",
               DispatchContext, selection=range(2**62))
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            probe.convert("bytes", range(2**62))
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            probe.convert("bytes", range(2**64))


class TestRaisingUserObjects:
    def test_iter_raises(self, raises):
        raises(RuntimeError, "no iteration today", "designable", DispatchContext, designable=RaisingIter())

    def test_item_raises_midway(self, raises):
        raises(LookupError, "item 3 is cursed", "selection", DispatchContext, selection=RaisingMidway(3))

    def test_next_raises_midway(self, raises):
        class Iterator:
            def __init__(self):
                self.n = 0

            def __iter__(self):
                return self

            def __next__(self):
                self.n += 1
                if self.n > 2:
                    raise ArithmeticError("next failed")
                return ResidueRef(0, self.n)

        class Sequence:
            def __len__(self):
                return 5

            def __getitem__(self, index):
                raise AssertionError("iteration goes through __iter__")

            def __iter__(self):
                return Iterator()

        raises(ArithmeticError, "next failed", "selection", DispatchContext, selection=Sequence())

    def test_index_raises(self, raises):
        class Bad:
            def __index__(self):
                raise KeyError("index")

        raises(KeyError, "'index'", "residue_index", ResidueRef, 1, Bad())

    def test_index_calls_back_into_the_module(self):
        class Builder:
            def __index__(self):
                return DispatchContext(5, [ResidueRef(6, 7)]).focused_entity_id

        assert ResidueRef(Builder(), Builder()).entity_id == 5

    def test_items_built_while_iterating(self):
        class Fresh:
            def __len__(self):
                return 3

            def __getitem__(self, index):
                if index >= 3:
                    raise IndexError
                inner = DispatchContext(selection=[ResidueRef(index, index)])
                return inner.selection[0]

        assert pairs(DispatchContext(selection=Fresh()).selection) == [(0, 0), (1, 1), (2, 2)]


class TestArgumentsChangedDuringTheCall:
    """Parameters convert in order: a change that code run by one conversion makes to another
    argument shows only if that argument is converted later, and never after the call."""

    @staticmethod
    def iterating(items, side_effect):
        class Sequence:
            def __len__(self):
                return len(items)

            def __getitem__(self, index):
                side_effect()
                return items[index]

        return Sequence()

    def test_later_argument_is_read_as_it_is_when_converted(self):
        designable = [ResidueRef(9, 9)]
        selection = self.iterating([ResidueRef(1, 1)], designable.clear)
        ctx = DispatchContext(selection=selection, designable=designable)
        assert pairs(ctx.designable) == []
        assert pairs(ctx.selection) == [(1, 1)]

    def test_earlier_argument_is_already_copied(self):
        names = ["a", "b"]
        rows = self.iterating([sdk.ResidueTermScores(1, 1, [1.0])], lambda: names.append("late"))
        report = sdk.ScoreReport(names, [1.0, 2.0], rows)
        assert report.term_names == ["a", "b"]

    def test_arguments_changed_after_the_call_change_nothing(self):
        terms = [1.0, 2.0]
        details = {"k": "v"}
        row = sdk.ResidueTermScores(1, 2, terms)
        outcome = sdk.PollOutcome.error("c", "m", details)
        terms.append(3.0)
        details["x"] = "y"
        assert row.terms == [1.0, 2.0]
        assert outcome.error_details == {"k": "v"}


class TestFloatHooks:
    def test_float_raises(self, raises):
        class Bad:
            def __float__(self):
                raise ZeroDivisionError("no float")

        raises(ZeroDivisionError, "no float", "value", sdk.BonusContribution, "k", Bad())

    def test_float_calls_back_into_the_module(self):
        class Measured:
            def __float__(self):
                return sdk.BonusContribution("inner", 0.25).value * 2

        assert sdk.BonusContribution("k", Measured()).value == 0.5
        assert sdk.PollOutcome.pending(progress=Measured()).progress == 0.5


class TestSubclasses:
    def test_str_subclass_is_still_refused_as_a_sequence(self, raises):
        class Text(str):
            def __iter__(self):
                return iter([ResidueRef(1, 2)])

        raises(TypeError, "Can't extract `str` to `Vec`", "selection", DispatchContext, selection=Text("ab"))

    def test_int_subclass_is_read_directly(self):
        class Sneaky(int):
            def __index__(self):
                raise AssertionError("an int is not asked for __index__")

        assert ResidueRef(Sneaky(4), Sneaky(5)).residue_index == 5

    def test_list_subclass_goes_through_its_iterator(self):
        class Reversed(list):
            def __iter__(self):
                return reversed(list.__iter__(self).__reduce__()[1][0])

        refs = Reversed([ResidueRef(1, 1), ResidueRef(2, 2)])
        assert pairs(DispatchContext(selection=refs).selection) == [(2, 2), (1, 1)]

    def test_overridden_methods_do_not_change_what_is_read(self):
        class Text(str):
            def encode(self, *args, **kwargs):
                return b"forged"

            def __str__(self):
                return "forged"

        class Blob(bytes):
            def __iter__(self):
                return iter(b"forged")

            def __len__(self):
                return 0

        class Buffer(bytearray):
            def __iter__(self):
                return iter(b"forged")

        class Details(dict):
            def items(self):
                return [("forged", "forged")]

            def __iter__(self):
                return iter(["forged"])

            def keys(self):
                return ["forged"]

        assert sdk.BonusContribution(Text("real"), 1.0).kind == "real"
        assert sdk.PollOutcome.final_(Blob(b"real")).assembly == b"real"
        assert sdk.PollOutcome.cancelled(Buffer(b"real")).assembly == b"real"
        outcome = sdk.PollOutcome.error(Text("c"), Text("m"), Details({Text("k"): Text("v")}))
        assert outcome.error_details == {"k": "v"}
        assert type(outcome.error_code) is str and outcome.error_code == "c"

    def test_keys_that_compare_equal_but_hash_apart(self):
        class Twin(str):
            def __hash__(self):
                return id(self)

            def __eq__(self, other):
                return self is other

        details = {Twin("k"): "first", "other": "o", Twin("k"): "last"}
        assert len(details) == 3
        read = sdk.PollOutcome.error("c", "m", details).error_details
        assert read == {"k": "last", "other": "o"}
        assert list(read) == ["k", "other"]

    def test_bytearray_mutated_after_conversion(self, probe):
        data = bytearray(b"abc")
        result = probe.convert("bytes", data)
        data[0] = ord("z")
        assert result == b"abc"


@pytest.mark.parametrize("make", [list, tuple], ids=["list", "tuple"])
def test_list_mutated_by_its_own_elements(probe, make):
    """Element code that empties the list mid-walk: the same result as the list's own iterator."""

    def build():
        target = []

        class Clearing:
            def __index__(self):
                target.clear()
                return 1

        target.extend([7, Clearing(), 8, 9])
        return target

    expected = [operator.index(x) for x in build()]
    assert probe.convert("u32_list", build()) == expected
    assert expected == [7, 1]
    # A tuple cannot change under the walk.
    assert probe.convert("u32_list", make([1, 2])) == [1, 2]


def test_huge_inputs():
    blob = bytes(range(256)) * (256 * 1024)  # 64 MiB
    outcome = sdk.PollOutcome.final_(blob)
    assert outcome.assembly == blob
    del outcome
    refs = [ResidueRef(i % 97, i) for i in range(10**6)]
    ctx = DispatchContext(1, refs)
    read = ctx.selection
    assert len(read) == 10**6
    assert (read[-1].entity_id, read[-1].residue_index) == ((10**6 - 1) % 97, 10**6 - 1)


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer needs more address space than the cap leaves")
def test_memory_exhaustion_while_converting_is_a_memory_error():
    """With the address space capped, a sequence that yields without end runs native memory
    out: the call raises MemoryError (with the parameter's note), and the process lives on."""
    script = textwrap.dedent(
        """
        import resource, sys
        import vanzel_plugin_sdk as sdk

        ref = sdk.ResidueRef(1, 2)

        class Endless:
            def __len__(self):
                return sys.maxsize
            def __getitem__(self, index):
                return ref

        with open("/proc/self/status") as status:
            vm = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        limit = (vm + 96 * 1024) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            sdk.DispatchContext(selection=Endless())
        except MemoryError as error:
            print("MemoryError", getattr(error, "__notes__", None))
        print(sdk.ResidueRef(3, 4).residue_index)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    assert lines[0] in ("MemoryError None", "MemoryError [\"while processing 'selection'\"]")
    if sys.version_info >= (3, 11):
        assert lines[0] == "MemoryError [\"while processing 'selection'\"]"
    assert lines[1] == "4"


def test_each_failed_interpreter_allocation_while_building_a_dict_is_a_memory_error():
    """Reading `error_details` makes a dict of str: with any one of the interpreter's allocations
    in that read failing (CPython's own test hook), the read raises the interpreter's MemoryError
    (a key or value not made, an entry not inserted), nothing is reported as unraisable, never a
    wrong dict or a crash; once allocations succeed again the read is whole."""
    pytest.importorskip("_testcapi")
    out = run_isolated(
        """
        import sys, _testcapi
        import vanzel_plugin_sdk as sdk

        unraisable = []
        sys.unraisablehook = lambda report: unraisable.append(type(report.exc_value).__name__)
        # Twelve entries: the dict grows twice while they are inserted.
        details = {f"key{i}": f"value{i}" for i in range(12)}
        outcome = sdk.PollOutcome.error("c", "m", details)
        def read(n):
            _testcapi.set_nomemory(n, n + 1)
            try:
                return outcome.error_details
            finally:
                _testcapi.remove_mem_hooks()

        results = []
        for n in range(120):
            try:
                result = "whole" if read(n) == details else "wrong"
            except BaseException as error:
                result = (type(error).__name__, isinstance(error, Exception), str(error))
            results.append(result)
        _testcapi.remove_mem_hooks()
        for result in sorted(set(map(str, results))):
            print(result)
        print(results.count(('MemoryError', True, '')), results[-1], sorted(set(unraisable)))
        """
    )
    *kinds, last = out.splitlines()
    assert kinds == ["('MemoryError', True, '')", "whole"]
    failed, final, unraisable = last.split(" ", 2)
    # Each of the twelve keys and twelve values, at the least.
    assert int(failed) >= 24
    assert (final, unraisable) == ("whole", "[]")


def test_keyword_dict_changed_by_a_conversion_keeps_bound_values_alive():
    """`_thread.start_new_thread` hands the caller's own keyword dict to the constructor; code
    run by one conversion that empties it must not free the values still to be converted."""
    out = run_isolated(
        """
        import _thread, time
        import vanzel_plugin_sdk as sdk

        seen = []

        class Clearing:
            def __index__(self):
                kwargs.clear()
                [bytearray(64) for _ in range(10000)]
                return 1

        class Second:
            def __index__(self):
                seen.append("second converted")
                return 2

        kwargs = {"entity_id": Clearing(), "residue_index": Second()}
        _thread.start_new_thread(sdk.ResidueRef, (), kwargs)
        kwargs2 = {"focused_entity_id": Clearing(), "selection": [sdk.ResidueRef(1, 2)] * 3}
        kwargs = kwargs2
        _thread.start_new_thread(sdk.DispatchContext, (), kwargs2)
        time.sleep(0.5)
        print(seen)
        """
    )
    assert out.strip() == "['second converted']"


def test_replaced_new_still_gives_instances_with_a_live_record():
    """The class objects are mutable: a replaced `__new__` can reach `object.__new__`, and the
    instance it makes must still hold a valid (empty) record."""
    out = run_isolated(
        """
        import vanzel_plugin_sdk as sdk

        for cls in (sdk.ResidueRef, sdk.DispatchContext, sdk.PollOutcome, sdk.ScoreReport,
                    sdk.ResidueTermScores, sdk.BonusContribution):
            cls.__new__ = staticmethod(lambda c, *a, **k: object.__new__(c))
            instance = cls()
            props = [k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
            print(cls.__name__, [getattr(instance, p) for p in props])
            del instance
        """
    )
    assert out.splitlines() == [
        "ResidueRef [0, 0]",
        "DispatchContext [None, [], []]",
        "PollOutcome ['pending', None, None, None, None, None, None, {}]",
        "ScoreReport [[], [], [], []]",
        "ResidueTermScores [None, None, []]",
        "BonusContribution ['', 0.0]",
    ]


def test_a_replaced_init_takes_the_call_the_way_type_call_does():
    """With `__init__` set on the class, a call goes as `type.__call__` goes: the constructor,
    then the new `__init__` with the same arguments; a keyword whose hash fails on the way ends
    the call with that error. Deleting `__init__` restores the direct call."""
    out = run_isolated(
        """
        import vanzel_plugin_sdk as sdk

        seen = []
        def init(self, *args, **kwargs):
            seen.append((self.entity_id, self.residue_index, args, kwargs))

        sdk.ResidueRef.__init__ = init
        made = sdk.ResidueRef(1, residue_index=2)
        print(type(made).__name__, seen)

        class Rehashed(str):
            hashes = 0
            def __hash__(self):
                Rehashed.hashes += 1
                if Rehashed.hashes > 1:
                    raise KeyError("hashed again")
                return str.__hash__(self)

        try:
            sdk.ResidueRef(1, **{Rehashed("residue_index"): 2})
            print("made an instance")
        except KeyError as error:
            print("KeyError", error)
        del sdk.ResidueRef.__init__
        print(sdk.ResidueRef(3, residue_index=4).residue_index, len(seen))
        """
    )
    assert out.splitlines() == [
        "ResidueRef [(1, 2, (1,), {'residue_index': 2})]",
        "KeyError 'hashed again'",
        "4 1",
    ]


def test_a_class_made_abstract_refuses_every_new_instance_until_restored():
    """Every way of making an instance, result lists included, allocates as `object.__new__`
    would: a class given abstract methods refuses them all, and works again once they are gone."""
    out = run_isolated(
        """
        import vanzel_plugin_sdk as sdk

        ctx = sdk.DispatchContext(1, [sdk.ResidueRef(1, 2)])
        report = sdk.ScoreReport(["t"], [1.0], [sdk.ResidueTermScores(3, 4, [0.5])],
                                 [sdk.BonusContribution("k", 2.0)])
        attempts = {
            "constructor": lambda: sdk.ResidueRef(1, 2),
            "__new__": lambda: sdk.ResidueRef.__new__(sdk.ResidueRef, 1, 2),
            "selection": lambda: ctx.selection,
            "per_residue_terms": lambda: report.per_residue_terms,
            "bonus_breakdown": lambda: report.bonus_breakdown,
        }
        classes = {"constructor": sdk.ResidueRef, "__new__": sdk.ResidueRef,
                   "selection": sdk.ResidueRef, "per_residue_terms": sdk.ResidueTermScores,
                   "bonus_breakdown": sdk.BonusContribution}
        for name, attempt in attempts.items():
            cls = classes[name]
            cls.__abstractmethods__ = frozenset({"x"})
            try:
                attempt()
                print(name, "made an instance")
            except TypeError as error:
                print(name, "refused:", "abstract" in str(error))
            del cls.__abstractmethods__
            result = attempt()
            print(name, "restored:", type(result).__name__)
        print([r.entity_id for r in ctx.selection], report.per_residue_terms[0].terms,
              report.bonus_breakdown[0].kind)
        """
    )
    assert out.splitlines() == [
        "constructor refused: True",
        "constructor restored: ResidueRef",
        "__new__ refused: True",
        "__new__ restored: ResidueRef",
        "selection refused: True",
        "selection restored: list",
        "per_residue_terms refused: True",
        "per_residue_terms restored: list",
        "bonus_breakdown refused: True",
        "bonus_breakdown restored: list",
        "[1] [0.5] k",
    ]


def test_a_class_made_its_own_new_recurses_into_recursion_error():
    """`cls.__new__ = cls` makes every construction call the class again; the loop must end in
    RecursionError, as the same loop through Python code does, not in a stack overflow."""
    # Each level passes one more argument (the class itself), so the cost grows with the square
    # of the depth. Before 3.12 the interpreter counts Python levels; 3.12 and 3.13 count C levels
    # up to a fixed number, which under AddressSanitizer (every C frame several times larger)
    # needs more than a thread's default stack: give it room there. From 3.14 the interpreter
    # watches the stack itself and recurses until the stack is nearly full: a default stack of
    # 8 MiB took 11-30 s and about 5 GB of memory per case, a stack of 256 KiB takes a fraction
    # of a second and 16 MB, and the loop still ends in RecursionError well before the stack's
    # end, which is what this test guards.
    if sys.version_info >= (3, 14):
        stack = 256 << 10
    elif sys.version_info >= (3, 12) and SANITIZED:
        stack = 512 << 20
    else:
        stack = 0
    out = run_isolated(
        f"""
        import threading
        import vanzel_plugin_sdk as sdk

        def main():
          for cls, args in ((sdk.ResidueRef, (1, 2)), (sdk.BonusContribution, ("k", 1.0)),
                            (sdk.DispatchContext, (1, []))):
            cls.__new__ = cls
            for how, call in (("call", lambda: cls(*args)),
                              ("type.__call__", lambda: type.__call__(cls, *args)),
                              ("keywords", lambda: cls(*args[:1], **{{"x": 1}}))):
                try:
                    call()
                    print(cls.__name__, how, "made an instance")
                except RecursionError:
                    print(cls.__name__, how, "RecursionError")
          print("untouched:", sdk.ScoreReport(["t"], [1.0], []).whole_pose_terms)

        threading.stack_size({stack})
        thread = threading.Thread(target=main)
        thread.start()
        thread.join()
        """
    )
    names = ["ResidueRef", "BonusContribution", "DispatchContext"]
    assert out.splitlines() == [
        line
        for name in names
        for line in (
            f"{name} call RecursionError",
            f"{name} type.__call__ RecursionError",
            f"{name} keywords RecursionError",
        )
    ] + ["untouched: [1.0]"]
