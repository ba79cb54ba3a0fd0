// The byte string rule: bytes or bytearray (and subclasses) copied in one block; a str is
// refused; anything else goes through the list rule with u8 elements, which copies an exact
// memoryview, array.array or numpy.ndarray of unsigned bytes in one block (`buffer_read.hpp`).
#pragma once

#include "binding/rules/integer_rules.hpp"
#include "binding/rules/list_rule.hpp"
#include "vanzel_plugin_sdk/poll_outcome.hpp"

#include <cstdint>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

using python::ByteString;

struct ByteStringRule {
    using type = ByteString;
    static bool convert(PyObject* object, type& out);
};

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
