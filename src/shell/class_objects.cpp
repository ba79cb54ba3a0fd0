#include "shell/class_objects.hpp"

#include "shell/class_def.hpp"
#include "shell/internal_fault.hpp"
#include "shell/py_ref.hpp"
#include "shell/runtime_holder.hpp"

#include <cstring>
#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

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
    PyType_Slot slots[10] = {};
    int used = 0;
    slots[used++] = {Py_tp_doc, const_cast<char*>(def.doc)};
    slots[used++] = {Py_tp_getset, def.getset};
    if (def.methods != nullptr) slots[used++] = {Py_tp_methods, def.methods};
    slots[used++] = {Py_tp_new, reinterpret_cast<void*>(def.constructor)};
    slots[used++] = {Py_tp_alloc, reinterpret_cast<void*>(def.alloc)};
    slots[used++] = {Py_tp_base, &PyBaseObject_Type};
    slots[used++] = {Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)};
    // Calls of the class take the vector convention straight to the constructor.
    compat::add_vectorcall_slot(slots, used, def.vectorcall);
    PyType_Spec spec = {def.spec_name, def.basic_size, 0, Py_TPFLAGS_DEFAULT, slots};
    Ref type = Ref::steal(PyType_FromSpec(&spec));
    if (!type) return type;
    auto* created = reinterpret_cast<PyTypeObject*>(type.get());
    if (!restore_full_doc(created, def.doc)) return Ref();
    compat::set_vectorcall_after_creation(created, def.vectorcall);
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

// The six class objects of this runtime, made by the execution step.
class ClassObjects final : public RuntimeHolder {
    bool fill() override {
        for (std::size_t i = 0; i < kClassCount; ++i) {
            if (class_holders[i] != nullptr) continue;
            const ClassDef* def = class_definition(static_cast<ClassId>(i));
            if (def == nullptr) continue;  // not part of the module yet
            Ref type = create_from_spec(*def);
            if (!type) {
                report_creation_failure(def->name);
                return false;
            }
            class_holders[i] = reinterpret_cast<PyTypeObject*>(type.release());
        }
        return true;
    }
    void forget() noexcept override {
        for (PyTypeObject*& holder : class_holders) {
            retire(holder);
            holder = nullptr;
        }
    }
};

ClassObjects holder;

}  // namespace

PyTypeObject* require_class_object(ClassId id) {
    PyTypeObject* type = class_holders[static_cast<std::size_t>(id)];
    if (type == nullptr) {
        const ClassDef* def = class_definition(id);
        throw InternalFault(std::string("no class object for `") +
                            (def != nullptr ? def->name : "?") +
                            "`: the module was not imported in this runtime");
    }
    return type;
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
