"""PollOutcome: one of five states, built by its static factories and read back by the host."""

import math

import pytest

import vanzel_plugin_sdk as sdk
from model import report_values

PollOutcome = sdk.PollOutcome
ScoreReport = sdk.ScoreReport
OUT_OF_RANGE = "out of range integral type conversion attempted"
PROPERTIES = ["kind", "assembly", "progress", "stage", "score", "error_code", "error_message", "error_details"]


def read_all(outcome):
    return {name: getattr(outcome, name) for name in PROPERTIES}


def make_report():
    rows = [sdk.ResidueTermScores(1, 4, [0.1, 2.0])]
    return ScoreReport(["fa_atr", "fa_rep"], [-1.5, 0.1], rows, [sdk.BonusContribution("b", 3.0)])


NONE_EXCEPT = dict(assembly=None, progress=None, stage=None, score=None, error_code=None, error_message=None, error_details={})


class TestClass:
    @pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((), {"assembly": b""})])
    def test_no_constructor(self, raises, args, kwargs):
        raises(TypeError, "cannot create 'vanzel_plugin_sdk.PollOutcome' instances", None, PollOutcome, *args, **kwargs)

    @pytest.mark.parametrize("module", [5, None, b"vanzel_plugin_sdk"])
    def test_no_constructor_with_a_module_name_that_is_not_a_str(self, raises, monkeypatch, module):
        monkeypatch.setattr(PollOutcome, "__module__", module)
        raises(TypeError, "cannot create '<unknown>.PollOutcome' instances", None, PollOutcome)

    def test_attributes_in_order(self):
        own = [k for k in vars(PollOutcome) if not k.startswith("__")]
        assert own == ["pending", "checkpoint", "cancelled", "final_", "error"] + PROPERTIES
        assert PollOutcome.__text_signature__ is None

    @pytest.mark.parametrize(
        "name, signature, doc",
        [
            ("pending", "(latest_assembly=None, progress=None, stage=None, score=None)", "Stream still running; `latest_assembly` is a discardable preview frame."),
            ("checkpoint", "(latest_assembly=None, progress=None, stage=None, score=None)", "Accepted intermediate the host commits while the stream keeps running."),
            ("cancelled", "(assembly, score=None)", "Stream stopped at host request, returning a usable working pose."),
            ("final_", "(assembly, score=None)", "Stream finished successfully; `assembly` is the definitive output."),
            ("error", "(code, message, details)", "Op-level failure."),
        ],
    )
    def test_factory_docstrings(self, name, signature, doc):
        factory = getattr(PollOutcome, name)
        assert factory.__text_signature__ == signature
        assert factory.__doc__ == doc
        assert factory.__name__ == name

    def test_property_docstrings(self):
        docs = {k: getattr(PollOutcome, k).__doc__ for k in PROPERTIES}
        assert docs == {
            "kind": 'Variant discriminant: one of `"pending"`, `"checkpoint"`,\n`"cancelled"`, `"final"`, `"error"`.',
            "assembly": "Working assembly bytes, regardless of variant. `Pending` / `Checkpoint`\nmay omit it (`None`); `Cancelled` / `Final` always carry it; `Error`\nhas none.",
            "progress": "Progress fraction in `[0.0, 1.0]` for `Pending` / `Checkpoint`; `None`\notherwise or when the plugin does not track it.",
            "stage": "Human-readable stage label for `Pending` / `Checkpoint`; `None`\notherwise or when the plugin does not provide one.",
            "score": "Warm score of the outcome's assembly, if the plugin scored it. `None`\nfor `Error`.",
            "error_code": "Machine-readable error code for the `Error` variant; `None` otherwise.",
            "error_message": "Human-readable error message for the `Error` variant; `None` otherwise.",
            "error_details": "Structured error detail map for the `Error` variant; empty otherwise.",
        }

    def test_kind_is_read_only(self):
        outcome = PollOutcome.pending()
        with pytest.raises(AttributeError):
            outcome.kind = "final"
        assert outcome.kind == "pending"


