/*
 * Defines the Python class PollOutcome over the variant PyPollOutcome, which Python code cannot
 * construct directly. Each of five static factories parses its keyword arguments through a list of
 * binding rules, and its build function returns one alternative of the variant. Pending and
 * Checkpoint share RunningFields and one parameter list, Cancelled and Final share TerminalFields,
 * and Error stands alone. On the read side every property answers on every variant: by_variant
 * sends a getter to the running, terminal or error handler, and a field the variant lacks reads as
 * None. Scores cross in both directions as mirror records through the ScoreReport conversions.
 */
#include "returns/poll_outcome.hpp"

#include "binding/entry_points.hpp"
#include "binding/outputs.hpp"
#include "binding/rules/float_rule.hpp"
#include "binding/rules/string_rule.hpp"
#include "returns/score_report.hpp"
#include "shell/no_constructor.hpp"
#include "shell/property.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace python {

namespace {

namespace out = binding::output;
using binding::OptionalRule;
using binding::Parameters;

// ---- factories ----------------------------------------------------------------------------

constexpr std::string_view running_names[] = {"latest_assembly", "progress", "stage", "score"};
// Each names array is shared by every factory of its group, so the two running factories and the
// two terminal factories take the same keywords in the same order.
constexpr std::string_view terminal_names[] = {"assembly", "score"};
constexpr std::string_view error_names[] = {"code", "message", "details"};
// Interned once at namespace scope and referenced by the constexpr descriptions below, so these
// objects must outlive every factory call.
binding::KeywordNames running_interned{running_names};
binding::KeywordNames terminal_interned{terminal_names};
binding::KeywordNames error_interned{error_names};

using RunningParameters =
    Parameters<OptionalRule<binding::ByteStringRule>, OptionalRule<binding::F32Rule>,
               OptionalRule<binding::StringRule>, OptionalRule<ScoreReportMirrorRule>>;
using TerminalParameters = Parameters<binding::ByteStringRule, OptionalRule<ScoreReportMirrorRule>>;

// The outer braces initialize the alternative and the inner ones build its RunningFields in the
// order latest_assembly, progress, stage, score. That order has to match running_names and
// RunningParameters. Any argument left out arrives as an empty optional.
template <class Variant>
PyPollOutcome build_running(std::optional<binding::ByteString> latest_assembly,
                            std::optional<float> progress, std::optional<std::string> stage,
                            std::optional<proto::plugin::ScoreReport> score) {
    return Variant{{std::move(latest_assembly), progress, std::move(stage), std::move(score)}};
}

// Same scheme for Cancelled and Final: assembly is always present and score is optional, matching
// terminal_names and TerminalParameters.
template <class Variant>
PyPollOutcome build_terminal(binding::ByteString assembly,
                             std::optional<proto::plugin::ScoreReport> score) {
    return Variant{{std::move(assembly), std::move(score)}};
}

// The trailing 0 equals the count of leading parameters not wrapped in OptionalRule, which is none
// for the running group. So pending() with no arguments gives a Pending whose fields are all
// empty.
struct PendingFactory {
    static constexpr binding::FunctionDescription description{"PollOutcome", "pending",
                                                              running_names, running_interned, 0};
    using Parameters = RunningParameters;
    // Points at the instantiation for Pending; CheckpointFactory differs only in the alternative
    // it names.
    static constexpr auto build = build_running<Pending>;
};

struct CheckpointFactory {
    static constexpr binding::FunctionDescription description{"PollOutcome", "checkpoint",
                                                              running_names, running_interned, 0};
    using Parameters = RunningParameters;
    static constexpr auto build = build_running<Checkpoint>;
};

// Here the trailing 1 covers assembly, the only rule not wrapped in OptionalRule, so
// cancelled(score=...) without an assembly fails in argument parsing.
struct CancelledFactory {
    static constexpr binding::FunctionDescription description{"PollOutcome", "cancelled",
                                                              terminal_names, terminal_interned, 1};
    using Parameters = TerminalParameters;
    static constexpr auto build = build_terminal<Cancelled>;
};

struct FinalFactory {
    static constexpr binding::FunctionDescription description{"PollOutcome", "final_",
                                                              terminal_names, terminal_interned, 1};
    using Parameters = TerminalParameters;
    static constexpr auto build = build_terminal<Final>;
};

// All three error rules are unwrapped and the trailing 3 matches them, so code, message and
// details must all be given. details is a dict parsed by StringMapRule.
struct ErrorFactory {
    static constexpr binding::FunctionDescription description{"PollOutcome", "error", error_names,
                                                              error_interned, 3};
    using Parameters =
        binding::Parameters<binding::StringRule, binding::StringRule, binding::StringMapRule>;
    static PyPollOutcome build(std::string code, std::string message, binding::StringMap details) {
        return Error{std::move(code), std::move(message), std::move(details)};
    }
};

// Attached as static methods of PollOutcome. The Python name final_ has a trailing underscore, and
// the empty entry ends the table.
PyMethodDef factories[] = {
    binding::factory_method<PyPollOutcome, PendingFactory>(
        "pending",
        "pending(latest_assembly=None, progress=None, stage=None, score=None)\n--\n\nStream "
        "still running; `latest_assembly` is a discardable preview frame."),
    binding::factory_method<PyPollOutcome, CheckpointFactory>(
        "checkpoint",
        "checkpoint(latest_assembly=None, progress=None, stage=None, score=None)\n--\n\n"
        "Accepted intermediate the host commits while the stream keeps running."),
    binding::factory_method<PyPollOutcome, CancelledFactory>(
        "cancelled",
        "cancelled(assembly, score=None)\n--\n\nStream stopped at host request, returning a "
        "usable working pose."),
    binding::factory_method<PyPollOutcome, FinalFactory>(
        "final_",
        "final_(assembly, score=None)\n--\n\nStream finished successfully; `assembly` is the "
        "definitive output."),
    binding::factory_method<PyPollOutcome, ErrorFactory>(
        "error", "error(code, message, details)\n--\n\nOp-level failure."),
    {},
};

// ---- properties: every variant answers every property -------------------------------------

// Calls `running`, `terminal` or `error` with the fields of the outcome's variant.
template <class Running, class Terminal, class Failed>
PyObject* by_variant(const PyPollOutcome& outcome, Running running, Terminal terminal,
                     Failed failed) {
    // Pending and Checkpoint go to the same running handler and Cancelled and Final to the
    // terminal one. A getter therefore cannot tell the two members of a pair apart; only kind can.
    if (const auto* fields = std::get_if<Pending>(&outcome)) return running(*fields);
    if (const auto* fields = std::get_if<Checkpoint>(&outcome)) return running(*fields);
    if (const auto* fields = std::get_if<Cancelled>(&outcome)) return terminal(*fields);
    if (const auto* fields = std::get_if<Final>(&outcome)) return terminal(*fields);
    // Anything that is none of the four checked alternatives reaches std::get<Error>, which throws
    // std::bad_variant_access if the outcome holds some other alternative.
    return failed(std::get<Error>(outcome));
}

// The answer of a variant that does not have the field.
constexpr auto no_field = [](const auto&) { return out::none(); };

// An absent score reads as None rather than as an empty ScoreReport. A present one is copied into
// a new ScoreReport object.
PyObject* score_of(const std::optional<proto::plugin::ScoreReport>& score) {
    return score ? score_report_from_mirror(*score) : out::none();
}

// Reads the discriminant through kind_name, so it works on every variant without by_variant.
PyObject* kind(const PyPollOutcome& outcome) {
    return out::from_text(kind_name(outcome));
}

// Running outcomes return None when no preview frame was given. Terminal outcomes always return
// bytes, because build_terminal requires an assembly.
PyObject* assembly(const PyPollOutcome& outcome) {
    return by_variant(
        outcome,
        [](const RunningFields& f) {
            return out::from_optional(f.latest_assembly, out::from_bytes);
        },
        [](const TerminalFields& f) { return out::from_bytes(f.assembly); }, no_field);
}

// Only running outcomes carry progress. The value is returned as stored, with no check that it
// lies in [0, 1].
PyObject* progress(const PyPollOutcome& outcome) {
    return by_variant(
        outcome,
        [](const RunningFields& f) { return out::from_optional(f.progress, out::from_f32); },
        no_field, no_field);
}

PyObject* stage(const PyPollOutcome& outcome) {
    return by_variant(
        outcome, [](const RunningFields& f) { return out::from_optional(f.stage, out::from_text); },
        no_field, no_field);
}

// Running and terminal fields both hold an optional score, so only Error always answers None.
PyObject* score(const PyPollOutcome& outcome) {
    return by_variant(
        outcome, [](const RunningFields& f) { return score_of(f.score); },
        [](const TerminalFields& f) { return score_of(f.score); }, no_field);
}

// error_code and error_message return None on the four non-error variants through no_field.
PyObject* error_code(const PyPollOutcome& outcome) {
    return by_variant(outcome, no_field, no_field,
                      [](const Error& e) { return out::from_text(e.code); });
}

PyObject* error_message(const PyPollOutcome& outcome) {
    return by_variant(outcome, no_field, no_field,
                      [](const Error& e) { return out::from_text(e.message); });
}

// Unlike the other error getters, a non-Error outcome yields an empty dict, not None. The static
// empty map is built once and serves every such read.
PyObject* error_details(const PyPollOutcome& outcome) {
    static const binding::StringMap no_details;
    const auto* failed = std::get_if<Error>(&outcome);
    return out::from_string_map(failed != nullptr ? failed->details : no_details);
}

PyGetSetDef properties[] = {
    shell::property<PyPollOutcome, kind>(
        "kind",
        "Variant discriminant: one of `\"pending\"`, `\"checkpoint\"`,\n`\"cancelled\"`, "
        "`\"final\"`, `\"error\"`."),
    shell::property<PyPollOutcome, assembly>(
        "assembly",
        "Working assembly bytes, regardless of variant. `Pending` / `Checkpoint`\nmay omit it "
        "(`None`); `Cancelled` / `Final` always carry it; `Error`\nhas none."),
    shell::property<PyPollOutcome, progress>(
        "progress",
        "Progress fraction in `[0.0, 1.0]` for `Pending` / `Checkpoint`; `None`\notherwise or "
        "when the plugin does not track it."),
    shell::property<PyPollOutcome, stage>(
        "stage",
        "Human-readable stage label for `Pending` / `Checkpoint`; `None`\notherwise or when "
        "the plugin does not provide one."),
    shell::property<PyPollOutcome, score>(
        "score",
        "Warm score of the outcome's assembly, if the plugin scored it. `None`\nfor `Error`."),
    shell::property<PyPollOutcome, error_code>(
        "error_code", "Machine-readable error code for the `Error` variant; `None` otherwise."),
    shell::property<PyPollOutcome, error_message>(
        "error_message", "Human-readable error message for the `Error` variant; `None` otherwise."),
    shell::property<PyPollOutcome, error_details>(
        "error_details", "Structured error detail map for the `Error` variant; empty otherwise."),
    {},
};

}  // namespace

// shell::no_constructor makes PollOutcome() fail, so the factories are the only way to build an
// outcome from Python.
const shell::ClassDef poll_outcome_class = shell::class_def<PyPollOutcome>(
    shell::ClassId::PollOutcome, "PollOutcome", "vanzel_plugin_sdk.PollOutcome",
    "Python-constructible poll outcome. Build one of the five terminals/states\nvia the "
    "`#[staticmethod]` factories; the host reads the variant back via\n`kind` plus the "
    "per-field getters.",
    properties, factories, &shell::no_constructor, nullptr);

}  // namespace python

VANZEL_PLUGIN_SDK_END_NAMESPACE
