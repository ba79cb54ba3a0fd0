/*
 * Supplies the tp_new of classes that Python code may not instantiate. It reads the class's
 * __module__ and __qualname__, uses "<unknown>" for either when it is missing or not a str, and
 * raises TypeError naming both, all inside the fault guard.
 */
#include "shell/no_constructor.hpp"

#include "shell/fault_guard.hpp"
#include "shell/interned_name.hpp"
#include "shell/py_ref.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

namespace {

// The type's attribute `name` if it is a str, else "<unknown>".
Ref str_attribute_or_unknown(PyTypeObject* type, InternedName& name) {
    Ref value = Ref::steal(get_attribute(reinterpret_cast<PyObject*>(type), name));
    if (value && PyUnicode_Check(value.get())) return value;
    // A missing attribute is not an error here, so the lookup's exception is dropped before the
    // fallback str is made.
    PyErr_Clear();
    return Ref::steal(check_new(PyUnicode_FromString("<unknown>")));
}

}  // namespace

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    return guard([type]() -> PyObject* {
        Ref module = str_attribute_or_unknown(type, names::module);
        Ref qualname = str_attribute_or_unknown(type, names::qualname);
        PyErr_Format(PyExc_TypeError, "cannot create '%U.%U' instances", module.get(),
                     qualname.get());
        return nullptr;
    });
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
