/*
 * Defines the Python class BonusContribution over PyBonusContribution. Its __new__ passes a string
 * and a 32-bit float through StringRule and F32Rule, and build wraps them into the mirror record.
 * Two read-only getters turn the mirror's fields back into Python objects.
 * binding::constructible_class joins Construct and the getter table into the exported class
 * definition.
 */
#include "returns/bonus_contribution.hpp"

#include "binding/entry_points.hpp"
#include "binding/outputs.hpp"
#include "binding/rules/float_rule.hpp"
#include "binding/rules/string_rule.hpp"
#include "shell/property.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace python {

namespace {

// The names array fixes the keyword order in which build receives its arguments, and interned is
// built once from it. The trailing 2 in description equals the count of names.
struct Construct {
    static constexpr std::string_view names[] = {"kind", "value"};
    static inline binding::KeywordNames interned{names};
    static constexpr binding::FunctionDescription description{"BonusContribution", "__new__", names,
                                                              interned, 2};
    using Parameters = binding::Parameters<binding::StringRule, binding::F32Rule>;
    static PyBonusContribution build(std::string kind, float value) {
        return PyBonusContribution{{std::move(kind), value}};
    }
};

PyObject* kind(const PyBonusContribution& record) {
    return binding::output::from_text(record.mirror.kind);
}
PyObject* value(const PyBonusContribution& record) {
    return binding::output::from_f32(record.mirror.value);
}

// The empty entry ends the table, as the Python C API expects of a PyGetSetDef array.
PyGetSetDef properties[] = {
    shell::property<PyBonusContribution, kind>(
        "kind", "Filter's internal name (e.g. `\"DisulfideCountScore\"`)."),
    shell::property<PyBonusContribution, value>("value", "Raw quorvel-energy contribution."),
    {},
};

}  // namespace

const shell::ClassDef bonus_contribution_class =
    binding::constructible_class<PyBonusContribution, Construct>(
        shell::ClassId::BonusContribution, "BonusContribution",
        "vanzel_plugin_sdk.BonusContribution",
        "BonusContribution(kind, value)\n--\n\nOne labeled puzzle-objective bonus contribution. "
        "Mirrors\n`proto::plugin::BonusContribution`.",
        properties);

}  // namespace python

VANZEL_PLUGIN_SDK_END_NAMESPACE
