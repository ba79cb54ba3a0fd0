"""The module object, its class objects and the rules that every class shares."""

import importlib
import importlib.util
import shutil
import subprocess
import sys
import weakref

import pytest

import vanzel_plugin_sdk as sdk

MODULE_DOC = (
    "Python module entry point. Registers the receive-direction read types\n(`DispatchContext`, "
    "`ResidueRef`) and the return-direction constructible\ntypes (`PollOutcome` and the "
    "`ScoreReport` family) a plugin builds."
)
TABLE_ORDER = [
    "ResidueRef",
    "DispatchContext",
    "PollOutcome",
    "ScoreReport",
    "ResidueTermScores",
    "BonusContribution",
]

CLASS_DOCS = {
    "ResidueRef": (
        "(entity_id, residue_index)",
        "Reference to a specific residue inside an entity. Mirror of\n`proto::plugin::ResidueRef`.",
    ),
    "DispatchContext": (
        "(focused_entity_id=None, selection=..., designable=...)",
        "Captured by the orchestrator at op-trigger time and frozen on the wire.\nStreams do NOT "
        "receive an updated context mid-flight; only\n`UpdateStream(params)` can change values "
        "during a running stream.",
    ),
    "PollOutcome": (
        None,
        "Python-constructible poll outcome. Build one of the five terminals/states\nvia the "
        "`#[staticmethod]` factories; the host reads the variant back via\n`kind` plus the "
        "per-field getters.",
    ),
    "ScoreReport": (
        "(term_names, whole_pose_terms, per_residue_terms, bonus_breakdown=...)",
        "Raw unweighted score breakdown a plugin attaches to a poll outcome.\n\nMirrors "
        "`proto::plugin::ScoreReport`: the host owns weighting, so the\narrays are raw and align "
        "to `term_names` (same order, same length).",
    ),
    "ResidueTermScores": (
        "(entity_id, residue_index, terms)",
        "Per-residue raw term scores for one residue. Mirrors\n`proto::plugin::ResidueTermScores`; "
        "`terms` aligns to\n[`PyScoreReport::term_names`].",
    ),
    "BonusContribution": (
        "(kind, value)",
        "One labeled puzzle-objective bonus contribution. Mirrors\n`proto::plugin::BonusContribution`.",
    ),
}

SAMPLES = {
    "ResidueRef": lambda: sdk.ResidueRef(1, 2),
    "DispatchContext": lambda: sdk.DispatchContext(3, [sdk.ResidueRef(1, 2)]),
    "PollOutcome": lambda: sdk.PollOutcome.final_(b"pose", score=SAMPLES["ScoreReport"]()),
    "ScoreReport": lambda: sdk.ScoreReport(["a"], [1.0], [SAMPLES["ResidueTermScores"]()]),
    "ResidueTermScores": lambda: sdk.ResidueTermScores(1, 2, [0.5]),
    "BonusContribution": lambda: sdk.BonusContribution("k", 1.0),
}


def load_fresh_module():
    """A new module object from the same extension, executed as an import would."""
    spec = importlib.util.find_spec("vanzel_plugin_sdk")
    module = importlib.util.module_from_spec(spec)
    return spec, module


