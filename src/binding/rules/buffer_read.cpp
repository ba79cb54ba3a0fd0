#include "binding/rules/buffer_read.hpp"

#include "shell/internal_fault.hpp"
#include "shell/py_ref.hpp"
#include "shell/runtime_holder.hpp"

namespace binding {

namespace {

PyObject* import_array_type() {
    shell::Ref module = shell::Ref::steal(PyImport_ImportModule("array"));
    if (!module) return nullptr;
    shell::Ref type = shell::Ref::steal(PyObject_GetAttrString(module.get(), "array"));
    if (type && !PyType_Check(type.get())) {
        PyErr_SetString(PyExc_ImportError, "array.array is not a type");
        return nullptr;
    }
    return type.release();
}

// array.array of this runtime, imported by the execution step with the other holders.
shell::ObjectHolder array_type(import_array_type);

enum class Exporter { kNone, kMemoryView, kArray, kNdarray };

// The exporters whose iteration is known to yield each item's value in index order. NumPy's
// array type is recognised without importing NumPy: by its name and by being a static type
// (a class written in Python is always a heap type, whatever name it gives itself).
Exporter exporter_of(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyMemoryView_Type) return Exporter::kMemoryView;
    PyObject* array = array_type.get();
    if (array == nullptr) {
        throw shell::InternalFault("array.array was not imported in this runtime");
    }
    if (reinterpret_cast<PyObject*>(type) == array) return Exporter::kArray;
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 &&
        std::strcmp(type->tp_name, "numpy.ndarray") == 0) {
        return Exporter::kNdarray;
    }
    return Exporter::kNone;
}

constexpr bool kLittleEndian = PY_LITTLE_ENDIAN != 0;

// The item of a one-character integer or float format: with native sizes (no prefix or `@`) or
// standard sizes (`=`, or the `<`/`>` of this machine's order; NumPy gives those). `size` must
// match. False for every other format.
bool item_of(const char* format, Py_ssize_t size, bool takes_floats, BufferItem& item) {
    bool native_sizes = true;
    if (*format == '@') {
        ++format;
    } else if (*format == '=' || *format == (kLittleEndian ? '<' : '>')) {
        native_sizes = false;
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0') return false;
    bool is_signed = true;
    bool is_float = false;
    Py_ssize_t expected = 0;
    switch (format[0]) {
        case 'b':
            expected = 1;
            break;
        case 'B':
            is_signed = false;
            expected = 1;
            break;
        case 'h':
            expected = native_sizes ? sizeof(short) : 2;
            break;
        case 'H':
            is_signed = false;
            expected = native_sizes ? sizeof(unsigned short) : 2;
            break;
        case 'i':
            expected = native_sizes ? sizeof(int) : 4;
            break;
        case 'I':
            is_signed = false;
            expected = native_sizes ? sizeof(unsigned int) : 4;
            break;
        case 'l':
            expected = native_sizes ? sizeof(long) : 4;
            break;
        case 'L':
            is_signed = false;
            expected = native_sizes ? sizeof(unsigned long) : 4;
            break;
        case 'q':
            expected = native_sizes ? sizeof(long long) : 8;
            break;
        case 'Q':
            is_signed = false;
            expected = native_sizes ? sizeof(unsigned long long) : 8;
            break;
        case 'n':
            if (!native_sizes) return false;
            expected = sizeof(Py_ssize_t);
            break;
        case 'N':
            if (!native_sizes) return false;
            is_signed = false;
            expected = sizeof(std::size_t);
            break;
        case 'f':
            is_float = true;
            expected = 4;
            break;
        case 'd':
            is_float = true;
            expected = 8;
            break;
        default:
            return false;
    }
    if (size != expected || (is_float && !takes_floats)) return false;
    if (is_float) {
        item = size == 4 ? BufferItem::kF32 : BufferItem::kF64;
        return true;
    }
    switch (size) {
        case 1:
            item = is_signed ? BufferItem::kI8 : BufferItem::kU8;
            return true;
        case 2:
            item = is_signed ? BufferItem::kI16 : BufferItem::kU16;
            return true;
        case 4:
            item = is_signed ? BufferItem::kI32 : BufferItem::kU32;
            return true;
        case 8:
            item = is_signed ? BufferItem::kI64 : BufferItem::kU64;
            return true;
        default:
            return false;
    }
}

}  // namespace

bool NumericBuffer::acquire(PyObject* object, bool takes_floats) {
    const Exporter exporter = exporter_of(object);
    if (exporter == Exporter::kNone) return false;
    if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();  // a released view, a type NumPy does not export: iteration reports it
        return false;
    }
    held_ = true;
    const char* format = view_.format != nullptr ? view_.format : "B";
    // A memoryview iterates native formats only: none with a standard-size or order prefix.
    const bool standard_prefix =
        format[0] == '=' || format[0] == '<' || format[0] == '>' || format[0] == '!';
    const bool usable = view_.ndim == 1 && view_.shape != nullptr &&
                        PyBuffer_IsContiguous(&view_, 'C') &&
                        (exporter == Exporter::kNdarray || !standard_prefix) &&
                        item_of(format, view_.itemsize, takes_floats, item_);
    if (!usable) {
        release();
        return false;
    }
    data_ = static_cast<const unsigned char*>(view_.buf);
    count_ = static_cast<std::size_t>(view_.shape[0]);
    return true;
}

void NumericBuffer::release() noexcept {
    if (!held_) return;
    held_ = false;
    data_ = nullptr;
    count_ = 0;
    PyBuffer_Release(&view_);
}

}  // namespace binding
