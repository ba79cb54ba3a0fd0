// Class object access: one class object per class for the life of a runtime, made by its first
// execution step and shared by every module object of that runtime.
#pragma once

#include "shell/class_id.hpp"
#include "shell/compat.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

// The class object of `id` (borrowed). The execution step makes all of them before any call can
// need one (see runtime_holder.hpp), so this never creates anything and never runs Python code;
// an empty holder is an internal fault.
PyTypeObject* require_class_object(ClassId id);

// The class objects of this runtime, by ClassId; read directly by the inline fast path below.
extern PyTypeObject* class_holders[kClassCount];

template <class Record>
PyTypeObject* require_class_object() {
    constexpr ClassId id = ClassOf<Record>::id;
    PyTypeObject* type = class_holders[static_cast<std::size_t>(id)];
    return type != nullptr ? type : require_class_object(id);
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