class TestModule:
    def test_docstring_and_no_functions(self):
        assert sdk.__doc__ == MODULE_DOC
        own = [name for name in vars(sdk) if not name.startswith("__")]
        assert sorted(own) == sorted(TABLE_ORDER)
        assert not [v for v in vars(sdk).values() if callable(v) and not isinstance(v, type)]

    def test_all_lists_registered_classes_in_table_order(self):
        assert sdk.__all__ == TABLE_ORDER
        for name in sdk.__all__:
            assert getattr(sdk, name).__name__ == name

    def test_reimport_shares_the_class_objects(self):
        before = {name: getattr(sdk, name) for name in TABLE_ORDER}
        saved = sys.modules.pop("vanzel_plugin_sdk")
        try:
            again = importlib.import_module("vanzel_plugin_sdk")
            assert again is not saved
            for name, cls in before.items():
                assert getattr(again, name) is cls
            assert again.__all__ == TABLE_ORDER
        finally:
            sys.modules["vanzel_plugin_sdk"] = saved

    def test_exec_appends_to_an_existing_list_all(self):
        spec, module = load_fresh_module()

        class Names(list):
            pass

        names = Names(["first"])
        module.__all__ = names
        spec.loader.exec_module(module)
        assert module.__all__ is names
        assert names == ["first"] + TABLE_ORDER

    @pytest.mark.parametrize("value", [("ResidueRef",), "ResidueRef", None])
    def test_exec_refuses_an_all_that_is_not_a_list(self, value, raises):
        spec, module = load_fresh_module()
        module.__all__ = value
        expected = (
            "'None' is not an instance of 'list'"
            if value is None
            else f"'{type(value).__qualname__}' object is not an instance of 'list'"
        )
        raises(TypeError, expected, None, spec.loader.exec_module, module)
        assert not hasattr(module, "ResidueRef")

    def test_exec_stops_at_an_all_that_cannot_be_read(self):
        spec, module = load_fresh_module()

        class Guarded(type(module)):
            @property
            def __all__(self):
                raise LookupError("no names today")

        module.__class__ = Guarded
        with pytest.raises(LookupError, match="^no names today$"):
            spec.loader.exec_module(module)
        assert "ResidueRef" not in vars(module)

    def test_exec_stops_when_all_cannot_be_created(self):
        spec, module = load_fresh_module()

        class Frozen(type(module)):
            def __setattr__(self, name, value):
                raise PermissionError(f"cannot set {name}")

        module.__class__ = Frozen
        with pytest.raises(PermissionError, match="^cannot set __all__$"):
            spec.loader.exec_module(module)

    def test_exec_stops_when_a_class_cannot_be_bound(self):
        spec, module = load_fresh_module()

        class Picky(type(module)):
            def __setattr__(self, name, value):
                if name == "DispatchContext":
                    raise PermissionError("not this one")
                super().__setattr__(name, value)

        module.__class__ = Picky
        with pytest.raises(PermissionError, match="^not this one$"):
            spec.loader.exec_module(module)
        # Registration stopped there: its name went into __all__ before the binding failed.
        assert module.__all__ == ["ResidueRef", "DispatchContext"]
        assert module.ResidueRef is sdk.ResidueRef

    @pytest.mark.parametrize(
        "module, name, replace, error",
        [
            ("collections.abc", "Sequence", "collections.abc.Sequence = 5", "ImportError collections.abc.Sequence is not a type"),
            ("collections.abc", "Sequence", "del collections.abc.Sequence", "AttributeError module 'collections.abc' has no attribute 'Sequence'"),
            ("collections.abc", "Sequence", 'sys.modules["collections.abc"] = None', "ModuleNotFoundError import of collections.abc halted; None in sys.modules"),
            ("array", "array", "array.array = 5", "ImportError array.array is not a type"),
            ("array", "array", "del array.array", "AttributeError module 'array' has no attribute 'array'"),
            ("array", "array", "array.array = list", "ImportError array.array is not the array module's array type"),
            ("array", "array", 'sys.modules["array"] = None', "ModuleNotFoundError import of array halted; None in sys.modules"),
        ],
        ids=["Sequence not a type", "Sequence missing", "collections.abc blocked", "array not a type", "array missing", "array another type", "array blocked"],
    )
    def test_first_import_fails_without_a_type_it_takes_and_succeeds_once_it_is_back(self, module, name, replace, error):
        """The execution step takes `collections.abc.Sequence` for the list rules and
        `array.array` for their array reads: without a class there, the import fails, leaves no
        module behind, and works again once it is back."""
        script = f"""
import {module}, sys
saved = {module}.{name}
{replace}
try:
    import vanzel_plugin_sdk
    print("imported")
except Exception as failure:
    print(type(failure).__name__, failure)
print("vanzel_plugin_sdk" in sys.modules)
sys.modules["{module}"] = {module}
{module}.{name} = saved
import vanzel_plugin_sdk as sdk
print([r.entity_id for r in sdk.DispatchContext(1, (sdk.ResidueRef(7, 2),)).selection])
"""
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines() == [error, "False", "[7]"]

    def test_each_failed_interpreter_allocation_during_exec_fails_the_exec_cleanly(self):
        """The execution step of a new module object with any one of the interpreter's
        allocations failing (CPython's own test hook): the interpreter's MemoryError (`__all__`
        or a name not made, `__name__` not appended to the new `__all__`), never the internal
        fault or a crash; once allocations succeed the module is whole."""
        pytest.importorskip("_testcapi")
        script = """
import importlib.util, sys, _testcapi
import vanzel_plugin_sdk as sdk

sys.unraisablehook = lambda report: None
spec = importlib.util.find_spec("vanzel_plugin_sdk")
results = []
for n in range(200):
    module = importlib.util.module_from_spec(spec)
    _testcapi.set_nomemory(n, n + 1)
    try:
        spec.loader.exec_module(module)
        result = "executed"
    except BaseException as error:
        result = (type(error).__name__, str(error))
    finally:
        _testcapi.remove_mem_hooks()
    results.append(result)
for result in sorted(set(map(str, results))):
    print(result)
print(results[-1], module.__all__ == sdk.__all__, module.ResidueRef is sdk.ResidueRef)
# Whether the interpreter's own lookup of a missing module attribute can fail without an
# exception under the same hook (CPython 3.13.0 does): the execution step then has none to pass on.
def lookup(bare, n):
    _testcapi.set_nomemory(n, n + 1)
    try:
        bare.__all__
    finally:
        _testcapi.remove_mem_hooks()

lookups = []
for n in range(200):
    try:
        lookup(importlib.util.module_from_spec(spec), n)
    except BaseException as error:
        lookups.append(type(error).__name__)
_testcapi.remove_mem_hooks()
print("SystemError" in lookups)
"""
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        *kinds, last, lookup_fails_silently = run.stdout.splitlines()
        silent = "('SystemError', 'execution of module vanzel_plugin_sdk failed without setting an exception')"
        if lookup_fails_silently == "True":
            kinds = [kind for kind in kinds if kind != silent]
        assert kinds == ["('MemoryError', '')", "executed"]
        assert last == "executed True True"

    def test_init_function_is_the_only_exported_symbol(self):
        nm = shutil.which("nm")
        assert nm, "binutils' nm is needed to read the dynamic symbol table"
        out = subprocess.run(
            [nm, "-D", "--defined-only", sdk.__file__], capture_output=True, text=True, check=True
        ).stdout
        symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
        assert symbols == ["PyInit_vanzel_plugin_sdk"]

    def test_no_weak_reference_is_left_for_the_host_to_define(self):
        """A weak undefined symbol that the process does not define resolves to address 0, so
        calling it jumps there. The shipped module carries its C++ runtime and leaves no such
        reference but the ones every shared object's start-up code has; whatever the build, the
        runtime's pure-virtual handler is never one of them."""
        nm, readelf = shutil.which("nm"), shutil.which("readelf")
        assert nm and readelf, "binutils' nm and readelf are needed to read the dynamic section"
        out = subprocess.run(
            [nm, "-D", "--undefined-only", sdk.__file__], capture_output=True, text=True, check=True
        ).stdout
        weak = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.split()[0] in ("w", "v")}
        assert "__cxa_pure_virtual" not in weak
        needed = subprocess.run(
            [readelf, "-d", sdk.__file__], capture_output=True, text=True, check=True
        ).stdout
        if "libstdc++" not in needed:  # the shipped build: the runtime is inside the module
            assert weak <= {"_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable", "__cxa_finalize", "__gmon_start__"}

    def test_init_function_returns_the_same_definition(self):
        import ctypes

        library = ctypes.PyDLL(sdk.__file__)
        init = library.PyInit_vanzel_plugin_sdk
        # The definition is a static object: compare addresses, take no reference to it.
        init.restype = ctypes.c_void_p
        first, second = init(), init()
        assert first and first == second


