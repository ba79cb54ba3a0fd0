// A parameter list: one conversion rule per parameter, in declaration order. An operation
// declares `using Parameters = binding::Parameters<RuleA, RuleB, ...>` beside its
// FunctionDescription, and gets every conversion, note and failure rule from here.
#pragma once

#include "binding/argument_error.hpp"
#include "binding/function_description.hpp"
#include "binding/rules/presence_rules.hpp"
#include "shell/internal_fault.hpp"

#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

template <class... Rules>
struct Parameters {
    static constexpr std::size_t count = sizeof...(Rules);
    using Values = std::tuple<typename Rules::type...>;

    // Converts the bound slots in declaration order. The first failure gets the note naming its
    // parameter and ends the conversion; later parameters are not examined.
    static bool convert(const FunctionDescription& description, PyObject* const* slots,
                        Values& values) {
        return convert_each(description, slots, values, std::index_sequence_for<Rules...>{});
    }

  private:
    template <std::size_t... I>
    static bool convert_each(const FunctionDescription& description, PyObject* const* slots,
                             Values& values, std::index_sequence<I...>) {
        return (
            convert_one<Rules>(description.positional_names[I], slots[I], std::get<I>(values)) &&
            ...);
    }

    template <class Rule>
    static bool convert_one(std::string_view name, PyObject* slot, typename Rule::type& value) {
        if constexpr (!AcceptsEmpty<Rule>::value) {
            if (slot == nullptr) throw shell::InternalFault("a required argument slot is empty");
        }
        try {
            if (Rule::convert(slot, value)) return true;
        } catch (const std::bad_alloc&) {
            // Native memory ran out while converting this parameter: the interpreter's
            // MemoryError, noted like any other conversion failure.
            PyErr_NoMemory();
        } catch (const std::length_error&) {
            PyErr_NoMemory();
        }
        argument_extraction_error(name);
        return false;
    }
};

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
