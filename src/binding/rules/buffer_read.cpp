#include "binding/rules/buffer_read.hpp"

#include "binding/rules/ndarray_header.hpp"
#include "shell/internal_fault.hpp"
#include "shell/py_ref.hpp"
#include "shell/runtime_holder.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

namespace {

// The array type of the array module. `array.array` may have been replaced by a subclass before
// the first import: its instances must go element-wise (a subclass may iterate otherwise), so
// the type held is the first one written in C among the attribute's bases, and it must be the
// module's own.
PyObject* import_array_type() {
    shell::Ref module = shell::Ref::steal(PyImport_ImportModule("array"));
    if (!module) return nullptr;
    shell::Ref type = shell::Ref::steal(PyObject_GetAttrString(module.get(), "array"));
    if (!type) return nullptr;
    if (!PyType_Check(type.get())) {
        PyErr_SetString(PyExc_ImportError, "array.array is not a type");
        return nullptr;
    }
    PyTypeObject* native = reinterpret_cast<PyTypeObject*>(type.get());
    while (native != nullptr && !shell::compat::is_native_type(native)) native = native->tp_base;
    if (native == nullptr || std::strcmp(native->tp_name, "array.array") != 0) {
        PyErr_SetString(PyExc_ImportError, "array.array is not the array module's array type");
        return nullptr;
    }
    Py_INCREF(native);
    return reinterpret_cast<PyObject*>(native);
}

// array.array of this runtime, imported by the execution step with the other holders.
shell::ObjectHolder array_type(import_array_type);

enum class Exporter { kNone, kMemoryView, kArray, kNdarray, kNdarrayHeader };

// The exporters whose iteration is known to yield each item's value in index order. NumPy's
// array type is recognised without importing NumPy: by its name and by being a static type
// (a class written in Python is always a heap type, whatever name it gives itself).
Exporter exporter_of(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyMemoryView_Type) return Exporter::kMemoryView;
    if (ndarray_header_confirmed(type)) return Exporter::kNdarrayHeader;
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

// The item of a one-code numeric format whose item size is `size`; `kNone` for every other
// format, and for a float format when the rule takes no floats.
BufferItem item_of(const char* format, Py_ssize_t size, bool takes_floats) {
    bool standard = false;
    if (*format == '@') {
        ++format;
    } else if (*format == '=' || *format == (kLittleEndian ? '<' : '>')) {
        standard = true;
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0') return BufferItem::kNone;
    const FormatCode code = format_code(format[0]);
    const BufferItem item = standard ? code.standard : code.native;
    if (item == BufferItem::kNone || item_size(item) != size) return BufferItem::kNone;
    if (is_float(item) && !takes_floats) return BufferItem::kNone;
    return item;
}

}  // namespace

bool NumericBuffer::acquire(PyObject* object, bool takes_floats) {
    const Exporter exporter = exporter_of(object);
    if (exporter == Exporter::kNone) return false;
    if (exporter == Exporter::kNdarrayHeader) {
        NdarrayItems items;
        if (!read_ndarray_header(object, takes_floats, items)) return false;
        item_ = items.item;
        data_ = items.data;
        count_ = items.count;
        return true;
    }
    if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();  // a released view, a type NumPy does not export: iteration reports it
        return false;
    }
    held_ = true;
    const char* format = view_.format != nullptr ? view_.format : "B";
    // A memoryview iterates native formats only: none with a standard-size or order prefix.
    const bool standard_prefix =
        format[0] == '=' || format[0] == '<' || format[0] == '>' || format[0] == '!';
    const bool usable =
        view_.ndim == 1 && view_.shape != nullptr && PyBuffer_IsContiguous(&view_, 'C') &&
        (exporter == Exporter::kNdarray || !standard_prefix) &&
        (item_ = item_of(format, view_.itemsize, takes_floats)) != BufferItem::kNone;
    if (!usable) {
        release();
        return false;
    }
    data_ = static_cast<const unsigned char*>(view_.buf);
    count_ = static_cast<std::size_t>(view_.shape[0]);
    if (exporter == Exporter::kNdarray) confirm_ndarray_header(object, view_, item_);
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

VANZEL_PLUGIN_SDK_END_NAMESPACE
