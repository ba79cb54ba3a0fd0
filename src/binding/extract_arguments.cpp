/*
 * Binds a call's arguments to the parameter slots of a FunctionDescription, for both calling
 * conventions. Positionals fill the leading slots, find_parameter matches each keyword to its
 * slot, and the required slots are checked last. Slots must start as nullptr, because nullptr
 * marks a parameter not yet given for both the duplicate and the required checks. The first
 * failure sets its TypeError and stops binding.
 */
#include "binding/extract_arguments.hpp"

#include "binding/messages.hpp"

#include <cstring>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

namespace {

// Index of the parameter called `name`, or -1: the interned name by pointer first, then any
// name of the same length and bytes. A name that is not valid UTF-8 matches nothing.
Py_ssize_t find_parameter(const FunctionDescription& description, PyObject* name) {
    for (std::size_t i = 0; i < description.count; ++i) {
        if (description.interned[i] == name) return static_cast<Py_ssize_t>(i);
    }
    if (!PyUnicode_Check(name)) return -1;
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &length);
    if (text == nullptr) {
        // A str that cannot be encoded raises here. That error is cleared so that the caller can
        // set its own unexpected-keyword TypeError.
        PyErr_Clear();
        return -1;
    }
    const auto size = static_cast<std::size_t>(length);
    for (std::size_t i = 0; i < description.count; ++i) {
        const std::string_view candidate = description.positional_names[i];
        if (candidate.size() == size && std::memcmp(candidate.data(), text, size) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

bool bind_keyword(const FunctionDescription& description, PyObject* name, PyObject* value,
                  PyObject** slots) {
    const Py_ssize_t index = find_parameter(description, name);
    if (index < 0) {
        unexpected_keyword_argument(description, name);
        return false;
    }
    // A filled slot means the parameter was already given, positionally or by an earlier keyword:
    // f(1, a=2) where 'a' comes first gives multiple values for 'a'.
    if (slots[index] != nullptr) {
        multiple_values_for_argument(description, description.positional_names[index]);
        return false;
    }
    slots[index] = value;
    return true;
}

// Steps 1-2 (positional arguments) of binding.
bool bind_positional(const FunctionDescription& description, PyObject* const* args,
                     std::size_t given, PyObject** slots) {
    // Copies what fits before reporting the excess: with count 3 and given 5, three slots are
    // copied, then 'takes 3 positional arguments but 5 were given' is raised.
    const std::size_t taken = given < description.count ? given : description.count;
    for (std::size_t i = 0; i < taken; ++i) slots[i] = args[i];
    if (given > description.count) {
        too_many_positional_arguments(description, given);
        return false;
    }
    return true;
}

// Step 4: every required parameter must have a value.
bool check_required(const FunctionDescription& description, std::size_t given,
                    PyObject* const* slots) {
    // Slots below `given` were filled positionally, so only the required slots after them are
    // checked: with required 2 and given 1, only slot 1 is tested.
    for (std::size_t i = given; i < description.required_count; ++i) {
        if (slots[i] == nullptr) {
            missing_required_positional_arguments(description, slots);
            return false;
        }
    }
    return true;
}

}  // namespace

bool extract_arguments_tuple_dict(const FunctionDescription& description, PyObject* args,
                                  PyObject* kwargs, PyObject** slots) {
    const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    // Reads the tuple's item array directly, so `args` must have the tuple layout; the slots hold
    // borrowed items.
    if (!bind_positional(description, reinterpret_cast<PyTupleObject*>(args)->ob_item, given,
                         slots))
        return false;
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &name, &value)) {
            if (!bind_keyword(description, name, value, slots)) return false;
        }
    }
    return check_required(description, given, slots);
}

bool extract_arguments_fastcall(const FunctionDescription& description, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    // PyVectorcall_NARGS strips the offset flag bit from nargs, leaving the plain positional
    // count.
    const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
    if (!bind_positional(description, args, given, slots)) return false;
    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            // Keyword values follow the positional ones in the same vector, in the order of
            // kwnames.
            PyObject* value = args[static_cast<Py_ssize_t>(given) + i];
            if (!bind_keyword(description, PyTuple_GET_ITEM(kwnames, i), value, slots)) {
                return false;
            }
        }
    }
    return check_required(description, given, slots);
}

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
