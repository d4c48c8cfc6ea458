#pragma once
// Selection of the k-th item by a key without branches on the keys: the median splits of the
// farthest-point tree.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zub::select {

// Moves the items of [lo, hi) whose key is below the pivot (or equal to it) to the front and
// returns where the others begin.
template <bool OrEqual, typename Item, typename Key>
uint32_t PartitionBelow(Item* items, uint32_t lo, uint32_t hi, Key key, decltype(key(items[0])) pivot) {
    Item* to = items + lo;
    for (Item* at = items + lo; at != items + hi; ++at) {
        Item held;
        std::memcpy(&held, at, sizeof(Item));
        const auto k = key(held);
        const bool below = OrEqual ? !(pivot < k) : k < pivot;
        std::memcpy(at, to, sizeof(Item));
        std::memcpy(to, &held, sizeof(Item));
        to += below;
    }
    return static_cast<uint32_t>(to - items);
}

// Moves items [lo, hi) so that the one at k is the one a sort by key would put there, none after it
// with a smaller key and none before it with a larger one, as std::nth_element does. Each pass
// moves every item whatever its key, so the splits do not stall on mispredicted branches; keys
// must not be NaN.
template <typename Item, typename Key>
void SelectNth(Item* items, uint32_t lo, uint32_t k, uint32_t hi, Key key) {
    constexpr uint32_t kSmall = 8;
    // Three-way pivots keep the passes few; a range that still has not shrunk goes to the library.
    int passes = 2 * std::bit_width(hi - lo) + 8;
    while (hi - lo > kSmall) {
        if (--passes < 0) {
            std::nth_element(items + lo, items + k, items + hi,
                             [key](const Item& p, const Item& q) { return key(p) < key(q); });
            return;
        }
        auto a = key(items[lo]), b = key(items[lo + (hi - lo) / 2]), c = key(items[hi - 1]);
        if (b < a) std::swap(a, b);
        if (c < b) b = c < a ? a : c;
        uint32_t j = PartitionBelow<false>(items, lo, hi, key, b);
        if (k < j) {
            hi = j;
            continue;
        }
        if (j == lo) {
            // Nothing below the pivot: its equals go first, and they hold k or are passed.
            j = PartitionBelow<true>(items, lo, hi, key, b);
            if (k < j) return;
        }
        lo = j;
    }
    for (uint32_t i = lo + 1; i < hi; ++i) {
        const Item held = items[i];
        uint32_t j = i;
        for (; j > lo && key(held) < key(items[j - 1]); --j) items[j] = items[j - 1];
        items[j] = held;
    }
}

}  // namespace zub::select
