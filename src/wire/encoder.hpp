// The encoder: walks a record's message description (messages.hpp) and writes the message as
// the official C++ runtime's deterministic serialisation does (upb, protobuf's default Python
// backend, orders a map key after the longer keys it is a prefix of): fields in number order,
// singular fields with implicit presence only when not zero or empty (a float only when its
// bits are not all zero, so -0.0 is written), floats packed, map entries sorted by key with both
// key and value written. The size of a message is computed first, so every length is minimal and
// the bytes are written once, into memory the caller sized with `message_size` (MemoryOut) or at
// the end of a string that reserved it (StringOut).
//
// A nested message's length comes before its bytes, so each one's size is needed twice: in its
// parent's size and where its length is written. The size pass records the sizes of nested
// messages whose size takes a walk (those holding repeated messages or maps, at any depth) or
// another message (a row, whose size holds its residue's) in a MessageSizes, in the order the
// write pass meets them, which reads them back in turn; every row of a score is thus walked
// once per pass rather than once per enclosing message. The others (a residue, a bonus) take a
// few steps and are sized again where they are written, which costs less than recording them.
#pragma once

#include "wire/codec.hpp"
#include "wire/shape.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

template <class Record>
std::size_t message_size(const Record& record, MessageSizes& sizes);
template <class Record, class Out>
char* write_message(char* at, Out& out, const Record& record, MessageSizes& sizes);

namespace encoder {

using python::StringMap;

// Whether the size of a message of `Record` takes a fixed number of steps: none of its fields,
// at any depth, is a repeated message, a repeated string or a map.
template <class Record>
constexpr bool fixed_size_cost();

template <class F>
constexpr bool field_fixed_size_cost() {
    constexpr Shape shape = FieldShape<F>::shape;
    if constexpr (shape == Shape::kMap) {
        return false;
    } else if constexpr (shape == Shape::kRepeated) {
        return F::type == FieldType::kFloat;
    } else if constexpr (F::type == FieldType::kMessage) {
        return fixed_size_cost<typename FieldShape<F>::Value>();
    } else {
        return true;
    }
}

template <class Record>
constexpr bool fixed_size_cost() {
    if constexpr (std::is_same_v<Record, python::PyPollOutcome>) {
        return false;
    } else {
        return std::apply(
            [](const auto&... fields) {
                return (field_fixed_size_cost<std::decay_t<decltype(fields)>>() && ... && true);
            },
            Message<Record>::fields);
    }
}

// Whether a message holds another message (a row its residue).
template <class Record>
constexpr bool holds_message() {
    return std::apply(
        [](const auto&... fields) {
            return ((std::decay_t<decltype(fields)>::type == FieldType::kMessage) || ... || false);
        },
        Message<Record>::fields);
}

template <class Record>
constexpr bool kRecordedSize = !fixed_size_cost<Record>() || holds_message<Record>();

// Whether the size pass records a size inside a message of `Record` (a score, for its rows).
template <class Record>
constexpr bool holds_recorded() {
    return std::apply(
        [](const auto&... fields) {
            const auto recorded = [](const auto& field) {
                using F = std::decay_t<decltype(field)>;
                if constexpr (F::type == FieldType::kMessage) {
                    return kRecordedSize<typename FieldShape<F>::Value>;
                } else {
                    return false;
                }
            };
            return (recorded(fields) || ... || false);
        },
        Message<Record>::fields);
}

// The size of a nested message, recorded for the write pass when it takes a walk. Sizes are
// recorded in the order the write pass needs them, a message's before those inside it: its
// place is kept first, unless nothing inside it is recorded (a row).
template <class Record>
std::size_t nested_size(const Record& record, MessageSizes& sizes) {
    if constexpr (kRecordedSize<Record> && !holds_recorded<Record>()) {
        const std::size_t size = message_size(record, sizes);
        sizes.record(size);
        return size;
    } else if constexpr (kRecordedSize<Record>) {
        const std::size_t slot = sizes.keep_place();
        const std::size_t size = message_size(record, sizes);
        sizes.set(slot, size);
        return size;
    } else {
        return message_size(record, sizes);
    }
}

// The size of a nested message about to be written: the next recorded one, or computed again.
template <class Record>
std::size_t written_size(const Record& record, MessageSizes& sizes) {
    if constexpr (kRecordedSize<Record>) {
        return sizes.next();
    } else {
        return message_size(record, sizes);
    }
}

template <FieldType Type, class V>
bool is_zero(const V& value) {
    if constexpr (Type == FieldType::kFloat) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        return bits == 0;
    } else if constexpr (Type == FieldType::kUint32 || Type == FieldType::kUint64) {
        return value == 0;
    } else {
        return value.empty();
    }
}

