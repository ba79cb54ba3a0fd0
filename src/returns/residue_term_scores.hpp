// python::PyResidueTermScores, the record behind the Python class ResidueTermScores.
#pragma once

#include "shell/class_def.hpp"
#include "shell/instance.hpp"
#include "vanzel_plugin_sdk/score_report.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace python {

struct PyResidueTermScores {
    proto::plugin::ResidueTermScores mirror;
};

extern const shell::ClassDef residue_term_scores_class;

// Row to object: called with a row, makes a new ResidueTermScores holding a copy of it. One
// maker serves a whole result list.
using ResidueTermScoresFromRow = shell::InstanceMaker<PyResidueTermScores>;

}  // namespace python

template <>
struct shell::ClassOf<python::PyResidueTermScores> {
    static constexpr ClassId id = ClassId::ResidueTermScores;
};

VANZEL_PLUGIN_SDK_END_NAMESPACE
