/// @file
/// The receive direction's records, what a host hands a plugin: plain C++17 values (copying is
/// deep), with the field names of the Python classes `ResidueRef` and `DispatchContext`.
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"

#include <cstdint>
#include <optional>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace protocol {

/// One residue inside one entity. Mirrors the host's wire record proto::plugin::ResidueRef field
/// for field.
struct ResidueRef {
    std::uint32_t entity_id = 0;
    std::uint32_t residue_index = 0;
};

/// Where an operation was triggered, captured by the orchestrator at trigger time and frozen for
/// the life of the stream.
struct DispatchContext {
    std::optional<std::uint32_t> focused_entity_id;  ///< absent in session mode
    std::vector<ResidueRef> selection;
    std::vector<ResidueRef> designable;  ///< the puzzle's design mask
};

}  // namespace protocol

VANZEL_PLUGIN_SDK_END_NAMESPACE