inline std::size_t length_delimited_size(std::size_t size) {
    return varint_size(size) + size;
}

inline std::size_t map_entry_size(const StringMap::Entry& entry) {
    return 2 + length_delimited_size(entry.first.size()) +
           length_delimited_size(entry.second.size());
}

// The bytes of one value of a field of `Type`, its tag not included.
template <FieldType Type, class V>
std::size_t value_size(const V& value, MessageSizes& sizes) {
    if constexpr (Type == FieldType::kUint32 || Type == FieldType::kUint64) {
        return varint_size(value);
    } else if constexpr (Type == FieldType::kFloat) {
        return 4;
    } else if constexpr (Type == FieldType::kString || Type == FieldType::kBytes) {
        sizes.count_payload(value.size());
        return length_delimited_size(value.size());
    } else if constexpr (Type == FieldType::kMessage) {
        return length_delimited_size(nested_size(value, sizes));
    } else {
        return length_delimited_size(map_entry_size(value));
    }
}

// Where the write pass puts the bytes. The pass carries its position `at` itself, so that it
// stays in a register; `room(at, n)` gives a position with memory for at most `n` bytes of
// tags, varints and fixed-width values, `payload(at, data, size)` writes the bytes of a string,
// a bytes field or a packed run; both return where writing goes on.
//
// Into memory the caller sized: every piece goes where it belongs.
struct MemoryOut {
    char* room(char* at, std::size_t) { return at; }
    char* payload(char* at, const void* data, std::size_t size) {
        return write_bytes(at, data, size);
    }
};

// At the end of a string, without growing it first (C++17 strings cannot grow without filling
// the new bytes, which would be one more pass over memory the message then overwrites): small
// pieces gather in a buffer appended when full, long payloads are appended as they are, so a
// large assembly is copied once. Positions are in the buffer; the caller reserves the
// message's size first, so no append reallocates.
class StringOut {
  public:
    explicit StringOut(std::string& out) : out_(out) {}
    char* start() { return buffer_; }
    char* room(char* at, std::size_t size) {
        if (static_cast<std::size_t>(buffer_ + kBuffer - at) < size) return flush(at);
        return at;
    }
    char* payload(char* at, const void* data, std::size_t size) {
        if (size <= kGathered) return write_bytes(room(at, size), data, size);
        at = flush(at);
        out_.append(static_cast<const char*>(data), size);
        return at;
    }
    // Appends the bytes gathered before `at`; returns the start of the buffer.
    char* flush(char* at) {
        out_.append(buffer_, static_cast<std::size_t>(at - buffer_));
        return buffer_;
    }

    // Payloads and messages up to this size are gathered, longer ones appended as they come.
    static constexpr std::size_t kGathered = MessageSizes::kLongPayload;

  private:
    static constexpr std::size_t kBuffer = 2048;
    static_assert(kBuffer >= 10 + kGathered);
    std::string& out_;
    char buffer_[kBuffer];
};

template <class Out>
char* put_varint(char* at, Out& out, std::uint64_t value) {
    return write_varint(out.room(at, 10), value);
}

template <class Out>
char* put_length_delimited(char* at, Out& out, const void* data, std::size_t size) {
    return out.payload(put_varint(at, out, size), data, size);
}

template <FieldType Type, class V, class Out>
char* write_value(char* at, Out& out, const V& value, MessageSizes& sizes) {
    if constexpr (Type == FieldType::kUint32 || Type == FieldType::kUint64) {
        return put_varint(at, out, value);
    } else if constexpr (Type == FieldType::kFloat) {
        return write_fixed32(out.room(at, 4), value);
    } else if constexpr (Type == FieldType::kString || Type == FieldType::kBytes) {
        return put_length_delimited(at, out, value.data(), value.size());
    } else if constexpr (Type == FieldType::kMessage) {
        const std::size_t size = written_size(value, sizes);
        if constexpr (!std::is_same_v<Out, MemoryOut>) {
            // A short message (a row of a score) is written whole into the gathered bytes, with
            // one test for room.
            if (size <= Out::kGathered) {
                MemoryOut memory;
                return write_message(write_varint(out.room(at, 10 + size), size), memory, value,
                                     sizes);
            }
        }
        return write_message(put_varint(at, out, size), out, value, sizes);
    } else {
        at = put_varint(at, out, map_entry_size(value));
        at = put_varint(at, out, make_tag(1, WireType::kLength));
        at = put_length_delimited(at, out, value.first.data(), value.first.size());
        at = put_varint(at, out, make_tag(2, WireType::kLength));
        return put_length_delimited(at, out, value.second.data(), value.second.size());
    }
}

