// The native host's API (include/vanzel_plugin_sdk/host.hpp): contexts made and outcomes read
// natively, around the same class objects and instances as the Python surface.
#include "vanzel_plugin_sdk/host.hpp"

#include "binding/cast_error.hpp"
#include "receive/dispatch_context.hpp"
#include "returns/poll_outcome.hpp"
#include "returns/score_report.hpp"
#include "shell/fault_guard.hpp"
#include "shell/instance.hpp"
#include "shell/runtime_holder.hpp"

#include <cstring>
#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace host {

namespace {

// The calling rules of every function that needs the runtime, checked where the library is built
// for debugging (no NDEBUG) or for a debug interpreter; a release build trusts the caller.
void check_calling_rules() noexcept {
#if !defined(NDEBUG) || defined(Py_DEBUG)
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
    // The common case first: filled holders, which before 3.12 every interpreter may use.
    if (shell::runtime_holders_filled() &&
        (shell::compat::kSubinterpretersShareClassObjects ||
         PyInterpreterState_Get() == PyInterpreterState_Main())) {
        return true;
    }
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

// The class object for `Record` once the module is ready; else nullptr with the exception set.
template <class Record>
PyTypeObject* ready_class() {
    return module_ready() ? shell::require_class_object<Record>() : nullptr;
}

// The class object for `Record` when `object` is an instance of it; else nullptr with the
// TypeError set.
template <class Record>
PyTypeObject* instance_class(PyObject* object) {
    PyTypeObject* cls = ready_class<Record>();
    if (cls == nullptr) return nullptr;
    if (object == nullptr) {
        PyErr_Format(PyExc_TypeError, "NULL is not an instance of '%s'",
                     binding::type_name(cls).c_str());
        return nullptr;
    }
    if (PyObject_TypeCheck(object, cls)) return cls;
    if (from_second_copy(Py_TYPE(object), cls)) {
        const std::string name = binding::type_name(cls);
        PyErr_Format(PyExc_TypeError,
                     "'%s' object comes from a second copy of the module vanzel_plugin_sdk, "
                     "loaded beside the one linked into this program, and is not an instance of "
                     "its '%s'",
                     name.c_str(), name.c_str());
        return nullptr;
    }
    binding::cast_error(object, cls);
    return nullptr;
}

template <class Record, class Read>
bool read_instance(PyObject* object, Read&& read) {
    check_calling_rules();
    return shell::guard([&]() -> int {
               if (instance_class<Record>(object) == nullptr) return -1;
               shell::read_record<Record>(object, read);
               return 0;
           }) == 0;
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

std::optional<python::PyPollOutcome> read_poll_outcome(PyObject* object) noexcept {
    std::optional<python::PyPollOutcome> copy;
    if (!host::read_instance<python::PyPollOutcome>(
            object, [&copy](const python::PyPollOutcome& record) { copy.emplace(record); })) {
        copy.reset();
    }
    return copy;
}

std::optional<proto::plugin::ScoreReport> read_score_report(PyObject* object) noexcept {
    std::optional<proto::plugin::ScoreReport> copy;
    if (!host::read_instance<python::PyScoreReport>(
            object,
            [&copy](const python::PyScoreReport& record) { copy.emplace(record.mirror); })) {
        copy.reset();
    }
    return copy;
}

bool borrow_poll_outcome(PyObject* object, PollOutcomeReader read, void* state) noexcept {
    return host::read_instance<python::PyPollOutcome>(
               object, [&](const python::PyPollOutcome& record) { read(record, state); }) &&
           PyErr_Occurred() == nullptr;
}

bool borrow_score_report(PyObject* object, ScoreReportReader read, void* state) noexcept {
    return host::read_instance<python::PyScoreReport>(
               object, [&](const python::PyScoreReport& record) { read(record.mirror, state); }) &&
           PyErr_Occurred() == nullptr;
}

VANZEL_PLUGIN_SDK_END_NAMESPACE
