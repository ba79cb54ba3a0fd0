// Native work that runs with the interpreter lock released, so that other threads run meanwhile:
// the wire codec's work on large messages, which touches no Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "vanzel_plugin_sdk/abi.hpp"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

// Runs `work` (which must touch no Python object and call no Python API) with the lock released
// when `release`, else as it is; what it throws is thrown again once the lock is held again.
template <class Work>
auto run_without_lock(bool release, Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    if (!release) return work();
    std::exception_ptr thrown;
    PyThreadState* state = PyEval_SaveThread();
    if constexpr (std::is_void_v<Result>) {
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
        PyEval_RestoreThread(state);
        if (thrown) std::rethrow_exception(thrown);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(work());
        } catch (...) {
            thrown = std::current_exception();
        }
        PyEval_RestoreThread(state);
        if (thrown) std::rethrow_exception(thrown);
        return std::move(*result);
    }
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
