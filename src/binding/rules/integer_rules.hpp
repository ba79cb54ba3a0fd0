// The u32, u64 and u8 rules: an int (any subclass, bool included) or any object with __index__.
#pragma once

#include "shell/compat.hpp"

#include <cstdint>

namespace binding {

struct U32Rule {
    using type = std::uint32_t;
    static bool convert(PyObject* object, type& out);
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
