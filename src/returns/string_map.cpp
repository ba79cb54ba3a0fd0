// StringMap's one member that is not inline: what the string map rule and the wire decoder do
// with a key given twice.
#include "vanzel_plugin_sdk/poll_outcome.hpp"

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

VANZEL_PLUGIN_SDK_END_NAMESPACE
