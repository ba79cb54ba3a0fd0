// vanzel_plugin_wire: the module that carries the records of vanzel_plugin_sdk across process
// boundaries, beside it in the same wheel. Its init function is PyInit_vanzel_plugin_wire in its
// own extension (init.cpp), or, in a native host, the built-in module that
// register_builtin_module enters.
#pragma once

#include "shell/compat.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire_module {

// The module definition for multi-phase initialisation.
PyObject* init_module();

// The text of schema/vanzel_plugin.proto (the build makes this from the file).
extern const char* const kSchemaText;

}  // namespace wire_module

VANZEL_PLUGIN_SDK_END_NAMESPACE
