// The string map rule: a dict (or subclass) whose keys and values all pass the string rule.
#pragma once

#include "shell/compat.hpp"

#include <string>
#include <utility>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

// Text-to-text map with unique keys, kept in the order in which keys were first given.
class StringMap {
  public:
    using Entry = std::pair<std::string, std::string>;

    void reserve(std::size_t count) { entries_.reserve(count); }
    // Appends a pair whose key the caller knows to be new.
    void append(std::string key, std::string value) {
        entries_.emplace_back(std::move(key), std::move(value));
    }
    // Merges pairs that spell the same key: the first keeps its place and the last value wins.
    void merge_duplicate_keys();

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

  private:
    std::vector<Entry> entries_;
};

struct StringMapRule {
    using type = StringMap;
    static bool convert(PyObject* object, type& out);
};

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
