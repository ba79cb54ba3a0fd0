// The codec's entry points for the records that travel on their own, one wire message each:
// the receive direction's ResidueRef and DispatchContext, the PollOutcome record, and the three
// score records. Plain C++: no Python object is touched.
#pragma once

#include "vanzel_plugin_sdk/poll_outcome.hpp"
#include "vanzel_plugin_sdk/protocol.hpp"
#include "vanzel_plugin_sdk/score_report.hpp"
#include "wire/decode_error.hpp"

#include <cstddef>
#include <cstdint>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

// The bytes of the record's message.
template <class Record>
std::size_t encoded_size(const Record& record);

// Writes the record's message at `out`, which has room for encoded_size(record) bytes; returns
// the byte after it. Throws std::bad_alloc only (while ordering a map's entries).
template <class Record>
char* encode(char* out, const Record& record);

// The record that the message in `data` holds; throws DecodeError when the bytes are refused,
// std::bad_alloc when memory runs out.
template <class Record>
Record decode(const std::uint8_t* data, std::size_t size);

#define VANZEL_WIRE_RECORDS(X)          \
    X(protocol::ResidueRef)             \
    X(protocol::DispatchContext)        \
    X(python::PyPollOutcome)            \
    X(proto::plugin::ScoreReport)       \
    X(proto::plugin::ResidueTermScores) \
    X(proto::plugin::BonusContribution)

#define VANZEL_WIRE_DECLARE(Record)                                  \
    extern template std::size_t encoded_size<Record>(const Record&); \
    extern template char* encode<Record>(char*, const Record&);      \
    extern template Record decode<Record>(const std::uint8_t*, std::size_t);
VANZEL_WIRE_RECORDS(VANZEL_WIRE_DECLARE)
#undef VANZEL_WIRE_DECLARE

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
