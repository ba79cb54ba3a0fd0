// The byte string rule: bytes or bytearray (and subclasses) copied in one block; a str is
// refused; anything else goes through the list rule with u8 elements.
#pragma once

#include "binding/rules/integer_rules.hpp"
#include "binding/rules/list_rule.hpp"

#include <cstdint>
#include <vector>

namespace binding {

using ByteString = std::vector<std::uint8_t>;

struct ByteStringRule {
    using type = ByteString;
    static bool convert(PyObject* object, type& out) {
        if (PyBytes_Check(object)) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
            out.assign(data, data + PyBytes_GET_SIZE(object));
            return true;
        }
        if (PyByteArray_Check(object)) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
            out.assign(data, data + PyByteArray_GET_SIZE(object));
            return true;
        }
        if (PyUnicode_Check(object)) return refuse_str_as_sequence();
        return ListRule<U8Rule>::convert(object, out);
    }
};

}  // namespace binding
