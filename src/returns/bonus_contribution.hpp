// python::PyBonusContribution, the record behind the Python class BonusContribution.
#pragma once

#include "shell/class_def.hpp"
#include "shell/instance.hpp"
#include "vanzel_plugin_sdk/score_report.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace python {

struct PyBonusContribution {
    proto::plugin::BonusContribution mirror;
};

extern const shell::ClassDef bonus_contribution_class;

// Row to object: called with a row, makes a new BonusContribution holding a copy of it. One
// maker serves a whole result list.
using BonusContributionFromRow = shell::InstanceMaker<PyBonusContribution>;

}  // namespace python

template <>
struct shell::ClassOf<python::PyBonusContribution> {
    static constexpr ClassId id = ClassId::BonusContribution;
};

VANZEL_PLUGIN_SDK_END_NAMESPACE
