// The wire messages, described once: for every record that travels, its message's name and,
// per field, the field number, its name and type as schema/vanzel_plugin.proto declares them,
// and where the value lives in the record. The encoder and the decoder walk these tables; no
// code is written per field. A test compares every table with the schema file.
//
// The member's C++ type gives the field's shape:
//   T                   singular with implicit presence: a zero, empty or +0.0 value is not
//                       written, and reads back as such;
//   std::optional<T>    singular with explicit presence (`optional` in the schema, or a
//                       message-typed field): written whenever present, empty or not;
//   std::vector<T>      repeated (floats packed), except the bytes of a ByteString, which are
//                       one `bytes` value;
//   python::StringMap   a `map<string, string>`.
// Adding a field: give it the next free number in the schema and a line here; old readers skip
// it, and a reader of the new field meets its absence in old bytes as the shape's empty value.
#pragma once

#include "vanzel_plugin_sdk/poll_outcome.hpp"
#include "vanzel_plugin_sdk/protocol.hpp"
#include "vanzel_plugin_sdk/score_report.hpp"

#include <cstdint>
#include <tuple>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

// A field's type as the schema names it.
enum class FieldType { kUint32, kUint64, kFloat, kString, kBytes, kMessage, kMap };

// One field of a message: number, type and the record member that holds it.
template <std::uint32_t Number, FieldType Type, auto Member>
struct Field {
    static constexpr std::uint32_t number = Number;
    static constexpr FieldType type = Type;
    static constexpr auto member = Member;
    const char* name;
};

// One member of the message's `oneof`: the record is a std::variant, and the field holds its
// alternative `Index` as a message of that alternative's type.
template <std::uint32_t Number, std::size_t Index>
struct Alternative {
    static constexpr std::uint32_t number = Number;
    static constexpr std::size_t index = Index;
    const char* name;
};

// Message<Record>::name and ::fields, in field-number order.
template <class Record>
struct Message;

template <>
struct Message<protocol::ResidueRef> {
    static constexpr const char* name = "ResidueRef";
    static constexpr auto fields = std::make_tuple(
        Field<1, FieldType::kUint64, &protocol::ResidueRef::entity_id>{"entity_id"},
        Field<2, FieldType::kUint32, &protocol::ResidueRef::residue_index>{"residue_index"});
};

// The same message as the residue of a score row, whose entity id has 64 bits.
template <>
struct Message<proto::plugin::ResidueTermScores::Residue> {
    using Residue = proto::plugin::ResidueTermScores::Residue;
    static constexpr const char* name = "ResidueRef";
    static constexpr auto fields =
        std::make_tuple(Field<1, FieldType::kUint64, &Residue::entity_id>{"entity_id"},
                        Field<2, FieldType::kUint32, &Residue::residue_index>{"residue_index"});
};

template <>
struct Message<proto::plugin::ResidueTermScores> {
    using Row = proto::plugin::ResidueTermScores;
    static constexpr const char* name = "ResidueTermScores";
    static constexpr auto fields =
        std::make_tuple(Field<1, FieldType::kMessage, &Row::residue>{"residue"},
                        Field<2, FieldType::kFloat, &Row::terms>{"terms"});
};

template <>
struct Message<proto::plugin::BonusContribution> {
    using Bonus = proto::plugin::BonusContribution;
    static constexpr const char* name = "BonusContribution";
    static constexpr auto fields =
        std::make_tuple(Field<1, FieldType::kString, &Bonus::kind>{"kind"},
                        Field<2, FieldType::kFloat, &Bonus::value>{"value"});
};

template <>
struct Message<proto::plugin::ScoreReport> {
    using Report = proto::plugin::ScoreReport;
    static constexpr const char* name = "ScoreReport";
    static constexpr auto fields = std::make_tuple(
        Field<1, FieldType::kString, &Report::term_names>{"term_names"},
        Field<2, FieldType::kFloat, &Report::whole_pose_terms>{"whole_pose_terms"},
        Field<3, FieldType::kMessage, &Report::per_residue_terms>{"per_residue_terms"},
        Field<4, FieldType::kMessage, &Report::bonus_breakdown>{"bonus_breakdown"});
};

template <>
struct Message<protocol::DispatchContext> {
    using Context = protocol::DispatchContext;
    static constexpr const char* name = "DispatchContext";
    static constexpr auto fields = std::make_tuple(
        Field<1, FieldType::kUint32, &Context::focused_entity_id>{"focused_entity_id"},
        Field<2, FieldType::kMessage, &Context::selection>{"selection"},
        Field<3, FieldType::kMessage, &Context::designable>{"designable"});
};

// Pending and Checkpoint: the fields of a running stream.
struct RunningMessage {
    using Running = python::RunningFields;
    static constexpr auto fields =
        std::make_tuple(Field<1, FieldType::kBytes, &Running::latest_assembly>{"latest_assembly"},
                        Field<2, FieldType::kFloat, &Running::progress>{"progress"},
                        Field<3, FieldType::kString, &Running::stage>{"stage"},
                        Field<4, FieldType::kMessage, &Running::score>{"score"});
};

template <>
struct Message<python::Pending> : RunningMessage {
    static constexpr const char* name = "Pending";
};

template <>
struct Message<python::Checkpoint> : RunningMessage {
    static constexpr const char* name = "Checkpoint";
};

// Cancelled and Final: the fields of a stream that stopped with a pose.
struct TerminalMessage {
    using Terminal = python::TerminalFields;
    static constexpr auto fields =
        std::make_tuple(Field<1, FieldType::kBytes, &Terminal::assembly>{"assembly"},
                        Field<2, FieldType::kMessage, &Terminal::score>{"score"});
};

template <>
struct Message<python::Cancelled> : TerminalMessage {
    static constexpr const char* name = "Cancelled";
};

template <>
struct Message<python::Final> : TerminalMessage {
    static constexpr const char* name = "Final";
};

template <>
struct Message<python::Error> {
    using Error = python::Error;
    static constexpr const char* name = "Error";
    static constexpr auto fields =
        std::make_tuple(Field<1, FieldType::kString, &Error::code>{"code"},
                        Field<2, FieldType::kString, &Error::message>{"message"},
                        Field<3, FieldType::kMap, &Error::details>{"details"});
};

// The five states as the members of the `oneof state`, in the variant's order.
template <>
struct Message<python::PyPollOutcome> {
    static constexpr const char* name = "PollOutcome";
    static constexpr const char* oneof_name = "state";
    static constexpr auto fields = std::make_tuple(
        Alternative<1, 0>{"pending"}, Alternative<2, 1>{"checkpoint"},
        Alternative<3, 2>{"cancelled"}, Alternative<4, 3>{"final"}, Alternative<5, 4>{"error"});
};

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
