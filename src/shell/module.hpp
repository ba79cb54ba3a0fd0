#pragma once

#include "shell/compat.hpp"

namespace shell {

// What PyInit_vanzel_plugin_sdk returns: the multi-phase module definition.
PyObject* init_module();

}  // namespace shell
