// Output conversions: native values to new Python objects, a new object on every call. An
// interpreter call that fails here for lack of memory passes its MemoryError on; one that returns
// nothing for any other reason is an internal fault ("PyObject pointer is null").
#pragma once

#include "binding/rules/byte_string_rule.hpp"
#include "binding/rules/string_map_rule.hpp"
#include "shell/internal_fault.hpp"
#include "shell/py_ref.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding::output {

inline PyObject* from_u32(std::uint32_t value) {
    return shell::check_new(PyLong_FromLong(static_cast<long>(value)));
}
inline PyObject* from_u64(std::uint64_t value) {
    return shell::check_new(PyLong_FromUnsignedLongLong(value));
}
inline PyObject* from_f32(float value) {
    return shell::check_new(PyFloat_FromDouble(static_cast<double>(value)));
}
inline PyObject* from_text(const std::string& text) {
    return shell::check_new(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
inline PyObject* from_bytes(const ByteString& bytes) {
    return shell::check_new(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<Py_ssize_t>(bytes.size())));
}
inline PyObject* none() {
    Py_INCREF(Py_None);
    return Py_None;
}

// `convert(value)` for a present value, None for an absent one.
template <class T, class Convert>
PyObject* from_optional(const std::optional<T>& value, Convert&& convert) {
    return value ? convert(*value) : none();
}

// A list of exactly `values.size()` items, each built by `convert` (which returns a new
// reference, or nullptr with an exception set) and stored at its index.
template <class T, class Convert>
PyObject* from_vector(const std::vector<T>& values, Convert&& convert) {
    shell::Ref list =
        shell::Ref::steal(shell::check_new(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = convert(values[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// A new dict with a new str key and value per entry, in the map's own order.
PyObject* from_string_map(const StringMap& map);

}  // namespace binding::output

VANZEL_PLUGIN_SDK_END_NAMESPACE
