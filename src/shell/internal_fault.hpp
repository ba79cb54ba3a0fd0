// Internal faults: broken invariants inside native code. They travel as C++ exceptions and are
// turned into an exception of a dedicated Python type (derived directly from BaseException) by
// the fault guard at every entry point.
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

// The text that a fault without a message of its own carries to Python.
inline constexpr const char* kGenericFaultText = "internal fault inside vanzel_plugin_sdk";

// The internal-fault exception type of this runtime (borrowed), made by the execution step with
// the other runtime holders; nullptr before that.
PyObject* internal_fault_type() noexcept;

// Raises an instance of the internal-fault type carrying `message`. Aborts the process if the
// message cannot even be made into a str.
void raise_internal_fault(const char* message) noexcept;

// Reports the pending Python exception (if any) as unraisable, then throws the fault that an
// interpreter call returning nullptr where it cannot means.
[[noreturn]] void fault_on_null_object();

// Returns `object` (a new reference) unchanged, or faults as above when it is nullptr.
inline PyObject* check_new(PyObject* object) {
    if (object == nullptr) fault_on_null_object();
    return object;
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
