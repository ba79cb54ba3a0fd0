/// @file
/// The namespace of every symbol of the SDK, the host's API and the module's internals alike:
/// `vanzel_plugin_sdk` and, inside it, an inline namespace that spells what a prebuilt library
/// must share with the program that links it. A host whose headers differ in any of these links
/// against names the library does not define, so the mismatch fails at link time instead of
/// corrupting memory:
/// - the SDK's major version (`v0`);
/// - the Python major.minor of the headers (`py3_11`): object layouts and the C API differ
///   between minor versions;
/// - the C++ library's layout of the containers that the records hold (std::string,
///   std::vector, std::optional, std::variant): `cxx11` for libstdc++'s current std::string,
///   `cow` for its old copy-on-write one, `libcxx1` (or another number) for LLVM's library and its
///   ABI version; `_stldebug` after it for libstdc++'s debug mode (_GLIBCXX_DEBUG), whose
///   containers carry more members.
/// Settings that change no layout of the records need no part: the language level (the libraries
/// keep one layout from C++17 to C++23), libstdc++'s assertions (_GLIBCXX_ASSERTIONS), its
/// sanitizer annotations and parallel mode, libc++'s hardening modes (the ABI ones that change
/// layouts change the iterators, which the records do not hold), and the interpreter's debug
/// build (the records hold no Python object). Settings that change the whole platform ABI
/// (-m32, -mx32) fail to link anyway.
/// Code refers to the outer name only (`vanzel_plugin_sdk::python::PyPollOutcome`); the inline
/// namespace shows only in symbol names.
#pragma once

#include <Python.h>

#include <cstddef>  // defines the C++ library's configuration macros

#include "vanzel_plugin_sdk/version.hpp"

#if defined(_LIBCPP_VERSION) && defined(_LIBCPP_ABI_VERSION)
#define VANZEL_PLUGIN_SDK_CXX_LIBRARY_3(version) libcxx##version
#define VANZEL_PLUGIN_SDK_CXX_LIBRARY_2(version) VANZEL_PLUGIN_SDK_CXX_LIBRARY_3(version)
#define VANZEL_PLUGIN_SDK_CXX_LIBRARY VANZEL_PLUGIN_SDK_CXX_LIBRARY_2(_LIBCPP_ABI_VERSION)
#elif defined(_LIBCPP_VERSION)
#define VANZEL_PLUGIN_SDK_CXX_LIBRARY libcxx
#elif defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI && defined(_GLIBCXX_DEBUG)
#define VANZEL_PLUGIN_SDK_CXX_LIBRARY cxx11_stldebug
#elif defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
#define VANZEL_PLUGIN_SDK_CXX_LIBRARY cxx11
#elif defined(_GLIBCXX_USE_CXX11_ABI) && defined(_GLIBCXX_DEBUG)
#define VANZEL_PLUGIN_SDK_CXX_LIBRARY cow_stldebug
#elif defined(_GLIBCXX_USE_CXX11_ABI)
#define VANZEL_PLUGIN_SDK_CXX_LIBRARY cow
#else
#define VANZEL_PLUGIN_SDK_CXX_LIBRARY other
#endif

#define VANZEL_PLUGIN_SDK_ABI_NAME_2(major, py_major, py_minor, library) \
    v##major##_py##py_major##_##py_minor##_##library
#define VANZEL_PLUGIN_SDK_ABI_NAME_1(major, py_major, py_minor, library) \
    VANZEL_PLUGIN_SDK_ABI_NAME_2(major, py_major, py_minor, library)
// The inline namespace's name, e.g. v0_py3_11_cxx11.
#define VANZEL_PLUGIN_SDK_ABI_NAMESPACE                                             \
    VANZEL_PLUGIN_SDK_ABI_NAME_1(VANZEL_PLUGIN_SDK_VERSION_MAJOR, PY_MAJOR_VERSION, \
                                 PY_MINOR_VERSION, VANZEL_PLUGIN_SDK_CXX_LIBRARY)

// Every file of the SDK opens and closes its namespaces inside this pair.
#define VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE \
    namespace vanzel_plugin_sdk {         \
    inline namespace VANZEL_PLUGIN_SDK_ABI_NAMESPACE {
#define VANZEL_PLUGIN_SDK_END_NAMESPACE \
    }                                   \
    }
