// Static types named numpy.ndarray that are not NumPy's, for the header read's confirmation: each
// exports an honest buffer of doubles and iterates its values, while the fields where NumPy keeps
// its array header may tell the truth or lie in one way. An array type is read from its header
// only once its header agreed with its buffer; these show that a liar never is.
#include "fake_ndarray.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace {

// Where NumPy keeps a dtype's leading fields.
struct FakeDescr {
    PyObject_HEAD PyTypeObject* typeobj;
    char kind;
    char type;
    char byteorder;
    char unused;
    int type_num;
};

// Where NumPy keeps an array's leading fields, then what the fake itself needs.
struct FakeArray {
    PyObject_HEAD char* data;
    int nd;
    std::intptr_t* dimensions;
    std::intptr_t* strides;
    PyObject* base;
    PyObject* descr;
    double* values;
    Py_ssize_t count;
    std::intptr_t header_dimension;
    std::intptr_t header_stride;
    Py_ssize_t exports;
};

// Smaller than NumPy's header: nothing of its header may be read.
struct SmallFakeArray {
    PyObject_HEAD double* values;
    Py_ssize_t count;
};

Py_ssize_t kDoubleSize = sizeof(double);

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
PyTypeObject fake_descr_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject fake_array_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject small_fake_array_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

template <class Fake>
Fake* as_fake(PyObject* self) {
    return reinterpret_cast<Fake*>(self);
}

template <class Fake>
Py_ssize_t fake_length(PyObject* self) {
    return as_fake<Fake>(self)->count;
}

template <class Fake>
PyObject* fake_item(PyObject* self, Py_ssize_t i) {
    Fake* fake = as_fake<Fake>(self);
    if (i < 0 || i >= fake->count) {
        PyErr_SetString(PyExc_IndexError, "fake array index out of range");
        return nullptr;
    }
    return PyFloat_FromDouble(fake->values[i]);
}

