// The module definition and its execution step.
#include "shell/module.hpp"

#include "binding/cast_error.hpp"
#include "shell/bridge.hpp"
#include "shell/class_def.hpp"
#include "shell/fault_guard.hpp"
#include "shell/registration.hpp"
#include "shell/runtime_holder.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

namespace {

// The execution step. It type-checks the argument, fills the runtime holders, registers each
// defined class and publishes the bridge. Each failure returns -1 with the exception set, and the
// guard turns any C++ exception into the same result.
int exec_module(PyObject* module) {
    return guard([module]() -> int {
        if (!PyModule_Check(module)) {
            binding::cast_error(module, &PyModule_Type);
            return -1;
        }
        // This must come before registration, because the class objects that register_class binds
        // are among the holders filled here.
        if (!fill_runtime_holders("vanzel_plugin_sdk")) return -1;
        for (std::size_t i = 0; i < kClassCount; ++i) {
            const auto id = static_cast<ClassId>(i);
            if (class_definition(id) == nullptr) continue;  // not part of the module yet
            if (!register_class(module, id)) return -1;
        }
        return publish_bridge() ? 0 : -1;
    });
}

// Multi-phase init slots: the execution step, then whatever VANZEL_EXTRA_MODULE_SLOTS expands to,
// ended by the zero entry the interpreter requires.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    // clang-format off
    VANZEL_EXTRA_MODULE_SLOTS
    // clang-format on
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "vanzel_plugin_sdk",
    "Python module entry point. Registers the receive-direction read types\n(`DispatchContext`, "
    "`ResidueRef`) and the return-direction constructible\ntypes (`PollOutcome` and the "
    "`ScoreReport` family) a plugin builds.",
    0,        // no per-module state
    nullptr,  // no module-level functions
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* init_module() {
    return PyModuleDef_Init(&definition);
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
