/*
 * Implements the codec entry points declared in codec.hpp for each record in VANZEL_WIRE_RECORDS.
 * Encoding takes two passes: encoded_size fills a MessageSizes and refuses oversize messages, then
 * encode or append writes the bytes from those sizes. check_encodable walks a record on its own to
 * reject invalid UTF-8. decode refuses oversize input, reads the fields, then runs finish_message
 * once.
 */
#include "wire/codec.hpp"

#include "wire/decoder.hpp"
#include "wire/encoder.hpp"
#include "wire/utf8.hpp"

#include <string>
#include <type_traits>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

namespace {

// What is said of a message longer than the official runtimes read or write.
std::string too_long(std::size_t size) {
    // For 3000000000 bytes this reads "a message of 3000000000 bytes, longer than the 2147483647
    // (2 GiB less one byte) that readers accept".
    return "a message of " + std::to_string(size) + " bytes, longer than the " +
           std::to_string(kMaxMessageSize) + " (2 GiB less one byte) that readers accept";
}

// Declared ahead because check_field calls it for message fields while it calls check_field, so
// the check recurses down nested messages.
template <class Record>
void check_message(const Record& record);

void check_text(const std::string& text, const char* message, const char* field) {
    const std::size_t valid =
        utf8_valid_prefix(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // The length of the valid prefix doubles as the error offset: for "ab\xff" it is 2, reported
    // as byte 2.
    if (valid != text.size()) {
        throw EncodeError(std::string(message) + '.' + field + ": invalid UTF-8 at byte " +
                          std::to_string(valid) + " of the string");
    }
}

template <class Record, class F>
void check_field(const Record& record, const F& field) {
    // Numbers, floats and bytes generate no check, because no value of theirs is refused for
    // encoding.
    if constexpr (F::type == FieldType::kString || F::type == FieldType::kMessage ||
                  F::type == FieldType::kMap) {
        const auto check_value = [&](const auto& value) {
            if constexpr (F::type == FieldType::kString) {
                check_text(value, Message<Record>::name, field.name);
            } else if constexpr (F::type == FieldType::kMessage) {
                check_message(value);
            } else {
                check_text(value.first, Message<Record>::name, field.name);
                check_text(value.second, Message<Record>::name, field.name);
            }
        };
        const auto& member = record.*F::member;
        constexpr Shape shape = FieldShape<F>::shape;
        if constexpr (shape == Shape::kImplicit) {
            check_value(member);
        } else if constexpr (shape == Shape::kOptional) {
            if (member) check_value(*member);
        } else {
            for (const auto& value : member) check_value(value);
        }
    }
}

template <class Record>
void check_message(const Record& record) {
    if constexpr (std::is_same_v<Record, python::PyPollOutcome>) {
        if (record.valueless_by_exception()) {
            throw EncodeError("PollOutcome: holds none of its states (valueless by exception)");
        }
        std::apply(
            [&record](const auto&... alternatives) {
                const auto check_alternative = [&record](const auto& alternative) {
                    using Alt = std::decay_t<decltype(alternative)>;
                    // Only the alternative whose index the variant holds is checked; the others
                    // are passed over.
                    if (record.index() == Alt::index) check_message(std::get<Alt::index>(record));
                };
                (check_alternative(alternatives), ...);
            },
            Message<Record>::fields);
    } else {
        std::apply([&record](const auto&... fields) { (check_field(record, fields), ...); },
                   Message<Record>::fields);
    }
}

}  // namespace

template <class Record>
std::size_t encoded_size(const Record& record, MessageSizes& sizes) {
    const std::size_t size = message_size(record, sizes);
    // A record of 2147483648 bytes or more throws, prefixed with its message name, before encode
    // writes anything.
    if (size > kMaxMessageSize) {
        throw EncodeError(std::string(Message<Record>::name) + ": " + too_long(size));
    }
    return size;
}

template <class Record>
void check_encodable(const Record& record) {
    check_message(record);
}

template <class Record>
char* encode(char* out, const Record& record, MessageSizes& sizes) {
    encoder::MemoryOut memory;
    return write_message(out, memory, record, sizes);
}

template <class Record>
void append(std::string& out, const Record& record, MessageSizes& sizes) {
    encoder::StringOut string(out);
    string.flush(write_message(string.start(), string, record, sizes));
}

template <class Record>
Record decode(const std::uint8_t* data, std::size_t size) {
    // Refused before a Reader is built; the error's offset is kMaxMessageSize itself, the first
    // byte past the limit.
    if (size > kMaxMessageSize) {
        throw DecodeError(Message<Record>::name, nullptr, too_long(size), kMaxMessageSize);
    }
    Reader in(data, size);
    Record record;
    read_message(in, in.end(), record);
    // Duplicate map keys are merged only after the whole message is read, once repeated nested
    // messages have been merged.
    finish_message(record);
    return record;
}

// Explicit instantiations matching the extern declarations in codec.hpp, so files that include it
// link to these.
#define VANZEL_WIRE_DEFINE(Record)                                            \
    template std::size_t encoded_size<Record>(const Record&, MessageSizes&);  \
    template void check_encodable<Record>(const Record&);                     \
    template char* encode<Record>(char*, const Record&, MessageSizes&);       \
    template void append<Record>(std::string&, const Record&, MessageSizes&); \
    template Record decode<Record>(const std::uint8_t*, std::size_t);
VANZEL_WIRE_RECORDS(VANZEL_WIRE_DEFINE)
#undef VANZEL_WIRE_DEFINE

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