@pytest.mark.parametrize("name", TABLE_ORDER)
class TestClassObjects:
    def test_names_and_base(self, name):
        cls = getattr(sdk, name)
        assert cls.__module__ == "vanzel_plugin_sdk"
        assert cls.__name__ == cls.__qualname__ == name
        assert cls.__bases__ == (object,)
        assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)

    def test_flags(self, name):
        cls = getattr(sdk, name)
        heap, basetype, gc, immutable = 1 << 9, 1 << 10, 1 << 14, 1 << 8
        assert cls.__flags__ & heap
        assert not cls.__flags__ & (basetype | gc | immutable)
        assert cls.__itemsize__ == 0

    def test_docstring_and_signature(self, name):
        cls = getattr(sdk, name)
        signature, doc = CLASS_DOCS[name]
        assert cls.__text_signature__ == signature
        assert cls.__doc__ == doc

    def test_cannot_be_subclassed(self, name):
        cls = getattr(sdk, name)
        with pytest.raises(TypeError, match="is not an acceptable base type"):
            type("Sub", (cls,), {})

    def test_instances_have_no_dict_no_weakref_and_read_only_properties(self, name):
        instance = SAMPLES[name]()
        with pytest.raises(AttributeError):
            instance.colour = 1
        with pytest.raises(TypeError):
            weakref.ref(instance)
        props = [k for k, v in vars(type(instance)).items() if type(v).__name__ == "getset_descriptor"]
        assert props
        for prop in props:
            before = getattr(instance, prop)
            with pytest.raises(AttributeError):
                setattr(instance, prop, before)
            with pytest.raises(AttributeError):
                delattr(instance, prop)

    def test_identity_equality_hash_and_default_repr(self, name):
        a, b = SAMPLES[name](), SAMPLES[name]()
        assert a != b and not (a == b) and a == a
        assert hash(a) == object.__hash__(a) and hash(a) != hash(b)
        assert repr(a) == object.__repr__(a)
        assert repr(a).startswith(f"<vanzel_plugin_sdk.{name} object at 0x")

    def test_class_has_nothing_but_its_descriptors(self, name):
        cls = getattr(sdk, name)
        allowed = {"__doc__", "__module__", "__new__", "__text_signature__"}
        for key, value in vars(cls).items():
            if key in allowed:
                continue
            assert type(value).__name__ in ("getset_descriptor", "staticmethod"), key

    def test_constructible_classes_are_called_through_the_vector_convention(self, name, probe):
        """Calls of a class with a constructor go straight to it (set as a PyType_Spec slot
        on 3.14 and later, on the created type before); PollOutcome has none to go to."""
        assert probe.has_vectorcall(getattr(sdk, name)) is (name != "PollOutcome")


