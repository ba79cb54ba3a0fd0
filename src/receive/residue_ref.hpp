// protocol::ResidueRef's Python class (the record is in the public header).
#pragma once

#include "shell/class_def.hpp"
#include "vanzel_plugin_sdk/protocol.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace protocol {

extern const shell::ClassDef residue_ref_class;

}  // namespace protocol

template <>
struct shell::ClassOf<protocol::ResidueRef> {
    static constexpr ClassId id = ClassId::ResidueRef;
};

VANZEL_PLUGIN_SDK_END_NAMESPACE
