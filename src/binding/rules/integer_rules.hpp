// The u32, u64 and u8 rules: an int (any subclass, bool included) or any object with __index__.
#pragma once

#include "shell/compat.hpp"

#include <cstdint>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

struct U32Rule {
    using type = std::uint32_t;
    // A small non-negative int in range is read inline; everything else (and every error) takes
    // the general path.
    static bool convert(PyObject* object, type& out) {
        long value = 0;
        if (PyLong_CheckExact(object) && shell::compat::small_int_value(object, value) &&
            value >= 0 && value <= static_cast<long>(UINT32_MAX)) {
            out = static_cast<type>(value);
            return true;
        }
        return convert_general(object, out);
    }
    static bool convert_general(PyObject* object, type& out);
};

struct U64Rule {
    using type = std::uint64_t;
    static bool convert(PyObject* object, type& out);
};

struct U8Rule {
    using type = std::uint8_t;
    static bool convert(PyObject* object, type& out);
};

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
