/*
 * Defines the Python class ResidueRef over protocol::ResidueRef. Construct takes two u32
 * arguments, both required, and builds the record from them. Two getters return its fields through
 * from_u32, and residue_ref_class registers all of this under ClassId::ResidueRef.
 */
#include "receive/residue_ref.hpp"

#include "binding/entry_points.hpp"
#include "binding/outputs.hpp"
#include "binding/rules/integer_rules.hpp"
#include "shell/property.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace protocol {

namespace {

struct Construct {
    static constexpr std::string_view names[] = {"entity_id", "residue_index"};
    static inline binding::KeywordNames interned{names};
    // The 2 matches the two parameters, which the signature leaves without defaults.
    static constexpr binding::FunctionDescription description{"ResidueRef", "__new__", names,
                                                              interned, 2};
    using Parameters = binding::Parameters<binding::U32Rule, binding::U32Rule>;
    static ResidueRef build(std::uint32_t entity_id, std::uint32_t residue_index) {
        return ResidueRef{entity_id, residue_index};
    }
};

PyObject* entity_id(const ResidueRef& record) {
    return binding::output::from_u32(record.entity_id);
}
PyObject* residue_index(const ResidueRef& record) {
    return binding::output::from_u32(record.residue_index);
}

// The empty entry ends the table, as CPython requires of a PyGetSetDef array.
PyGetSetDef properties[] = {
    shell::property<ResidueRef, entity_id>("entity_id",
                                           "Raw entity id (`u32`) the residue belongs to."),
    shell::property<ResidueRef, residue_index>("residue_index",
                                               "0-indexed residue position within the entity."),
    {},
};

}  // namespace

// The docstring head "ResidueRef(entity_id, residue_index)\n--\n\n" becomes the class's
// __text_signature__ in CPython.
const shell::ClassDef residue_ref_class = binding::constructible_class<ResidueRef, Construct>(
    shell::ClassId::ResidueRef, "ResidueRef", "vanzel_plugin_sdk.ResidueRef",
    "ResidueRef(entity_id, residue_index)\n--\n\nReference to a specific residue inside an "
    "entity. Mirror of\n`proto::plugin::ResidueRef`.",
    properties);

}  // namespace protocol

VANZEL_PLUGIN_SDK_END_NAMESPACE
