// The string rule: a str or subclass, copied as owned UTF-8 text.
#pragma once

#include "binding/cast_error.hpp"

#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

struct StringRule {
    using type = std::string;
    static constexpr bool runs_no_python_code = true;
    static bool convert(PyObject* object, type& out) {
        if (!PyUnicode_Check(object)) return cast_error(object, &PyUnicode_Type);
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(object, &size);
        if (data == nullptr) return false;  // lone surrogates: the interpreter's UnicodeEncodeError
        out.assign(data, static_cast<std::size_t>(size));
        return true;
    }
};

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
