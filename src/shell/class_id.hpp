// The module's classes, in registration order (which is also the order of `__all__`).
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"

#include <cstddef>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

enum class ClassId : std::size_t {
    ResidueRef,
    DispatchContext,
    PollOutcome,
    ScoreReport,
    ResidueTermScores,
    BonusContribution,
};

inline constexpr std::size_t kClassCount = 6;

// Maps a native record to the class that wraps it; each record's header specialises it.
template <class Record>
struct ClassOf;

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
