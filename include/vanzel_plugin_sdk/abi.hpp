// The namespace of every symbol of the SDK, the host's API and the module's internals alike:
// `vanzel_plugin_sdk` and, inside it, an inline namespace that spells what a prebuilt library
// must share with the program that links it. A host whose headers differ in any of these links
// against names the library does not define, so the mismatch fails at link time instead of
// corrupting memory:
// - the SDK's major version (`v0`);
// - the Python major.minor of the headers (`py3_11`): object layouts and the C API differ
//   between minor versions;
// - the C++ library's string ABI (`cxx11` for libstdc++'s current std::string, `cow` for its
//   old copy-on-write one, `libcxx` for LLVM's library): the records hold std::string.
// Code refers to the outer name only (`vanzel_plugin_sdk::python::PyPollOutcome`); the inline
// namespace shows only in symbol names.
#pragma once

#include <Python.h>

#include <cstddef>  // defines the C++ library's configuration macros

#include "vanzel_plugin_sdk/version.hpp"

#if defined(_LIBCPP_VERSION)
#define VANZEL_PLUGIN_SDK_STRING_ABI libcxx
#elif defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
#define VANZEL_PLUGIN_SDK_STRING_ABI cxx11
#elif defined(_GLIBCXX_USE_CXX11_ABI)
#define VANZEL_PLUGIN_SDK_STRING_ABI cow
#else
#define VANZEL_PLUGIN_SDK_STRING_ABI other
#endif

#define VANZEL_PLUGIN_SDK_ABI_NAME_2(major, py_major, py_minor, strings) \
    v##major##_py##py_major##_##py_minor##_##strings
#define VANZEL_PLUGIN_SDK_ABI_NAME_1(major, py_major, py_minor, strings) \
    VANZEL_PLUGIN_SDK_ABI_NAME_2(major, py_major, py_minor, strings)
// The inline namespace's name, e.g. v0_py3_11_cxx11.
#define VANZEL_PLUGIN_SDK_ABI_NAMESPACE                                             \
    VANZEL_PLUGIN_SDK_ABI_NAME_1(VANZEL_PLUGIN_SDK_VERSION_MAJOR, PY_MAJOR_VERSION, \
                                 PY_MINOR_VERSION, VANZEL_PLUGIN_SDK_STRING_ABI)

// Every file of the SDK opens and closes its namespaces inside this pair.
#define VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE \
    namespace vanzel_plugin_sdk {         \
    inline namespace VANZEL_PLUGIN_SDK_ABI_NAMESPACE {
#define VANZEL_PLUGIN_SDK_END_NAMESPACE \
    }                                   \
    }
