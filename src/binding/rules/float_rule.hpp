// The f32 rule: a float, or anything PyFloat_AsDouble accepts, narrowed to single precision
// (round to nearest even; beyond the single range gives an infinity; no range check).
#pragma once

#include "shell/compat.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

struct F32Rule {
    using type = float;
    static bool convert(PyObject* object, type& out) {
        double value = 0.0;
        if (PyFloat_CheckExact(object)) {
            value = PyFloat_AS_DOUBLE(object);
        } else {
            value = PyFloat_AsDouble(object);
            if (value == -1.0 && PyErr_Occurred() != nullptr) return false;
        }
        out = static_cast<float>(value);
        return true;
    }
};

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
