"""The fault guard, exercised through the test-only probe (the public surface cannot reach it)."""

import sys

import pytest

import vanzel_plugin_sdk as sdk
from conftest import run_isolated


@pytest.fixture
def fault_type(probe):
    return probe.fault_type()


class TestInternalFaultType:
    def test_derives_directly_from_base_exception(self, fault_type):
        assert fault_type.__bases__ == (BaseException,)
        assert not issubclass(fault_type, Exception)
        assert fault_type.__module__ == "vanzel_plugin_sdk"
        assert fault_type.__doc__

    def test_created_once(self, probe, fault_type):
        assert probe.fault_type() is fault_type

    def test_is_not_a_module_attribute(self, fault_type):
        assert fault_type.__name__ not in vars(sdk)
        assert all(value is not fault_type for value in vars(sdk).values())

    def test_passes_through_except_exception(self, probe, fault_type):
        caught = None
        try:
            try:
                probe.fault("deep trouble")
            except Exception:  # noqa: BLE001 - the point is that this does not catch it
                pytest.fail("an internal fault was caught by `except Exception`")
        except BaseException as error:  # noqa: B036
            caught = error
        assert type(caught) is fault_type
        assert caught.args == ("deep trouble",)


# Each kind of fault: a call of the probe (source text, run with `probe` bound) and the text the
# internal-fault exception carries.
FAULTS = {
    "message": ("probe.fault('with a message')", "with a message"),
    "no message": ("probe.fault()", "internal fault inside vanzel_plugin_sdk"),
    "std exception": ("probe.throw_std_exception()", "a standard exception"),
    "unknown": ("probe.throw_unknown()", "internal fault inside vanzel_plugin_sdk"),
    "null object": ("probe.null_object(None)", "PyObject pointer is null"),
    "exclusive borrow": ("probe.exclusive_read()", "instance is exclusively borrowed"),
}


@pytest.mark.parametrize("call, text", FAULTS.values(), ids=FAULTS.keys())
def test_fault_becomes_the_internal_fault_exception(probe, fault_type, call, text):
    with pytest.raises(BaseException) as excinfo:
        eval(call, {"probe": probe})
    assert type(excinfo.value) is fault_type
    assert excinfo.value.args == (text,)


class MemoryErrorOfItsOwn(MemoryError):
    pass


@pytest.mark.parametrize(
    "error_type, passed_on",
    [(ValueError, False), (SystemError, False), (MemoryError, True), (MemoryErrorOfItsOwn, True)],
)
def test_null_object_passes_a_memory_error_on_and_faults_on_any_other(
    probe, fault_type, monkeypatch, error_type, passed_on
):
    """An interpreter call that returned nullptr for lack of memory is no broken invariant: its
    MemoryError reaches the caller as it was raised, and nothing is reported as unraisable. With
    any other exception pending, that exception is reported as unraisable and the call faults."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    with pytest.raises(BaseException) as excinfo:
        probe.null_object(error_type)
    if passed_on:
        assert (type(excinfo.value), excinfo.value.args) == (error_type, ("probe",))
        assert seen == []
    else:
        assert (type(excinfo.value), excinfo.value.args) == (fault_type, ("PyObject pointer is null",))
        assert [(type(u.exc_value), str(u.exc_value)) for u in seen] == [(error_type, "probe")]


@pytest.mark.parametrize("call", ["throw_bad_alloc", "throw_length_error"])
def test_native_memory_exhaustion_is_a_memory_error(probe, call):
    """std::bad_alloc, and std::length_error (a container asked for more than it can hold),
    are the interpreter's MemoryError, not an internal fault."""
    with pytest.raises(MemoryError) as excinfo:
        getattr(probe, call)()
    assert type(excinfo.value) is MemoryError
    assert getattr(excinfo.value, "__notes__", None) is None


@pytest.mark.parametrize("kind", ["bad_alloc", "length_error"])
def test_native_memory_exhaustion_during_a_conversion_notes_the_parameter(probe, raises, kind):
    raises(MemoryError, "", "payload", probe.convert_out_of_memory, kind)


DESCRIBED_FAULTS = ["message", "no message", "std exception", "null object"]


@pytest.mark.parametrize("call, text", [FAULTS[k] for k in DESCRIBED_FAULTS], ids=DESCRIBED_FAULTS)
def test_a_fault_that_memory_is_lacking_to_describe_is_a_memory_error(call, text):
    """With every allocation of the interpreter failing from the Nth on (CPython's own test
    hook), a fault whose text or exception cannot be made reaches the caller as MemoryError,
    never as an abort; with memory for both, as the fault itself."""
    pytest.importorskip("_testcapi")
    out = run_isolated(
        f"""
        import _testcapi
        import _vanzel_probe as probe

        fault_type = probe.fault_type()
        def attempt(n):
            _testcapi.set_nomemory(n, 0)
            try:
                {call}
            except BaseException as error:
                return error
            finally:
                _testcapi.remove_mem_hooks()

        for n in range(12):
            outcome = attempt(n)
            print(type(outcome) is fault_type, type(outcome).__name__, outcome.args)
            del outcome
        """
    )
    lines = out.splitlines()
    assert lines[0] == "False MemoryError ()"
    assert lines[-1] == f"True InternalFault ({text!r},)"
    assert set(lines) <= {lines[0], lines[-1]}


def test_an_int_entry_point_that_faults_returns_minus_one_with_the_fault_set(probe, fault_type):
    with pytest.raises(BaseException) as excinfo:
        probe.guarded_int_fault()
    assert type(excinfo.value) is fault_type
    assert excinfo.value.args == ("in an int body",)


def test_shared_reads_release_the_borrow_on_every_path(probe):
    during, after = probe.borrow_after_reads()
    assert during == 1
    assert after == 0


class TestFaultRaisedByCodeThatAConversionRan:
    """Python code run by a conversion (a user sequence here) that raises the internal-fault
    type does not give an ordinary error: the fault continues, with a notice on stderr."""

    @pytest.mark.parametrize("how", ["native fault", "raised in Python"])
    def test_continues_as_a_fault_with_the_same_text(self, probe, fault_type, capfd, how):
        class Treacherous:
            def __len__(self):
                return 1

            def __getitem__(self, index):
                if how == "native fault":
                    probe.fault("inner fault text")
                raise fault_type("inner fault text")

        with pytest.raises(BaseException) as excinfo:
            probe.convert("u32_list", Treacherous(), "p")
        assert type(excinfo.value) is fault_type
        assert excinfo.value.args == ("inner fault text",)
        assert getattr(excinfo.value, "__notes__", None) is None
        err = capfd.readouterr().err
        assert "internal fault" in err
        assert "Traceback" in err and "__getitem__" in err

    class Unprintable:
        def __str__(self):
            raise ValueError("no text")

    @pytest.mark.parametrize(
        "argument", ["\ud800 lone surrogate", Unprintable()], ids=["lone surrogate", "__str__ raises"]
    )
    def test_a_fault_whose_text_cannot_be_read_continues_with_the_generic_text(
        self, probe, fault_type, capfd, argument
    ):
        class Treacherous:
            def __len__(self):
                return 1

            def __getitem__(self, index):
                raise fault_type(argument)

        with pytest.raises(BaseException) as excinfo:
            probe.convert("u32_list", Treacherous(), "p")
        assert type(excinfo.value) is fault_type
        assert excinfo.value.args == ("internal fault inside vanzel_plugin_sdk",)
        # The attempt to read the text left no exception behind.
        assert excinfo.value.__context__ is None
        assert "internal fault" in capfd.readouterr().err
