// register_builtin_module: the module linked into a host program, entered in the interpreter's
// table of built-in modules under its own name.
#include "vanzel_plugin_sdk/host.hpp"

#include "shell/module.hpp"

#include <cstring>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace host {

namespace {

// The init function of the built-in module. It is not exported: a host program never carries
// a second PyInit_vanzel_plugin_sdk beside the one of a wheel it might load.
PyObject* init_builtin_module() {
    return shell::init_module();
}

}  // namespace

}  // namespace host

bool register_builtin_module() noexcept {
    // Appending while a runtime lives reallocates the live table (before 3.12) or is fatal.
    if (Py_IsInitialized()) return false;
    // No interpreter version resets the table at finalisation, and appending twice would list
    // the name twice: our entry from an earlier round stays as it is.
    for (const _inittab* entry = PyImport_Inittab; entry->name != nullptr; ++entry) {
        if (std::strcmp(entry->name, "vanzel_plugin_sdk") == 0) {
            return entry->initfunc == &host::init_builtin_module;
        }
    }
    return PyImport_AppendInittab("vanzel_plugin_sdk", &host::init_builtin_module) == 0;
}

VANZEL_PLUGIN_SDK_END_NAMESPACE
