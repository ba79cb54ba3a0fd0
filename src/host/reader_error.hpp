// What a borrowed read reports when the host's reader throws: the reader's exception, not a
// fault of the SDK.
#pragma once

#include "shell/compat.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace host {

// Called inside a catch block around the reader passed to `function` (the API function's name):
// sets the exception that stands for the C++ exception being handled and throws
// shell::ExceptionPending, which the fault guard passes on. std::bad_alloc becomes MemoryError;
// anything else a RuntimeError naming the reader, the exception's type and, for a
// std::exception, its what(). A Python exception that the reader had set before throwing stays
// as the new exception's __cause__.
[[noreturn]] void reader_threw(const char* function);

}  // namespace host

VANZEL_PLUGIN_SDK_END_NAMESPACE
