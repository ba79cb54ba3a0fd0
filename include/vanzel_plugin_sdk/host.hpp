/// @file
/// The native host's API: the one header a C++ host that embeds CPython includes. It includes
/// <Python.h> and the records (protocol.hpp, score_report.hpp, poll_outcome.hpp).
///
/// Rules shared by every function here:
/// - All are noexcept. A C++ exception inside never leaves: a failed allocation (std::bad_alloc
///   included) becomes MemoryError, any other fault the module's internal-fault exception.
/// - Except for `register_builtin_module` and `version`, each needs an initialised runtime, the
///   interpreter lock held by the calling thread and no exception pending; calling otherwise is
///   not allowed (a debug build of the library, or one for a debug interpreter, stops with a
///   fatal error).
/// - Failure is reported the C API's way: nullptr, false or an empty optional, with a Python
///   exception set, and nothing leaked; what the caller passed is left as it was.
/// - The first call in a runtime that needs the module imports it (`import vanzel_plugin_sdk`,
///   the built-in module once `register_builtin_module` ran). In a subinterpreter on Python 3.12
///   and later every such call fails with the ImportError an import there gets.
#pragma once

#include <Python.h>

#include "vanzel_plugin_sdk/abi.hpp"
#include "vanzel_plugin_sdk/poll_outcome.hpp"
#include "vanzel_plugin_sdk/protocol.hpp"
#include "vanzel_plugin_sdk/score_report.hpp"
#include "vanzel_plugin_sdk/version.hpp"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

/// The version of the linked library, "major.minor.patch" (VANZEL_PLUGIN_SDK_VERSION_STRING is
/// the headers'). Needs no lock.
[[nodiscard]] const char* version() noexcept;

/// Makes `import vanzel_plugin_sdk` and `import vanzel_plugin_wire` (its records across processes:
/// pickling, the wire messages) in the next runtime load the modules linked into this program
/// (then listed in sys.builtin_module_names), ahead of any copy on sys.path. Call it before
/// Py_Initialize, on the thread that will call that, and again before every Py_Initialize of a
/// host that restarts the runtime. Registers each module whose name the interpreter's table of
/// built-in modules lacks, leaves this library's entries there as they are, and returns true.
/// Returns false while a runtime is initialised or when a name is taken by another init function,
/// changing nothing, and without memory (the first module may then be registered); no Python
/// exception is set (there may be no runtime to hold one).
bool register_builtin_module() noexcept;

/// @name Contexts made from records
/// @{

/// A new DispatchContext object holding a copy of `context` (or `context` itself, moved), made
/// without any Python-level conversion. nullptr with an exception set on failure; `context` is
/// then as it was (the rvalue overload moves from it only once the object exists).
[[nodiscard]] PyObject* make_dispatch_context(const protocol::DispatchContext& context) noexcept;
[[nodiscard]] PyObject* make_dispatch_context(protocol::DispatchContext&& context) noexcept;
/// @}

/// @name Copying reads
/// @{

/// A deep copy of the record of a PollOutcome (or ScoreReport) instance, taken under the
/// instance's shared borrow: exactly what its properties give. When `object` is not an instance
/// (nullptr and None included): an empty optional with the TypeError that a parameter of that
/// class would get ("'int' object is not an instance of 'PollOutcome'"); an instance of a second
/// copy of the module (a wheel's, loaded beside the built-in one), or one kept from a runtime
/// that has been finalised since, gets a TypeError saying so. `object` is borrowed.
[[nodiscard]] std::optional<python::PyPollOutcome> read_poll_outcome(PyObject* object) noexcept;
[[nodiscard]] std::optional<proto::plugin::ScoreReport> read_score_report(
    PyObject* object) noexcept;
/// @}

/// What a borrowed read of a PollOutcome calls with the record and the caller's `state`.
using PollOutcomeReader = void (*)(const python::PyPollOutcome& record, void* state);
/// What a borrowed read of a ScoreReport calls with the record and the caller's `state`.
using ScoreReportReader = void (*)(const proto::plugin::ScoreReport& record, void* state);

/// @name Borrowed reads
/// @{

/// The borrowed reads: calls `read(record, state)` with the instance's own record, under its
/// shared borrow, for the duration of the call; nothing is copied. The record must not be kept
/// past the call. The read holds a reference of its own to `object` meanwhile, so `read` may run
/// Python code that drops every other one (clears the list the object was borrowed from, or
/// releases the caller's reference). True when `read` ran and left no Python exception pending.
/// False with an exception set when `object` is not an instance (the errors of the copying
/// reads), when `read` set one, or when it threw: std::bad_alloc becomes MemoryError, anything
/// else a RuntimeError naming the function, the exception's type and its what(), such as
/// "the reader passed to vanzel_plugin_sdk::borrow_poll_outcome threw std::runtime_error: ...".
/// A Python exception that `read` had set before throwing becomes that exception's `__cause__`.
[[nodiscard]] bool borrow_poll_outcome(PyObject* object, PollOutcomeReader read,
                                       void* state) noexcept;
[[nodiscard]] bool borrow_score_report(PyObject* object, ScoreReportReader read,
                                       void* state) noexcept;
/// @}

/// The same with any callable taking the record: `borrow_poll_outcome(object, [&](const auto&
/// record) { ... })`.
template <class Read,
          class = std::enable_if_t<std::is_invocable_v<Read&, const python::PyPollOutcome&>>>
[[nodiscard]] bool borrow_poll_outcome(PyObject* object, Read&& read) noexcept {
    return borrow_poll_outcome(
        object,
        [](const python::PyPollOutcome& record, void* state) {
            (*static_cast<std::remove_reference_t<Read>*>(state))(record);
        },
        const_cast<void*>(static_cast<const void*>(std::addressof(read))));
}
template <class Read,
          class = std::enable_if_t<std::is_invocable_v<Read&, const proto::plugin::ScoreReport&>>>
[[nodiscard]] bool borrow_score_report(PyObject* object, Read&& read) noexcept {
    return borrow_score_report(
        object,
        [](const proto::plugin::ScoreReport& record, void* state) {
            (*static_cast<std::remove_reference_t<Read>*>(state))(record);
        },
        const_cast<void*>(static_cast<const void*>(std::addressof(read))));
}

VANZEL_PLUGIN_SDK_END_NAMESPACE
