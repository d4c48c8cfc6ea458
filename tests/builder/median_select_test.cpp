#include "builder/median_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Item {
    float key[3];
    uint32_t index;
};

// After the selection the item at k has the key a sort would give it, no key before it is larger
// and none after it smaller, and the items are the same ones.
void ExpectSelected(std::vector<Item> items, uint32_t lo, uint32_t k, uint32_t hi, int axis, const char* name) {
    const std::vector<Item> before = items;
    zub::select::SelectNth(items.data(), lo, k, hi, [axis](const Item& p) { return p.key[axis]; });
    std::vector<float> sorted;
    for (uint32_t i = lo; i < hi; ++i) sorted.push_back(before[i].key[axis]);
    std::sort(sorted.begin(), sorted.end());
    const float kth = items[k].key[axis];
    ASSERT_EQ(kth, sorted[k - lo]) << name << " n=" << hi - lo << " k=" << k - lo;
    for (uint32_t i = lo; i < k; ++i) ASSERT_LE(items[i].key[axis], kth) << name << " at " << i;
    for (uint32_t i = k + 1; i < hi; ++i) ASSERT_GE(items[i].key[axis], kth) << name << " at " << i;
    std::vector<uint32_t> was, is;
    for (uint32_t i = 0; i < items.size(); ++i) {
        // Outside the range nothing moves.
        if (i < lo || i >= hi) {
            ASSERT_EQ(items[i].index, before[i].index) << name;
        }
        was.push_back(before[i].index);
        is.push_back(items[i].index);
    }
    std::sort(was.begin(), was.end());
    std::sort(is.begin(), is.end());
    ASSERT_EQ(was, is) << name;
}

TEST(MedianSelect, PutsTheKthKeyInPlaceOnEveryLayout) {
    struct Layout {
        const char* name;
        float (*key)(std::mt19937& gen, uint32_t i, uint32_t n);
    };
    const Layout layouts[] = {
        {"uniform", [](std::mt19937& gen, uint32_t, uint32_t) { return float(gen() % 100000) * 0.01f; }},
        {"all equal", [](std::mt19937&, uint32_t, uint32_t) { return 3.0f; }},
        {"two values, nine in ten the smaller", [](std::mt19937& gen, uint32_t, uint32_t) { return gen() % 10 ? 0.0f : 1.0f; }},
        {"two values, nine in ten the larger", [](std::mt19937& gen, uint32_t, uint32_t) { return gen() % 10 ? 1.0f : 0.0f; }},
        {"three values", [](std::mt19937& gen, uint32_t, uint32_t) { return float(gen() % 3); }},
        {"ascending", [](std::mt19937&, uint32_t i, uint32_t) { return float(i); }},
        {"descending", [](std::mt19937&, uint32_t i, uint32_t n) { return float(n - i); }},
        {"organ pipe", [](std::mt19937&, uint32_t i, uint32_t n) { return float(std::min(i, n - i)); }},
        {"signed zeros and negatives", [](std::mt19937& gen, uint32_t, uint32_t) {
             return std::array<float, 4>{0.0f, -0.0f, -2.5f, 1e30f}[gen() % 4];
         }},
    };
    std::mt19937 gen(11);
    for (const Layout& layout : layouts)
        for (const uint32_t n : {1u, 2u, 7u, 8u, 9u, 16u, 17u, 100u, 1023u, 1024u, 5000u}) {
            // A margin on both sides, which the selection must leave alone.
            std::vector<Item> items(n + 6);
            for (uint32_t i = 0; i < items.size(); ++i) {
                for (float& v : items[i].key) v = layout.key(gen, i, n);
                items[i].index = i;
            }
            for (const uint32_t k : {0u, n / 2, n - 1})
                for (int axis = 0; axis < 3; ++axis) ExpectSelected(items, 3, 3 + k, 3 + n, axis, layout.name);
        }
}

}  // namespace
