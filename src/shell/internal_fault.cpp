#include "shell/internal_fault.hpp"

namespace shell {

namespace {
PyObject* fault_type = nullptr;  // process-wide, filled once under the interpreter lock
}

PyObject* internal_fault_type() {
    if (fault_type == nullptr) {
        fault_type = PyErr_NewExceptionWithDoc(
            "vanzel_plugin_sdk.InternalFault",
            "A broken invariant inside vanzel_plugin_sdk's native code.\n\n"
            "Derived from BaseException, so that ordinary `except Exception` handlers\n"
            "let it through.",
            PyExc_BaseException, nullptr);
    }
    return fault_type;
}

PyObject* existing_internal_fault_type() noexcept {
    return fault_type;
}

void raise_internal_fault(const char* message) noexcept {
    PyObject* type = internal_fault_type();
    if (type == nullptr) Py_FatalError("vanzel_plugin_sdk: cannot create the internal-fault type");
    PyObject* text = PyUnicode_DecodeUTF8(
        message, static_cast<Py_ssize_t>(std::char_traits<char>::length(message)), "replace");
    if (text == nullptr) Py_FatalError("vanzel_plugin_sdk: cannot describe an internal fault");
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void fault_on_null_object() {
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
    throw InternalFault("PyObject pointer is null");
}

}  // namespace shell
