// The decoder: walks a record's message description (messages.hpp) over bytes from anywhere,
// accepting what the official runtimes' parsers accept, with the same meaning: fields in any
// order; a singular field given twice keeps the last value, a message field given twice is
// merged, a oneof member replaces another; repeated floats packed, unpacked or both; varints of
// up to ten bytes, minimal or not; a known field number with another wire type, and unknown
// fields of every wire type (groups included, nested up to 100 levels), are skipped. What it
// refuses (malformed bytes, invalid UTF-8 in a string, a value the record cannot hold) throws a
// DecodeError with the byte where the problem starts; a claimed length is checked against the
// bytes at hand before anything is allocated for it.
#pragma once

#include "wire/decode_error.hpp"
#include "wire/shape.hpp"
#include "wire/utf8.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

// Nesting of messages and groups below the outermost message that the official parsers allow.
inline constexpr int kMaxDepth = 100;

// The bytes being read: where reading stands, the start (for offsets) and the nesting depth.
// `end` arguments bound the message being read.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size)
        : begin_(data), at_(data), end_(data + size) {}

    const std::uint8_t* at() const { return at_; }
    const std::uint8_t* end() const { return end_; }
    std::size_t offset(const std::uint8_t* where) const {
        return static_cast<std::size_t>(where - begin_);
    }

    // Refuses the bytes: `problem` at `where`, in `field` of `message` (or between its fields).
    [[noreturn, gnu::cold, gnu::noinline]] void fail(const char* message, const char* field,
                                                     const std::string& problem,
                                                     const std::uint8_t* where) const {
        throw DecodeError(message, field, problem, offset(where));
    }
    [[noreturn, gnu::cold, gnu::noinline]] void fail(const char* message, const char* field,
                                                     const char* problem,
                                                     const std::uint8_t* where) const {
        throw DecodeError(message, field, problem, offset(where));
    }
    // "<number><text>", for a problem that names a number.
    [[noreturn, gnu::cold, gnu::noinline]] void fail_number(const char* message, const char* field,
                                                            std::uint64_t number, const char* text,
                                                            const std::uint8_t* where) const {
        fail(message, field, std::to_string(number) + text, where);
    }

    // A varint of at most `max_bytes` bytes; bits past the 64th are dropped, as the official
    // parsers drop them. One or two bytes, the common cases, are read inline.
    std::uint64_t varint(const std::uint8_t* end, int max_bytes, const char* message,
                         const char* field) {
        if (end - at_ >= 2) {
            const std::uint8_t first = at_[0];
            if (first < 0x80) {
                at_ += 1;
                return first;
            }
            const std::uint8_t second = at_[1];
            if (second < 0x80) {
                at_ += 2;
                return (first & 0x7Fu) | (static_cast<std::uint64_t>(second) << 7);
            }
        }
        return long_varint(end, max_bytes, message, field);
    }

    // The next tag: its field number and wire type.
    struct Tag {
        std::uint32_t number;
        WireType type;
        const std::uint8_t* where;
    };
    Tag tag(const std::uint8_t* end, const char* message) {
        const std::uint8_t* where = at_;
        // A one-byte tag of field 1-15 with wire type 0-5, the common case, inline.
        if (at_ != end && *at_ < 0x80 && *at_ >= 8 && (*at_ & 7) <= 5) {
            const std::uint8_t byte = *at_++;
            return {static_cast<std::uint32_t>(byte >> 3), static_cast<WireType>(byte & 7), where};
        }
        return long_tag(end, message);
    }

    // A length and the end of the bytes it claims, which must lie before `end`. Always inline:
    // GCC otherwise calls it out of line from a score's row loop when the string read grows.
    [[gnu::always_inline]] const std::uint8_t* length(const std::uint8_t* end, const char* message,
                                                      const char* field) {
        if (at_ != end && *at_ < 0x80 && *at_ < end - at_) {
            const std::uint8_t size = *at_++;
            return at_ + size;
        }
        return long_length(end, message, field);
    }

    // `size` bytes, which must lie before `end`.
    const std::uint8_t* take(const std::uint8_t* end, std::size_t size, const char* message,
                             const char* field) {
        if (static_cast<std::size_t>(end - at_) < size) {
            fail(message, field, "the data ends inside a fixed-width value", at_);
        }
        const std::uint8_t* start = at_;
        at_ += size;
        return start;
    }

    void skip_to(const std::uint8_t* where) { at_ = where; }

    // Whether the next byte, before `end`, is `byte`; if so, steps over it.
    bool next_byte_is(const std::uint8_t* end, std::uint8_t byte) {
        if (at_ == end || *at_ != byte) return false;
        ++at_;
        return true;
    }

    // How many values of a length-delimited field follow one another from here, each one's
    // tag being the one byte `tag`: counted without reading them, and only while the lengths
    // are plain (a malformed one ends the count, for the reading to report). Each counts only
    // after the two bytes or more that it takes, so a count never exceeds half the bytes.
    std::size_t count_run(const std::uint8_t* end, std::uint8_t tag) const {
        std::size_t count = 0;
        for (const std::uint8_t* p = at_; end - p >= 2 && p[0] == tag; ++count) {
            std::uint64_t size = 0;
            int shift = 0;
            ++p;
            for (;; shift += 7) {
                if (p == end || shift > 28) return count;
                const std::uint8_t byte = *p++;
                size |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
                if (byte < 0x80) break;
            }
            if (size > static_cast<std::uint64_t>(end - p)) return count;
            p += size;
        }
        return count;
    }

    void enter(const char* message, const char* field, const std::uint8_t* where) {
        if (++depth_ > kMaxDepth) {
            fail(message, field, "messages and groups nested deeper than 100 levels", where);
        }
    }
    void leave() { --depth_; }

    // Skips the value of a field that the message does not know (or knows with another wire
    // type); a group is skipped up to its end tag.
    void skip(const Tag& tag, const std::uint8_t* end, const char* message) {
        switch (tag.type) {
            case WireType::kVarint:
                varint(end, 10, message, nullptr);
                return;
            case WireType::kFixed64:
                take(end, 8, message, nullptr);
                return;
            case WireType::kLength:
                skip_to(length(end, message, nullptr));
                return;
            case WireType::kFixed32:
                take(end, 4, message, nullptr);
                return;
            case WireType::kStartGroup:
                enter(message, nullptr, tag.where);
                for (;;) {
                    if (at_ == end)
                        fail(message, nullptr, "the data ends inside a group", tag.where);
                    const Tag inner = this->tag(end, message);
                    if (inner.type == WireType::kEndGroup) {
                        if (inner.number != tag.number) {
                            fail(message, nullptr, "a group ended by the end tag of another",
                                 inner.where);
                        }
                        break;
                    }
                    skip(inner, end, message);
                }
                leave();
                return;
            case WireType::kEndGroup:
                fail(message, nullptr, "an end-group tag outside a group", tag.where);
        }
    }

  private:
    [[gnu::noinline]] std::uint64_t long_varint(const std::uint8_t* end, int max_bytes,
                                                const char* message, const char* field) {
        const std::uint8_t* start = at_;
        std::uint64_t value = 0;
        if (end - at_ >= max_bytes) {
            // All the bytes it may take are at hand: no test of the end per byte.
            for (int i = 0; i < max_bytes; ++i) {
                const std::uint8_t byte = at_[i];
                value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
                if (byte < 0x80) {
                    at_ += i + 1;
                    return value;
                }
            }
        } else {
            for (int i = 0; i < max_bytes; ++i) {
                if (at_ == end) fail(message, field, "the data ends inside a varint", start);
                const std::uint8_t byte = *at_++;
                value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
                if (byte < 0x80) return value;
            }
        }
        fail(message, field,
             max_bytes == 10 ? "a varint longer than 10 bytes"
                             : "a tag or length longer than 5 bytes",
             start);
    }

    [[gnu::noinline]] Tag long_tag(const std::uint8_t* end, const char* message) {
        const std::uint8_t* where = at_;
        const std::uint64_t value = long_varint(end, 5, message, nullptr);
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            fail(message, nullptr, "a tag larger than 32 bits", where);
        }
        const auto number = static_cast<std::uint32_t>(value >> 3);
        const auto type = static_cast<std::uint32_t>(value & 7);
        if (number == 0) fail(message, nullptr, "field number 0", where);
        if (type > 5) fail(message, nullptr, "wire type " + std::to_string(type), where);
        return {number, static_cast<WireType>(type), where};
    }

    [[gnu::noinline]] const std::uint8_t* long_length(const std::uint8_t* end, const char* message,
                                                      const char* field) {
        const std::uint8_t* where = at_;
        const std::uint64_t size = long_varint(end, 5, message, field);
        if (size > static_cast<std::uint64_t>(end - at_)) {
            fail(message, field,
                 "a length of " + std::to_string(size) + " bytes where " +
                     std::to_string(end - at_) + " remain",
                 where);
        }
        return at_ + size;
    }

    const std::uint8_t* begin_;
    const std::uint8_t* at_;
    const std::uint8_t* end_;
    int depth_ = 0;
};

