// The cast error: a TypeError saying that an object is not an instance of the expected type.
#pragma once

#include "shell/compat.hpp"

#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

// "'None' is not an instance of 'T'" or "'U' object is not an instance of 'T'", where U is the
// `__qualname__` of the object's type and T that of `target`. Always returns false.
bool cast_error(PyObject* object, PyTypeObject* target);

// A type's `__qualname__` as UTF-8, read by a lossy route that never fails on odd text.
std::string type_name(PyTypeObject* type);

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
