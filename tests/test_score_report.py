"""ScoreReport, ResidueTermScores and BonusContribution: the raw score breakdown a plugin builds."""

import math
import sys

import pytest

import vanzel_plugin_sdk as sdk

ScoreReport = sdk.ScoreReport
ResidueTermScores = sdk.ResidueTermScores
BonusContribution = sdk.BonusContribution
OUT_OF_RANGE = "out of range integral type conversion attempted"
U64_MAX = 18446744073709551615
U32_MAX = 4294967295


def row_values(row):
    return (row.entity_id, row.residue_index, row.terms)


def report_values(report):
    return (
        report.term_names,
        report.whole_pose_terms,
        [row_values(r) for r in report.per_residue_terms],
        [(b.kind, b.value) for b in report.bonus_breakdown],
    )


@pytest.fixture
def report():
    rows = [ResidueTermScores(1, i, [float(i), -0.5]) for i in range(3)]
    bonuses = [BonusContribution("DisulfideCountScore", -2.0), BonusContribution("", 0.25)]
    return ScoreReport(("fa_atr", "fa_rep"), [-10.0, 3.5], rows, bonuses)


class TestBonusContribution:
    @pytest.mark.parametrize(
        "value, expected",
        [(0.1, 0.10000000149011612), (1, 1.0), (-3.25, -3.25), (1e39, math.inf), (-1e39, -math.inf)],
    )
    def test_value_is_single_precision(self, value, expected):
        bonus = BonusContribution("k", value)
        assert bonus.value == expected and type(bonus.value) is float

    def test_nan(self):
        assert math.isnan(BonusContribution("k", math.nan).value)

    def test_kind(self):
        assert BonusContribution(value=1.0, kind="Filtré").kind == "Filtré"

    @pytest.mark.parametrize(
        "args, exc_type, message, note",
        [
            ((1, 0.0), TypeError, "'int' object is not an instance of 'str'", "kind"),
            ((None, 0.0), TypeError, "'None' is not an instance of 'str'", "kind"),
            (("k", "1.5"), TypeError, "must be real number, not str", "value"),
            (("k", None), TypeError, "must be real number, not NoneType", "value"),
            ((1, "x"), TypeError, "'int' object is not an instance of 'str'", "kind"),
        ],
    )
    def test_refused(self, raises, args, exc_type, message, note):
        raises(exc_type, message, note, BonusContribution, *args)


class TestResidueTermScores:
    @pytest.mark.parametrize(
        "entity_id, residue_index",
        [(0, 0), (U64_MAX, U32_MAX), (U32_MAX + 1, 7), (True, False)],
    )
    def test_residue_pair_bounds(self, entity_id, residue_index):
        row = ResidueTermScores(entity_id, residue_index, [])
        assert (row.entity_id, row.residue_index) == (int(entity_id), int(residue_index))
        assert type(row.entity_id) is int and type(row.residue_index) is int

    def test_absent_residue_pair_reads_none(self, probe):
        row = probe.row_without_residue()
        assert (row.entity_id, row.residue_index, row.terms) == (None, None, [1.5, -2.0])

    def test_terms(self):
        row = ResidueTermScores(terms=(0.1, 2, 1e39), residue_index=3, entity_id=2)
        assert row.terms == [0.10000000149011612, 2.0, math.inf]
        assert row.terms is not row.terms

    @pytest.mark.parametrize(
        "args, exc_type, message, note",
        [
            ((-1, 0, []), OverflowError, "can't convert negative int to unsigned", "entity_id"),
            ((U64_MAX + 1, 0, []), OverflowError, "int too big to convert", "entity_id"),
            ((0, -1, []), OverflowError, OUT_OF_RANGE, "residue_index"),
            ((0, U32_MAX + 1, []), OverflowError, OUT_OF_RANGE, "residue_index"),
            ((1.5, 0, []), TypeError, "'float' object cannot be interpreted as an integer", "entity_id"),
            ((0, "1", []), TypeError, "'str' object cannot be interpreted as an integer", "residue_index"),
            ((0, 0, "abc"), TypeError, "Can't extract `str` to `Vec`", "terms"),
            ((0, 0, None), TypeError, "'None' is not an instance of 'Sequence'", "terms"),
            ((0, 0, [1.0, "x"]), TypeError, "must be real number, not str", "terms"),
        ],
    )
    def test_refused(self, raises, args, exc_type, message, note):
        raises(exc_type, message, note, ResidueTermScores, *args)


