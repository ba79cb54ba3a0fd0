/*
 * Converts the worker service's envelope records to message bytes and back, using the wire codec's
 * field descriptions for each record. Encoding measures the message first, refuses one above the
 * readers' size limit, then writes into a string reserved to exactly that size. Decoding refuses
 * an oversized input before parsing anything, then reads and finishes the record. Other files can
 * use only the explicit instantiations at the end: the three request types are encoded, the three
 * replies decoded.
 */
#include "runner/envelopes.hpp"

#include "wire/codec.hpp"
#include "wire/decoder.hpp"
#include "wire/encoder.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

template <class Record>
std::string encode_envelope(const Record& record) {
    wire::MessageSizes sizes;
    // `sizes` is filled by this measuring pass and handed to write_message, so both passes must
    // see the same unchanged record.
    const std::size_t size = wire::message_size(record, sizes);
    if (size > wire::kMaxMessageSize) {
        throw wire::EncodeError(std::string(wire::Message<Record>::name) + ": a message of " +
                                std::to_string(size) + " bytes is longer than readers accept");
    }
    std::string out;
    out.reserve(size);
    wire::encoder::StringOut string(out);
    string.flush(wire::write_message(string.start(), string, record, sizes));
    return out;
}

template <class Record>
Record decode_envelope(const std::string& bytes) {
    // The limit is checked on the raw length before any parsing, the same limit the encoder keeps.
    if (bytes.size() > wire::kMaxMessageSize) {
        throw wire::DecodeError(wire::Message<Record>::name, nullptr, "a message too long to read",
                                wire::kMaxMessageSize);
    }
    wire::Reader in(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    Record record;
    wire::read_message(in, in.end(), record);
    wire::finish_message(record);
    return record;
}

template std::string encode_envelope<StartStreamRequest>(const StartStreamRequest&);
template std::string encode_envelope<StreamRef>(const StreamRef&);
template std::string encode_envelope<UpdateStreamRequest>(const UpdateStreamRequest&);
template WorkerInfo decode_envelope<WorkerInfo>(const std::string&);
template StreamHandle decode_envelope<StreamHandle>(const std::string&);
template python::PyPollOutcome decode_envelope<python::PyPollOutcome>(const std::string&);

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
