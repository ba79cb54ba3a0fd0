// The benchmark's nanobind peer: the module's records bound the way nanobind is normally used
// (STL casters copy lists, maps and optionals in and out). Benchmark-only; never shipped.
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "records.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Bytes are copied in and out, as the module does with an assembly.
std::string copy_in(const nb::bytes& data) {
    // Copies the bytes object's whole buffer by pointer and length, so embedded zero bytes are
    // kept; the string owns its copy once the call returns.
    return std::string(data.c_str(), data.size());
}

// Maps the record's optional assembly to Python: None for an outcome made by error(), which never
// sets one, otherwise a new bytes object holding a copy.
nb::object copy_out(const std::optional<std::string>& data) {
    if (!data) return nb::none();
    return nb::bytes(data->data(), data->size());
}

}  // namespace

// Every record gets read-only attributes only; each list-valued property returns a fresh copy per
// access, so reading per_residue_terms twice builds two separate lists of rows.
NB_MODULE(_peer_nanobind, m) {
    using namespace peer;

    nb::class_<ResidueRef>(m, "ResidueRef")
        .def(nb::init<std::uint32_t, std::uint32_t>(), "entity_id"_a, "residue_index"_a)
        .def_ro("entity_id", &ResidueRef::entity_id)
        .def_ro("residue_index", &ResidueRef::residue_index);

    nb::class_<DispatchContext>(m, "DispatchContext")
        .def(
            "__init__",
            [](DispatchContext* self, std::optional<std::uint32_t> focused,
               std::vector<ResidueRef> selection, std::vector<ResidueRef> designable) {
                // nanobind hands this __init__ lambda uninitialised storage, so the record is
                // placement-constructed in it; the vectors arrive as caster copies and are moved
                // in, not copied a second time.
                new (self) DispatchContext{focused, std::move(selection), std::move(designable)};
            },
            "focused_entity_id"_a = nb::none(), "selection"_a = std::vector<ResidueRef>(),
            "designable"_a = std::vector<ResidueRef>())
        .def_ro("focused_entity_id", &DispatchContext::focused_entity_id)
        .def_prop_ro("selection", [](const DispatchContext& c) { return c.selection; })
        .def_prop_ro("designable", [](const DispatchContext& c) { return c.designable; });

    nb::class_<ResidueTermScores>(m, "ResidueTermScores")
        .def(
            "__init__",
            [](ResidueTermScores* self, std::uint64_t entity_id, std::uint32_t residue_index,
               std::vector<float> terms) {
                // Each row built from Python always gets a residue, so its entity_id and
                // residue_index properties read back as ints; they give None only for a row whose
                // residue is left empty in C++. entity_id is taken as u64 here, unlike
                // ResidueRef's u32.
                new (self) ResidueTermScores{ResidueTermScores::Residue{entity_id, residue_index},
                                             std::move(terms)};
            },
            "entity_id"_a, "residue_index"_a, "terms"_a)
        .def_prop_ro("entity_id", &ResidueTermScores::entity_id)
        .def_prop_ro("residue_index", &ResidueTermScores::residue_index)
        .def_prop_ro("terms", [](const ResidueTermScores& r) { return r.terms; });

    nb::class_<BonusContribution>(m, "BonusContribution")
        .def(nb::init<std::string, float>(), "kind"_a, "value"_a)
        .def_prop_ro("kind", [](const BonusContribution& b) { return b.kind; })
        .def_ro("value", &BonusContribution::value);

    nb::class_<ScoreReport>(m, "ScoreReport")
        .def(
            "__init__",
            [](ScoreReport* self, std::vector<std::string> term_names,
               std::vector<float> whole_pose_terms, std::vector<ResidueTermScores> rows,
               std::vector<BonusContribution> bonus) {
                // The four lists are moved into the report; bonus_breakdown may be omitted and
                // then defaults to an empty list, while the other three are required.
                new (self) ScoreReport{std::move(term_names), std::move(whole_pose_terms),
                                       std::move(rows), std::move(bonus)};
            },
            "term_names"_a, "whole_pose_terms"_a, "per_residue_terms"_a,
            "bonus_breakdown"_a = std::vector<BonusContribution>())
        .def_prop_ro("term_names", [](const ScoreReport& s) { return s.term_names; })
        .def_prop_ro("whole_pose_terms", [](const ScoreReport& s) { return s.whole_pose_terms; })
        .def_prop_ro("per_residue_terms", [](const ScoreReport& s) { return s.per_residue_terms; })
        .def_prop_ro("bonus_breakdown", [](const ScoreReport& s) { return s.bonus_breakdown; });

    nb::class_<PollOutcome>(m, "PollOutcome")
        .def_static(
            "final_",
            [](const nb::bytes& assembly, std::optional<ScoreReport> score) {
                // The assembly is copied once, by copy_in, and the string is then moved into the
                // record; an omitted score stays an empty optional.
                return PollOutcome::final_(copy_in(assembly), std::move(score));
            },
            "assembly"_a, "score"_a = nb::none())
        .def_static("error", &PollOutcome::error, "code"_a, "message"_a, "details"_a)
        .def_prop_ro("kind", &PollOutcome::kind_name)
        .def_prop_ro("assembly", [](const PollOutcome& o) { return copy_out(o.assembly); })
        .def_prop_ro("score", [](const PollOutcome& o) { return o.score; })
        .def_prop_ro("error_details", [](const PollOutcome& o) { return o.details; });
}
