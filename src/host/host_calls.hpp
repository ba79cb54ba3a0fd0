// What every function of the host's API does on its way in (host.hpp, wire.hpp): the calling
// rules checked in debug builds, the module imported on first use, the instance test with its
// errors, the shared read and the borrowed read, and a new DispatchContext around a record.
#pragma once

#include "host/reader_error.hpp"
#include "receive/dispatch_context.hpp"
#include "shell/compat.hpp"
#include "shell/fault_guard.hpp"
#include "shell/instance.hpp"
#include "shell/py_ref.hpp"
#include "shell/runtime_holder.hpp"

#include <utility>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace host {

// The calling rules of every function that needs the runtime, checked where the library is built
// for debugging (no NDEBUG) or for a debug interpreter; a release build trusts the caller.
inline void check_calling_rules() noexcept {
#if !defined(NDEBUG) || defined(Py_DEBUG)
    // Without a runtime PyGILState_Check answers yes: it has no thread state to compare.
    if (!Py_IsInitialized()) {
        Py_FatalError("vanzel_plugin_sdk: called while no Python runtime is initialised");
    }
    if (!shell::compat::thread_holds_lock() || !PyGILState_Check()) {
        Py_FatalError("vanzel_plugin_sdk: called without holding the interpreter lock");
    }
    if (PyErr_Occurred() != nullptr) {
        Py_FatalError("vanzel_plugin_sdk: called with an exception pending");
    }
#endif
}

// Makes sure this runtime's class objects exist: imports the module when no execution step has
// filled them yet. True, or false with the exception set.
bool module_ready();

// Sets the TypeError for `object` (nullptr included), which is not an instance of `cls`: an
// instance of a second copy of the module, and one kept from an earlier runtime, are named so.
void refuse_instance(PyObject* object, PyTypeObject* cls);

// The class object for `Record` once the module is ready; else nullptr with the exception set.
template <class Record>
PyTypeObject* ready_class() {
    return module_ready() ? shell::require_class_object<Record>() : nullptr;
}

// instance_class below, every case of it: the module imported first when it must be, and the
// errors.
template <class Record>
[[gnu::noinline]] PyTypeObject* checked_instance_class(PyObject* object) {
    PyTypeObject* cls = ready_class<Record>();
    if (cls == nullptr) return nullptr;
    if (object != nullptr && PyObject_TypeCheck(object, cls)) return cls;
    refuse_instance(object, cls);
    return nullptr;
}

// The class object for `Record` when `object` is an instance of it; else nullptr with the
// TypeError set. Inline, the common case of a read: filled holders that this interpreter may use
// and an object of the class itself.
template <class Record>
PyTypeObject* instance_class(PyObject* object) {
    if (shell::runtime_holders_ready() && object != nullptr) {
        PyTypeObject* cls = shell::require_class_object<Record>();
        if (Py_TYPE(object) == cls) return cls;
    }
    return checked_instance_class<Record>(object);
}

// What `read` returns from the record of `object` (held by a shared borrow meanwhile), made in
// the caller's return slot; or, with the exception set, the guard's failure value for it. With
// `kKeepAlive` the read holds a reference of its own to `object` until the borrow has ended.
template <class Record, bool kKeepAlive = false, class Read>
auto read_instance(PyObject* object, Read&& read) noexcept
    -> decltype(read(std::declval<const Record&>())) {
    using Result = decltype(read(std::declval<const Record&>()));
    check_calling_rules();
    return shell::guard([&]() -> Result {
        if (instance_class<Record>(object) == nullptr) return shell::failure_value<Result>();
        if constexpr (kKeepAlive) {
            const shell::Ref kept = shell::Ref::borrow(object);
            return shell::read_record<Record>(object, read);
        } else {
            return shell::read_record<Record>(object, read);
        }
    });
}

// Whether the host's `read` saw the record of `object` and left no exception set. The reader may
// run Python code that drops every other reference to `object` (a list that held it cleared, or
// the host's own reference released), so the read keeps the object alive. What the reader throws
// is reported as the reader's, from `function` (reader_threw).
template <class Record, class Read>
bool borrow_instance(PyObject* object, const char* function, Read&& read) noexcept {
    return read_instance<Record, true>(object,
                                       [&](const Record& record) {
                                           try {
                                               read(record);
                                           } catch (...) {
                                               reader_threw(function);
                                           }
                                           return 0;
                                       }) == 0 &&
           PyErr_Occurred() == nullptr;
}

// A new DispatchContext around `context`, moved in only once the object exists: on failure the
// caller's record is as it was.
inline PyObject* make_context(protocol::DispatchContext&& context) {
    PyTypeObject* cls = ready_class<protocol::DispatchContext>();
    if (cls == nullptr) return nullptr;
    return shell::create_instance(cls, std::move(context));
}

}  // namespace host

VANZEL_PLUGIN_SDK_END_NAMESPACE
