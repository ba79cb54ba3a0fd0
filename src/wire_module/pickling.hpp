// Pickling and copying of the module's instances: the reducer that copyreg is given for each
// class at import, so that pickle (protocols 2 to 5), copy.copy and copy.deepcopy send an
// instance as the bytes of its wire message and rebuild it with vanzel_plugin_wire's decode
// function for its class (which pickle finds by name, importing the module where needed).
#pragma once

#include "shell/compat.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire_module {

// _reduce(obj): (decode_<class>, (message bytes,)).
PyObject* reduce(PyObject* module, PyObject* object);

// Gives copyreg the module's `_reduce` for each class. True, or false with an exception set.
bool register_reducers(PyObject* module);

}  // namespace wire_module

VANZEL_PLUGIN_SDK_END_NAMESPACE
