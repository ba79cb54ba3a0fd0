// The runner's texts: numbers and names spelled as the Python runner spells them in its messages
// and error details (so that a host reads the same outcome from either), and the checks of the
// text that a host hands in.
#pragma once

#include "vanzel_plugin_sdk/poll_outcome.hpp"
#include "vanzel_plugin_sdk/runner.hpp"

#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

// A float as Python's repr writes it: the shortest digits that read back the same ("60.0",
// "0.5", "1e-05").
std::string python_float(double value);
// A signal's name as Python's signal.Signals names it ("SIGKILL"), else "signal N".
std::string signal_name(int number);
// `text` as Python's repr of a str writes plain text: 'text'.
std::string quoted(const std::string& text);
// The params as the wire's map; a Failure naming the key when a key or value is not UTF-8.
Result<python::StringMap> checked_params(const Params& params);

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
