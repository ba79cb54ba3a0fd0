// proto::plugin::BonusContribution: one labelled puzzle-objective bonus, as the host's wire
// message carries it. A plain value: copying it copies everything.
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"

#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace proto::plugin {

struct BonusContribution {
    std::string kind;   // internal name of the filter that produced the bonus
    float value = 0.f;  // raw, unweighted energy contribution
};

}  // namespace proto::plugin

VANZEL_PLUGIN_SDK_END_NAMESPACE
