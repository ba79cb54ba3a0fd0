/// @file
/// The plugin wire messages for a native host (schema: share/vanzel_plugin_sdk/vanzel_plugin.proto,
/// package proto.plugin): records encoded to and decoded from the bytes that vanzel_plugin_wire and
/// any other runtime of the schema read and write. Included by nothing else; it includes host.hpp.
///
/// The rules of host.hpp hold here: every function is noexcept, needs an initialised runtime, the
/// interpreter lock held and no exception pending, and reports failure the C API's way (false, an
/// empty optional or nullptr, with a Python exception set), leaving what the caller passed as it
/// was. Encoding fails for lack of memory (MemoryError), from a live object for an object of
/// another class (TypeError), and with ValueError for what no reader would accept: a message
/// longer than 2 GiB less one byte (2,147,483,647 bytes, the official runtimes' limit), and, in a
/// record the host made, a string field (a map's key or value included) that is not well-formed
/// UTF-8 or a PollOutcome valueless by exception. Bytes that are refused give ValueError, saying
/// what was wrong and at which byte: malformed wire data, more than 2,147,483,647 bytes, invalid
/// UTF-8 in a string, a uint32 field or an entity id (of a ResidueRef, alone or in a context)
/// that does not fit 32 bits (other runtimes keep the low bits), a PollOutcome that holds none of
/// its states. Everything else that other runtimes accept is accepted with the same meaning,
/// unknown fields included (they are skipped).
#pragma once

#include "vanzel_plugin_sdk/host.hpp"

#include <cstddef>
#include <optional>
#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

/// @name Encoding records
/// @{

/// Appends the message of `record` to `out`: exactly what the official C++ runtime's deterministic
/// serialisation gives, as does its pure-Python runtime (fields in number order, the entries of a
/// map ordered by key, bytewise); upb, the default backend of the official Python package, puts
/// a key after the longer keys that it is a prefix of ("ab" before "a"), so its bytes differ
/// there, never what they mean. On failure `out` is as it was.
[[nodiscard]] bool encode(const protocol::ResidueRef& record, std::string& out) noexcept;
[[nodiscard]] bool encode(const protocol::DispatchContext& record, std::string& out) noexcept;
[[nodiscard]] bool encode(const python::PyPollOutcome& record, std::string& out) noexcept;
[[nodiscard]] bool encode(const proto::plugin::ScoreReport& record, std::string& out) noexcept;
[[nodiscard]] bool encode(const proto::plugin::ResidueTermScores& record,
                          std::string& out) noexcept;
[[nodiscard]] bool encode(const proto::plugin::BonusContribution& record,
                          std::string& out) noexcept;
/// @}

/// Appends the message of a live instance of any of the module's six classes, read under its
/// shared borrow, without copying its record. `object` is borrowed; anything else gets the
/// TypeError of vanzel_plugin_wire.encode.
[[nodiscard]] bool encode_object(PyObject* object, std::string& out) noexcept;

/// @name Decoding records
/// @{

/// The record that a message holds.
[[nodiscard]] std::optional<protocol::ResidueRef> decode_residue_ref(const void* data,
                                                                     std::size_t size) noexcept;
[[nodiscard]] std::optional<protocol::DispatchContext> decode_dispatch_context(
    const void* data, std::size_t size) noexcept;
[[nodiscard]] std::optional<python::PyPollOutcome> decode_poll_outcome(const void* data,
                                                                       std::size_t size) noexcept;
[[nodiscard]] std::optional<proto::plugin::ScoreReport> decode_score_report(
    const void* data, std::size_t size) noexcept;
[[nodiscard]] std::optional<proto::plugin::ResidueTermScores> decode_residue_term_scores(
    const void* data, std::size_t size) noexcept;
[[nodiscard]] std::optional<proto::plugin::BonusContribution> decode_bonus_contribution(
    const void* data, std::size_t size) noexcept;
/// @}

/// A new DispatchContext object straight from the bytes of a wire DispatchContext, with no
/// Python object per residue (as make_dispatch_context makes one from a record).
[[nodiscard]] PyObject* make_dispatch_context(const void* data, std::size_t size) noexcept;

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
