// The native host's API (include/vanzel_plugin_sdk/host.hpp): contexts made and outcomes read
// natively, around the same class objects and instances as the Python surface.
#include "vanzel_plugin_sdk/host.hpp"

#include "host/host_calls.hpp"
#include "returns/poll_outcome.hpp"
#include "returns/score_report.hpp"

#include <optional>
#include <utility>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

const char* version() noexcept {
    return VANZEL_PLUGIN_SDK_VERSION_STRING;
}

PyObject* make_dispatch_context(const protocol::DispatchContext& context) noexcept {
    host::check_calling_rules();
    return shell::guard(
        [&context] { return host::make_context(protocol::DispatchContext(context)); });
}

PyObject* make_dispatch_context(protocol::DispatchContext&& context) noexcept {
    host::check_calling_rules();
    return shell::guard([&context] { return host::make_context(std::move(context)); });
}

// The copies are made straight into the optional that the caller receives: an optional made
// empty first and filled after would be cleared and tested on every read.
std::optional<python::PyPollOutcome> read_poll_outcome(PyObject* object) noexcept {
    return host::read_instance<python::PyPollOutcome>(
        object, [](const python::PyPollOutcome& record) {
            return std::optional<python::PyPollOutcome>(std::in_place, record);
        });
}

std::optional<proto::plugin::ScoreReport> read_score_report(PyObject* object) noexcept {
    return host::read_instance<python::PyScoreReport>(
        object, [](const python::PyScoreReport& record) {
            return std::optional<proto::plugin::ScoreReport>(std::in_place, record.mirror);
        });
}

bool borrow_poll_outcome(PyObject* object, PollOutcomeReader read, void* state) noexcept {
    return host::borrow_instance<python::PyPollOutcome>(
        object, "borrow_poll_outcome",
        [&](const python::PyPollOutcome& record) { read(record, state); });
}

bool borrow_score_report(PyObject* object, ScoreReportReader read, void* state) noexcept {
    return host::borrow_instance<python::PyScoreReport>(
        object, "borrow_score_report",
        [&](const python::PyScoreReport& record) { read(record.mirror, state); });
}

VANZEL_PLUGIN_SDK_END_NAMESPACE
