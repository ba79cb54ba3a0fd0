// describe(): the codec's own description of every message, as the tables of wire/messages.hpp
// hold it, for comparing with the schema file.
#pragma once

#include "shell/compat.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire_module {

PyObject* describe(PyObject* module, PyObject* unused);

}  // namespace wire_module

VANZEL_PLUGIN_SDK_END_NAMESPACE