template <class Record>
void read_message(Reader& in, const std::uint8_t* end, Record& record);

namespace decoder {

using python::StringMap;

// Reads one value of a field of `Type` into `value`, replacing what it held (a message is
// merged into it).
template <FieldType Type, class V>
void read_value(Reader& in, const std::uint8_t* end, V& value, const char* message,
                const char* field) {
    if constexpr (Type == FieldType::kUint32 || Type == FieldType::kUint64) {
        const std::uint8_t* where = in.at();
        const std::uint64_t read = in.varint(end, 10, message, field);
        if constexpr (sizeof(V) < sizeof(std::uint64_t)) {
            static_assert(std::numeric_limits<V>::max() == 0xFFFFFFFFu);
            if (read > std::numeric_limits<V>::max()) {
                in.fail_number(message, field, read,
                               Type == FieldType::kUint32
                                   ? " does not fit a uint32"
                                   : " is out of range for this record (at most 4294967295)",
                               where);
            }
        }
        value = static_cast<V>(read);
    } else if constexpr (Type == FieldType::kFloat) {
        std::memcpy(&value, in.take(end, 4, message, field), 4);
    } else if constexpr (Type == FieldType::kString || Type == FieldType::kBytes) {
        const std::uint8_t* stop = in.length(end, message, field);
        const std::uint8_t* start = in.at();
        const auto size = static_cast<std::size_t>(stop - start);
        value.assign(start, stop);
        if constexpr (Type == FieldType::kString) {
            // The copy is validated, not the input: input that another thread writes meanwhile
            // (a decode without the interpreter lock) cannot leave invalid text in a record.
            const std::size_t valid =
                utf8_valid_prefix(reinterpret_cast<const std::uint8_t*>(value.data()), size);
            if (valid != size) in.fail(message, field, "invalid UTF-8", start + valid);
        }
        in.skip_to(stop);
    } else if constexpr (Type == FieldType::kMessage) {
        const std::uint8_t* where = in.at();
        const std::uint8_t* stop = in.length(end, message, field);
        in.enter(message, field, where);
        read_message(in, stop, value);
        in.leave();
    } else {
        static_assert(Type != FieldType::kMap, "a map entry is read by read_map_entry");
    }
}

// Reads one map entry (key 1, value 2, both strings, each empty when not given) into `entry`:
// true when it goes into the map. An entry holding anything else (another field number, or key
// or value with another wire type) is checked as any field is, then left out of the map, as upb
// (the default backend of the official Python package) leaves it: it keeps such an entry among
// the unknown fields. The pure-Python runtime reads it into the map.
inline bool read_map_entry(Reader& in, const std::uint8_t* end, StringMap::Entry& entry,
                           const char* message, const char* field) {
    const std::uint8_t* where = in.at();
    const std::uint8_t* stop = in.length(end, message, field);
    in.enter(message, field, where);
    bool plain = true;
    while (in.at() != stop) {
        const Reader::Tag tag = in.tag(stop, message);
        if (tag.number == 1 && tag.type == WireType::kLength) {
            read_value<FieldType::kString>(in, stop, entry.first, message, field);
        } else if (tag.number == 2 && tag.type == WireType::kLength) {
            read_value<FieldType::kString>(in, stop, entry.second, message, field);
        } else {
            in.skip(tag, stop, message);
            plain = false;
        }
    }
    in.leave();
    return plain;
}

// Reads field F from the value at the reader when the tag names it with a wire type it takes:
// true; false leaves the value to be skipped as unknown.
template <class F, class Record>
bool read_field(const F& field, const Reader::Tag& tag, Reader& in, const std::uint8_t* end,
                Record& record) {
    if (tag.number != F::number) return false;
    const char* message = Message<Record>::name;
    auto& member = record.*F::member;
    using Value = typename FieldShape<F>::Value;
    constexpr Shape shape = FieldShape<F>::shape;
    constexpr WireType type = value_wire_type(F::type);
    if constexpr (kPacked<F>) {
        if (tag.type == WireType::kLength) {
            const std::uint8_t* stop = in.length(end, message, field.name);
            const auto size = static_cast<std::size_t>(stop - in.at());
            if (size % 4 != 0) {
                in.fail_number(message, field.name, size, " bytes of packed floats", in.at());
            }
            if (member.empty()) {
                // The common case: one packed run per field, taken into a vector made at its size.
                std::vector<float> floats(size / 4);
                if (size != 0) std::memcpy(floats.data(), in.at(), size);
                member.swap(floats);
            } else {
                const std::size_t old = member.size();
                member.resize(old + size / 4);
                if (size != 0) std::memcpy(member.data() + old, in.at(), size);
            }
            in.skip_to(stop);
            return true;
        }
    }
    if (tag.type != type) return false;
    if constexpr (shape == Shape::kImplicit) {
        read_value<F::type>(in, end, member, message, field.name);
    } else if constexpr (shape == Shape::kOptional) {
        if (!member) member.emplace();
        read_value<F::type>(in, end, *member, message, field.name);
    } else if constexpr (shape == Shape::kMap) {
        Value entry;
        if (read_map_entry(in, end, entry, message, field.name)) {
            member.append(std::move(entry.first), std::move(entry.second));
        }
    } else {
        member.emplace_back();
        read_value<F::type>(in, end, member.back(), message, field.name);
    }
    return true;
}

// The tag with which a field's values are written when it takes one byte (a field of number
// 1-15), else 0.
template <class F>
constexpr std::uint8_t kOneByteTag = kTag<F> < 0x80 ? static_cast<std::uint8_t>(kTag<F>) : 0;

// Reads field F when the next bytes are its value as an encoder writes it (its one-byte tag
// with the wire type it takes), all its values for a repeated field; does what the general
// loop of read_message would do with the same bytes, only without looking the tag up.
template <class F, class Record>
void read_field_in_order(const F& field, Reader& in, const std::uint8_t* end, Record& record) {
    constexpr std::uint8_t tag_byte = kOneByteTag<F>;
    if constexpr (tag_byte != 0) {
        constexpr auto type = static_cast<WireType>(tag_byte & 7);
        constexpr Shape shape = FieldShape<F>::shape;
        if constexpr (shape == Shape::kRepeated && !kPacked<F>) {
            auto& member = record.*F::member;
            if constexpr (F::type == FieldType::kMessage) {
                // Rows and residues: one allocation for all of them when the values come in
                // one run, as written.
                if (member.empty() && in.at() != end && *in.at() == tag_byte) {
                    member.reserve(in.count_run(end, tag_byte));
                }
            }
            const std::uint8_t* where = in.at();
            while (in.next_byte_is(end, tag_byte)) {
                read_field(field, Reader::Tag{F::number, type, where}, in, end, record);
                where = in.at();
            }
        } else {
            const std::uint8_t* where = in.at();
            if (in.next_byte_is(end, tag_byte)) {
                read_field(field, Reader::Tag{F::number, type, where}, in, end, record);
            }
        }
    }
}

// Reads the fields up to `end`, whatever their order, looking each tag up.
template <class Record>
[[gnu::always_inline]] inline void read_fields_by_tag(Reader& in, const std::uint8_t* end,
                                                      Record& record) {
    while (in.at() != end) {
        const Reader::Tag tag = in.tag(end, Message<Record>::name);
        const bool known = std::apply(
            [&](const auto&... fields) {
                return (read_field(fields, tag, in, end, record) || ...);
            },
            Message<Record>::fields);
        if (!known) in.skip(tag, end, Message<Record>::name);
    }
}

// The same, out of line: a message of numbers only (a residue) takes a few steps to read in
// order, which saving the registers that the lookup loop needs would double; without the loop,
// it is read inline in its parent.
template <class Record>
[[gnu::noinline, gnu::cold]] void read_fields_by_tag_out_of_line(Reader& in,
                                                                 const std::uint8_t* end,
                                                                 Record& record) {
    read_fields_by_tag(in, end, record);
}

template <class Record>
constexpr bool kNumbersOnly = std::apply(
    [](const auto&... fields) {
        return ((std::decay_t<decltype(fields)>::type == FieldType::kUint32 ||
                 std::decay_t<decltype(fields)>::type == FieldType::kUint64) &&
                ...);
    },
    Message<Record>::fields);

}  // namespace decoder

