/*
 * Defines the Python class ScoreReport over PyScoreReport. Its __new__ parses a list of strings, a
 * list of floats, a list of ResidueTermScores objects and an optional list of BonusContribution
 * objects. It copies each object element's mirror row into plain records, so the built report owns
 * no Python objects. The getters go the other way, making fresh Python lists, and for the two row
 * lists fresh ResidueTermScores or BonusContribution objects from each stored row.
 * score_report_from_mirror is the entry PollOutcome uses to turn a stored score record into a
 * ScoreReport object.
 */
#include "returns/score_report.hpp"

#include "binding/entry_points.hpp"
#include "binding/outputs.hpp"
#include "binding/rules/float_rule.hpp"
#include "binding/rules/list_rule.hpp"
#include "binding/rules/string_rule.hpp"
#include "returns/bonus_contribution.hpp"
#include "returns/residue_term_scores.hpp"
#include "shell/property.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace python {

namespace {

using proto::plugin::BonusContribution;
using proto::plugin::ResidueTermScores;

// Object to row: each element's record copied into a plain mirror row.
using RowsRule = binding::ListRule<binding::InstanceRule<PyResidueTermScores, binding::MirrorPart>>;
using BonusesRule =
    binding::ListRule<binding::InstanceRule<PyBonusContribution, binding::MirrorPart>>;

// The trailing 3 equals the count of parameters before the DefaultedRule one, so bonus_breakdown
// may be left out. The docstring shows it as bonus_breakdown=..., and it reaches build as whatever
// DefaultedRule supplies.
struct Construct {
    static constexpr std::string_view names[] = {"term_names", "whole_pose_terms",
                                                 "per_residue_terms", "bonus_breakdown"};
    static inline binding::KeywordNames interned{names};
    static constexpr binding::FunctionDescription description{"ScoreReport", "__new__", names,
                                                              interned, 3};
    using Parameters = binding::Parameters<binding::ListRule<binding::StringRule>,
                                           binding::ListRule<binding::F32Rule>, RowsRule,
                                           binding::DefaultedRule<BonusesRule>>;
    // The four lists are moved into the mirror as parsed, in the order they are named.
    static PyScoreReport build(std::vector<std::string> term_names,
                               std::vector<float> whole_pose_terms,
                               std::vector<ResidueTermScores> per_residue_terms,
                               std::vector<BonusContribution> bonus_breakdown) {
        return PyScoreReport{{std::move(term_names), std::move(whole_pose_terms),
                              std::move(per_residue_terms), std::move(bonus_breakdown)}};
    }
};

PyObject* term_names(const PyScoreReport& record) {
    return binding::output::from_vector(record.mirror.term_names, binding::output::from_text);
}
PyObject* whole_pose_terms(const PyScoreReport& record) {
    return binding::output::from_vector(record.mirror.whole_pose_terms, binding::output::from_f32);
}
// One ResidueTermScoresFromRow maker serves the whole list, making a new object per stored row on
// every read of the property.
PyObject* per_residue_terms(const PyScoreReport& record) {
    return binding::output::from_vector(record.mirror.per_residue_terms,
                                        ResidueTermScoresFromRow{});
}
// Same pattern for bonuses: each stored row becomes a new BonusContribution object.
PyObject* bonus_breakdown(const PyScoreReport& record) {
    return binding::output::from_vector(record.mirror.bonus_breakdown, BonusContributionFromRow{});
}

PyGetSetDef properties[] = {
    shell::property<PyScoreReport, term_names>(
        "term_names", "Ordered raw term labels the score arrays align to."),
    shell::property<PyScoreReport, whole_pose_terms>(
        "whole_pose_terms", "Whole-pose raw term totals, aligned to `term_names`."),
    shell::property<PyScoreReport, per_residue_terms>("per_residue_terms",
                                                      "Per-residue raw term rows."),
    shell::property<PyScoreReport, bonus_breakdown>(
        "bonus_breakdown", "Labeled puzzle-objective bonus contributions."),
    {},
};

}  // namespace

// Takes the record by value and moves it into the new instance, so the caller decides whether to
// copy or hand over its own.
PyObject* score_report_from_mirror(proto::plugin::ScoreReport record) {
    return shell::InstanceMaker<PyScoreReport>{}(std::move(record));
}

const shell::ClassDef score_report_class = binding::constructible_class<PyScoreReport, Construct>(
    shell::ClassId::ScoreReport, "ScoreReport", "vanzel_plugin_sdk.ScoreReport",
    "ScoreReport(term_names, whole_pose_terms, per_residue_terms, bonus_breakdown=...)\n--\n\n"
    "Raw unweighted score breakdown a plugin attaches to a poll outcome.\n\nMirrors "
    "`proto::plugin::ScoreReport`: the host owns weighting, so the\narrays are raw and align to "
    "`term_names` (same order, same length).",
    properties);

}  // namespace python

VANZEL_PLUGIN_SDK_END_NAMESPACE
