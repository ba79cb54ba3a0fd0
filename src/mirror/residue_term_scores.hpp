// proto::plugin::ResidueTermScores: the raw per-term scores of one residue.
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"

#include <cstdint>
#include <optional>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace proto::plugin {

struct ResidueTermScores {
    // Present or absent as a whole.
    struct Residue {
        std::uint64_t entity_id = 0;
        std::uint32_t residue_index = 0;
    };
    std::optional<Residue> residue;
    std::vector<float> terms;  // aligned to the report's term_names (not enforced)
};

}  // namespace proto::plugin

VANZEL_PLUGIN_SDK_END_NAMESPACE
