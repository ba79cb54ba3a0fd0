// protocol::DispatchContext's Python class (the record is in the public header).
#pragma once

#include "receive/residue_ref.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace protocol {

extern const shell::ClassDef dispatch_context_class;

}  // namespace protocol

template <>
struct shell::ClassOf<protocol::DispatchContext> {
    static constexpr ClassId id = ClassId::DispatchContext;
};

VANZEL_PLUGIN_SDK_END_NAMESPACE
