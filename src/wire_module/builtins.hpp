// to_builtins(): an instance's data as plain dicts, lists, bytes, floats, ints, strs and None,
// keyed as the properties are named (a PollOutcome with its `kind` and all eight properties),
// for logs, JSON and data frames.
#pragma once

#include "wire_module/classes.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire_module {

PyObject* to_builtins(PyObject* module, PyObject* object);

}  // namespace wire_module

VANZEL_PLUGIN_SDK_END_NAMESPACE
