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
    // Keyed by the bridge's address as well: a second copy of the module loaded into the same
    // interpreter (a wheel's beside a host's built-in one) leaves its own beside this one.
    const Ref key = Ref::steal(PyUnicode_FromFormat("%s:%p", kBridgeName, &bridge));
    const Ref capsule =
        Ref::steal(PyCapsule_New(const_cast<Bridge*>(&bridge), kBridgeName, nullptr));
    return key && capsule && PyDict_SetItem(dict, key.get(), capsule.get()) == 0;
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
