// The instance layout shared by every class: the object header, the native record held by value,
// then the borrow counter. Also instance creation, the shared read and deallocation.
#pragma once

#include "shell/class_def.hpp"
#include "shell/class_objects.hpp"
#include "shell/internal_fault.hpp"

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

template <class Record>
struct Instance {
    PyObject_HEAD Record record;
    // Shared reads raise it by one for their duration; all-ones would mark exclusive access,
    // which no operation of the module ever takes.
    std::atomic<std::uint64_t> borrow;
};

inline constexpr std::uint64_t kExclusiveBorrow = ~std::uint64_t{0};

template <class Record>
Instance<Record>* as_instance(PyObject* object) noexcept {
    return reinterpret_cast<Instance<Record>*>(object);
}

// A shared read of one instance, held for the lifetime of this object: the counter goes up by
// one unless it marks exclusive access, and down again when the read ends. While the
// interpreter lock serialises every entry point, plain relaxed loads and stores keep that
// protocol; without the lock (or when asked to) it takes the atomic read-modify-write form.
class SharedRead {
  public:
    explicit SharedRead(std::atomic<std::uint64_t>& counter) : counter_(counter) {
        if constexpr (compat::kEntryPointsSerialized) {
            const std::uint64_t current = counter_.load(std::memory_order_relaxed);
            if (current == kExclusiveBorrow) exclusively_borrowed();
            counter_.store(current + 1, std::memory_order_relaxed);
        } else {
            std::uint64_t current = counter_.load(std::memory_order_relaxed);
            do {
                if (current == kExclusiveBorrow) exclusively_borrowed();
            } while (!counter_.compare_exchange_weak(
                current, current + 1, std::memory_order_acquire, std::memory_order_relaxed));
        }
    }
    SharedRead(const SharedRead&) = delete;
    SharedRead& operator=(const SharedRead&) = delete;
    ~SharedRead() {
        if constexpr (compat::kEntryPointsSerialized) {
            counter_.store(counter_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        } else {
            counter_.fetch_sub(1, std::memory_order_release);
        }
    }

  private:
    [[noreturn]] static void exclusively_borrowed() {
        throw InternalFault("instance is exclusively borrowed");
    }
    std::atomic<std::uint64_t>& counter_;
};

// A new instance of `type` around a record constructed in place from `args`: object memory of
// the class's size with the header set (and the class referenced) in one call, then the record
// and a zero counter. Every field is constructed, so the memory is not cleared first.
template <class Record, class... Args>
PyObject* new_instance_object(PyTypeObject* type, Args&&... args) {
    static_assert(std::is_nothrow_constructible_v<Record, Args&&...>);
    PyObject* object = PyObject_New(PyObject, type);
    if (object == nullptr) return nullptr;
    auto* instance = as_instance<Record>(object);
    new (&instance->record) Record(std::forward<Args>(args)...);
    new (&instance->borrow) std::atomic<std::uint64_t>(0);
    return object;
}

// tp_alloc of every class: an instance around an empty record, so that every instance holds a
// live record however it was allocated (the class objects are mutable: Python code can replace
// `__new__` and reach `object.__new__`).
template <class Record>
PyObject* alloc_instance(PyTypeObject* type, Py_ssize_t) {
    return new_instance_object<Record>(type);
}

// object.__new__(type) for a class made abstract: sets the interpreter's TypeError and returns
// nullptr.
PyObject* refuse_abstract_class(PyTypeObject* type);

// Wraps a finished record in a new instance of `type` (the class being constructed or the
// registered class), as object.__new__(type) would allocate it: a class made abstract is
// refused; otherwise the record is moved straight into the new object (no Python code can
// replace a class's tp_alloc, which stays `alloc_instance<Record>`). On failure the record is
// destroyed by its owner and the exception is set.
template <class Record>
PyObject* create_instance(PyTypeObject* type, Record&& record) {
    if (PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT)) return refuse_abstract_class(type);
    return new_instance_object<Record>(type, std::move(record));
}

// Makes new instances of the registered class for `Record`, each around a record
// brace-initialised from the call's arguments (a record to copy or move, or the fields of one).
// The class is looked up when the maker is made: a result list makes one for all its elements.
template <class Record>
class InstanceMaker {
  public:
    InstanceMaker() : type_(require_class_object<Record>()) {}

    template <class... Fields>
    PyObject* operator()(Fields&&... fields) const {
        return create_instance<Record>(type_, Record{std::forward<Fields>(fields)...});
    }

  private:
    PyTypeObject* type_;
};

template <class Record>
void dealloc_instance(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    auto* instance = as_instance<Record>(object);
    instance->record.~Record();
    using Counter = std::atomic<std::uint64_t>;
    instance->borrow.~Counter();
    type->tp_free(object);
    Py_DECREF(type);
}

// The class definition of a class whose instances hold a `Record`: size, allocation and
// deallocation follow from the record; the rest is the class's own.
template <class Record>
constexpr ClassDef class_def(ClassId id, const char* name, const char* spec_name, const char* doc,
                             PyGetSetDef* properties, PyMethodDef* methods, newfunc constructor,
                             vectorcallfunc vectorcall) {
    return ClassDef{id,
                    name,
                    spec_name,
                    doc,
                    sizeof(Instance<Record>),
                    properties,
                    methods,
                    constructor,
                    vectorcall,
                    &alloc_instance<Record>,
                    &dealloc_instance<Record>};
}

// Runs `read` on the record of `object` under a shared read.
template <class Record, class Read>
auto read_record(PyObject* object, Read&& read) {
    auto* instance = as_instance<Record>(object);
    SharedRead shared(instance->borrow);
    return read(static_cast<const Record&>(instance->record));
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
