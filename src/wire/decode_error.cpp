/*
 * Builds the DecodeError text "<message>.<field>: <problem> at byte <offset>" and keeps the offset
 * for offset().
 */
#include "wire/decode_error.hpp"

#include <utility>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

DecodeError::DecodeError(const char* message, const char* field, std::string problem,
                         std::size_t offset)
    : offset_(offset) {
    text_ = message;
    // A null field drops ".<field>", giving "<message>: <problem> at byte <offset>".
    if (field != nullptr) {
        text_ += '.';
        text_ += field;
    }
    text_ += ": ";
    text_ += problem;
    text_ += " at byte ";
    text_ += std::to_string(offset);
}

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
