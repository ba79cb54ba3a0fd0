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
    // One list under one key: a second copy of the module loaded into the same interpreter (a
    // wheel's beside a host's built-in one) adds its own bridge beside this one. Nothing of the
    // key or the list tells where the library lies in memory. A list that Python code replaced
    // with something else is replaced in turn.
    const Ref key = Ref::steal(PyUnicode_FromString(kBridgeName));
    if (!key) return false;
    PyObject* bridges = PyDict_GetItemWithError(dict, key.get());
    if (bridges == nullptr && PyErr_Occurred()) return false;
    if (bridges == nullptr || !PyList_CheckExact(bridges)) {
        const Ref fresh = Ref::steal(PyList_New(0));
        if (!fresh || PyDict_SetItem(dict, key.get(), fresh.get()) != 0) return false;
        bridges = fresh.get();
    }
    // Kept alive by the dict meanwhile: nothing below runs Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bridges); ++i) {
        PyObject* item = PyList_GET_ITEM(bridges, i);
        if (PyCapsule_IsValid(item, kBridgeName) &&
            PyCapsule_GetPointer(item, kBridgeName) == &bridge) {
            return true;  // the execution step ran again in this interpreter
        }
    }
    const Ref capsule =
        Ref::steal(PyCapsule_New(const_cast<Bridge*>(&bridge), kBridgeName, nullptr));
    return capsule && PyList_Append(bridges, capsule.get()) == 0;
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
