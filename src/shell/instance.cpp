#include "shell/instance.hpp"

#include "shell/py_ref.hpp"

namespace shell {

PyObject* allocate_object(PyTypeObject* type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT)) return type->tp_alloc(type, 0);
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    return PyBaseObject_Type.tp_new(type, empty.get(), nullptr);
}

}  // namespace shell
