// StringMap's one member that is not inline: what the string map rule and the wire decoder do
// with a key given twice.
#include "vanzel_plugin_sdk/poll_outcome.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace python {

// The keys come from outside (a dict's str subclasses, a message's map entries), so no hash
// decides how long this takes: an unseeded hash lets keys chosen to share its buckets turn the
// merge quadratic. Places are sorted by key instead (stable, so equal keys stay in their order
// of arrival), at most n log n key comparisons whatever the keys.
void StringMap::merge_duplicate_keys() {
    const std::size_t count = entries_.size();
    if (count < 2) return;
    std::vector<std::size_t> by_key(count);
    std::iota(by_key.begin(), by_key.end(), std::size_t{0});
    std::stable_sort(by_key.begin(), by_key.end(), [this](std::size_t a, std::size_t b) {
        return entries_[a].first < entries_[b].first;
    });
    // Within each run of one key: its first place keeps the last value, the others go.
    std::vector<std::uint8_t> dropped(count, 0);
    bool any_dropped = false;
    for (std::size_t run = 0; run < count;) {
        std::size_t end = run + 1;
        while (end < count && entries_[by_key[end]].first == entries_[by_key[run]].first) ++end;
        if (end - run > 1) {
            entries_[by_key[run]].second = std::move(entries_[by_key[end - 1]].second);
            for (std::size_t i = run + 1; i < end; ++i) dropped[by_key[i]] = 1;
            any_dropped = true;
        }
        run = end;
    }
    if (!any_dropped) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (dropped[i]) continue;
        if (kept != i) entries_[kept] = std::move(entries_[i]);
        ++kept;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
}

}  // namespace python

VANZEL_PLUGIN_SDK_END_NAMESPACE
