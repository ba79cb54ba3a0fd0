// register_builtin_module: the module linked into a host program, entered in the interpreter's
// table of built-in modules under its own name.
#include "vanzel_plugin_sdk/host.hpp"

#include "shell/module.hpp"
#include "wire_module/module.hpp"

#include <cstring>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace host {

namespace {

// The init functions of the built-in modules. They are not exported: a host program never
// carries a second PyInit_vanzel_plugin_sdk beside the one of a wheel it might load.
PyObject* init_builtin_module() {
    return shell::init_module();
}
PyObject* init_builtin_wire_module() {
    return wire_module::init_module();
}

struct BuiltinModule {
    const char* name;
    PyObject* (*init)();
};

constexpr BuiltinModule kModules[] = {
    {"vanzel_plugin_sdk", &init_builtin_module},
    {"vanzel_plugin_wire", &init_builtin_wire_module},
};

// The init function that the interpreter's table of built-in modules holds for `name`, if any.
PyObject* (*listed_init(const char* name))() {
    for (const _inittab* entry = PyImport_Inittab; entry->name != nullptr; ++entry) {
        if (std::strcmp(entry->name, name) == 0) return entry->initfunc;
    }
    return nullptr;
}

}  // namespace

}  // namespace host

bool register_builtin_module() noexcept {
    // Appending while a runtime lives reallocates the live table (before 3.12) or is fatal.
    if (Py_IsInitialized()) return false;
    // No interpreter version resets the table at finalisation, and appending twice would list
    // a name twice: our entries from an earlier round stay as they are.
    for (const auto& module : host::kModules) {
        auto* listed = host::listed_init(module.name);
        if (listed != nullptr && listed != module.init) return false;
    }
    for (const auto& module : host::kModules) {
        if (host::listed_init(module.name) == nullptr &&
            PyImport_AppendInittab(module.name, module.init) != 0) {
            return false;
        }
    }
    return true;
}

VANZEL_PLUGIN_SDK_END_NAMESPACE
