// The protocol-buffer wire format's primitives: tags, varints, fixed-width values, and their
// encoded sizes. Little-endian machines only (x86-64, AArch64), where a float's bytes on the
// wire are its bytes in memory.
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the codec copies little-endian values");

enum class WireType : std::uint32_t {
    kVarint = 0,
    kFixed64 = 1,
    kLength = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5,
};

constexpr std::uint32_t make_tag(std::uint32_t number, WireType type) {
    return (number << 3) | static_cast<std::uint32_t>(type);
}

// Bytes of the shortest varint of `value`: 1 for 0-127, up to 10 for 64 bits.
constexpr std::size_t varint_size(std::uint64_t value) {
    // ceil(significant bits / 7), with 0 taking one byte: (bits * 9 + 64) / 64 equals it for 1-64.
    const int bits = 64 - __builtin_clzll(value | 1);
    return static_cast<std::size_t>((bits * 9 + 64) / 64);
}

// Writes the shortest varint of `value` at `out`; returns the byte after it.
inline char* write_varint(char* out, std::uint64_t value) {
    while (value >= 0x80) {
        *out++ = static_cast<char>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<char>(value);
    return out;
}

inline char* write_fixed32(char* out, float value) {
    std::memcpy(out, &value, 4);
    return out + 4;
}

inline char* write_bytes(char* out, const void* data, std::size_t size) {
    if (size != 0) std::memcpy(out, data, size);
    return out + size;
}

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
