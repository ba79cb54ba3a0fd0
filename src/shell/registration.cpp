#include "shell/registration.hpp"

#include "binding/cast_error.hpp"
#include "shell/class_def.hpp"
#include "shell/class_objects.hpp"
#include "shell/internal_fault.hpp"
#include "shell/interned_name.hpp"
#include "shell/py_ref.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

namespace {

// The module's `__all__`, created as an empty list when the module has none. Returns nullptr
// with an exception set when it cannot be had.
Ref module_all(PyObject* module) {
    Ref all = Ref::steal(get_attribute(module, names::all));
    if (all) {
        if (PyList_Check(all.get())) return all;
        binding::cast_error(all.get(), &PyList_Type);
        return Ref();
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
    PyErr_Clear();
    all = Ref::steal(check_new(PyList_New(0)));
    if (set_attribute(module, names::all, all.get()) < 0) return Ref();
    return all;
}

}  // namespace

bool register_class(PyObject* module, ClassId id) {
    PyTypeObject* type = require_class_object(id);
    Ref all = module_all(module);
    if (!all) return false;
    const char* name = class_definition(id)->name;
    Ref name_object = Ref::steal(check_new(PyUnicode_FromString(name)));
    // Appending to a list fails only when memory runs out: that MemoryError goes on.
    if (PyList_Append(all.get(), name_object.get()) < 0) return false;
    return PyObject_SetAttr(module, name_object.get(), reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
