// The list rule (extract_sequence): any non-str object that passes PySequence_Check, converted
// element by element in iteration order by the element's rule; a numeric array of a kind that
// `buffer_read.hpp` recognises is read from its buffer for the numeric element rules.
#pragma once

#include "binding/cast_error.hpp"
#include "binding/rules/buffer_read.hpp"
#include "shell/py_ref.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

// collections.abc.Sequence (borrowed), imported by the execution step with the other runtime
// holders; never imports anything itself.
PyTypeObject* sequence_abc();

// TypeError "Can't extract `str` to `Vec`"; always returns false.
bool refuse_str_as_sequence();

// The most elements reserved up front on the word of a length that the sequence reports about
// itself: `len()` of a user sequence is only a hint, and may be huge or a lie.
inline constexpr Py_ssize_t kMaxCapacityHint = Py_ssize_t{1} << 16;

// Whether a rule's success path can run Python code (an __index__, a __float__). A rule that
// cannot says so with `static constexpr bool runs_no_python_code = true;`.
template <class Rule, class = void>
struct RunsNoPythonCode : std::false_type {};
template <class Rule>
struct RunsNoPythonCode<Rule, std::void_t<decltype(Rule::runs_no_python_code)>>
    : std::bool_constant<Rule::runs_no_python_code> {};

template <class Elem>
struct ListRule {
    using type = std::vector<typename Elem::type>;

    static bool convert(PyObject* object, type& out) {
        if (PyUnicode_Check(object)) return refuse_str_as_sequence();
        if (!PySequence_Check(object)) return cast_error(object, sequence_abc());
        out.clear();
        // An exact list or tuple is walked by index; the list iterator does the same (it checks
        // the current size before each item), so element code that mutates the list sees the
        // same behaviour either way.
        if (PyList_CheckExact(object) && RunsNoPythonCode<Elem>::value) {
            // Nothing that runs can change the list before the walk ends (a failing element
            // ends it), so its items are read in place.
            const Py_ssize_t size = PyList_GET_SIZE(object);
            out.reserve(static_cast<std::size_t>(size));
            PyObject* const* items = reinterpret_cast<PyListObject*>(object)->ob_item;
            for (Py_ssize_t i = 0; i < size; ++i) {
                if (!push(items[i], out)) return false;
            }
            return true;
        }
        if (PyList_CheckExact(object)) {
            out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(object)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
                shell::Ref item = shell::Ref::borrow(PyList_GET_ITEM(object, i));
                if (!push(item.get(), out)) return false;
            }
            return true;
        }
        if (PyTuple_CheckExact(object)) {
            const Py_ssize_t size = PyTuple_GET_SIZE(object);
            out.reserve(static_cast<std::size_t>(size));
            for (Py_ssize_t i = 0; i < size; ++i) {
                if (!push(PyTuple_GET_ITEM(object, i), out)) return false;
            }
            return true;
        }
        if constexpr (BufferItems<Elem>::kReadable) {
            const BufferReadResult result = read_numeric_buffer<Elem>(object, out);
            if (result.taken) {
                if (result.read == result.count) return true;
                return push_from(object, static_cast<Py_ssize_t>(result.read), out);
            }
        }
        reserve_hint(object, out);
        shell::Ref iterator = shell::Ref::steal(PyObject_GetIter(object));
        if (!iterator) return false;
        while (shell::Ref item = shell::Ref::steal(PyIter_Next(iterator.get()))) {
            if (!push(item.get(), out)) return false;
        }
        return PyErr_Occurred() == nullptr;
    }

  private:
    // Converts straight into a new last element, which a failure removes again.
    static bool push(PyObject* item, type& out) {
        if (Elem::convert(item, out.emplace_back())) return true;
        out.pop_back();
        return false;
    }

    // Goes on element by element from item `index` of a numeric array whose buffer read stopped
    // there, as the array's own iteration would: by index until IndexError (the iterators of
    // memoryview, array.array and numpy.ndarray all stop at the current length).
    static bool push_from(PyObject* object, Py_ssize_t index, type& out) {
        for (;; ++index) {
            shell::Ref item = shell::Ref::steal(PySequence_GetItem(object, index));
            if (!item) {
                if (!PyErr_ExceptionMatches(PyExc_IndexError)) return false;
                PyErr_Clear();
                return true;
            }
            if (!push(item.get(), out)) return false;
        }
    }

    static void reserve_hint(PyObject* object, type& out) {
        const Py_ssize_t hint = PyObject_Size(object);
        if (hint < 0) {
            PyErr_Clear();
            return;
        }
        try {
            out.reserve(static_cast<std::size_t>(std::min(hint, kMaxCapacityHint)));
        } catch (const std::bad_alloc&) {
            // Only a hint: the vector grows as elements arrive.
        }
    }
};

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
