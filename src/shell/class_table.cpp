// The class table: one entry per class, in registration order.
#include "shell/class_def.hpp"

#include "receive/dispatch_context.hpp"
#include "receive/residue_ref.hpp"
#include "returns/bonus_contribution.hpp"
#include "returns/poll_outcome.hpp"
#include "returns/residue_term_scores.hpp"
#include "returns/score_report.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

namespace {

// Indexed by ClassId.
const ClassDef* const table[kClassCount] = {
    &protocol::residue_ref_class,       &protocol::dispatch_context_class,
    &python::poll_outcome_class,        &python::score_report_class,
    &python::residue_term_scores_class, &python::bonus_contribution_class,
};

}  // namespace

const ClassDef* class_definition(ClassId id) noexcept {
    return table[static_cast<std::size_t>(id)];
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
