// The module's classes as vanzel_plugin_wire sees them: through the bridge that the module's
// execution step leaves in the interpreter (shell/bridge.hpp), never through a class of its own.
// Also which record each class holds and which wire message that record travels as.
#pragma once

#include "shell/bridge.hpp"

#include <optional>
#include <type_traits>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire_module {

using shell::ClassId;

// Imports vanzel_plugin_sdk and takes the bridge its execution step left in this interpreter,
// after checking that it was built with the same instance layouts as this module. True, or
// false with ImportError set.
bool attach_bridge();

// The class object of `id` in this runtime (borrowed). Needs attach_bridge to have succeeded.
PyTypeObject* class_object(ClassId id);

// The class of which `object` is an instance, or nothing.
std::optional<ClassId> class_of(PyObject* object);

// The record an instance of each class holds, by ClassId, and the name of its class.
template <ClassId Id>
struct ClassRecord;
template <>
struct ClassRecord<ClassId::ResidueRef> {
    using type = protocol::ResidueRef;
};
template <>
struct ClassRecord<ClassId::DispatchContext> {
    using type = protocol::DispatchContext;
};
template <>
struct ClassRecord<ClassId::PollOutcome> {
    using type = python::PyPollOutcome;
};
template <>
struct ClassRecord<ClassId::ScoreReport> {
    using type = python::PyScoreReport;
};
template <>
struct ClassRecord<ClassId::ResidueTermScores> {
    using type = python::PyResidueTermScores;
};
template <>
struct ClassRecord<ClassId::BonusContribution> {
    using type = python::PyBonusContribution;
};

// The part of a class's record that travels as its message: the record itself, or the mirror
// record of a score class.
template <class Record>
const auto& wire_record(const Record& record) {
    if constexpr (std::is_same_v<Record, python::PyScoreReport> ||
                  std::is_same_v<Record, python::PyResidueTermScores> ||
                  std::is_same_v<Record, python::PyBonusContribution>) {
        return record.mirror;
    } else {
        return record;
    }
}
template <class Record>
using WireRecord = std::decay_t<decltype(wire_record(std::declval<const Record&>()))>;

// Calls `visit(std::integral_constant<ClassId, id>{})` and returns what it returns.
template <class Visit>
decltype(auto) with_class(ClassId id, Visit&& visit) {
    switch (id) {
        case ClassId::ResidueRef:
            return visit(std::integral_constant<ClassId, ClassId::ResidueRef>{});
        case ClassId::DispatchContext:
            return visit(std::integral_constant<ClassId, ClassId::DispatchContext>{});
        case ClassId::PollOutcome:
            return visit(std::integral_constant<ClassId, ClassId::PollOutcome>{});
        case ClassId::ScoreReport:
            return visit(std::integral_constant<ClassId, ClassId::ScoreReport>{});
        case ClassId::ResidueTermScores:
            return visit(std::integral_constant<ClassId, ClassId::ResidueTermScores>{});
        case ClassId::BonusContribution:
            break;
    }
    return visit(std::integral_constant<ClassId, ClassId::BonusContribution>{});
}

// A TypeError saying that `function` takes an instance of one of the module's classes.
PyObject* not_an_instance(const char* function, PyObject* object);

// What vanzel_plugin_wire's `function` raises for `object`, of none of the classes that the
// bridge gave it: the TypeError of not_an_instance, or one naming a second copy of the module
// (whose classes have the same names). Needs attach_bridge to have succeeded.
PyObject* refuse_object(const char* function, PyObject* object);

}  // namespace wire_module

VANZEL_PLUGIN_SDK_END_NAMESPACE
