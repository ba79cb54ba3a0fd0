// The worker service's envelopes (schema/vanzel_plugin_worker.proto) as plain records, described
// for the wire codec as the records of vanzel_plugin.proto are (wire/messages.hpp), so that one
// encoder and one decoder carry both. Two fields take the codec's nearest type, with the same
// bytes on the wire: the bool `poll` as a uint32 holding 0 or 1, and the int64 `pid` as a uint64
// (a pid is never negative).
#pragma once

#include "vanzel_plugin_sdk/poll_outcome.hpp"
#include "vanzel_plugin_sdk/protocol.hpp"
#include "wire/messages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

struct WorkerInfo {
    std::vector<std::string> plugins;
    std::string sdk_version;
    std::uint32_t protocol_version = 0;
    std::uint64_t pid = 0;
    std::uint32_t max_streams = 0;
};

struct StartStreamRequest {
    std::string plugin;
    std::optional<protocol::DispatchContext> context;
    python::StringMap params;
    std::uint32_t poll = 0;
};

struct StreamHandle {
    std::uint64_t stream_id = 0;
    std::optional<python::PyPollOutcome> first;
};

// StreamRef and PollRequest: a stream's id only.
struct StreamRef {
    std::uint64_t stream_id = 0;
};

struct UpdateStreamRequest {
    std::uint64_t stream_id = 0;
    python::StringMap params;
};

// The protocol this runner speaks (WorkerInfo.protocol_version).
constexpr std::uint32_t kProtocolVersion = 1;

// The bytes of a record's message (throws wire::EncodeError, std::bad_alloc).
template <class Record>
std::string encode_envelope(const Record& record);
// The record in `bytes` (throws wire::DecodeError, std::bad_alloc).
template <class Record>
Record decode_envelope(const std::string& bytes);

}  // namespace runner

namespace wire {

template <>
struct Message<runner::WorkerInfo> {
    using Info = runner::WorkerInfo;
    static constexpr const char* name = "WorkerInfo";
    static constexpr auto fields =
        std::make_tuple(Field<1, FieldType::kString, &Info::plugins>{"plugins"},
                        Field<2, FieldType::kString, &Info::sdk_version>{"sdk_version"},
                        Field<3, FieldType::kUint32, &Info::protocol_version>{"protocol_version"},
                        Field<4, FieldType::kUint64, &Info::pid>{"pid"},
                        Field<5, FieldType::kUint32, &Info::max_streams>{"max_streams"});
};

template <>
struct Message<runner::StartStreamRequest> {
    using Request = runner::StartStreamRequest;
    static constexpr const char* name = "StartStreamRequest";
    static constexpr auto fields =
        std::make_tuple(Field<1, FieldType::kString, &Request::plugin>{"plugin"},
                        Field<2, FieldType::kMessage, &Request::context>{"context"},
                        Field<3, FieldType::kMap, &Request::params>{"params"},
                        Field<4, FieldType::kUint32, &Request::poll>{"poll"});
};

template <>
struct Message<runner::StreamHandle> {
    using Handle = runner::StreamHandle;
    static constexpr const char* name = "StreamHandle";
    static constexpr auto fields =
        std::make_tuple(Field<1, FieldType::kUint64, &Handle::stream_id>{"stream_id"},
                        Field<2, FieldType::kMessage, &Handle::first>{"first"});
};

template <>
struct Message<runner::StreamRef> {
    static constexpr const char* name = "StreamRef";
    static constexpr auto fields =
        std::make_tuple(Field<1, FieldType::kUint64, &runner::StreamRef::stream_id>{"stream_id"});
};

template <>
struct Message<runner::UpdateStreamRequest> {
    using Request = runner::UpdateStreamRequest;
    static constexpr const char* name = "UpdateStreamRequest";
    static constexpr auto fields =
        std::make_tuple(Field<1, FieldType::kUint64, &Request::stream_id>{"stream_id"},
                        Field<2, FieldType::kMap, &Request::params>{"params"});
};

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