class TestEveryVariantAnswersEveryProperty:
    @pytest.mark.parametrize("factory", ["pending", "checkpoint"])
    def test_running_without_arguments(self, factory):
        outcome = getattr(PollOutcome, factory)()
        assert read_all(outcome) == dict(NONE_EXCEPT, kind=factory)

    @pytest.mark.parametrize("factory", ["pending", "checkpoint"])
    def test_none_is_the_same_as_omitted(self, factory):
        outcome = getattr(PollOutcome, factory)(None, None, None, None)
        assert read_all(outcome) == dict(NONE_EXCEPT, kind=factory)

    def test_pending_positional(self):
        outcome = PollOutcome.pending(b"frame", 0.5, "relax")
        assert read_all(outcome) == dict(NONE_EXCEPT, kind="pending", assembly=b"frame", progress=0.5, stage="relax")

    def test_checkpoint_stage_by_keyword(self):
        outcome = PollOutcome.checkpoint(stage="minimise")
        assert (outcome.kind, outcome.stage, outcome.progress) == ("checkpoint", "minimise", None)

    @pytest.mark.parametrize("factory, kind", [("cancelled", "cancelled"), ("final_", "final")])
    def test_terminal(self, factory, kind):
        outcome = getattr(PollOutcome, factory)(b"pose")
        assert read_all(outcome) == dict(NONE_EXCEPT, kind=kind, assembly=b"pose")
        assert getattr(PollOutcome, factory)(b"pose", None).score is None

    def test_error(self):
        outcome = PollOutcome.error("E42", "it broke", {})
        assert read_all(outcome) == dict(NONE_EXCEPT, kind="error", error_code="E42", error_message="it broke")

    def test_error_all_by_keyword(self):
        outcome = PollOutcome.error(details={"k": "v"}, message="m", code="c")
        assert (outcome.error_code, outcome.error_message, outcome.error_details) == ("c", "m", {"k": "v"})

    @pytest.mark.parametrize(
        "make", [lambda: PollOutcome.final_(b""), lambda: PollOutcome.cancelled(b""), lambda: PollOutcome.pending(b""), lambda: PollOutcome.checkpoint(latest_assembly=b"")]
    )
    def test_empty_assembly_is_not_none(self, make):
        assert make().assembly == b""

    def test_empty_texts_are_not_none(self):
        assert PollOutcome.pending(stage="").stage == ""
        outcome = PollOutcome.error("", "", {})
        assert (outcome.error_code, outcome.error_message) == ("", "")


