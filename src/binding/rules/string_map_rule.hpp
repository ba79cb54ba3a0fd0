// The string map rule: a dict (or subclass) whose keys and values all pass the string rule.
#pragma once

#include "shell/compat.hpp"
#include "vanzel_plugin_sdk/poll_outcome.hpp"

#include <string>
#include <utility>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

using python::StringMap;

struct StringMapRule {
    using type = StringMap;
    static bool convert(PyObject* object, type& out);
};

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
