// The benchmark's pybind11 peer: the module's records bound the way pybind11 is normally used
// (its STL casters copy lists, maps and optionals in and out). Benchmark-only; never shipped.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "records.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Bytes are copied in and out, as the module does with an assembly.
std::string copy_in(const py::bytes& data) {
    // PyBytes_AsStringAndSize sets this to a pointer into the bytes object's own storage, which
    // stays valid while data holds its reference.
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    // A non-bytes object makes the call return nonzero with a Python error set; throwing
    // error_already_set lets pybind11 raise that same error to the caller.
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
    // The copy is taken here, so the record never points into Python-owned memory, and bytes with
    // embedded zeros keep their full length.
    return std::string(buffer, static_cast<std::size_t>(size));
}

py::object copy_out(const std::optional<std::string>& data) {
    // None for an outcome made by error(), whose assembly is never set; otherwise a new bytes
    // object holding a copy of the string.
    if (!data) return py::none();
    return py::bytes(data->data(), data->size());
}

}  // namespace

// This module exposes the same class, argument and property names and the same defaults as the
// nanobind peer.
PYBIND11_MODULE(_peer_pybind11, m) {
    using namespace peer;

    py::class_<ResidueRef>(m, "ResidueRef")
        .def(py::init<std::uint32_t, std::uint32_t>(), "entity_id"_a, "residue_index"_a)
        .def_readonly("entity_id", &ResidueRef::entity_id)
        .def_readonly("residue_index", &ResidueRef::residue_index);

    py::class_<DispatchContext>(m, "DispatchContext")
        .def(py::init([](std::optional<std::uint32_t> focused, std::vector<ResidueRef> selection,
                         std::vector<ResidueRef> designable) {
                 // With the factory form of py::init, the lambda returns the record by value and
                 // pybind11 moves it into the new instance; the vectors are already caster copies
                 // and are moved, not copied again.
                 return DispatchContext{focused, std::move(selection), std::move(designable)};
             }),
             "focused_entity_id"_a = py::none(), "selection"_a = std::vector<ResidueRef>(),
             "designable"_a = std::vector<ResidueRef>())
        .def_readonly("focused_entity_id", &DispatchContext::focused_entity_id)
        .def_property_readonly("selection", [](const DispatchContext& c) { return c.selection; })
        .def_property_readonly("designable", [](const DispatchContext& c) { return c.designable; });

    py::class_<ResidueTermScores>(m, "ResidueTermScores")
        .def(py::init([](std::uint64_t entity_id, std::uint32_t residue_index,
                         std::vector<float> terms) {
                 // Each row built from Python always gets a residue, so the optional entity_id and
                 // residue_index getters return ints rather than None; entity_id goes through u64
                 // here although ResidueRef's is u32.
                 return ResidueTermScores{ResidueTermScores::Residue{entity_id, residue_index},
                                          std::move(terms)};
             }),
             "entity_id"_a, "residue_index"_a, "terms"_a)
        .def_property_readonly("entity_id", &ResidueTermScores::entity_id)
        .def_property_readonly("residue_index", &ResidueTermScores::residue_index)
        .def_property_readonly("terms", [](const ResidueTermScores& r) { return r.terms; });

    py::class_<BonusContribution>(m, "BonusContribution")
        .def(py::init([](std::string kind, float value) {
                 // kind arrives by value from the string caster and is moved into the record.
                 return BonusContribution{std::move(kind), value};
             }),
             "kind"_a, "value"_a)
        .def_property_readonly("kind", [](const BonusContribution& b) { return b.kind; })
        .def_readonly("value", &BonusContribution::value);

    py::class_<ScoreReport>(m, "ScoreReport")
        .def(
            py::init([](std::vector<std::string> term_names, std::vector<float> whole_pose_terms,
                        std::vector<ResidueTermScores> rows, std::vector<BonusContribution> bonus) {
                // The four lists are moved into the report; bonus_breakdown may be omitted and
                // then defaults to an empty list, the other three are required.
                return ScoreReport{std::move(term_names), std::move(whole_pose_terms),
                                   std::move(rows), std::move(bonus)};
            }),
            "term_names"_a, "whole_pose_terms"_a, "per_residue_terms"_a,
            "bonus_breakdown"_a = std::vector<BonusContribution>())
        .def_property_readonly("term_names", [](const ScoreReport& s) { return s.term_names; })
        .def_property_readonly("whole_pose_terms",
                               [](const ScoreReport& s) { return s.whole_pose_terms; })
        .def_property_readonly("per_residue_terms",
                               [](const ScoreReport& s) { return s.per_residue_terms; })
        .def_property_readonly("bonus_breakdown",
                               [](const ScoreReport& s) { return s.bonus_breakdown; });

    // Each property read converts afresh: score comes out as a new ScoreReport instance or None,
    // and error_details as a new dict built from the details map.
    py::class_<PollOutcome>(m, "PollOutcome")
        .def_static(
            "final_",
            [](const py::bytes& assembly, std::optional<ScoreReport> score) {
                // copy_in copies the bytes once; the string and the optional score are then moved
                // into the record.
                return PollOutcome::final_(copy_in(assembly), std::move(score));
            },
            "assembly"_a, "score"_a = py::none())
        .def_static("error", &PollOutcome::error, "code"_a, "message"_a, "details"_a)
        .def_property_readonly("kind", &PollOutcome::kind_name)
        .def_property_readonly("assembly",
                               [](const PollOutcome& o) { return copy_out(o.assembly); })
        .def_property_readonly("score", [](const PollOutcome& o) { return o.score; })
        .def_property_readonly("error_details", [](const PollOutcome& o) { return o.details; });
}
