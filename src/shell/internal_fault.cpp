#include "shell/internal_fault.hpp"

#include "shell/runtime_holder.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

namespace {

PyObject* make_fault_type() {
    return PyErr_NewExceptionWithDoc(
        "vanzel_plugin_sdk.InternalFault",
        "A broken invariant inside vanzel_plugin_sdk's native code.\n\n"
        "Derived from BaseException, so that ordinary `except Exception` handlers\n"
        "let it through.",
        PyExc_BaseException, nullptr);
}

// The internal-fault type of this runtime, made by the execution step.
ObjectHolder fault_type(make_fault_type);

}  // namespace

PyObject* internal_fault_type() noexcept {
    return fault_type.get();
}

void raise_internal_fault(const char* message) noexcept {
    PyObject* text = PyUnicode_DecodeUTF8(
        message, static_cast<Py_ssize_t>(std::char_traits<char>::length(message)), "replace");
    if (text == nullptr) {
        // With errors replaced, only memory running out stops the str being made: the caller
        // gets MemoryError, which the interpreter sets without asking for memory.
        PyErr_NoMemory();
        return;
    }
    // Before the execution step has made the type (a fault while it makes the holders), the
    // fault still reaches the caller, as a SystemError. An exception that cannot be made for
    // lack of memory leaves the interpreter's MemoryError in its place.
    PyObject* type = fault_type.get();
    PyErr_SetObject(type != nullptr ? type : PyExc_SystemError, text);
    Py_DECREF(text);
}

void interpreter_call_failed(const char* text) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw ExceptionPending();
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
    throw InternalFault(text);
}

void fault_on_null_object() {
    interpreter_call_failed("PyObject pointer is null");
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
