// The optional and defaulted rules, the two rules that also decide what an empty slot (a
// parameter that was not given) means.
#pragma once

#include "shell/compat.hpp"

#include <optional>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

// Empty slot or None gives absent; anything else goes through `Inner`.
template <class Inner>
struct OptionalRule {
    using type = std::optional<typename Inner::type>;
    static constexpr bool accepts_empty = true;
    static bool convert(PyObject* object, type& out) {
        if (object == nullptr || object == Py_None) {
            out.reset();
            return true;
        }
        typename Inner::type value{};
        if (!Inner::convert(object, value)) return false;
        out = std::move(value);
        return true;
    }
};

// Empty slot gives the default (a value-initialised T: empty for sequences); None is not special.
template <class Inner>
struct DefaultedRule {
    using type = typename Inner::type;
    static constexpr bool accepts_empty = true;
    static bool convert(PyObject* object, type& out) {
        if (object == nullptr) {
            out = type{};
            return true;
        }
        return Inner::convert(object, out);
    }
};

template <class Rule, class = void>
struct AcceptsEmpty {
    static constexpr bool value = false;
};
template <class Rule>
struct AcceptsEmpty<Rule, std::void_t<decltype(Rule::accepts_empty)>> {
    static constexpr bool value = Rule::accepts_empty;
};

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
