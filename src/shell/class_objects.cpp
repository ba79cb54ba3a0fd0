#include "shell/class_objects.hpp"

#include "shell/class_def.hpp"
#include "shell/internal_fault.hpp"
#include "shell/py_ref.hpp"

#include <cstring>
#include <string>

namespace shell {

PyTypeObject* class_holders[kClassCount] = {};

namespace {

// Puts the full docstring back as the type's doc, where the interpreter stored it without its
// signature block, so that `__text_signature__` resolves.
bool restore_full_doc(PyTypeObject* type, const char* doc) {
    if constexpr (compat::kTypeDocLosesSignature) {
        const std::size_t size = std::strlen(doc) + 1;
        auto* copy = static_cast<char*>(PyObject_Malloc(size));
        if (copy == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(copy, doc, size);
        PyObject_Free(const_cast<char*>(type->tp_doc));
        type->tp_doc = copy;
    } else {
        (void)type;
        (void)doc;
    }
    return true;
}

Ref create_from_spec(const ClassDef& def) {
    PyType_Slot slots[9] = {};
    int used = 0;
    slots[used++] = {Py_tp_doc, const_cast<char*>(def.doc)};
    slots[used++] = {Py_tp_getset, def.getset};
    if (def.methods != nullptr) slots[used++] = {Py_tp_methods, def.methods};
    slots[used++] = {Py_tp_new, reinterpret_cast<void*>(def.constructor)};
    slots[used++] = {Py_tp_alloc, reinterpret_cast<void*>(def.alloc)};
    slots[used++] = {Py_tp_base, &PyBaseObject_Type};
    slots[used++] = {Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)};
    PyType_Spec spec = {def.spec_name, def.basic_size, 0, Py_TPFLAGS_DEFAULT, slots};
    Ref type = Ref::steal(PyType_FromSpec(&spec));
    if (!type) return type;
    auto* created = reinterpret_cast<PyTypeObject*>(type.get());
    if (!restore_full_doc(created, def.doc)) return Ref();
    // Calls of the class take the vector convention straight to the constructor.
    created->tp_vectorcall = def.vectorcall;
    return type;
}

// Replaces the pending exception by the RuntimeError that reports a failed class creation.
void report_creation_failure(const char* name) {
    Ref cause = Ref::steal(compat::fetch_exception());
    const std::string message = std::string("An error occurred while initializing class ") + name;
    Ref error = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str()));
    if (!error) return;  // that exception stands instead
    if (cause) PyException_SetCause(error.get(), cause.release());
    compat::restore_exception(error.release());
}

}  // namespace

PyTypeObject* class_object(ClassId id) {
    const auto index = static_cast<std::size_t>(id);
    if (class_holders[index] != nullptr) return class_holders[index];
    const ClassDef* def = class_definition(id);
    if (def == nullptr) throw InternalFault("class table has no entry for a requested class");
    Ref type = create_from_spec(*def);
    if (!type) {
        report_creation_failure(def->name);
        return nullptr;
    }
    class_holders[index] = reinterpret_cast<PyTypeObject*>(type.release());
    return class_holders[index];
}

PyTypeObject* require_class_object(ClassId id) {
    PyTypeObject* type = class_object(id);
    if (type == nullptr) {
        PyErr_WriteUnraisable(nullptr);
        throw InternalFault(std::string("failed to create type object for `") +
                            class_definition(id)->name + "`");
    }
    return type;
}

}  // namespace shell
