// Attribute and method names as interned str objects, made by the execution step and kept for the
// life of the runtime (see runtime_holder.hpp). A lookup by a str made for the call
// (PyObject_GetAttrString) costs an allocation, and the interpreter's type attribute cache keeps
// that str alive in a slot chosen by its address: every call could then leave one more str behind
// until the slot is reused.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "shell/runtime_holder.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

class InternedName final : public RuntimeHolder {
  public:
    explicit InternedName(const char* text) noexcept : text_(text) {}

    // Borrowed; nullptr with an exception set only before the execution step made it.
    PyObject* get() const {
        if (object_ == nullptr) {
            PyErr_Format(PyExc_SystemError, "name '%s' is not ready in this runtime", text_);
        }
        return object_;
    }

  private:
    bool fill() override {
        if (object_ == nullptr) object_ = PyUnicode_InternFromString(text_);
        return object_ != nullptr;
    }
    void forget() noexcept override {
        retire(object_);
        object_ = nullptr;
    }

    const char* text_;
    PyObject* object_ = nullptr;
};

// The names this module looks up, one object each per runtime.
namespace names {
inline InternedName qualname("__qualname__");
inline InternedName module("__module__");
inline InternedName add_note("add_note");
inline InternedName all("__all__");
}  // namespace names

// The attribute `name` of `object`: a new reference, or nullptr with an exception set.
inline PyObject* get_attribute(PyObject* object, InternedName& name) {
    PyObject* key = name.get();
    return key == nullptr ? nullptr : PyObject_GetAttr(object, key);
}

// Sets the attribute `name` of `object` to `value`: 0, or -1 with an exception set.
inline int set_attribute(PyObject* object, InternedName& name, PyObject* value) {
    PyObject* key = name.get();
    return key == nullptr ? -1 : PyObject_SetAttr(object, key, value);
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