template <class Fake>
int fake_getbuffer(PyObject* self, Py_buffer* view, int) {
    Fake* fake = as_fake<Fake>(self);
    if constexpr (std::is_same_v<Fake, FakeArray>) ++fake->exports;
    view->buf = fake->values;
    Py_INCREF(self);
    view->obj = self;
    view->len = fake->count * kDoubleSize;
    view->readonly = 1;
    view->itemsize = kDoubleSize;
    view->format = const_cast<char*>("d");
    view->ndim = 1;
    view->shape = &fake->count;
    view->strides = &kDoubleSize;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

template <class Fake>
void fake_dealloc(PyObject* self) {
    Fake* fake = as_fake<Fake>(self);
    if constexpr (std::is_same_v<Fake, FakeArray>) Py_XDECREF(fake->descr);
    PyMem_Free(fake->values);
    PyObject_Free(self);
}

template <class Fake>
Fake* new_fake(PyTypeObject* type, PyObject* values) {
    const Py_ssize_t count = PySequence_Size(values);
    if (count < 0) return nullptr;
    auto* storage = static_cast<double*>(PyMem_Malloc(sizeof(double) * (count + 1)));
    if (storage == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_GetItem(values, i);
        storage[i] = item != nullptr ? PyFloat_AsDouble(item) : -1.0;
        Py_XDECREF(item);
        if (PyErr_Occurred()) {
            PyMem_Free(storage);
            return nullptr;
        }
    }
    Fake* fake = PyObject_New(Fake, type);
    if (fake == nullptr) {
        PyMem_Free(storage);
        return nullptr;
    }
    std::memset(reinterpret_cast<char*>(fake) + sizeof(PyObject), 0,
                sizeof(Fake) - sizeof(PyObject));
    fake->values = storage;
    fake->count = count;
    return fake;
}

// A dtype of doubles in this machine's order, as the lie leaves it.
PyObject* new_descr(std::string_view lie) {
    FakeDescr* descr = PyObject_New(FakeDescr, &fake_descr_type);
    if (descr == nullptr) return nullptr;
    const bool little = PY_LITTLE_ENDIAN != 0;
    descr->typeobj = &PyFloat_Type;
    descr->kind = 'f';
    descr->type = lie == "float32 dtype" || lie == "dtype character" ? 'f' : 'd';
    descr->byteorder = (lie == "other byte order") == little ? '>' : '<';
    descr->unused = 0;
    descr->type_num = lie == "float32 dtype" ? 11 : lie == "user dtype" ? 256 : 12;
    if (lie == "negative dtype") descr->type_num = -1;
    return reinterpret_cast<PyObject*>(descr);
}

// fake_ndarray(values, lie): a fake array of `values` whose header tells the truth ("none") or
// lies about its "data", "nd", "length", "stride", or its dtype ("no dtype", "small dtype",
// "float32 dtype", "dtype character", "user dtype", "negative dtype", "other byte order").
PyObject* fake_ndarray(PyObject*, PyObject* args) {
    PyObject* values = nullptr;
    const char* lie_text = nullptr;
    if (!PyArg_ParseTuple(args, "Os", &values, &lie_text)) return nullptr;
    const std::string_view lie = lie_text;
    FakeArray* fake = new_fake<FakeArray>(&fake_array_type, values);
    if (fake == nullptr) return nullptr;
    PyObject* self = reinterpret_cast<PyObject*>(fake);
    fake->data = reinterpret_cast<char*>(fake->values + (lie == "data" ? 1 : 0));
    fake->nd = lie == "nd" ? 2 : 1;
    fake->header_dimension = fake->count + (lie == "length" ? 1 : 0);
    fake->header_stride = lie == "stride" ? 2 * kDoubleSize : kDoubleSize;
    fake->dimensions = &fake->header_dimension;
    fake->strides = &fake->header_stride;
    if (lie == "small dtype") {
        Py_INCREF(Py_None);
        fake->descr = Py_None;
    } else if (lie != "no dtype") {
        fake->descr = new_descr(lie);
        if (fake->descr == nullptr) {
            Py_DECREF(self);
            return nullptr;
        }
    }
    return self;
}

PyObject* small_fake_ndarray(PyObject*, PyObject* values) {
    return reinterpret_cast<PyObject*>(new_fake<SmallFakeArray>(&small_fake_array_type, values));
}

PyObject* fake_ndarray_exports(PyObject*, PyObject* fake) {
    if (!PyObject_TypeCheck(fake, &fake_array_type)) {
        PyErr_SetString(PyExc_TypeError, "not a fake array");
        return nullptr;
    }
    return PyLong_FromSsize_t(as_fake<FakeArray>(fake)->exports);
}

PySequenceMethods fake_array_sequence = {};
PySequenceMethods small_fake_array_sequence = {};
PyBufferProcs fake_array_buffer = {};
PyBufferProcs small_fake_array_buffer = {};

template <class Fake>
bool ready_fake(PyTypeObject& type, PySequenceMethods& sequence, PyBufferProcs& buffer) {
    sequence.sq_length = fake_length<Fake>;
    sequence.sq_item = fake_item<Fake>;
    buffer.bf_getbuffer = fake_getbuffer<Fake>;
    type.tp_name = "numpy.ndarray";
    type.tp_basicsize = sizeof(Fake);
    type.tp_dealloc = fake_dealloc<Fake>;
    type.tp_as_sequence = &sequence;
    type.tp_as_buffer = &buffer;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    return PyType_Ready(&type) == 0;
}

PyMethodDef fake_methods[] = {
    {"fake_ndarray", fake_ndarray, METH_VARARGS, "fake_ndarray(values, lie)"},
    {"small_fake_ndarray", small_fake_ndarray, METH_O, nullptr},
    {"fake_ndarray_exports", fake_ndarray_exports, METH_O, nullptr},
    {},
};

}  // namespace

bool add_fake_ndarrays(PyObject* module) {
    fake_descr_type.tp_name = "numpy.dtype[float64]";
    fake_descr_type.tp_basicsize = sizeof(FakeDescr);
    fake_descr_type.tp_dealloc = [](PyObject* self) { PyObject_Free(self); };
    fake_descr_type.tp_flags = Py_TPFLAGS_DEFAULT;
    if (PyType_Ready(&fake_descr_type) < 0) return false;
    if (!ready_fake<FakeArray>(fake_array_type, fake_array_sequence, fake_array_buffer)) {
        return false;
    }
    if (!ready_fake<SmallFakeArray>(small_fake_array_type, small_fake_array_sequence,
                                    small_fake_array_buffer)) {
        return false;
    }
    return PyModule_AddFunctions(module, fake_methods) == 0;
}
