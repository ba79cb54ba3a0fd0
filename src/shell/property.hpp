// Read-only properties: a getter that takes a shared read of the instance and builds a new
// Python object from the record; no setter, so assignment raises AttributeError.
#pragma once

#include "shell/fault_guard.hpp"
#include "shell/instance.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

template <class Record, PyObject* (*Read)(const Record&)>
PyObject* property_getter(PyObject* self, void*) {
    return guard([self]() -> PyObject* { return read_record<Record>(self, Read); });
}

template <class Record, PyObject* (*Read)(const Record&)>
constexpr PyGetSetDef property(const char* name, const char* doc) {
    return PyGetSetDef{name, &property_getter<Record, Read>, nullptr, doc, nullptr};
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
