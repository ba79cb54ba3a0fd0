/*
 * Connects vanzel_plugin_wire to the classes of the imported vanzel_plugin_sdk. attach_bridge
 * looks in the interpreter's dict for that module's bridge capsule and checks its version, build
 * and instance layouts. If all match, it stores the bridge in a file-level pointer. class_object,
 * class_of and refuse_object all read that pointer, so attach_bridge must succeed before they are
 * called; class_object throws InternalFault otherwise.
 */
#include "wire_module/classes.hpp"

#include "binding/cast_error.hpp"
#include "shell/internal_fault.hpp"
#include "shell/py_ref.hpp"

#include <cstring>
#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire_module {

namespace {

// The module's bridge; the same static object in every runtime of the process.
const shell::Bridge* bridge = nullptr;

// Always false, so callers can return its result directly with ImportError set.
bool refuse(const char* why) {
    PyErr_Format(PyExc_ImportError, "vanzel_plugin_wire cannot use vanzel_plugin_sdk: %s", why);
    return false;
}

// For each class index, compares instance size, record size and record alignment; one difference
// in any class refuses the whole bridge.
bool same_layouts(const shell::InstanceLayout* theirs) {
    for (std::size_t i = 0; i < shell::kClassCount; ++i) {
        const shell::InstanceLayout& ours = shell::Bridge::kLayouts[i];
        if (theirs[i].instance_size != ours.instance_size ||
            theirs[i].record_size != ours.record_size ||
            theirs[i].record_alignment != ours.record_alignment) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool attach_bridge() {
    // A failed import leaves its exception set, and false is returned with it.
    const shell::Ref sdk = shell::Ref::steal(PyImport_ImportModule("vanzel_plugin_sdk"));
    if (!sdk) return false;
    // The ResidueRef class object of this import tells which capsule belongs to it when more than
    // one copy of the module has left a bridge.
    const shell::Ref first_class =
        shell::Ref::steal(PyObject_GetAttrString(sdk.get(), "ResidueRef"));
    if (!first_class) return false;
    // The bridge of the module imported: the one whose first class is the module's.
    const shell::Bridge* found = nullptr;
    bool any = false;
    // A null dict skips the loop, leaving any false. The loop ends at the first capsule whose
    // version and ResidueRef class both match.
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t position = 0;
         found == nullptr && dict != nullptr && PyDict_Next(dict, &position, &key, &value);) {
        if (!PyCapsule_IsValid(value, shell::kBridgeName)) continue;
        // Kept apart from found, so that "no bridge at all" and "no bridge of this version" give
        // different errors.
        any = true;
        const auto* candidate =
            static_cast<const shell::Bridge*>(PyCapsule_GetPointer(value, shell::kBridgeName));
        // Another version's bridge may have other members: only its version is read.
        if (candidate->version == shell::Bridge::kVersion &&
            reinterpret_cast<PyObject*>(
                candidate->classes[static_cast<std::size_t>(ClassId::ResidueRef)]) ==
                first_class.get()) {
            found = candidate;
        }
    }
    if (!any) {
        return refuse(
            "the bridge that it leaves in the interpreter's dict has been removed since it was "
            "imported");
    }
    if (found == nullptr) {
        return refuse("the module imported left no bridge of this version");
    }
    // A matching version is not enough: the build strings must be equal and every layout must
    // agree, and the message names both builds.
    if (std::strcmp(found->build, shell::Bridge::kBuild) != 0 || !same_layouts(found->layouts)) {
        const std::string why = std::string("the module imported is of build ") + found->build +
                                ", this one of build " + shell::Bridge::kBuild +
                                " (or their instance layouts differ)";
        return refuse(why.c_str());
    }
    // Set only after every check passes, so a failed attach leaves bridge null.
    bridge = found;
    return true;
}

PyTypeObject* class_object(ClassId id) {
    PyTypeObject* type =
        bridge == nullptr ? nullptr : bridge->classes[static_cast<std::size_t>(id)];
    // Either no bridge is attached or its slot for id is empty; both throw rather than return
    // null.
    if (type == nullptr)
        throw shell::InternalFault("vanzel_plugin_sdk's class objects are not made");
    return type;
}

std::optional<ClassId> class_of(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    // Scans the ClassId values 0 to kClassCount - 1 in order, comparing type identity; each step
    // goes through class_object, so it throws without a bridge.
    for (std::size_t i = 0; i < shell::kClassCount; ++i) {
        if (type == class_object(static_cast<ClassId>(i))) return static_cast<ClassId>(i);
    }
    // The classes cannot be subclassed: the type itself is one of them or none.
    return std::nullopt;
}

PyObject* not_an_instance(const char* function, PyObject* object) {
    const std::string name = binding::type_name(Py_TYPE(object));
    PyErr_Format(PyExc_TypeError,
                 "%s() takes an instance of ResidueRef, DispatchContext, PollOutcome, "
                 "ScoreReport, ResidueTermScores or BonusContribution, not '%s'",
                 function, name.c_str());
    return nullptr;
}

PyObject* refuse_object(const char* function, PyObject* object) {
    // A second copy's classes are distinct type objects with the same tp_name, so equal names with
    // unequal types point to that copy.
    const char* full_name = Py_TYPE(object)->tp_name;
    for (std::size_t i = 0; i < shell::kClassCount; ++i) {
        // A class made from the module's class specifications by another copy of it (loaded
        // beside the one imported here) keeps the full dotted name, which a Python class never has.
        if (std::strcmp(full_name, class_object(static_cast<ClassId>(i))->tp_name) != 0) continue;
        const std::string name = binding::type_name(Py_TYPE(object));
        PyErr_Format(PyExc_TypeError,
                     "%s(): the '%s' object comes from a second copy of the module "
                     "vanzel_plugin_sdk, not the one that vanzel_plugin_wire uses",
                     function, name.c_str());
        return nullptr;
    }
    // No class name matched, so the object is of an unrelated type.
    return not_an_instance(function, object);
}

}  // namespace wire_module

VANZEL_PLUGIN_SDK_END_NAMESPACE
