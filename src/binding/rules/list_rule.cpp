/*
 * Provides the runtime's collections.abc.Sequence type, used by the list rule in its cast errors,
 * and the str refusal that it shares with the byte string rule.
 */
#include "binding/rules/list_rule.hpp"

#include "binding/messages.hpp"
#include "shell/internal_fault.hpp"
#include "shell/runtime_holder.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

namespace {

PyObject* import_sequence() {
    shell::Ref module = shell::Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!module) return nullptr;
    shell::Ref type = shell::Ref::steal(PyObject_GetAttrString(module.get(), "Sequence"));
    // A missing attribute leaves type null with the error set, and null is returned as is; a
    // non-type is refused so that sequence_abc can cast it.
    if (type && !PyType_Check(type.get())) {
        PyErr_SetString(PyExc_ImportError, "collections.abc.Sequence is not a type");
        return nullptr;
    }
    return type.release();
}

// collections.abc.Sequence of this runtime, imported by the execution step.
shell::ObjectHolder sequence_type(import_sequence);

}  // namespace

PyTypeObject* sequence_abc() {
    auto* type = reinterpret_cast<PyTypeObject*>(sequence_type.get());
    // Null when the execution step has not filled the holder or its import failed.
    if (type == nullptr) {
        throw shell::InternalFault("collections.abc.Sequence was not imported in this runtime");
    }
    return type;
}

bool refuse_str_as_sequence() {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
}

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
