#pragma once

#include "shell/compat.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

// What PyInit_vanzel_plugin_sdk returns: the multi-phase module definition.
PyObject* init_module();

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