def read_back(value):
    """Every property of a module instance, recursively; other values as they are."""
    if type(value).__module__ == "vanzel_plugin_sdk":
        properties = [k for k, v in vars(type(value)).items() if type(v).__name__ == "getset_descriptor"]
        return (type(value).__name__, {k: read_back(getattr(value, k)) for k in properties})
    if isinstance(value, list):
        return [read_back(item) for item in value]
    return value


def outcome(call, cls, args):
    try:
        return ("made", read_back(call(cls, *args)))
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return ("raised", type(error), str(error), getattr(error, "__notes__", None))


CALLS = {
    "call": lambda cls, *args: cls(*args),
    "type.__call__": lambda cls, *args: type.__call__(cls, *args),
    "cls.__new__": lambda cls, *args: cls.__new__(cls, *args),
}
# For each constructible class: arguments it takes, and arguments whose conversion fails.
CONSTRUCTIONS = [
    ("ResidueRef", (1, 2), (1, -1)),
    ("DispatchContext", (1, [sdk.ResidueRef(1, 2)], [sdk.ResidueRef(3, 4)]), (1, None)),
    ("BonusContribution", ("k", 2.5), (1, 2.5)),
    ("ResidueTermScores", (3, 4, [0.5, -1.0]), (3, 4, "x")),
    ("ScoreReport", (["t"], [1.0], [sdk.ResidueTermScores(3, 4, [0.5])], [sdk.BonusContribution("k", 2.0)]), (["t"], [1.0], None)),
]


@pytest.mark.parametrize("name, good, bad", CONSTRUCTIONS, ids=[c[0] for c in CONSTRUCTIONS])
@pytest.mark.parametrize("how", ["type.__call__", "cls.__new__"])
def test_every_class_constructs_alike_through_the_tuple_and_dict_convention(name, good, bad, how):
    """`type.__call__(cls, ...)` and `cls.__new__(cls, ...)` take each class's own tp_new, apart
    from the vector call of `cls(...)`: the same values and the same errors come out."""
    cls = getattr(sdk, name)
    made = outcome(CALLS[how], cls, good)
    assert made == outcome(CALLS["call"], cls, good)
    assert made[0] == "made" and made[1][0] == name
    refused = outcome(CALLS[how], cls, bad)
    assert refused == outcome(CALLS["call"], cls, bad)
    assert refused[0] == "raised"
