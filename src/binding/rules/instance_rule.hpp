// The class instance rule: an instance of the module class that wraps `Record` (or a subtype);
// its record is copied under a shared read and the instance is not kept.
#pragma once

#include "binding/cast_error.hpp"
#include "shell/instance.hpp"

namespace binding {

template <class Record>
struct InstanceRule {
    using type = Record;
    static bool convert(PyObject* object, type& out) {
        PyTypeObject* cls = shell::require_class_object<Record>();
        if (!PyObject_TypeCheck(object, cls)) return cast_error(object, cls);
        out = shell::read_record<Record>(object, [](const Record& record) { return record; });
        return true;
    }
};

}  // namespace binding
