// encode() and the decode_*() functions of vanzel_plugin_wire: instances to the bytes of their
// wire message and back, records read and built natively.
#pragma once

#include "wire_module/classes.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire_module {

// New bytes holding the message of `object`, an instance of `id`, read under its shared borrow.
PyObject* encode_instance(PyObject* object, ClassId id);

PyObject* encode(PyObject* module, PyObject* object);

// decode_<class>(data): a new instance of the class from the bytes of its message in any
// contiguous buffer; ValueError saying what was wrong and where when they are refused.
template <ClassId Id>
PyObject* decode(PyObject* module, PyObject* data);

}  // namespace wire_module

VANZEL_PLUGIN_SDK_END_NAMESPACE
