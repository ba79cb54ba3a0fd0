#include "shell/instance.hpp"

#include "shell/py_ref.hpp"

namespace shell {

PyObject* new_abstract_object(PyTypeObject* type) {
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    return PyBaseObject_Type.tp_new(type, empty.get(), nullptr);
}

}  // namespace shell
