/*
 * Builds the text of each binding TypeError from a FunctionDescription and raises it. full_name
 * gives the 'Class.method()' prefix, push_parameter_list joins names as an English list, and
 * set_error makes a std::string the exception's message. Each reporter runs only after binding has
 * already failed.
 */
#include "binding/messages.hpp"

#include "shell/internal_fault.hpp"
#include "shell/py_ref.hpp"

#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

std::string full_name(const FunctionDescription& description) {
    std::string name(description.class_name);
    name += '.';
    name += description.method_name;
    name += "()";
    return name;
}

void push_parameter_list(std::string& out, const std::string_view* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            // With exactly two names the joiner is ' and ' with no comma; longer lists put a comma
            // before the final 'and'.
            if (count == 2) {
                out += " and ";
            } else if (i + 1 == count) {
                out += ", and ";
            } else {
                out += ", ";
            }
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
}

void set_error(PyObject* type, const std::string& message) {
    shell::Ref text = shell::Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
}

void too_many_positional_arguments(const FunctionDescription& description, std::size_t given) {
    std::string message = full_name(description);
    message += " takes ";
    // Equal counts give 'takes 2 positional arguments'; required 1 of 3 gives 'takes from 1 to 3
    // positional arguments'.
    if (description.required_count == description.count) {
        message += std::to_string(description.count);
    } else {
        message += "from " + std::to_string(description.required_count) + " to " +
                   std::to_string(description.count);
    }
    message += " positional arguments but " + std::to_string(given);
    message += given == 1 ? " was given" : " were given";
    set_error(PyExc_TypeError, message);
}

void unexpected_keyword_argument(const FunctionDescription& description, PyObject* name) {
    shell::Ref rendered = shell::Ref::steal(PyObject_Str(name));
    if (!rendered) return;  // str() raised: that exception stands
    const std::string prefix = full_name(description);
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", prefix.c_str(),
                 rendered.get());
}

void multiple_values_for_argument(const FunctionDescription& description, std::string_view name) {
    std::string message = full_name(description);
    message += " got multiple values for argument '";
    message += name;
    message += '\'';
    set_error(PyExc_TypeError, message);
}

void missing_required_positional_arguments(const FunctionDescription& description,
                                           PyObject* const* slots) {
    std::vector<std::string_view> missing;
    // Every empty required slot is listed, not just the first: with required 3 and slots 0 and 2
    // empty, the message says missing 2 required positional arguments: 'a' and 'c'.
    for (std::size_t i = 0; i < description.required_count; ++i) {
        if (slots[i] == nullptr) missing.push_back(description.positional_names[i]);
    }
    std::string message = full_name(description);
    message += " missing " + std::to_string(missing.size()) + " required positional ";
    message += missing.size() == 1 ? "argument: " : "arguments: ";
    push_parameter_list(message, missing.data(), missing.size());
    set_error(PyExc_TypeError, message);
}

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
