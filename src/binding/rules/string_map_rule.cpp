/*
 * Converts a dict whose keys and values are str into a StringMap. Each pair goes through the
 * string rule in the dict's iteration order. The first pair that fails to convert ends the call
 * with false.
 */
#include "binding/rules/string_map_rule.hpp"

#include "binding/cast_error.hpp"
#include "binding/rules/string_rule.hpp"
#include "shell/internal_fault.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

bool StringMapRule::convert(PyObject* object, type& out) {
    if (!PyDict_Check(object)) return cast_error(object, &PyDict_Type);
    const Py_ssize_t size = PyDict_Size(object);
    out = StringMap();
    out.reserve(static_cast<std::size_t>(size));
    // Distinct exact-str keys always spell distinct text; only str subclasses that compare
    // equal yet hash apart can give one key twice.
    bool only_exact_keys = true;
    Py_ssize_t position = 0;
    Py_ssize_t seen = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (true) {
        // Converting a key or value can run Python code that mutates the dict; a size change, or
        // more entries than the starting size, throws InternalFault instead of walking a changed
        // table.
        if (PyDict_Size(object) != size) {
            throw shell::InternalFault("dictionary changed size during iteration");
        }
        if (!PyDict_Next(object, &position, &key, &value)) break;
        if (++seen > size) throw shell::InternalFault("dictionary keys changed during iteration");
        std::string key_text;
        std::string value_text;
        if (!StringRule::convert(key, key_text) || !StringRule::convert(value, value_text)) {
            return false;
        }
        only_exact_keys = only_exact_keys && PyUnicode_CheckExact(key);
        out.append(std::move(key_text), std::move(value_text));
    }
    // Skipped for a dict of exact-str keys only, so the common case pays nothing for merging.
    if (!only_exact_keys) out.merge_duplicate_keys();
    return true;
}

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
