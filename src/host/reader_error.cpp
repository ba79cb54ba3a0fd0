/*
 * Turns a C++ exception that escaped the host's reader into a Python exception. reader_threw
 * rethrows the exception being handled to sort it by type, builds the message with the name that
 * current_exception_type reads from the C++ runtime, chains any Python exception the reader had
 * left set, and ends by throwing shell::ExceptionPending for the fault guard.
 */
#include "host/reader_error.hpp"

#include "shell/internal_fault.hpp"
#include "shell/py_ref.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace host {

namespace {

// The C++ name of the exception being handled ("int", "std::runtime_error"), or "an unknown
// exception" where the runtime cannot tell.
std::string current_exception_type() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "an unknown exception";
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    // A failed demangle, with a nonzero status or a null result, falls back to the raw name that
    // type_info gives.
    return status == 0 && readable ? std::string(readable.get()) : std::string(type->name());
}

}  // namespace

void reader_threw(const char* function) {
    // Taken out before the new exception is set, so that PyErr_NoMemory or PyErr_Format does not
    // silently replace it. This reference owns it until it is handed to the cause.
    shell::Ref set_by_reader = shell::Ref::steal(shell::compat::fetch_exception());
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_Format(PyExc_RuntimeError, "the reader passed to vanzel_plugin_sdk::%s threw %s: %s",
                     function, current_exception_type().c_str(), error.what());
    } catch (...) {
        PyErr_Format(PyExc_RuntimeError, "the reader passed to vanzel_plugin_sdk::%s threw %s",
                     function, current_exception_type().c_str());
    }
    if (set_by_reader) {
        PyObject* raised = shell::compat::fetch_exception();
        // PyException_SetCause steals its argument, so release() passes ownership and the Ref
        // frees nothing.
        PyException_SetCause(raised, set_by_reader.release());
        shell::compat::restore_exception(raised);
    }
    throw shell::ExceptionPending();
}

}  // namespace host

VANZEL_PLUGIN_SDK_END_NAMESPACE