class TestScoreReport:
    def test_round_trip(self, report):
        assert report_values(report) == (
            ["fa_atr", "fa_rep"],
            [-10.0, 3.5],
            [(1, 0, [0.0, -0.5]), (1, 1, [1.0, -0.5]), (1, 2, [2.0, -0.5])],
            [("DisulfideCountScore", -2.0), ("", 0.25)],
        )

    def test_empty_report_and_omitted_bonus(self):
        empty = ScoreReport(per_residue_terms=[], whole_pose_terms=[], term_names=[])
        assert report_values(empty) == ([], [], [], [])
        assert ScoreReport(["a"], [1.0], []).bonus_breakdown == []

    def test_misaligned_lengths_are_kept(self):
        rows = [ResidueTermScores(1, 1, [1.0, 2.0, 3.0]), ResidueTermScores(1, 2, [])]
        report = ScoreReport(["a", "b"], [1.0], rows)
        assert report.whole_pose_terms == [1.0]
        assert [r.terms for r in report.per_residue_terms] == [[1.0, 2.0, 3.0], []]

    def test_numbers_narrowed(self):
        report = ScoreReport(["a", "b", "c", "d"], [0.1, 1, 1e39, math.nan], [])
        totals = report.whole_pose_terms
        assert totals[:3] == [0.10000000149011612, 1.0, math.inf]
        assert math.isnan(totals[3])
        assert all(type(t) is float for t in totals)

    def test_duplicates_are_allowed(self):
        row = ResidueTermScores(1, 1, [1.0])
        bonus = BonusContribution("k", 1.0)
        report = ScoreReport(["a", "a"], [1.0, 1.0], [row, row], [bonus, bonus])
        assert report.term_names == ["a", "a"]
        assert len(report.per_residue_terms) == 2 and len(report.bonus_breakdown) == 2

    def test_reads_are_fresh_and_unlinked(self, report):
        given_rows = [ResidueTermScores(5, 6, [1.0])]
        built = ScoreReport(["a"], [1.0], given_rows)
        first, second = built.per_residue_terms, built.per_residue_terms
        assert first is not second
        assert first[0] is not second[0] and first[0] is not given_rows[0]
        assert row_values(first[0]) == row_values(second[0]) == row_values(given_rows[0])
        names = report.term_names
        names.append("extra")
        assert report.term_names == ["fa_atr", "fa_rep"]
        assert report.bonus_breakdown[0] is not report.bonus_breakdown[0]

    def test_sequences_of_any_kind(self):
        rows = (ResidueTermScores(0, 0, range(3)),)
        report = ScoreReport(("a",), (1.0,), rows, (BonusContribution("b", 2.0),))
        assert report.per_residue_terms[0].terms == [0.0, 1.0, 2.0]
        assert type(report.term_names) is list

    def test_nothing_from_the_arguments_is_retained(self):
        rows = [ResidueTermScores(1, 1, [1.0])]
        bonuses = [BonusContribution("k", 1.0)]
        names, totals = ["a"], [1.0]
        watched = [rows, bonuses, names, totals, rows[0], bonuses[0], names[0]]
        before = [sys.getrefcount(o) for o in watched]
        report = ScoreReport(names, totals, rows, bonuses)
        assert [sys.getrefcount(o) for o in watched] == before
        del report

    def test_large_report(self):
        names = [f"term{i}" for i in range(20)]
        rows = [ResidueTermScores(1, i, [float(t) for t in range(20)]) for i in range(5_000)]
        report = ScoreReport(names, [0.0] * 20, rows)
        back = report.per_residue_terms
        assert len(back) == 5_000
        assert back[4_999].residue_index == 4_999 and back[4_999].terms[19] == 19.0

    @pytest.mark.parametrize(
        "args, kwargs, exc_type, message, note",
        [
            (("abc", [], []), {}, TypeError, "Can't extract `str` to `Vec`", "term_names"),
            (({"a"}, [], []), {}, TypeError, "'set' object is not an instance of 'Sequence'", "term_names"),
            (([1], [], []), {}, TypeError, "'int' object is not an instance of 'str'", "term_names"),
            ((["a"], "1", []), {}, TypeError, "Can't extract `str` to `Vec`", "whole_pose_terms"),
            ((["a"], ["1"], []), {}, TypeError, "must be real number, not str", "whole_pose_terms"),
            ((["a"], 5, []), {}, TypeError, "'int' object is not an instance of 'Sequence'", "whole_pose_terms"),
            ((["a"], [1.0], [None]), {}, TypeError, "'None' is not an instance of 'ResidueTermScores'", "per_residue_terms"),
            ((["a"], [1.0], [(1, 2, [])]), {}, TypeError, "'tuple' object is not an instance of 'ResidueTermScores'", "per_residue_terms"),
            ((["a"], [1.0], [BonusContribution("k", 1.0)]), {}, TypeError, "'BonusContribution' object is not an instance of 'ResidueTermScores'", "per_residue_terms"),
            ((["a"], [1.0], []), {"bonus_breakdown": None}, TypeError, "'None' is not an instance of 'Sequence'", "bonus_breakdown"),
            ((["a"], [1.0], []), {"bonus_breakdown": [ResidueTermScores(1, 1, [])]}, TypeError, "'ResidueTermScores' object is not an instance of 'BonusContribution'", "bonus_breakdown"),
            ((["a"], [1.0], []), {"bonus_breakdown": "kb"}, TypeError, "Can't extract `str` to `Vec`", "bonus_breakdown"),
            # The first bad parameter in order decides.
            (("abc", [1.0], None), {}, TypeError, "Can't extract `str` to `Vec`", "term_names"),
            ((["a"], None, None), {"bonus_breakdown": None}, TypeError, "'None' is not an instance of 'Sequence'", "whole_pose_terms"),
        ],
    )
    def test_refused(self, raises, args, kwargs, exc_type, message, note):
        raises(exc_type, message, note, ScoreReport, *args, **kwargs)

    def test_missing_per_residue_terms(self, raises):
        raises(TypeError, "ScoreReport.__new__() missing 1 required positional argument: 'per_residue_terms'",
               None, ScoreReport, ["a"], [1.0])


PROPERTY_DOCS = {
    ScoreReport: [
        ("term_names", "Ordered raw term labels the score arrays align to."),
        ("whole_pose_terms", "Whole-pose raw term totals, aligned to `term_names`."),
        ("per_residue_terms", "Per-residue raw term rows."),
        ("bonus_breakdown", "Labeled puzzle-objective bonus contributions."),
    ],
    BonusContribution: [
        ("kind", 'Filter\'s internal name (e.g. `"DisulfideCountScore"`).'),
        ("value", "Raw quorvel-energy contribution."),
    ],
    ResidueTermScores: [
        ("entity_id", "Raw entity id the row belongs to, or `None` if unset."),
        ("residue_index", "0-indexed residue position, or `None` if unset."),
        ("terms", "Raw unweighted per-term scores, aligned to `term_names`."),
    ],
}


@pytest.mark.parametrize("cls", PROPERTY_DOCS, ids=lambda c: c.__name__)
def test_property_docstrings_and_order(cls):
    props = [(k, v.__doc__) for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    assert props == PROPERTY_DOCS[cls]
