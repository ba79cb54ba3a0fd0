// Why bytes were refused: what was wrong, where (the message and field being read), and at which
// byte of the input.
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"

#include <cstddef>
#include <exception>
#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

class DecodeError : public std::exception {
  public:
    // `message` and `field` name where the problem was met (`field` may be nullptr when it lies
    // between fields); `problem` says what it was; `offset` is the byte of the input it starts at.
    DecodeError(const char* message, const char* field, std::string problem, std::size_t offset);

    // "<message>.<field>: <problem> at byte <offset>".
    const char* what() const noexcept override { return text_.c_str(); }
    std::size_t offset() const noexcept { return offset_; }

  private:
    std::string text_;
    std::size_t offset_;
};

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
