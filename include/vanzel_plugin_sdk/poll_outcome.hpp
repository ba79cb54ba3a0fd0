/// @file
/// python::PyPollOutcome, the record behind the Python class `PollOutcome`: what a plugin answers
/// at one poll, exactly one of five variants. Plain C++17 values; copying is deep.
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"
#include "vanzel_plugin_sdk/score_report.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace python {

/// The bytes of an assembly.
using ByteString = std::vector<std::uint8_t>;

/// Text-to-text map with unique keys, kept in the order in which keys were first given (an
/// error's details). Iterates as std::pair<std::string, std::string>.
class StringMap {
  public:
    using Entry = std::pair<std::string, std::string>;

    void reserve(std::size_t count) { entries_.reserve(count); }
    /// Appends a pair whose key the caller knows to be new.
    void append(std::string key, std::string value) {
        entries_.emplace_back(std::move(key), std::move(value));
    }
    /// Merges pairs that spell the same key: the first keeps its place and the last value wins.
    void merge_duplicate_keys();

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

  private:
    std::vector<Entry> entries_;
};

/// The fields of a stream that is still running (Pending, Checkpoint). Absent is distinct from
/// empty for the assembly and the stage.
struct RunningFields {
    std::optional<ByteString> latest_assembly;
    std::optional<float> progress;
    std::optional<std::string> stage;
    std::optional<proto::plugin::ScoreReport> score;
};

/// The fields of a stream that has stopped with a pose (Cancelled, Final).
struct TerminalFields {
    ByteString assembly;
    std::optional<proto::plugin::ScoreReport> score;
};

struct Pending : RunningFields {};
struct Checkpoint : RunningFields {};
struct Cancelled : TerminalFields {};
struct Final : TerminalFields {};
struct Error {
    std::string code;
    std::string message;
    StringMap details;
};

/// Declared in variant order: pending, checkpoint, cancelled, final, error.
using PyPollOutcome = std::variant<Pending, Checkpoint, Cancelled, Final, Error>;

/// The outcome's kind as the Python property `kind` spells it: "pending", "checkpoint",
/// "cancelled", "final" or "error" ("valueless" for a variant left without a value by a throwing
/// assignment, which no outcome read from Python ever is). Needs no lock.
inline const char* kind_name(const PyPollOutcome& outcome) noexcept {
    constexpr const char* names[] = {"pending", "checkpoint", "cancelled", "final", "error"};
    static_assert(std::variant_size_v<PyPollOutcome> == std::size(names));
    return outcome.index() < std::size(names) ? names[outcome.index()] : "valueless";
}

}  // namespace python

VANZEL_PLUGIN_SDK_END_NAMESPACE
