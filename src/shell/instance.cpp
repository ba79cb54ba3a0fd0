/*
 * Leaves the refusal of an abstract class to object.__new__, whose own TypeError stays set.
 */
#include "shell/instance.hpp"

#include "shell/py_ref.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

PyObject* refuse_abstract_class(PyTypeObject* type) {
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    Ref made = Ref::steal(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
    // Success means that check was skipped; the Ref frees the stray instance as the fault unwinds.
    if (made)
        throw InternalFault("object.__new__ made an instance of a class with abstract methods");
    return nullptr;
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
