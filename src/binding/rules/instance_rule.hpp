// The class instance rule: an instance of the module class that wraps `Record` (or a subtype);
// under a shared read, `Part` of its record is copied out, and the instance is not kept.
#pragma once

#include "binding/cast_error.hpp"
#include "shell/instance.hpp"

#include <type_traits>
#include <utility>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

// The whole record.
struct WholeRecord {
    template <class Record>
    static const Record& of(const Record& record) {
        return record;
    }
};

// The mirror record that a return-direction record wraps (its `mirror` member).
struct MirrorPart {
    template <class Record>
    static const auto& of(const Record& record) {
        return record.mirror;
    }
};

template <class Record, class Part = WholeRecord>
struct InstanceRule {
    using type = std::decay_t<decltype(Part::of(std::declval<const Record&>()))>;
    static constexpr bool runs_no_python_code = true;
    static bool convert(PyObject* object, type& out) {
        PyTypeObject* cls = shell::require_class_object<Record>();
        if (!PyObject_TypeCheck(object, cls)) return cast_error(object, cls);
        shell::read_record<Record>(object,
                                   [&out](const Record& record) { out = Part::of(record); });
        return true;
    }
};

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
