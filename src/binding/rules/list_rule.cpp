#include "binding/rules/list_rule.hpp"

#include "binding/messages.hpp"
#include "shell/internal_fault.hpp"
#include "shell/runtime_holder.hpp"

namespace binding {

namespace {

// collections.abc.Sequence of this runtime, imported by the execution step.
class SequenceType final : public shell::RuntimeHolder {
  public:
    PyTypeObject* get() const noexcept { return type_; }

  private:
    bool fill() override {
        if (type_ != nullptr) return true;
        shell::Ref module = shell::Ref::steal(PyImport_ImportModule("collections.abc"));
        if (!module) return false;
        shell::Ref type = shell::Ref::steal(PyObject_GetAttrString(module.get(), "Sequence"));
        if (!type) return false;
        if (!PyType_Check(type.get())) {
            PyErr_SetString(PyExc_ImportError, "collections.abc.Sequence is not a type");
            return false;
        }
        type_ = reinterpret_cast<PyTypeObject*>(type.release());
        return true;
    }
    void forget() noexcept override {
        retire(type_);
        type_ = nullptr;
    }

    PyTypeObject* type_ = nullptr;
};

SequenceType sequence_type;

}  // namespace

PyTypeObject* sequence_abc() {
    PyTypeObject* type = sequence_type.get();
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
