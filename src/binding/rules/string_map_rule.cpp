#include "binding/rules/string_map_rule.hpp"

#include "binding/cast_error.hpp"
#include "binding/rules/string_rule.hpp"
#include "shell/internal_fault.hpp"

#include <functional>
#include <string_view>
#include <unordered_set>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace python {

void StringMap::merge_duplicate_keys() {
    // The index holds places in `merged`, never views of the keys: the strings move as entries
    // are moved (a short string's text lives inside the string itself), so a view of one would
    // read whatever the moved-from string holds.
    std::vector<Entry> merged;
    merged.reserve(entries_.size());
    const auto key_hash = [&merged](std::size_t place) {
        return std::hash<std::string_view>{}(merged[place].first);
    };
    const auto same_key = [&merged](std::size_t a, std::size_t b) {
        return merged[a].first == merged[b].first;
    };
    std::unordered_set<std::size_t, decltype(key_hash), decltype(same_key)> first_place(
        entries_.size(), key_hash, same_key);
    for (Entry& entry : entries_) {
        merged.push_back(std::move(entry));
        auto [place, inserted] = first_place.insert(merged.size() - 1);
        if (!inserted) {
            merged[*place].second = std::move(merged.back().second);
            merged.pop_back();
        }
    }
    entries_ = std::move(merged);
}

}  // namespace python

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
    if (!only_exact_keys) out.merge_duplicate_keys();
    return true;
}

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
