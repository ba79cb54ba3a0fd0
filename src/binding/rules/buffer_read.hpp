// Numeric arrays read in one pass: an argument whose type is exactly `memoryview`, `array.array`
// or `numpy.ndarray`, exporting a one-dimensional C-contiguous buffer of native-order numbers, is
// read straight from its buffer by the list rule with the f32, u8, u32 and u64 element rules,
// with the values that element-wise conversion gives. The buffer is held for the whole read.
// Everything else (subclasses, strided or multi-dimensional buffers, other byte orders and
// formats, other exporters) is left to the element-wise path.
#pragma once

#include "binding/rules/float_rule.hpp"
#include "binding/rules/integer_rules.hpp"
#include "shell/compat.hpp"
#include "shell/internal_fault.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

// The item type of a numeric buffer, as the element-wise path sees it through the exporter's
// items (Python ints or floats, or NumPy scalars of the same value).
// `kNone`: no numeric item the fast path reads.
enum class BufferItem { kI8, kU8, kI16, kU16, kI32, kU32, kI64, kU64, kF32, kF64, kNone };

constexpr Py_ssize_t item_size(BufferItem item) {
    constexpr Py_ssize_t kSizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 0};
    return kSizes[static_cast<int>(item)];
}

constexpr bool is_float(BufferItem item) {
    return item == BufferItem::kF32 || item == BufferItem::kF64;
}

// The item of a C integer type on this machine.
template <class T>
constexpr BufferItem integer_item() {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    constexpr bool is_signed = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1:
            return is_signed ? BufferItem::kI8 : BufferItem::kU8;
        case 2:
            return is_signed ? BufferItem::kI16 : BufferItem::kU16;
        case 4:
            return is_signed ? BufferItem::kI32 : BufferItem::kU32;
        default:
            return is_signed ? BufferItem::kI64 : BufferItem::kU64;
    }
}

// The numeric format codes: the item with native sizes (no prefix or `@`), and with standard
// sizes (`=`, or the `<`/`>` of this machine's order; NumPy gives those), `kNone` where a code
// has no standard size.
struct FormatCode {
    char code;
    BufferItem native;
    BufferItem standard;
};

inline constexpr FormatCode kFormatCodes[] = {
    {'b', BufferItem::kI8, BufferItem::kI8},
    {'B', BufferItem::kU8, BufferItem::kU8},
    {'h', integer_item<short>(), BufferItem::kI16},
    {'H', integer_item<unsigned short>(), BufferItem::kU16},
    {'i', integer_item<int>(), BufferItem::kI32},
    {'I', integer_item<unsigned int>(), BufferItem::kU32},
    {'l', integer_item<long>(), BufferItem::kI32},
    {'L', integer_item<unsigned long>(), BufferItem::kU32},
    {'q', integer_item<long long>(), BufferItem::kI64},
    {'Q', integer_item<unsigned long long>(), BufferItem::kU64},
    {'n', integer_item<Py_ssize_t>(), BufferItem::kNone},
    {'N', integer_item<std::size_t>(), BufferItem::kNone},
    {'f', BufferItem::kF32, BufferItem::kF32},
    {'d', BufferItem::kF64, BufferItem::kF64},
};

// The entry of a format code; for a code that is no numeric one, an entry with no item.
constexpr FormatCode format_code(char code) {
    for (const FormatCode& entry : kFormatCodes) {
        if (entry.code == code) return entry;
    }
    return {code, BufferItem::kNone, BufferItem::kNone};
}

// A held buffer of an exact memoryview, array.array or numpy.ndarray that the fast path may
// read: one dimension, C-contiguous, native byte order, an integer format (or, when floats are
// taken, `f` or `d`). Released by `release` or at the end of its scope. An array whose type's
// header is confirmed (`ndarray_header.hpp`) is read from its header, with no buffer held: the
// read runs no Python code, so nothing can resize or free the array before it ends.
class NumericBuffer {
  public:
    NumericBuffer() = default;
    NumericBuffer(const NumericBuffer&) = delete;
    NumericBuffer& operator=(const NumericBuffer&) = delete;
    ~NumericBuffer() { release(); }

    // True with the buffer held when `object` is such an exporter with such a buffer; false
    // otherwise, with no exception set (a failed export is cleared: the element-wise path meets
    // and reports the same refusal).
    bool acquire(PyObject* object, bool takes_floats);
    void release() noexcept;

    BufferItem item() const noexcept { return item_; }
    const unsigned char* data() const noexcept { return data_; }
    std::size_t count() const noexcept { return count_; }

