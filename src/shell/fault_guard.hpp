// The fault guard: every function that the interpreter calls in this module runs its body
// through `guard`. Ordinary Python errors pass through as the C API's failure values (or as
// ExceptionPending, from deep inside a body); C++ exceptions never cross into the interpreter.
#pragma once

#include "shell/internal_fault.hpp"

#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

template <class Result>
struct IsOptional : std::false_type {};
template <class Value>
struct IsOptional<std::optional<Value>> : std::true_type {};

// The value that an entry point returns with an exception set: nullptr, -1, or (for the host's
// copying reads) an empty optional.
template <class Result>
constexpr Result failure_value() noexcept {
    if constexpr (std::is_pointer_v<Result>) {
        return nullptr;
    } else if constexpr (IsOptional<Result>::value) {
        return std::nullopt;
    } else {
        return -1;
    }
}

// The body's result is returned as it is made (no copy or move): a fault while it is being built
// leaves nothing behind, and the failure value takes its place.
template <class Body>
auto guard(Body&& body) noexcept -> decltype(body()) {
    using Result = decltype(body());
    try {
        return body();
    } catch (const InternalFault& fault) {
        raise_internal_fault(fault.has_message() ? fault.what() : kGenericFaultText);
    } catch (const ExceptionPending&) {
        // The interpreter's exception (a MemoryError) is set already and goes on as it is.
    } catch (const std::bad_alloc&) {
        // Native memory ran out while building a value: the caller sees the interpreter's
        // own exception for that, not a fault.
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& other) {
        raise_internal_fault(other.what());
    } catch (...) {
        raise_internal_fault(kGenericFaultText);
    }
    return failure_value<Result>();
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
