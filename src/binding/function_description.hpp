// The static parameter description of one constructor or factory.
#pragma once

#include "shell/compat.hpp"
#include "shell/runtime_holder.hpp"

#include <cstddef>
#include <string_view>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

// The parameter names of one or more descriptions as interned str objects, made by the execution
// step and kept for the life of the runtime: keywords written in source code are interned too, so
// most match by pointer.
template <std::size_t N>
class KeywordNames final : public shell::RuntimeHolder {
  public:
    explicit KeywordNames(const std::string_view (&names)[N]) noexcept : names_(names) {}

    PyObject* objects[N] = {};

  private:
    bool fill() override {
        for (std::size_t i = 0; i < N; ++i) {
            if (objects[i] == nullptr) objects[i] = PyUnicode_InternFromString(names_[i].data());
            if (objects[i] == nullptr) return false;
        }
        return true;
    }
    void forget() noexcept override {
        for (PyObject*& object : objects) {
            retire(object);
            object = nullptr;
        }
    }

    const std::string_view (&names_)[N];
};

struct FunctionDescription {
    template <std::size_t N>
    constexpr FunctionDescription(const char* class_name_, const char* method_name_,
                                  const std::string_view (&names)[N],
                                  KeywordNames<N>& interned_names, std::size_t required)
        : class_name(class_name_),
          method_name(method_name_),
          positional_names(names),
          interned(interned_names.objects),
          count(N),
          required_count(required) {}

    const char* class_name;   // e.g. "ScoreReport"
    const char* method_name;  // "__new__" for a constructor, else the factory's name
    // Parameter names in declaration order; each views a NUL-terminated literal.
    const std::string_view* positional_names;
    // The same names as interned str objects (KeywordNames); empty only before the execution
    // step, when a name is then found by its text alone.
    PyObject* const* interned;
    std::size_t count;
    std::size_t required_count;  // the first `required_count` names are required
};

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