template <class Record>
void read_message(Reader& in, const std::uint8_t* end, Record& record) {
    using namespace decoder;
    const char* message = Message<Record>::name;
    if constexpr (std::is_same_v<Record, python::PyPollOutcome>) {
        bool chosen = false;
        while (in.at() != end) {
            const Reader::Tag tag = in.tag(end, message);
            const bool known = std::apply(
                [&](const auto&... alternatives) {
                    const auto read = [&](const auto& alternative) {
                        using Alt = std::decay_t<decltype(alternative)>;
                        if (tag.number != Alt::number || tag.type != WireType::kLength)
                            return false;
                        // The member given last holds the oneof; the same one given again is
                        // merged.
                        if (!chosen || record.index() != Alt::index) {
                            record.template emplace<Alt::index>();
                        }
                        chosen = true;
                        read_value<FieldType::kMessage>(in, end, std::get<Alt::index>(record),
                                                        message, alternative.name);
                        return true;
                    };
                    return (read(alternatives) || ...);
                },
                Message<Record>::fields);
            if (!known) in.skip(tag, end, message);
        }
        if (!chosen) in.fail(message, nullptr, "none of the five states is given", end);
    } else {
        // The fields as encoders write them (in number order, each once, repeated values one
        // after another) are read in one pass; whatever remains (fields out of order or given
        // again, unknown fields) goes through the tag lookup, with the same meaning.
        std::apply(
            [&](const auto&... fields) { (read_field_in_order(fields, in, end, record), ...); },
            Message<Record>::fields);
        if constexpr (kNumbersOnly<Record>) {
            if (in.at() != end) read_fields_by_tag_out_of_line(in, end, record);
        } else {
            read_fields_by_tag(in, end, record);
        }
    }
}

