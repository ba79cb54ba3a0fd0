// _bench_floor: the reference floors of the benchmark, in plain C API calls with nothing around
// them: a bare object type whose getset property returns PyLong_FromLong, and a function that
// builds n bare instances into a list. Benchmark-only; never shipped.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace {

// The layout of a ResidueRef instance: the header, the two fields, and a 64-bit word where the
// module keeps its borrow counter.
struct Bare {
    PyObject_HEAD std::uint32_t entity_id;
    std::uint32_t residue_index;
    std::uint64_t word;
};

PyTypeObject* bare_type = nullptr;

void bare_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* bare_entity_id(PyObject* self, void*) {
    return PyLong_FromLong(reinterpret_cast<Bare*>(self)->entity_id);
}

PyGetSetDef bare_getset[] = {
    {"entity_id", bare_entity_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot bare_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(bare_dealloc)},
    {Py_tp_getset, bare_getset},
    {0, nullptr},
};

PyType_Spec bare_type_def = {"_bench_floor.Bare", sizeof(Bare), 0, Py_TPFLAGS_DEFAULT, bare_slots};

PyObject* new_bare(std::uint32_t entity_id, std::uint32_t residue_index) {
    Bare* bare = PyObject_New(Bare, bare_type);
    if (bare == nullptr) return nullptr;
    bare->entity_id = entity_id;
    bare->residue_index = residue_index;
    bare->word = 0;
    return reinterpret_cast<PyObject*>(bare);
}

// An unsigned 32-bit field from an int, as the module's u32 rule reads one (exact int only).
bool to_u32(PyObject* object, std::uint32_t& out) {
    if (!PyLong_CheckExact(object)) {
        PyErr_SetString(PyExc_TypeError, "an int is required");
        return false;
    }
    const unsigned long value = PyLong_AsUnsignedLong(object);
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    if (value > 0xFFFFFFFFul) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

// Bare(entity_id, residue_index): the construction floor, a class called through vectorcall
// straight into a function that converts two positional ints and fills a new instance.
PyObject* bare_vectorcall(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 2 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0)) {
        PyErr_SetString(PyExc_TypeError, "Bare() takes two positional arguments");
        return nullptr;
    }
    std::uint32_t entity_id = 0;
    std::uint32_t residue_index = 0;
    if (!to_u32(args[0], entity_id) || !to_u32(args[1], residue_index)) return nullptr;
    return new_bare(entity_id, residue_index);
}

// make(entity_id, residue_index): one bare instance, to read its property.
PyObject* make(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "make() takes two arguments");
        return nullptr;
    }
    unsigned long entity_id = PyLong_AsUnsignedLong(args[0]);
    unsigned long residue_index = PyLong_AsUnsignedLong(args[1]);
    if (PyErr_Occurred()) return nullptr;
    return new_bare(static_cast<std::uint32_t>(entity_id),
                    static_cast<std::uint32_t>(residue_index));
}

// build(n): a new list of n new bare instances, created at its final length.
PyObject* build(PyObject*, PyObject* arg) {
    Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "n must not be negative");
        return nullptr;
    }
    PyObject* list = PyList_New(n);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = new_bare(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i));
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

PyMethodDef floor_methods[] = {
    {"make", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make)), METH_FASTCALL,
     nullptr},
    {"build", build, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef floor_module = {PyModuleDef_HEAD_INIT,
                            "_bench_floor",
                            nullptr,
                            -1,
                            floor_methods,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__bench_floor() {
    bare_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&bare_type_def));
    if (bare_type == nullptr) return nullptr;
    bare_type->tp_vectorcall = bare_vectorcall;
    PyObject* module = PyModule_Create(&floor_module);
    if (module == nullptr) return nullptr;
    if (PyModule_AddObject(module, "Bare", reinterpret_cast<PyObject*>(bare_type)) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(bare_type);  // the module took one reference; the static keeps its own
    return module;
}
