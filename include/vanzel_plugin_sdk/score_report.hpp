/// @file
/// The plain mirror records of the host's wire messages for scores (`proto::plugin`): what the
/// Python classes `ScoreReport`, `ResidueTermScores` and `BonusContribution` hold. No behaviour;
/// copying is deep.
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace proto::plugin {

/// One labelled puzzle-objective bonus.
struct BonusContribution {
    std::string kind;   ///< internal name of the filter that produced the bonus
    float value = 0.f;  ///< raw, unweighted energy contribution
};

/// The residue of a score row: ResidueTermScores::Residue. Defined here rather than inside the
/// row: clang reads a nested record's member initialisers only once the enclosing record is
/// complete, and until then takes it for not default-constructible, which std::optional's
/// emplace() and std::tuple's default constructor would then remember.
struct ResidueTermScoresResidue {
    std::uint64_t entity_id = 0;
    std::uint32_t residue_index = 0;
};

/// The raw per-term scores of one residue.
struct ResidueTermScores {
    /// Present or absent as a whole.
    using Residue = ResidueTermScoresResidue;
    std::optional<Residue> residue;
    std::vector<float> terms;  ///< aligned to the report's term_names (not enforced)
};

/// A raw, unweighted score breakdown. The arrays align to `term_names` by contract between
/// plugin and host; nothing here enforces it.
struct ScoreReport {
    std::vector<std::string> term_names;
    std::vector<float> whole_pose_terms;
    std::vector<ResidueTermScores> per_residue_terms;
    std::vector<BonusContribution> bonus_breakdown;
};

}  // namespace proto::plugin

VANZEL_PLUGIN_SDK_END_NAMESPACE
