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
    const Ref capsule =
        Ref::steal(PyCapsule_New(const_cast<Bridge*>(&bridge), kBridgeName, nullptr));
    return capsule && PyDict_SetItemString(dict, kBridgeName, capsule.get()) == 0;
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
