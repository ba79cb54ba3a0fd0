#include "binding/rules/byte_string_rule.hpp"

#include <cstring>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

namespace {

// A one-dimensional memoryview of unsigned bytes iterates as the ints 0-255 of its bytes, so
// copying its buffer in one block gives exactly what the element-wise list rule would. Returns
// false (with nothing set) when the object is anything else, and the list rule takes it.
bool copy_unsigned_byte_view(PyObject* object, ByteString& out) {
    if (!PyMemoryView_Check(object)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(object, &view, PyBUF_FULL_RO) < 0) {
        PyErr_Clear();  // a released view: iteration reports it
        return false;
    }
    const bool unsigned_bytes = view.ndim == 1 && view.itemsize == 1 &&
                                (view.format == nullptr || std::strcmp(view.format, "B") == 0);
    bool copied = false;
    if (unsigned_bytes && PyBuffer_IsContiguous(&view, 'C')) {
        const auto* data = static_cast<const std::uint8_t*>(view.buf);
        out.assign(data, data + view.len);
        copied = true;
    } else if (unsigned_bytes) {
        out.resize(static_cast<std::size_t>(view.len));
        copied = PyBuffer_ToContiguous(out.data(), &view, view.len, 'C') == 0;
        if (!copied) PyErr_Clear();
    }
    PyBuffer_Release(&view);
    return copied;
}

}  // namespace

bool ByteStringRule::convert(PyObject* object, type& out) {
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
    if (copy_unsigned_byte_view(object, out)) return true;
    return ListRule<U8Rule>::convert(object, out);
}

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
