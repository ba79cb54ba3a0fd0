#pragma once

#include "shell/class_id.hpp"
#include "shell/compat.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

// Binds the class as a module attribute and appends its name to the module's `__all__`.
// Returns false with an exception set; an append that fails is an internal fault.
bool register_class(PyObject* module, ClassId id);

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
