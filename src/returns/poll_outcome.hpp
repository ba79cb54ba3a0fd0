// python::PyPollOutcome's Python class, PollOutcome (the record is in the public header).
#pragma once

#include "binding/rules/byte_string_rule.hpp"
#include "binding/rules/string_map_rule.hpp"
#include "shell/class_def.hpp"
#include "vanzel_plugin_sdk/poll_outcome.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace python {

extern const shell::ClassDef poll_outcome_class;

}  // namespace python

template <>
struct shell::ClassOf<python::PyPollOutcome> {
    static constexpr ClassId id = ClassId::PollOutcome;
};

VANZEL_PLUGIN_SDK_END_NAMESPACE