class TestAssembly:
    @pytest.mark.parametrize(
        "given",
        [b"\x00\x01\xff", bytearray(b"\x00\x01\xff"), memoryview(b"\x00\x01\xff"), [0, 1, 255], (0, 1, 255)],
        ids=["bytes", "bytearray", "memoryview", "list", "tuple"],
    )
    @pytest.mark.parametrize("factory", ["pending", "checkpoint", "cancelled", "final_"])
    def test_accepted_forms(self, factory, given):
        outcome = getattr(PollOutcome, factory)(given)
        assert outcome.assembly == b"\x00\x01\xff"
        assert type(outcome.assembly) is bytes

    def test_copied_in_and_out(self):
        data = bytearray(b"abc")
        outcome = PollOutcome.final_(data)
        data[0] = 0
        first = outcome.assembly
        assert first == b"abc" and first is not outcome.assembly

    def test_large_assembly(self):
        blob = bytes(range(256)) * (4 * 4096)  # 4 MiB
        assert PollOutcome.final_(blob).assembly == blob
        assert PollOutcome.pending(memoryview(blob)).assembly == blob

    @pytest.mark.parametrize(
        "factory, name", [("final_", "assembly"), ("cancelled", "assembly"), ("pending", "latest_assembly"), ("checkpoint", "latest_assembly")]
    )
    @pytest.mark.parametrize(
        "given, exc_type, message",
        [
            ("abc", TypeError, "Can't extract `str` to `Vec`"),
            ([256], OverflowError, OUT_OF_RANGE),
            ([-1], OverflowError, OUT_OF_RANGE),
            (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ],
    )
    def test_refused(self, raises, factory, name, given, exc_type, message):
        raises(exc_type, message, name, getattr(PollOutcome, factory), given)

    @pytest.mark.parametrize("factory", ["final_", "cancelled"])
    def test_none_is_not_an_assembly(self, raises, factory):
        raises(TypeError, "'None' is not an instance of 'Sequence'", "assembly", getattr(PollOutcome, factory), None)
        raises(TypeError, f"PollOutcome.{factory}() missing 1 required positional argument: 'assembly'", None, getattr(PollOutcome, factory))


class TestProgress:
    @pytest.mark.parametrize(
        "given, expected",
        [(0.1, 0.10000000149011612), (1, 1.0), (1.5, 1.5), (-2.0, -2.0), (1e39, math.inf), (-1e39, -math.inf)],
    )
    def test_narrowed_without_range_test(self, given, expected):
        assert PollOutcome.pending(progress=given).progress == expected
        assert PollOutcome.checkpoint(progress=given).progress == expected

    def test_nan(self):
        assert math.isnan(PollOutcome.pending(progress=math.nan).progress)

    def test_refused(self, raises):
        raises(TypeError, "must be real number, not str", "progress", PollOutcome.pending, progress="0.5")


class TestScore:
    @pytest.mark.parametrize(
        "make",
        [
            lambda r: PollOutcome.pending(score=r),
            lambda r: PollOutcome.checkpoint(b"", 0.5, "s", r),
            lambda r: PollOutcome.cancelled(b"x", r),
            lambda r: PollOutcome.final_(b"x", score=r),
        ],
    )
    def test_each_read_is_a_new_report_with_the_same_values(self, make):
        given = make_report()
        outcome = make(given)
        first, second = outcome.score, outcome.score
        assert type(first) is ScoreReport
        assert first is not second and first is not given
        assert report_values(first) == report_values(second) == report_values(given)

    def test_one_report_for_several_outcomes(self):
        report = make_report()
        outcomes = [PollOutcome.final_(b"a", report), PollOutcome.pending(score=report)]
        assert all(report_values(o.score) == report_values(report) for o in outcomes)

    def test_error_has_no_score(self):
        assert PollOutcome.error("c", "m", {}).score is None

    @pytest.mark.parametrize(
        "given, message",
        [
            (5, "'int' object is not an instance of 'ScoreReport'"),
            (sdk.BonusContribution("k", 1.0), "'BonusContribution' object is not an instance of 'ScoreReport'"),
        ],
    )
    def test_refused(self, raises, given, message):
        raises(TypeError, message, "score", PollOutcome.final_, b"x", score=given)
        raises(TypeError, message, "score", PollOutcome.pending, score=given)


class TestErrorDetails:
    def test_new_dict_each_read(self):
        outcome = PollOutcome.error("c", "m", {"a": "1"})
        details = outcome.error_details
        details["b"] = "2"
        assert outcome.error_details == {"a": "1"}
        assert outcome.error_details is not outcome.error_details

    @pytest.mark.parametrize("make", [PollOutcome.pending, lambda: PollOutcome.final_(b"")])
    def test_other_variants_have_an_empty_dict(self, make):
        outcome = make()
        assert outcome.error_details == {} and type(outcome.error_details) is dict
        assert outcome.error_code is None and outcome.error_message is None

    def test_order_given_is_kept(self):
        given = {f"key{i}": f"value{i}" for i in (5, 3, 9, 1, 7, 0)}
        outcome = PollOutcome.error("c", "m", given)
        assert list(outcome.error_details.items()) == list(given.items())
        assert list(outcome.error_details) == list(outcome.error_details)

    def test_subclasses_accepted(self):
        class Details(dict):
            pass

        class Text(str):
            pass

        outcome = PollOutcome.error(Text("c"), Text("m"), Details({Text("k"): Text("v")}))
        assert outcome.error_details == {"k": "v"}
        assert all(type(x) is str for x in (outcome.error_code, *outcome.error_details, *outcome.error_details.values()))

    @pytest.mark.parametrize(
        "args, message, note",
        [
            ((None, "m", {}), "'None' is not an instance of 'str'", "code"),
            (("c", 1, {}), "'int' object is not an instance of 'str'", "message"),
            (("c", "m", None), "'None' is not an instance of 'dict'", "details"),
            (("c", "m", [("k", "v")]), "'list' object is not an instance of 'dict'", "details"),
            (("c", "m", {"k": 1}), "'int' object is not an instance of 'str'", "details"),
            (("c", "m", {2: "v"}), "'int' object is not an instance of 'str'", "details"),
        ],
    )
    def test_refused(self, raises, args, message, note):
        raises(TypeError, message, note, PollOutcome.error, *args)

    def test_details_are_required(self, raises):
        raises(TypeError, "PollOutcome.error() missing 1 required positional argument: 'details'", None, PollOutcome.error, "c", "m")


class TestFactories:
    def test_called_through_an_instance(self):
        outcome = PollOutcome.pending(b"a", 0.25)
        other = outcome.final_(b"z")
        assert other is not outcome and other.kind == "final"
        assert (outcome.kind, outcome.assembly, outcome.progress) == ("pending", b"a", 0.25)

    def test_first_bad_argument_wins(self, raises):
        raises(TypeError, "Can't extract `str` to `Vec`", "latest_assembly", PollOutcome.pending, "x", "y")
        raises(TypeError, "must be real number, not str", "progress", PollOutcome.pending, None, "y", 5)

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda: PollOutcome.final_(b"", None, 1), "PollOutcome.final_() takes from 1 to 2 positional arguments but 3 were given"),
            (lambda: PollOutcome.pending(1, 2, 3, 4, 5), "PollOutcome.pending() takes from 0 to 4 positional arguments but 5 were given"),
            (lambda: PollOutcome.final_(b"", assembly=b""), "PollOutcome.final_() got multiple values for argument 'assembly'"),
            (lambda: PollOutcome.error("c", "m", {}, hint=1), "PollOutcome.error() got an unexpected keyword argument 'hint'"),
            (lambda: PollOutcome.cancelled(score=None), "PollOutcome.cancelled() missing 1 required positional argument: 'assembly'"),
        ],
    )
    def test_binding_errors(self, raises, call, message):
        raises(TypeError, message, None, call)
