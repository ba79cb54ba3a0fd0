// protocol::ResidueRef: one residue inside one entity. Mirrors the host's wire record
// proto::plugin::ResidueRef field for field.
#pragma once

#include "shell/class_def.hpp"

#include <cstdint>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace protocol {

struct ResidueRef {
    std::uint32_t entity_id = 0;
    std::uint32_t residue_index = 0;
};

extern const shell::ClassDef residue_ref_class;

}  // namespace protocol

template <>
struct shell::ClassOf<protocol::ResidueRef> {
    static constexpr ClassId id = ClassId::ResidueRef;
};

VANZEL_PLUGIN_SDK_END_NAMESPACE
