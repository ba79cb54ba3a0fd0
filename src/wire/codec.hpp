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
#include <exception>
#include <string>
#include <utility>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

// The sizes of a record's nested messages, as encoded_size finds them, for encode to write
// them without walking the messages again. One per encoding: fill it with encoded_size, then
// pass it, untouched, to encode of the same record. The records of this schema need at most
// two (a PollOutcome's state and its score), held in place; more would go to the heap.
class MessageSizes {
  public:
    // Keeps a place for a size found later; returns its slot.
    std::size_t keep_place() {
        record(0);
        return count_ - 1;
    }
    // Records a size after the last.
    void record(std::size_t size) {
        if (count_ < kInPlace) {
            in_place_[count_++] = size;
        } else {
            more_.push_back(size);
            ++count_;
        }
    }
    void set(std::size_t slot, std::size_t size) {
        (slot < kInPlace ? in_place_[slot] : more_[slot - kInPlace]) = size;
    }
    // The sizes in the order they were placed.
    std::size_t next() {
        const std::size_t slot = next_++;
        return slot < kInPlace ? in_place_[slot] : more_[slot - kInPlace];
    }

    // Strings and bytes longer than this are long payloads, which `append` copies straight into
    // the string (so are packed runs, not counted here: the size of a score's rows stays a sum).
    static constexpr std::size_t kLongPayload = 256;
    void count_payload(std::size_t size) {
        if (size > kLongPayload) long_payloads_ += size;
    }
    // The bytes of the long payloads in the message.
    std::size_t long_payloads() const { return long_payloads_; }

  private:
    static constexpr std::size_t kInPlace = 8;
    std::size_t in_place_[kInPlace] = {};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t long_payloads_ = 0;
    std::vector<std::size_t> more_;
};

// From this many bytes of message on, the codec's callers release the interpreter lock while it
// works (shell::run_without_lock): below, releasing and taking it again costs more than the
// other threads would gain.
constexpr std::size_t kUnlockedFrom = 64 * 1024;

// The largest message that the official runtimes read or write: 2 GiB less one byte. Longer
// input is refused by decode, and a record whose message would be longer by encoded_size.
constexpr std::size_t kMaxMessageSize = 0x7fffffff;

// Why a record cannot be encoded into bytes that a reader accepts; the callers turn it into
// ValueError.
class EncodeError : public std::exception {
  public:
    explicit EncodeError(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// The bytes of the record's message; records what encode needs in `sizes` (empty before).
// Throws EncodeError when the message would be longer than kMaxMessageSize, else
// std::bad_alloc only.
template <class Record>
std::size_t encoded_size(const Record& record, MessageSizes& sizes);

// Throws EncodeError when a record made by native code holds what no reader accepts: a string
// field (a map's key or value included) that is not well-formed UTF-8, a PollOutcome holding
// none of its states (valueless by exception). The records of the module's objects never do:
// their strings came from Python text or were validated when decoded.
template <class Record>
void check_encodable(const Record& record);

// Writes the record's message at `out`, which has room for encoded_size(record, sizes) bytes;
// returns the byte after it. Throws std::bad_alloc only (while ordering a map's entries).
template <class Record>
char* encode(char* out, const Record& record, MessageSizes& sizes);

// Appends the record's message to `out`, which should have room for encoded_size(record, sizes)
// more bytes (reserved): the new bytes are written once, not zero-filled first. Throws
// std::bad_alloc only; `out` then holds part of the message.
template <class Record>
void append(std::string& out, const Record& record, MessageSizes& sizes);

// The record that the message in `data` holds; throws DecodeError when the bytes are refused
// (more than kMaxMessageSize of them included), std::bad_alloc when memory runs out.
template <class Record>
Record decode(const std::uint8_t* data, std::size_t size);

#define VANZEL_WIRE_RECORDS(X)          \
    X(protocol::ResidueRef)             \
    X(protocol::DispatchContext)        \
    X(python::PyPollOutcome)            \
    X(proto::plugin::ScoreReport)       \
    X(proto::plugin::ResidueTermScores) \
    X(proto::plugin::BonusContribution)

#define VANZEL_WIRE_DECLARE(Record)                                                  \
    extern template std::size_t encoded_size<Record>(const Record&, MessageSizes&);  \
    extern template void check_encodable<Record>(const Record&);                     \
    extern template char* encode<Record>(char*, const Record&, MessageSizes&);       \
    extern template void append<Record>(std::string&, const Record&, MessageSizes&); \
    extern template Record decode<Record>(const std::uint8_t*, std::size_t);
VANZEL_WIRE_RECORDS(VANZEL_WIRE_DECLARE)
#undef VANZEL_WIRE_DECLARE

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
