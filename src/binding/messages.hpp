// The binding messages: every binding failure is a TypeError whose text opens with the
// operation's full name ("ResidueRef.__new__()"). Built only when binding fails.
#pragma once

#include "binding/function_description.hpp"
#include "shell/compat.hpp"

#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

// "Class.method()".
std::string full_name(const FunctionDescription& description);

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
void push_parameter_list(std::string& out, const std::string_view* names, std::size_t count);

void too_many_positional_arguments(const FunctionDescription& description, std::size_t given);
void unexpected_keyword_argument(const FunctionDescription& description, PyObject* name);
void multiple_values_for_argument(const FunctionDescription& description, std::string_view name);
void missing_required_positional_arguments(const FunctionDescription& description,
                                           PyObject* const* slots);

// Sets `type` with a UTF-8 message.
void set_error(PyObject* type, const std::string& message);

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
