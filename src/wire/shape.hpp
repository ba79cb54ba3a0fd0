// What a field's C++ member makes of it (see messages.hpp): singular with implicit or explicit
// presence, repeated, or a map; and the record type that a message-typed field holds.
#pragma once

#include "wire/format.hpp"
#include "wire/messages.hpp"

#include <optional>
#include <type_traits>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

enum class Shape { kImplicit, kOptional, kRepeated, kMap };

template <class T>
struct ShapeOf {
    static constexpr Shape shape = Shape::kImplicit;
    using Value = T;
};
template <class T>
struct ShapeOf<std::optional<T>> {
    static constexpr Shape shape = Shape::kOptional;
    using Value = T;
};
template <class T>
struct ShapeOf<std::vector<T>> {
    static constexpr Shape shape = Shape::kRepeated;
    using Value = T;
};
// A ByteString is one `bytes` value, not repeated bytes.
template <>
struct ShapeOf<python::ByteString> {
    static constexpr Shape shape = Shape::kImplicit;
    using Value = python::ByteString;
};
template <>
struct ShapeOf<python::StringMap> {
    static constexpr Shape shape = Shape::kMap;
    using Value = python::StringMap::Entry;
};

// The member's type, for a pointer to member of any class.
template <class Class, class T>
T member_type_of(T Class::*);
template <auto Member>
using MemberType = decltype(member_type_of(Member));

template <class F>
using FieldShape = ShapeOf<MemberType<F::member>>;

// The wire type of one value of a field of `type`.
constexpr WireType value_wire_type(FieldType type) {
    switch (type) {
        case FieldType::kUint32:
        case FieldType::kUint64:
            return WireType::kVarint;
        case FieldType::kFloat:
            return WireType::kFixed32;
        default:
            return WireType::kLength;
    }
}

// Floats of a repeated field travel packed: one tag, one length, the values' bytes.
template <class F>
constexpr bool kPacked = F::type == FieldType::kFloat && FieldShape<F>::shape == Shape::kRepeated;

// The tag with which a field's values are written.
template <class F>
constexpr std::uint32_t kTag =
    make_tag(F::number, kPacked<F> ? WireType::kLength : value_wire_type(F::type));

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
