/*
 * Defines the Python class ResidueTermScores over PyResidueTermScores. __new__ parses an unsigned
 * 64-bit entity id, an unsigned 32-bit residue index and a list of floats. build packs the two ids
 * into the mirror's optional residue and moves the list into terms. The getters read the mirror
 * back, giving None for the ids when a row holds no residue, which can happen with rows that did
 * not come through this constructor.
 */
#include "returns/residue_term_scores.hpp"

#include "binding/entry_points.hpp"
#include "binding/outputs.hpp"
#include "binding/rules/float_rule.hpp"
#include "binding/rules/integer_rules.hpp"
#include "binding/rules/list_rule.hpp"
#include "shell/property.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace python {

namespace {

using Row = proto::plugin::ResidueTermScores;

struct Construct {
    // All three keywords are required; the trailing 3 equals the count of names.
    static constexpr std::string_view names[] = {"entity_id", "residue_index", "terms"};
    static inline binding::KeywordNames interned{names};
    static constexpr binding::FunctionDescription description{"ResidueTermScores", "__new__", names,
                                                              interned, 3};
    using Parameters = binding::Parameters<binding::U64Rule, binding::U32Rule,
                                           binding::ListRule<binding::F32Rule>>;
    static PyResidueTermScores build(std::uint64_t entity_id, std::uint32_t residue_index,
                                     std::vector<float> terms) {
        // A row made from Python always has its residue set, so entity_id and residue_index read
        // back as numbers, never None.
        return PyResidueTermScores{{Row::Residue{entity_id, residue_index}, std::move(terms)}};
    }
};

// Both id getters unwrap the same optional residue, so they are None together or present together.
PyObject* entity_id(const PyResidueTermScores& record) {
    return binding::output::from_optional(record.mirror.residue, [](const Row::Residue& residue) {
        return binding::output::from_u64(residue.entity_id);
    });
}
PyObject* residue_index(const PyResidueTermScores& record) {
    return binding::output::from_optional(record.mirror.residue, [](const Row::Residue& residue) {
        return binding::output::from_u32(residue.residue_index);
    });
}
// Returns a new list of floats in stored order, element i standing for the term named at index i
// of the report's term_names.
PyObject* terms(const PyResidueTermScores& record) {
    return binding::output::from_vector(record.mirror.terms, binding::output::from_f32);
}

PyGetSetDef properties[] = {
    shell::property<PyResidueTermScores, entity_id>(
        "entity_id", "Raw entity id the row belongs to, or `None` if unset."),
    shell::property<PyResidueTermScores, residue_index>(
        "residue_index", "0-indexed residue position, or `None` if unset."),
    shell::property<PyResidueTermScores, terms>(
        "terms", "Raw unweighted per-term scores, aligned to `term_names`."),
    {},
};

}  // namespace

const shell::ClassDef residue_term_scores_class =
    binding::constructible_class<PyResidueTermScores, Construct>(
        shell::ClassId::ResidueTermScores, "ResidueTermScores",
        "vanzel_plugin_sdk.ResidueTermScores",
        "ResidueTermScores(entity_id, residue_index, terms)\n--\n\nPer-residue raw term scores for "
        "one residue. Mirrors\n`proto::plugin::ResidueTermScores`; `terms` aligns to\n"
        "[`PyScoreReport::term_names`].",
        properties);

}  // namespace python

VANZEL_PLUGIN_SDK_END_NAMESPACE
