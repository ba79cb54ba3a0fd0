// The native host's API (include/vanzel_plugin_sdk/host.hpp): contexts made and outcomes read
// natively, around the same class objects and instances as the Python surface.
#include "vanzel_plugin_sdk/host.hpp"

#include "binding/cast_error.hpp"
#include "host/reader_error.hpp"
#include "receive/dispatch_context.hpp"
#include "returns/poll_outcome.hpp"
#include "returns/score_report.hpp"
#include "shell/fault_guard.hpp"
#include "shell/instance.hpp"
#include "shell/runtime_holder.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace host {

namespace {

// The calling rules of every function that needs the runtime, checked where the library is built
// for debugging (no NDEBUG) or for a debug interpreter; a release build trusts the caller.
void check_calling_rules() noexcept {
#if !defined(NDEBUG) || defined(Py_DEBUG)
    // Without a runtime PyGILState_Check answers yes: it has no thread state to compare.
    if (!Py_IsInitialized()) {
        Py_FatalError("vanzel_plugin_sdk: called while no Python runtime is initialised");
    }
    if (!PyGILState_Check()) {
        Py_FatalError("vanzel_plugin_sdk: called without holding the interpreter lock");
    }
    if (PyErr_Occurred() != nullptr) {
        Py_FatalError("vanzel_plugin_sdk: called with an exception pending");
    }
#endif
}

// Makes sure this runtime's class objects exist: imports the module when no execution step has
// filled them yet. True, or false with the exception set.
bool module_ready() {
    // The common case first: filled holders that this interpreter may use.
    if (shell::runtime_holders_ready()) return true;
    if (!shell::runtime_holders_usable("vanzel_plugin_sdk")) return false;
    if (shell::runtime_holders_filled()) return true;
    shell::Ref module = shell::Ref::steal(PyImport_ImportModule("vanzel_plugin_sdk"));
    if (!module) return false;
    if (shell::runtime_holders_filled()) return true;
    PyErr_SetString(PyExc_ImportError,
                    "import vanzel_plugin_sdk loaded a second copy of the module, not the one "
                    "linked into this program: call vanzel_plugin_sdk::register_builtin_module() "
                    "before Py_Initialize");
    return false;
}

// Whether `type` is the class of `ours` made by another copy of the module: classes made from
// the module's class specifications keep the full dotted name, which a class written in Python
// never has.
bool from_second_copy(PyTypeObject* type, PyTypeObject* ours) {
    return type != ours && std::strcmp(type->tp_name, ours->tp_name) == 0;
}

// The class name of a type made by the module ("vanzel_plugin_sdk.PollOutcome"), read from its C
// name alone: the type may belong to a finished runtime, whose attribute lookups must not run.
const char* short_name(PyTypeObject* type) {
    const char* dot = std::strrchr(type->tp_name, '.');
    return dot == nullptr ? type->tp_name : dot + 1;
}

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
    if (object == nullptr) {
        PyErr_Format(PyExc_TypeError, "NULL is not an instance of '%s'",
                     binding::type_name(cls).c_str());
        return nullptr;
    }
    if (PyObject_TypeCheck(object, cls)) return cls;
    PyTypeObject* type = Py_TYPE(object);
    const std::string name = binding::type_name(cls);
    if (shell::retired_by_earlier_runtime(type)) {
        // The class itself is an object of that runtime: nothing but its C name is read.
        PyErr_Format(PyExc_TypeError,
                     "'%s' object was made in an earlier Python runtime of this process, "
                     "finalised since, and is not an instance of this runtime's '%s'",
                     short_name(type), name.c_str());
        return nullptr;
    }
    if (from_second_copy(type, cls)) {
        PyErr_Format(PyExc_TypeError,
                     "'%s' object comes from a second copy of the module vanzel_plugin_sdk, "
                     "loaded beside the one linked into this program, and is not an instance of "
                     "its '%s'",
                     short_name(type), name.c_str());
        return nullptr;
    }
    binding::cast_error(object, cls);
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
PyObject* make_context(protocol::DispatchContext&& context) {
    PyTypeObject* cls = ready_class<protocol::DispatchContext>();
    if (cls == nullptr) return nullptr;
    return shell::create_instance(cls, std::move(context));
}

}  // namespace

}  // namespace host

const char* version() noexcept {
    return VANZEL_PLUGIN_SDK_VERSION_STRING;
}

PyObject* make_dispatch_context(const protocol::DispatchContext& context) noexcept {
    host::check_calling_rules();
    return shell::guard(
        [&context] { return host::make_context(protocol::DispatchContext(context)); });
}

PyObject* make_dispatch_context(protocol::DispatchContext&& context) noexcept {
    host::check_calling_rules();
    return shell::guard([&context] { return host::make_context(std::move(context)); });
}

// The copies are made straight into the optional that the caller receives: an optional made
// empty first and filled after would be cleared and tested on every read.
std::optional<python::PyPollOutcome> read_poll_outcome(PyObject* object) noexcept {
    return host::read_instance<python::PyPollOutcome>(
        object, [](const python::PyPollOutcome& record) {
            return std::optional<python::PyPollOutcome>(std::in_place, record);
        });
}

std::optional<proto::plugin::ScoreReport> read_score_report(PyObject* object) noexcept {
    return host::read_instance<python::PyScoreReport>(
        object, [](const python::PyScoreReport& record) {
            return std::optional<proto::plugin::ScoreReport>(std::in_place, record.mirror);
        });
}

bool borrow_poll_outcome(PyObject* object, PollOutcomeReader read, void* state) noexcept {
    return host::borrow_instance<python::PyPollOutcome>(
        object, "borrow_poll_outcome",
        [&](const python::PyPollOutcome& record) { read(record, state); });
}

bool borrow_score_report(PyObject* object, ScoreReportReader read, void* state) noexcept {
    return host::borrow_instance<python::PyScoreReport>(
        object, "borrow_score_report",
        [&](const python::PyScoreReport& record) { read(record.mirror, state); });
}

VANZEL_PLUGIN_SDK_END_NAMESPACE
