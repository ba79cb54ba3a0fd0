// The static parameter description of one constructor or factory.
#pragma once

#include "shell/compat.hpp"

#include <cstddef>
#include <string_view>

namespace binding {

struct FunctionDescription {
    template <std::size_t N>
    constexpr FunctionDescription(const char* class_name_, const char* method_name_,
                                  const std::string_view (&names)[N],
                                  PyObject* (&interned_names)[N], std::size_t required)
        : class_name(class_name_),
          method_name(method_name_),
          positional_names(names),
          interned(interned_names),
          count(N),
          required_count(required) {}

    const char* class_name;   // e.g. "ScoreReport"
    const char* method_name;  // "__new__" for a constructor, else the factory's name
    // Parameter names in declaration order; each views a NUL-terminated literal.
    const std::string_view* positional_names;
    // The same names as interned str objects, made on the first call and kept for the life of
    // the process: keywords written in source code are interned too, so most match by pointer.
    PyObject** interned;
    std::size_t count;
    std::size_t required_count;  // the first `required_count` names are required
};

}  // namespace binding
