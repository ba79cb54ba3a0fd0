// Class object access: one process-wide class object per class, created on first need and
// shared by every module object that the process creates.
#pragma once

#include "shell/class_id.hpp"
#include "shell/compat.hpp"

namespace shell {

// Returns the class object (borrowed), creating it on first use. On failure returns nullptr with
// a RuntimeError set ("An error occurred while initializing class X", the cause attached) and
// leaves the holder empty so that a later call tries again.
PyTypeObject* class_object(ClassId id);

// For callers that cannot report an error (building result objects): a creation failure is
// written as unraisable and becomes an internal fault.
PyTypeObject* require_class_object(ClassId id);

// The class objects made so far, by ClassId: each filled once, under the interpreter lock, and
// never emptied. Read directly by the inline fast path below.
extern PyTypeObject* class_holders[kClassCount];

template <class Record>
PyTypeObject* require_class_object() {
    constexpr ClassId id = ClassOf<Record>::id;
    PyTypeObject* type = class_holders[static_cast<std::size_t>(id)];
    return type != nullptr ? type : require_class_object(id);
}

}  // namespace shell