  private:
    Py_buffer view_{};
    bool held_ = false;
    BufferItem item_ = BufferItem::kU8;
    const unsigned char* data_ = nullptr;
    std::size_t count_ = 0;
};

// How an element rule takes buffer items: `takes(item)` is false where the element-wise
// conversion would refuse the item (the caller then converts that item element-wise for the exact
// error), `takes_every<Item>()` says that no item of the type can be refused, and `value(item)`
// is what a taken item becomes.
template <class Elem>
struct BufferItems {
    static constexpr bool kReadable = false;
};

template <>
struct BufferItems<F32Rule> {
    static constexpr bool kReadable = true;
    static constexpr bool kTakesFloats = true;
    template <class Item>
    static constexpr bool takes_every() {
        return true;
    }
    template <class Item>
    static bool takes(Item) {
        return true;
    }
    // Element-wise, an item becomes a double first (a Python float or int, or a NumPy scalar's
    // __float__), which is then narrowed: the same two roundings here. The narrowing is the
    // element rule's own cast, so round to nearest even, an infinity of the same sign beyond the
    // single range, and a NaN kept quiet with the top bits of its payload, item by item or in a
    // vector (cvtpd2ps narrows each lane exactly as cvtsd2ss does).
    template <class Item>
    static float value(Item item) {
        return static_cast<float>(static_cast<double>(item));
    }
};

template <class Unsigned>
struct UnsignedBufferItems {
    static constexpr bool kReadable = true;
    static constexpr bool kTakesFloats = false;
    template <class Item>
    static constexpr bool takes_every() {
        return !std::is_signed_v<Item> && sizeof(Item) <= sizeof(Unsigned);
    }
    template <class Item>
    static bool takes(Item item) {
        if constexpr (std::is_signed_v<Item>) {
            if (item < 0) return false;
        }
        if constexpr (sizeof(Item) > sizeof(Unsigned)) {
            if (static_cast<std::uint64_t>(item) > std::numeric_limits<Unsigned>::max()) {
                return false;
            }
        }
        return true;
    }
    template <class Item>
    static Unsigned value(Item item) {
        return static_cast<Unsigned>(item);
    }
};

template <>
struct BufferItems<U8Rule> : UnsignedBufferItems<std::uint8_t> {};
template <>
struct BufferItems<U32Rule> : UnsignedBufferItems<std::uint32_t> {};
template <>
struct BufferItems<U64Rule> : UnsignedBufferItems<std::uint64_t> {};

namespace detail {

template <class Item>
Item load_item(const unsigned char* at) noexcept {
    Item item;
    std::memcpy(&item, at, sizeof(Item));
    return item;
}

// The items of a buffer (of any alignment) as the element rule's values: the range that a
// vector is built from, so that each element is written once, with its value (a vector resized
// first would write every element twice), by a plain loop over contiguous items that the
// compiler vectorises where it can (doubles are narrowed two to an instruction by SSE2's
// cvtpd2ps). A random-access iterator, so that the vector measures the range before it allocates.
template <class Elem, class Item>
class ItemValues {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = typename Elem::type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = value_type;

    explicit ItemValues(const unsigned char* at) noexcept : at_(at) {}

    value_type operator*() const noexcept { return BufferItems<Elem>::value(load_item<Item>(at_)); }
    value_type operator[](difference_type n) const noexcept { return *(*this + n); }

    ItemValues& operator++() noexcept { return *this += 1; }
    ItemValues& operator--() noexcept { return *this -= 1; }
    ItemValues operator++(int) noexcept {
        ItemValues before = *this;
        ++*this;
        return before;
    }
    ItemValues operator--(int) noexcept {
        ItemValues before = *this;
        --*this;
        return before;
    }
    ItemValues& operator+=(difference_type n) noexcept {
        at_ += n * static_cast<difference_type>(sizeof(Item));
        return *this;
    }
    ItemValues& operator-=(difference_type n) noexcept { return *this += -n; }
    friend ItemValues operator+(ItemValues it, difference_type n) noexcept { return it += n; }
    friend ItemValues operator+(difference_type n, ItemValues it) noexcept { return it += n; }
    friend ItemValues operator-(ItemValues it, difference_type n) noexcept { return it -= n; }
    friend difference_type operator-(const ItemValues& a, const ItemValues& b) noexcept {
        return (a.at_ - b.at_) / static_cast<difference_type>(sizeof(Item));
    }

