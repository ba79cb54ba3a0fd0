#pragma once

#include "shell/compat.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

// The tp_new of a class that has no constructor: raises
// TypeError "cannot create '<module>.<qualname>' instances" and creates nothing.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