template <class F>
constexpr std::size_t kTagSize = varint_size(kTag<F>);

// The entries of a map in the order they are written: by key, bytewise.
inline std::vector<const StringMap::Entry*> sorted_entries(const StringMap& map) {
    std::vector<const StringMap::Entry*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    const auto by_key = [](const StringMap::Entry* a, const StringMap::Entry* b) {
        return a->first < b->first;
    };
    if (!std::is_sorted(entries.begin(), entries.end(), by_key)) {
        std::sort(entries.begin(), entries.end(), by_key);
    }
    return entries;
}

template <class F, class Record>
std::size_t field_size(const Record& record, MessageSizes& sizes) {
    const auto& member = record.*F::member;
    constexpr Shape shape = FieldShape<F>::shape;
    if constexpr (shape == Shape::kImplicit) {
        return is_zero<F::type>(member) ? 0 : kTagSize<F> + value_size<F::type>(member, sizes);
    } else if constexpr (shape == Shape::kOptional) {
        return member ? kTagSize<F> + value_size<F::type>(*member, sizes) : 0;
    } else if constexpr (kPacked<F>) {
        return member.empty() ? 0 : kTagSize<F> + length_delimited_size(member.size() * 4);
    } else {
        std::size_t size = member.size() * kTagSize<F>;
        for (const auto& value : member) size += value_size<F::type>(value, sizes);
        return size;
    }
}

template <class F, class Out>
char* write_tag(char* at, Out& out) {
    return put_varint(at, out, kTag<F>);
}

template <class F, class Record, class Out>
char* write_field(char* at, Out& out, const Record& record, MessageSizes& sizes) {
    const auto& member = record.*F::member;
    constexpr Shape shape = FieldShape<F>::shape;
    if constexpr (shape == Shape::kImplicit) {
        if (is_zero<F::type>(member)) return at;
        return write_value<F::type>(write_tag<F>(at, out), out, member, sizes);
    } else if constexpr (shape == Shape::kOptional) {
        if (!member) return at;
        return write_value<F::type>(write_tag<F>(at, out), out, *member, sizes);
    } else if constexpr (kPacked<F>) {
        if (member.empty()) return at;
        return put_length_delimited(write_tag<F>(at, out), out, member.data(), member.size() * 4);
    } else if constexpr (shape == Shape::kMap) {
        for (const auto* entry : sorted_entries(member)) {
            at = write_value<F::type>(write_tag<F>(at, out), out, *entry, sizes);
        }
        return at;
    } else {
        for (const auto& value : member) {
            at = write_value<F::type>(write_tag<F>(at, out), out, value, sizes);
        }
        return at;
    }
}

template <class Alt>
constexpr std::size_t kAlternativeTagSize = varint_size(make_tag(Alt::number, WireType::kLength));

}  // namespace encoder

template <class Record>
std::size_t message_size(const Record& record, MessageSizes& sizes) {
    using namespace encoder;
    return std::apply(
        [&record, &sizes](const auto&... fields) -> std::size_t {
            if constexpr (std::is_same_v<Record, python::PyPollOutcome>) {
                // Exactly one member of the oneof: the variant's alternative.
                return (
                    (record.index() == std::decay_t<decltype(fields)>::index
                         ? kAlternativeTagSize<std::decay_t<decltype(fields)>> +
                               value_size<FieldType::kMessage>(
                                   std::get<std::decay_t<decltype(fields)>::index>(record), sizes)
                         : 0) +
                    ...);
            } else {
                return (field_size<std::decay_t<decltype(fields)>>(record, sizes) + ... + 0);
            }
        },
        Message<Record>::fields);
}

template <class Record, class Out>
char* write_message(char* at, Out& out, const Record& record, MessageSizes& sizes) {
    using namespace encoder;
    std::apply(
        [&at, &out, &record, &sizes](const auto&... fields) {
            if constexpr (std::is_same_v<Record, python::PyPollOutcome>) {
                const auto write_alternative = [&at, &out, &record, &sizes](auto field) {
                    using Alt = decltype(field);
                    if (record.index() != Alt::index) return;
                    at = put_varint(at, out, make_tag(Alt::number, WireType::kLength));
                    at = write_value<FieldType::kMessage>(at, out, std::get<Alt::index>(record),
                                                          sizes);
                };
                (write_alternative(fields), ...);
            } else {
                ((at = write_field<std::decay_t<decltype(fields)>>(at, out, record, sizes)), ...);
            }
        },
        Message<Record>::fields);
    return at;
}

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
