// argument_extraction_error: attaches the note "while processing '<name>'" to the exception that
// the conversion of one parameter left pending.
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"

#include <string_view>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

// The pending exception keeps its type, message, traceback and cause; the note is best effort
// (interpreters without `add_note` go without). A pending internal-fault exception raised by
// Python code that the conversion ran is not an ordinary error: a notice and its traceback go to
// standard error and the fault continues, so this throws.
void argument_extraction_error(std::string_view parameter);

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
