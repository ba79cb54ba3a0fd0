// The class table: one entry per class, in registration order.
#include "shell/class_def.hpp"

#include "receive/dispatch_context.hpp"
#include "receive/residue_ref.hpp"

namespace shell {

namespace {

// Indexed by ClassId; classes not yet part of the module are nullptr.
const ClassDef* const table[kClassCount] = {
    &protocol::residue_ref_class,
    &protocol::dispatch_context_class,
    nullptr,  // PollOutcome
    nullptr,  // ScoreReport
    nullptr,  // ResidueTermScores
    nullptr,  // BonusContribution
};

}  // namespace

const ClassDef* class_definition(ClassId id) noexcept {
    return table[static_cast<std::size_t>(id)];
}

}  // namespace shell
