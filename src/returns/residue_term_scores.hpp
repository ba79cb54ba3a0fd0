// python::PyResidueTermScores, the record behind the Python class ResidueTermScores.
#pragma once

#include "mirror/residue_term_scores.hpp"
#include "shell/class_def.hpp"

namespace python {

struct PyResidueTermScores {
    proto::plugin::ResidueTermScores mirror;
};

extern const shell::ClassDef residue_term_scores_class;

// Row to object: a new ResidueTermScores holding a copy of `row`.
PyObject* residue_term_scores_from_row(const proto::plugin::ResidueTermScores& row);

}  // namespace python

template <>
struct shell::ClassOf<python::PyResidueTermScores> {
    static constexpr ClassId id = ClassId::ResidueTermScores;
};
