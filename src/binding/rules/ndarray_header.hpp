// NumPy arrays read from their object header instead of a buffer export. Exporting a buffer
// costs an array several hundred instructions (NumPy builds and caches a format string each
// time), which is most of the cost of a short row of scores. The leading fields of an array
// object and of its dtype are NumPy's binary interface, which compiled extensions read directly;
// they are still never trusted unseen: a type named `numpy.ndarray` is read from its header only
// once one of its arrays has exported a buffer that agrees with the header field by field. Until
// then (and for any other type of that name) the buffer export serves.
#pragma once

#include "binding/rules/buffer_read.hpp"

#include <cstddef>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

// A one-dimensional run of native numbers, read without holding a buffer.
struct NdarrayItems {
    BufferItem item = BufferItem::kNone;
    const unsigned char* data = nullptr;
    std::size_t count = 0;
};

// Whether arrays of `type` are read from their header in this runtime.
bool ndarray_header_confirmed(PyTypeObject* type) noexcept;

// `array`, of a type named numpy.ndarray, exported `view`: one dimension, C-contiguous, items
// `item`. When no type is confirmed yet, the view has two items or more, and the array's header
// gives the same data, length, stride and item, arrays of its type are read from their header
// from now on in this runtime.
void confirm_ndarray_header(PyObject* array, const Py_buffer& view, BufferItem item) noexcept;

// The items of an array of a confirmed type: true when it has one dimension, C-contiguous, of
// a numeric dtype in native byte order that the fast path reads (floats only if
// `takes_floats`); false otherwise (the element-wise path takes it).
bool read_ndarray_header(PyObject* array, bool takes_floats, NdarrayItems& out) noexcept;

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
