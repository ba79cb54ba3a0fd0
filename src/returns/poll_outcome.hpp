// python::PyPollOutcome: what a plugin answers at one poll. Exactly one of five variants, fixed
// for the life of the object.
#pragma once

#include "binding/rules/byte_string_rule.hpp"
#include "binding/rules/string_map_rule.hpp"
#include "mirror/score_report.hpp"
#include "shell/class_def.hpp"

#include <optional>
#include <string>
#include <variant>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace python {

// The fields of a stream that is still running (Pending, Checkpoint). Absent is distinct from
// empty for the assembly and the stage.
struct RunningFields {
    std::optional<binding::ByteString> latest_assembly;
    std::optional<float> progress;
    std::optional<std::string> stage;
    std::optional<proto::plugin::ScoreReport> score;
};

// The fields of a stream that has stopped with a pose (Cancelled, Final).
struct TerminalFields {
    binding::ByteString assembly;
    std::optional<proto::plugin::ScoreReport> score;
};

struct Pending : RunningFields {};
struct Checkpoint : RunningFields {};
struct Cancelled : TerminalFields {};
struct Final : TerminalFields {};
struct Error {
    std::string code;
    std::string message;
    binding::StringMap details;
};

// Declared in variant order: pending, checkpoint, cancelled, final, error.
using PyPollOutcome = std::variant<Pending, Checkpoint, Cancelled, Final, Error>;

extern const shell::ClassDef poll_outcome_class;

}  // namespace python

template <>
struct shell::ClassOf<python::PyPollOutcome> {
    static constexpr ClassId id = ClassId::PollOutcome;
};

VANZEL_PLUGIN_SDK_END_NAMESPACE
