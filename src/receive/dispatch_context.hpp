// protocol::DispatchContext: where an operation was triggered, captured by the orchestrator at
// trigger time and frozen for the life of the stream.
#pragma once

#include "receive/residue_ref.hpp"

#include <optional>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace protocol {

struct DispatchContext {
    std::optional<std::uint32_t> focused_entity_id;  // absent in session mode
    std::vector<ResidueRef> selection;
    std::vector<ResidueRef> designable;  // the puzzle's design mask
};

extern const shell::ClassDef dispatch_context_class;

}  // namespace protocol

template <>
struct shell::ClassOf<protocol::DispatchContext> {
    static constexpr ClassId id = ClassId::DispatchContext;
};

VANZEL_PLUGIN_SDK_END_NAMESPACE
