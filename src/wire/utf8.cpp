/*
 * Finds the longest prefix of bytes that is well-formed UTF-8. Runs of ASCII are skipped eight
 * bytes at a time, and each multi-byte sequence is checked through its lead byte, which fixes both
 * its length and the allowed range of its second byte.
 */
#include "wire/utf8.hpp"

#include <cstring>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

std::size_t utf8_valid_prefix(const std::uint8_t* data, std::size_t size) noexcept {
    std::size_t i = 0;
    while (i < size) {
        // Eight ASCII bytes at a time.
        if (i + 8 <= size) {
            std::uint64_t block;
            std::memcpy(&block, data + i, 8);
            // Every ASCII byte has its high bit clear, so the masked block is zero only when all
            // eight bytes are ASCII; memcpy reads the block whatever the alignment of data + i.
            if ((block & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const std::uint8_t lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The sequence's length and the range of its second byte (the rest are 0x80-0xBF).
        std::size_t length;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        // C0 and C1 could only start overlong two-byte forms, so the two-byte range starts at C2;
        // leads F5 and above fall to the refusal below.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return i;
        }
        // A sequence cut off by the end is refused: a lead E0 with two bytes left gives size - i =
        // 2 < 3, so the lead's offset is returned.
        if (size - i < length) return i;
        if (data[i + 1] < low || data[i + 1] > high) return i;
        for (std::size_t k = 2; k < length; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) return i;
        }
        i += length;
    }
    return size;
}

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
