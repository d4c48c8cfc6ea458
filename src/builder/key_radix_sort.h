#pragma once
// An in-place sort of keys {code, index} by their codes, byte by byte from the highest byte in
// which the codes differ, with the keys of equal codes ordered by a comparison of their own. When
// that comparison makes the order total (it ends on the index, say), the keys come out exactly as
// any comparison sort with the same order gives them, without the comparison sort's many
// unpredictable branches over codes that differ.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zub::radix {

// Ranges of at most this many keys are sorted by insertion.
constexpr size_t kInsertionKeys = 32;

// `before(a, b)`: whether key a comes strictly before key b, codes first.
template <typename Key, typename Before>
void InsertionSortKeys(Key* keys, size_t n, const Before& before) {
    for (size_t i = 1; i < n; ++i) {
        const Key held = keys[i];
        size_t j = i;
        while (j > 0 && before(held, keys[j - 1])) {
            keys[j] = keys[j - 1];
            --j;
        }
        keys[j] = held;
    }
}

// The highest bit in which the codes of the keys differ, -1 when they are all equal.
template <typename Key>
int HighestDifferingBit(const Key* keys, size_t n) {
    uint64_t differ = 0;
    for (size_t i = 1; i < n; ++i) differ |= keys[i].code ^ keys[0].code;
    return differ ? 63 - __builtin_clzll(differ) : -1;
}

// Distributes the keys by the byte of their codes at `shift` (American flag sort: the keys are
// swapped into their byte's range in place); `ends` takes where each byte's range ends.
template <typename Key>
void DistributeByte(Key* keys, size_t n, int shift, size_t (&ends)[256]) {
    size_t next[256] = {};
    for (size_t i = 0; i < n; ++i) ++next[(keys[i].code >> shift) & 0xFF];
    size_t at = 0;
    for (size_t d = 0; d < 256; ++d) {
        const size_t c = next[d];
        next[d] = at;
        at += c;
        ends[d] = at;
    }
    for (size_t d = 0; d < 256; ++d) {
        while (next[d] < ends[d]) {
            Key k = keys[next[d]];
            size_t kd = (k.code >> shift) & 0xFF;
            while (kd != d) {
                std::swap(k, keys[next[kd]++]);
                kd = (k.code >> shift) & 0xFF;
            }
            keys[next[d]++] = k;
        }
    }
}

// Sorts keys whose codes agree above bit `shift + 7`.
template <typename Key, typename Before>
void SortFromByte(Key* keys, size_t n, int shift, const Before& before) {
    if (n <= kInsertionKeys) return InsertionSortKeys(keys, n, before);
    if (shift < 0) {
        std::sort(keys, keys + n, before);  // equal codes: the comparison decides alone
        return;
    }
    size_t ends[256];
    DistributeByte(keys, n, shift, ends);
    size_t from = 0;
    for (size_t d = 0; d < 256; ++d) {
        const size_t to = ends[d];
        if (to - from > 1) SortFromByte(keys + from, to - from, shift - 8, before);
        from = to;
    }
}

// The byte at which the sort of these keys starts: the one that holds their highest differing
// bit, -8 when their codes are all equal.
template <typename Key>
int FirstShift(const Key* keys, size_t n) {
    const int bit = HighestDifferingBit(keys, n);
    return bit < 0 ? -8 : bit / 8 * 8;
}

template <typename Key, typename Before>
void SortKeys(Key* keys, size_t n, const Before& before) {
    if (n < 2) return;
    if (n <= kInsertionKeys) return InsertionSortKeys(keys, n, before);
    SortFromByte(keys, n, FirstShift(keys, n), before);
}

}  // namespace zub::radix
