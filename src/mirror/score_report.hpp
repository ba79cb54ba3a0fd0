// proto::plugin::ScoreReport: a raw, unweighted score breakdown. The arrays align to
// `term_names` by contract between plugin and host; nothing here enforces it.
#pragma once

#include "mirror/bonus_contribution.hpp"
#include "mirror/residue_term_scores.hpp"

#include <string>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace proto::plugin {

struct ScoreReport {
    std::vector<std::string> term_names;
    std::vector<float> whole_pose_terms;
    std::vector<ResidueTermScores> per_residue_terms;
    std::vector<BonusContribution> bonus_breakdown;
};

}  // namespace proto::plugin

VANZEL_PLUGIN_SDK_END_NAMESPACE
