#include "binding/entry_points.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

PyObject* call_through_type(PyObject* type, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) {
    return shell::guard([&]() -> PyObject* {
        // A replaced `__new__` can lead straight back here (`ResidueRef.__new__ = ResidueRef`):
        // each round takes one level of the interpreter's recursion limit, as a call through
        // Python code would, so the loop ends in RecursionError instead of a stack overflow.
        if (Py_EnterRecursiveCall(" while calling a Python object") != 0) return nullptr;
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
        shell::Ref positional = shell::Ref::steal(PyTuple_New(given));
        if (!positional) return nullptr;
        for (Py_ssize_t i = 0; i < given; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(positional.get(), i, args[i]);
        }
        shell::Ref keywords;
        if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
            keywords = shell::Ref::steal(PyDict_New());
            if (!keywords) return nullptr;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
                if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[given + i]) <
                    0) {
                    return nullptr;
                }
            }
        }
        return PyType_Type.tp_call(type, positional.get(), keywords.get());
    });
}

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
