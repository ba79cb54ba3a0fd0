#include "host/host_calls.hpp"

#include "binding/cast_error.hpp"

#include <cstring>
#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace host {

namespace {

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

}  // namespace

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

void refuse_instance(PyObject* object, PyTypeObject* cls) {
    if (object == nullptr) {
        PyErr_Format(PyExc_TypeError, "NULL is not an instance of '%s'",
                     binding::type_name(cls).c_str());
        return;
    }
    PyTypeObject* type = Py_TYPE(object);
    const std::string name = binding::type_name(cls);
    if (shell::retired_by_earlier_runtime(type)) {
        // The class itself is an object of that runtime: nothing but its C name is read.
        PyErr_Format(PyExc_TypeError,
                     "'%s' object was made in an earlier Python runtime of this process, "
                     "finalised since, and is not an instance of this runtime's '%s'",
                     short_name(type), name.c_str());
        return;
    }
    if (from_second_copy(type, cls)) {
        PyErr_Format(PyExc_TypeError,
                     "'%s' object comes from a second copy of the module vanzel_plugin_sdk, "
                     "loaded beside the one linked into this program, and is not an instance of "
                     "its '%s'",
                     short_name(type), name.c_str());
        return;
    }
    binding::cast_error(object, cls);
}

}  // namespace host

VANZEL_PLUGIN_SDK_END_NAMESPACE
