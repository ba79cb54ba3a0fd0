/*
 * Defines the Python class DispatchContext over protocol::DispatchContext. Construct lists the
 * keyword names of __new__, pairs them with a conversion rule each, and builds the record from the
 * converted arguments. The three getters make a new Python object from one field on each access.
 * dispatch_context_class joins these under ClassId::DispatchContext with the class's dotted name
 * and docstring.
 */
#include "receive/dispatch_context.hpp"

#include "binding/entry_points.hpp"
#include "binding/outputs.hpp"
#include "binding/rules/instance_rule.hpp"
#include "binding/rules/integer_rules.hpp"
#include "binding/rules/list_rule.hpp"
#include "shell/property.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace protocol {

namespace {

using ResidueList = binding::DefaultedRule<binding::ListRule<binding::InstanceRule<ResidueRef>>>;

struct Construct {
    static constexpr std::string_view names[] = {"focused_entity_id", "selection", "designable"};
    static inline binding::KeywordNames interned{names};
    // The 0 here, against 2 in ResidueRef's description, fits a signature in which every parameter
    // has a default.
    static constexpr binding::FunctionDescription description{"DispatchContext", "__new__", names,
                                                              interned, 0};
    using Parameters =
        binding::Parameters<binding::OptionalRule<binding::U32Rule>, ResidueList, ResidueList>;
    // The arguments arrive in the order of `names` and of Parameters. The vectors are taken by
    // value and moved into the record.
    static DispatchContext build(std::optional<std::uint32_t> focused_entity_id,
                                 std::vector<ResidueRef> selection,
                                 std::vector<ResidueRef> designable) {
        return DispatchContext{focused_entity_id, std::move(selection), std::move(designable)};
    }
};

// Converts the whole vector again on each read, one ResidueRef instance per element.
PyObject* residue_list(const std::vector<ResidueRef>& residues) {
    return binding::output::from_vector(residues, shell::InstanceMaker<ResidueRef>{});
}

// None when the optional is empty, otherwise the u32 through from_u32.
PyObject* focused_entity_id(const DispatchContext& record) {
    return binding::output::from_optional(record.focused_entity_id, binding::output::from_u32);
}
PyObject* selection(const DispatchContext& record) {
    return residue_list(record.selection);
}
PyObject* designable(const DispatchContext& record) {
    return residue_list(record.designable);
}

// The empty entry ends the table, as CPython requires of a PyGetSetDef array.
PyGetSetDef properties[] = {
    shell::property<DispatchContext, focused_entity_id>(
        "focused_entity_id", "Raw id (`u32`) of the focused entity, or `None` in session mode."),
    shell::property<DispatchContext, selection>("selection",
                                                "Residue selection at op-trigger time."),
    shell::property<DispatchContext, designable>(
        "designable", "Residues the plugin may redesign (the puzzle's design mask)."),
    {},
};

}  // namespace

// The "name(...)\n--\n\n" head of the docstring is the form from which CPython reads
// __text_signature__.
const shell::ClassDef dispatch_context_class =
    binding::constructible_class<DispatchContext, Construct>(
        shell::ClassId::DispatchContext, "DispatchContext", "vanzel_plugin_sdk.DispatchContext",
        "DispatchContext(focused_entity_id=None, selection=..., designable=...)\n--\n\nCaptured by "
        "the orchestrator at op-trigger time and frozen on the wire.\nStreams do NOT receive an "
        "updated context mid-flight; only\n`UpdateStream(params)` can change values during a "
        "running stream.",
        properties);

}  // namespace protocol

VANZEL_PLUGIN_SDK_END_NAMESPACE
