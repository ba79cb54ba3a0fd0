#include "binding/rules/ndarray_header.hpp"

#include "shell/runtime_holder.hpp"

#include <array>
#include <cstdint>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

namespace {

// The leading fields of an array object, in the order of NumPy's binary interface.
struct ArrayHeader {
    PyObject ob_base;
    char* data;
    int nd;
    std::intptr_t* dimensions;
    std::intptr_t* strides;
    PyObject* base;
    PyObject* descr;
};

// The leading fields of a dtype (the same in NumPy 1 and 2; the item size moved between them and
// is not read: the type number fixes it).
struct DescrHeader {
    PyObject ob_base;
    PyTypeObject* typeobj;
    char kind;
    char type;
    char byteorder;
    char unused;
    int type_num;
};

// NumPy's type characters of its built-in type numbers 0-12: bool, the C integer types from
// signed char to unsigned long long, float and double. Each but bool's is the format code of the
// same C type, which gives its item; bool has no item of the fast path.
constexpr char kBuiltinTypes[] = "?bBhHiIlLqQfd";
constexpr int kBuiltinCount = static_cast<int>(sizeof(kBuiltinTypes)) - 1;

constexpr std::array<BufferItem, kBuiltinCount> builtin_items() {
    std::array<BufferItem, kBuiltinCount> items{};
    for (int number = 0; number < kBuiltinCount; ++number) {
        items[number] = format_code(kBuiltinTypes[number]).native;
    }
    return items;
}

constexpr std::array<BufferItem, kBuiltinCount> kBuiltinItems = builtin_items();
static_assert(kBuiltinItems[0] == BufferItem::kNone && kBuiltinItems[2] == BufferItem::kU8 &&
                  kBuiltinItems[11] == BufferItem::kF32 && kBuiltinItems[12] == BufferItem::kF64,
              "bool, unsigned char, float and double at their type numbers");

constexpr char kNativeOrder = PY_LITTLE_ENDIAN != 0 ? '<' : '>';

// The item of a built-in numeric dtype in native byte order; kNone for every other dtype.
BufferItem item_of_descr(const PyObject* descr_object) noexcept {
    const auto* descr = reinterpret_cast<const DescrHeader*>(descr_object);
    const int number = descr->type_num;
    if (number < 0 || number >= kBuiltinCount) return BufferItem::kNone;
    const char order = descr->byteorder;
    if (descr->type != kBuiltinTypes[number] ||
        (order != '=' && order != '|' && order != kNativeOrder)) {
        return BufferItem::kNone;
    }
    return kBuiltinItems[number];
}

// The type whose header is confirmed in this runtime (a static type: never freed), forgotten
// with the runtime's other holders.
class ConfirmedType final : public shell::RuntimeHolder {
  public:
    PyTypeObject* get() const noexcept { return type_; }
    void set(PyTypeObject* type) noexcept { type_ = type; }

  private:
    bool fill() override { return true; }
    void forget() noexcept override { type_ = nullptr; }

    PyTypeObject* type_ = nullptr;
};

ConfirmedType confirmed_type;

}  // namespace

bool ndarray_header_confirmed(PyTypeObject* type) noexcept {
    return type == confirmed_type.get();
}

void confirm_ndarray_header(PyObject* array, const Py_buffer& view, BufferItem item) noexcept {
    PyTypeObject* type = Py_TYPE(array);
    // One trusted type per runtime; an array of two items or more shows where its stride is.
    if (confirmed_type.get() != nullptr || view.shape[0] < 2) return;
    if (type->tp_basicsize < static_cast<Py_ssize_t>(sizeof(ArrayHeader))) return;
    // Fields compared in turn, a pointer only once the fields before it agreed.
    const auto* header = reinterpret_cast<const ArrayHeader*>(array);
    if (header->data != view.buf || header->nd != 1) return;
    if (header->dimensions[0] != view.shape[0] || header->strides[0] != item_size(item)) return;
    if (header->descr == nullptr ||
        Py_TYPE(header->descr)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(DescrHeader)) ||
        item_of_descr(header->descr) != item) {
        return;
    }
    confirmed_type.set(type);
}

bool read_ndarray_header(PyObject* array, bool takes_floats, NdarrayItems& out) noexcept {
    const auto* header = reinterpret_cast<const ArrayHeader*>(array);
    if (header->nd != 1) return false;
    const BufferItem item = item_of_descr(header->descr);
    if (item == BufferItem::kNone || (is_float(item) && !takes_floats)) return false;
    const std::intptr_t count = header->dimensions[0];
    // C-contiguous: consecutive items, whatever the stride of an array of one item or none.
    if (count > 1 && header->strides[0] != item_size(item)) return false;
    out.item = item;
    out.data = reinterpret_cast<const unsigned char*>(header->data);
    out.count = static_cast<std::size_t>(count);
    return true;
}

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