namespace decoder {

// Whether a record holds a map, in a field of its own or in a message below it.
template <class Record>
constexpr bool holds_map();

template <class F>
constexpr bool field_holds_map() {
    if constexpr (FieldShape<F>::shape == Shape::kMap) {
        return true;
    } else if constexpr (F::type == FieldType::kMessage) {
        return holds_map<typename FieldShape<F>::Value>();
    } else {
        return false;
    }
}

template <class Record>
constexpr bool holds_map() {
    return std::apply(
        [](const auto&... fields) {
            if constexpr (std::is_same_v<Record, python::PyPollOutcome>) {
                return (holds_map<std::variant_alternative_t<std::decay_t<decltype(fields)>::index,
                                                             Record>>() ||
                        ...);
            } else {
                return (field_holds_map<std::decay_t<decltype(fields)>>() || ... || false);
            }
        },
        Message<Record>::fields);
}

}  // namespace decoder

// After the whole message: a map given key by key keeps one entry per key, the last value at the
// first key's place, as the official runtimes' maps do. This runs once per decode, not at the
// end of every nested message read: a message given again is merged into the one read before,
// and merging its maps at each repetition would cost a pass over the growing map each time.
// Records without a map below them are not walked.
template <class Record>
void finish_message(Record& record) {
    using namespace decoder;
    if constexpr (holds_map<Record>()) {
        if constexpr (std::is_same_v<Record, python::PyPollOutcome>) {
            std::visit([](auto& state) { finish_message(state); }, record);
        } else {
            std::apply(
                [&record](const auto&... fields) {
                    const auto finish = [&record](const auto& field) {
                        using F = std::decay_t<decltype(field)>;
                        if constexpr (field_holds_map<F>()) {
                            auto& member = record.*F::member;
                            constexpr Shape shape = FieldShape<F>::shape;
                            if constexpr (shape == Shape::kMap) {
                                if (member.size() > 1) member.merge_duplicate_keys();
                            } else if constexpr (shape == Shape::kOptional) {
                                if (member) finish_message(*member);
                            } else if constexpr (shape == Shape::kRepeated) {
                                for (auto& value : member) finish_message(value);
                            } else {
                                finish_message(member);
                            }
                        }
                    };
                    (finish(fields), ...);
                },
                Message<Record>::fields);
        }
    }
}

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
