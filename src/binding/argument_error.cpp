/*
 * Turns the exception that a failed parameter conversion left pending into one that names the
 * parameter, or, when it is the SDK's internal-fault exception, reports it on standard error and
 * rethrows it as a C++ InternalFault. Fetching takes the exception out of the interpreter, so the
 * ordinary path must hand it back with restore_exception after add_note has run.
 */
#include "binding/argument_error.hpp"

#include "shell/internal_fault.hpp"
#include "shell/interned_name.hpp"
#include "shell/py_ref.hpp"

#include <cstdio>
#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

namespace {

// The fault's str() as UTF-8; when str() or the conversion fails, that error is cleared and the
// generic fault text stands in.
std::string fault_text(PyObject* exception) {
    shell::Ref text = shell::Ref::steal(PyObject_Str(exception));
    Py_ssize_t size = 0;
    const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (data == nullptr) {
        PyErr_Clear();
        return shell::kGenericFaultText;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

[[noreturn]] void continue_fault(shell::Ref exception) {
    PySys_WriteStderr(
        "vanzel_plugin_sdk: an internal fault was raised by Python code called while converting "
        "an argument; it continues as a fault of this call:\n");
    shell::compat::display_exception(exception.get());
    throw shell::InternalFault(fault_text(exception.get()));
}

}  // namespace

void argument_extraction_error(std::string_view parameter) {
    shell::Ref exception = shell::Ref::steal(shell::compat::fetch_exception());
    // With no pending exception there is nothing to annotate or restore, so the failed conversion
    // becomes an internal fault itself.
    if (!exception) throw shell::InternalFault("argument conversion failed without an exception");
    PyObject* fault_type = shell::internal_fault_type();
    if (fault_type != nullptr &&
        PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(fault_type))) {
        continue_fault(std::move(exception));
    }
    std::string note = "while processing '";
    note.append(parameter.data(), parameter.size());
    note += '\'';
    shell::Ref text = shell::Ref::steal(
        PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
    PyObject* method = shell::names::add_note.get();
    if (method != nullptr && text) {
        shell::Ref result =
            shell::Ref::steal(PyObject_CallMethodOneArg(exception.get(), method, text.get()));
    }
    PyErr_Clear();  // a missing or failing add_note is discarded
    shell::compat::restore_exception(exception.release());
}

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
