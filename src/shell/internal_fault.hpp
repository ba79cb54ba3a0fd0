// Internal faults: broken invariants inside native code. They travel as C++ exceptions and are
// turned into an exception of a dedicated Python type (derived directly from BaseException) by
// the fault guard at every entry point. Running out of memory is not one: an interpreter call
// that fails with MemoryError passes it on to the caller like any Python error.
#pragma once

#include "shell/compat.hpp"

#include <exception>
#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

class InternalFault : public std::exception {
  public:
    InternalFault() = default;
    explicit InternalFault(std::string message)
        : message_(std::move(message)), has_message_(true) {}

    const char* what() const noexcept override { return message_.c_str(); }
    bool has_message() const noexcept { return has_message_; }

  private:
    std::string message_;
    bool has_message_ = false;
};

// Thrown where an interpreter call failed with an exception that goes on to the caller unchanged
// (memory ran out inside a function that returns a value, not a failure value): the guard
// returns the failure value with that exception still set. It carries nothing: what went wrong
// is that pending exception.
class ExceptionPending : public std::exception {};

// The text that a fault without a message of its own carries to Python.
inline constexpr const char* kGenericFaultText = "internal fault inside vanzel_plugin_sdk";

// The internal-fault exception type of this runtime (borrowed), made by the execution step with
// the other runtime holders; nullptr before that.
PyObject* internal_fault_type() noexcept;

// Raises an instance of the internal-fault type carrying `message`; MemoryError instead when
// memory has run out so far that the message or the exception cannot be made.
void raise_internal_fault(const char* message) noexcept;

// For an interpreter call that failed: a pending MemoryError goes on to the caller (thrown as
// ExceptionPending); any other pending exception is reported as unraisable, and the internal
// fault `text` is thrown.
[[noreturn]] void interpreter_call_failed(const char* text);

// The same for an interpreter call returning nullptr: "PyObject pointer is null".
[[noreturn]] void fault_on_null_object();

// Returns `object` (a new reference) unchanged, or as above when it is nullptr.
inline PyObject* check_new(PyObject* object) {
    if (object == nullptr) fault_on_null_object();
    return object;
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
