/*
 * Checks the radix sort of keys against std::sort under the same comparator. Since that comparator
 * leaves no two different keys equal, exactly one result is right and the two arrays can be
 * compared element by element. One test sorts whole arrays with many distributions of codes; the
 * other calls the sort's stages one after the other, as a caller that handles the parts separately
 * would. Fixed seeds make each run use the same data.
 */
#include "builder/key_radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace {

struct Key {
    uint64_t code;
    uint64_t index;
};

// Keys of equal codes are ordered by a second value (many repeats), then by index: a total order,
// so the byte sort must give exactly what a comparison sort gives.
struct Order {
    // Not owned: the vector must outlive the comparator and have an entry for every index found in
    // a key.
    const std::vector<uint32_t>* second;
    bool operator()(const Key& a, const Key& b) const {
        if (a.code != b.code) return a.code < b.code;
        const uint32_t sa = (*second)[a.index], sb = (*second)[b.index];
        if (sa != sb) return sa < sb;
        return a.index < b.index;
    }
};

struct Case {
    const char* what;
    size_t count;
    std::function<uint64_t(std::mt19937_64&, size_t)> code;
    // Used as a modulus, so it must be at least 1; with 1, every second value is 0 and the index
    // alone breaks ties between codes.
    uint32_t secondValues;  // how many distinct tie values
};

TEST(KeyRadixSort, GivesTheKeysOfAComparisonSort) {
    const uint64_t kTop = ~uint64_t{0};
    const Case cases[] = {
        {"empty", 0, [](std::mt19937_64&, size_t) { return uint64_t{0}; }, 1},
        {"one", 1, [](std::mt19937_64&, size_t) { return uint64_t{5}; }, 1},
        {"short, insertion only", 31, [](std::mt19937_64& r, size_t) { return r() % 4; }, 3},
        {"all codes equal", 5000, [](std::mt19937_64&, size_t) { return uint64_t{42}; }, 7},
        {"extremes only", 4000, [&](std::mt19937_64& r, size_t) { return r() % 2 ? kTop : uint64_t{0}; }, 5},
        {"extremes and near them", 6000,
         [&](std::mt19937_64& r, size_t) {
             // d is 0, 1 or 2, so the codes are 0 to 2 and kTop - 2 to kTop.
             const uint64_t d = r() % 3;
             return r() % 2 ? kTop - d : d;
         },
         4},
        {"differ in the low byte only", 9000, [](std::mt19937_64& r, size_t) { return (uint64_t{0xABC} << 48) | (r() % 256); }, 2},
        {"differ in the top byte only", 9000, [](std::mt19937_64& r, size_t) { return (r() % 256) << 56; }, 2},
        {"few codes, many ties", 20000, [](std::mt19937_64& r, size_t) { return (r() % 13) * 0x0101010101ull; }, 3},
        {"60-bit codes, random", 50000, [](std::mt19937_64& r, size_t) { return r() >> 4; }, 1000},
        {"descending runs", 30000, [](std::mt19937_64&, size_t i) { return uint64_t{30000 - i / 3}; }, 2},
        {"full 64-bit random", 40000, [](std::mt19937_64& r, size_t) { return r(); }, 1},
    };
    for (const Case& c : cases) {
        // Seeded anew for each case, so adding or reordering cases leaves the data of the others
        // unchanged.
        std::mt19937_64 random(7);
        std::vector<uint32_t> second(c.count);
        std::vector<Key> keys(c.count);
        for (size_t i = 0; i < c.count; ++i) {
            keys[i] = {c.code(random, i), i};
            second[i] = static_cast<uint32_t>(random() % c.secondValues);
        }
        // Only the keys move. The second values stay in place, because each key carries the index
        // that finds its own.
        std::shuffle(keys.begin(), keys.end(), random);  // arrival order plays no part
        const Order order{&second};
        std::vector<Key> expected = keys;
        std::sort(expected.begin(), expected.end(), order);
        zub::radix::SortKeys(keys.data(), keys.size(), order);
        bool same = true;
        for (size_t i = 0; i < c.count && same; ++i)
            same = keys[i].code == expected[i].code && keys[i].index == expected[i].index;
        EXPECT_TRUE(same) << c.what;
    }
}

// The split of a large range by its first byte, then each part on its own, gives the whole sort.
TEST(KeyRadixSort, SplitByFirstByteThenPartsGivesTheWholeSort) {
    std::mt19937_64 random(11);
    const size_t n = 30000;
    std::vector<uint32_t> second(n);
    std::vector<Key> keys(n);
    for (size_t i = 0; i < n; ++i) {
        // The factor 0 to 39 fills bits 20 to 25, so it straddles two bytes: shifted right by 24,
        // the code's low byte is the factor / 16, that is 0, 1 or 2. The constant above is shared
        // by all keys and must not affect the first shift.
        keys[i] = {(uint64_t{0x5} << 48) | ((random() % 40) << 20) | (random() % 3), i};
        second[i] = static_cast<uint32_t>(random() % 2);
    }
    const Order order{&second};
    std::vector<Key> expected = keys;
    std::sort(expected.begin(), expected.end(), order);
    const int shift = zub::radix::FirstShift(keys.data(), n);
    ASSERT_EQ(shift, 24);  // the highest differing bit is bit 25
    size_t ends[256];
    // ends[d] is the exclusive end of the keys whose byte is d; each part starts where the
    // previous one ends.
    zub::radix::DistributeByte(keys.data(), n, shift, ends);
    size_t from = 0;
    for (size_t d = 0; d < 256; ++d) {
        for (size_t i = from; i < ends[d]; ++i) ASSERT_EQ((keys[i].code >> shift) & 0xFF, d);
        // Within a part the byte at shift and all above it are equal, so sorting resumes one byte
        // lower, at 16. Most parts are empty here and pass a count of 0.
        zub::radix::SortFromByte(keys.data() + from, ends[d] - from, shift - 8, order);
        from = ends[d];
    }
    ASSERT_EQ(from, n);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(keys[i].code, expected[i].code) << i;
        ASSERT_EQ(keys[i].index, expected[i].index) << i;
    }
}

}  // namespace
