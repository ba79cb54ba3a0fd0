#include "shell/bridge.hpp"

#include "shell/class_objects.hpp"
#include "shell/py_ref.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

namespace {

const Bridge bridge = {Bridge::kVersion, Bridge::kBuild, Bridge::kLayouts, class_holders};

}  // namespace

bool publish_bridge() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (dict == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "the interpreter has no dict for extensions");
        }
        return false;
    }
    // Each copy of the module loaded into the interpreter (a wheel's beside a host's built-in
    // one) leaves its own bridge, under the first free key of "vanzel_plugin_sdk.bridge",
    // "vanzel_plugin_sdk.bridge.1", ...: nothing of the key tells where the library lies in
    // memory. The value is the capsule itself, which the collector of 3.9-3.12 does not track.
    for (int copy = 0; copy < 1000; ++copy) {
        const Ref key = Ref::steal(copy == 0 ? PyUnicode_FromString(kBridgeName)
                                             : PyUnicode_FromFormat("%s.%d", kBridgeName, copy));
        if (!key) return false;
        PyObject* held = PyDict_GetItemWithError(dict, key.get());
        if (held == nullptr) {
            if (PyErr_Occurred()) return false;
            const Ref capsule =
                Ref::steal(PyCapsule_New(const_cast<Bridge*>(&bridge), kBridgeName, nullptr));
            return capsule && PyDict_SetItem(dict, key.get(), capsule.get()) == 0;
        }
        if (PyCapsule_IsValid(held, kBridgeName) &&
            PyCapsule_GetPointer(held, kBridgeName) == &bridge) {
            return true;  // the execution step ran again in this interpreter
        }
    }
    PyErr_SetString(PyExc_ImportError, "the interpreter's dict holds 1000 bridges already");
    return false;
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
