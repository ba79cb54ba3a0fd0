// The bridge: what an extension module built beside this one (vanzel_plugin_wire) needs to act on
// this module's instances natively. The execution step leaves it in the interpreter's own dict
// (PyInterpreterState_GetDict), which no attribute of any module leads to, as a capsule pointing
// at one static Bridge under the key kBridgeName (a second copy of the module under
// kBridgeName ".1", and so on); the sibling takes it from there after importing the module. The
// module's surface stays as it is: no attribute, no exported symbol, no per-module state. The
// dict is not out of reach, though: from 3.13 the collector tracks it, so gc.get_objects() finds
// it (before, ctypes does), and code that goes looking can remove the bridge; the sibling's
// import then fails and says so.
//
// The sibling reads and builds records with its own copy of the instance layout code
// (instance.hpp), so the bridge also says what that layout is in this build; the sibling uses
// it only when its own is the same.
#pragma once

#include "receive/dispatch_context.hpp"
#include "receive/residue_ref.hpp"
#include "returns/bonus_contribution.hpp"
#include "returns/poll_outcome.hpp"
#include "returns/residue_term_scores.hpp"
#include "returns/score_report.hpp"
#include "shell/class_id.hpp"
#include "shell/instance.hpp"

#include <cstddef>
#include <cstdint>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

struct InstanceLayout {
    std::size_t instance_size;
    std::size_t record_size;
    std::size_t record_alignment;
};

template <class Record>
constexpr InstanceLayout layout_of() {
    return {sizeof(Instance<Record>), sizeof(Record), alignof(Record)};
}

#define VANZEL_STRINGIZE_2(x) #x
#define VANZEL_STRINGIZE(x) VANZEL_STRINGIZE_2(x)

struct Bridge {
    // Raised whenever the members below change.
    static constexpr std::uint32_t kVersion = 1;
    // The build: the SDK's version and the inline namespace (Python major.minor, C++ library).
    static constexpr const char* kBuild =
        VANZEL_PLUGIN_SDK_VERSION_STRING "/" VANZEL_STRINGIZE(VANZEL_PLUGIN_SDK_ABI_NAMESPACE);
    // The layout of each class's instances, by ClassId.
    static constexpr InstanceLayout kLayouts[kClassCount] = {
        layout_of<protocol::ResidueRef>(),        layout_of<protocol::DispatchContext>(),
        layout_of<python::PyPollOutcome>(),       layout_of<python::PyScoreReport>(),
        layout_of<python::PyResidueTermScores>(), layout_of<python::PyBonusContribution>(),
    };

    std::uint32_t version;
    const char* build;
    const InstanceLayout* layouts;
    // The class objects of the runtime, by ClassId (borrowed; filled by the execution step).
    PyTypeObject* const* classes;
};

// The capsule's name, and its key in the interpreter's dict (a second copy's is this name and
// ".1", and so on).
inline constexpr const char* kBridgeName = "vanzel_plugin_sdk.bridge";

// Leaves the bridge in the calling interpreter's dict: true, or false with an exception set.
bool publish_bridge();

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