    friend bool operator==(const ItemValues& a, const ItemValues& b) noexcept {
        return a.at_ == b.at_;
    }
    friend bool operator!=(const ItemValues& a, const ItemValues& b) noexcept {
        return a.at_ != b.at_;
    }
    friend bool operator<(const ItemValues& a, const ItemValues& b) noexcept {
        return a.at_ < b.at_;
    }
    friend bool operator>(const ItemValues& a, const ItemValues& b) noexcept {
        return a.at_ > b.at_;
    }
    friend bool operator<=(const ItemValues& a, const ItemValues& b) noexcept {
        return a.at_ <= b.at_;
    }
    friend bool operator>=(const ItemValues& a, const ItemValues& b) noexcept {
        return a.at_ >= b.at_;
    }

  private:
    const unsigned char* at_;
};

// Reads items of type `Item` into `out` up to the first refused one; returns how many were read
// (`out` holds exactly those). Out of line: one item kind runs per call, and the vector loops of
// all of them inlined into `read_buffer` would make it save and restore more registers for every
// kind, a short row of floats included.
template <class Elem, class Item, class Value>
[[gnu::noinline]] std::size_t read_items(const unsigned char* data, std::size_t count,
                                         std::vector<Value>& out) {
    // Every item is taken as it is (a float item too: its round trip through double gives it
    // back, bit for bit, but for a signalling NaN, which the round trip makes quiet and every
    // read makes quiet): one block, straight from the buffer where it is aligned.
    if constexpr (std::is_same_v<Item, Value>) {
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(Value) == 0) {
            const auto* first = reinterpret_cast<const Value*>(data);
            out.assign(first, first + count);
            return count;
        }
    }
    std::size_t taken = count;
    if constexpr (!BufferItems<Elem>::template takes_every<Item>()) {
        // The items up to the first refused one, counted before any is converted.
        taken = 0;
        while (taken < count &&
               BufferItems<Elem>::takes(load_item<Item>(data + taken * sizeof(Item)))) {
            ++taken;
        }
    }
    // A new vector rather than `assign`, whose branch for a vector that already holds elements
    // would step the iterator back and forth where nothing runs it.
    out = std::vector<Value>(ItemValues<Elem, Item>(data),
                             ItemValues<Elem, Item>(data + taken * sizeof(Item)));
    return taken;
}

template <class Elem, class Value>
std::size_t read_buffer(const NumericBuffer& buffer, std::vector<Value>& out) {
    const unsigned char* data = buffer.data();
    const std::size_t n = buffer.count();
    if constexpr (BufferItems<Elem>::kTakesFloats) {
        if (buffer.item() == BufferItem::kF32) return read_items<Elem, float>(data, n, out);
        if (buffer.item() == BufferItem::kF64) return read_items<Elem, double>(data, n, out);
    }
    switch (buffer.item()) {
        case BufferItem::kI8:
            return read_items<Elem, std::int8_t>(data, n, out);
        case BufferItem::kU8:
            return read_items<Elem, std::uint8_t>(data, n, out);
        case BufferItem::kI16:
            return read_items<Elem, std::int16_t>(data, n, out);
        case BufferItem::kU16:
            return read_items<Elem, std::uint16_t>(data, n, out);
        case BufferItem::kI32:
            return read_items<Elem, std::int32_t>(data, n, out);
        case BufferItem::kU32:
            return read_items<Elem, std::uint32_t>(data, n, out);
        case BufferItem::kI64:
            return read_items<Elem, std::int64_t>(data, n, out);
        case BufferItem::kU64:
            return read_items<Elem, std::uint64_t>(data, n, out);
        case BufferItem::kF32:
        case BufferItem::kF64:
        case BufferItem::kNone:
            break;
    }
    // acquire holds no buffer without an item, and none of floats for a rule that takes none
    throw shell::InternalFault("a buffer item that the element rule does not take");
}

}  // namespace detail

// What `read_numeric_buffer` did: not taken (the argument is no such array; `out` untouched),
// or taken with `read` items converted into `out`, out of `count`. When `read < count`, item
// `read` is one that the element rule refuses and the buffer is already released: the caller
// goes on element-wise from there.
struct BufferReadResult {
    bool taken = false;
    std::size_t read = 0;
    std::size_t count = 0;
};

template <class Elem>
BufferReadResult read_numeric_buffer(PyObject* object, std::vector<typename Elem::type>& out) {
    NumericBuffer buffer;
    if (!buffer.acquire(object, BufferItems<Elem>::kTakesFloats)) return {};
    const std::size_t read = detail::read_buffer<Elem>(buffer, out);
    return {true, read, buffer.count()};
}

// Fixed-size types are what the item kinds promise.
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE single and double precision");
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "IEEE single and double precision");

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
