// Argument binding for both entry conventions. Fills one slot per parameter with a borrowed
// reference (or leaves it nullptr when the parameter was not given); allocates nothing on success.
#pragma once

#include "binding/function_description.hpp"
#include "shell/compat.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

// Constructors: positional tuple and keyword dict (or nullptr). Returns false with the binding
// TypeError set.
bool extract_arguments_tuple_dict(const FunctionDescription& description, PyObject* args,
                                  PyObject* kwargs, PyObject** slots);

// Fast-call factories: argument vector, positional count, keyword-names tuple (or nullptr).
bool extract_arguments_fastcall(const FunctionDescription& description, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
