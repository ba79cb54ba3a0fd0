// python::PyBonusContribution, the record behind the Python class BonusContribution.
#pragma once

#include "mirror/bonus_contribution.hpp"
#include "shell/class_def.hpp"

namespace python {

struct PyBonusContribution {
    proto::plugin::BonusContribution mirror;
};

extern const shell::ClassDef bonus_contribution_class;

// Row to object: a new BonusContribution holding a copy of `row`.
PyObject* bonus_contribution_from_row(const proto::plugin::BonusContribution& row);

}  // namespace python

template <>
struct shell::ClassOf<python::PyBonusContribution> {
    static constexpr ClassId id = ClassId::BonusContribution;
};
