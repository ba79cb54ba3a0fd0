// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF), as the wire's `string` fields must be.
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"

#include <cstddef>
#include <cstdint>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

// The offset of the first byte that is not part of a well-formed sequence, or `size` when all
// are.
std::size_t utf8_valid_prefix(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
