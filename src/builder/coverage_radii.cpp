/*
 * Writes a coverage radius for each point or leaf by handing the work to one of three
 * farthest-point trees, then offers a separate stable sort of records by such a radius. Points use
 * the tree of their coordinate type, leaves the ball tree, and each tree keeps its own scratch.
 * The sort reads the radii already stored in the records, computes a permutation by radix or merge
 * sort, and only then moves whole records.
 */
#include "builder/coverage_radii.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/result_codes.h"

ZubPCCoverageRadii::ZubPCCoverageRadii(uint64_t capacity) : m_initialCapacity(capacity) {}

uint64_t ZubPCCoverageRadii::GetCapacity() const {
    return std::max<uint64_t>({m_treeF.GetCapacity(), m_treeD.GetCapacity(), m_treeBalls.GetCapacity()});
}

template <typename T>
HRESULT ZubPCCoverageRadii::OrderPoints(uint8_t* records, uint64_t n, uint32_t stride, uint32_t coordOffset,
                                        uint32_t radiusOffset, uint64_t start) {
    ZubPCFarthestPointTree<ZubPCPointItems<T>>& tree = [this]() -> ZubPCFarthestPointTree<ZubPCPointItems<T>>& {
        if constexpr (sizeof(T) == 4) return m_treeF;
        else return m_treeD;
    }();
    // Has no effect once the tree's scratch is this large; leaves skip this step, so the ball tree
    // grows only on use.
    tree.Reserve(m_initialCapacity);
    return tree.Order(records, n, stride, coordOffset, radiusOffset, start);
}

HRESULT ZubPCCoverageRadii::OrderLeaves(const double* centres, const float* spreads, float* radii, uint64_t n,
                                        uint64_t start) {
    return m_treeBalls.OrderBalls(centres, spreads, radii, n, start);
}

// The template's body is visible only here, so another coordinate type needs its own
// instantiation.
template HRESULT ZubPCCoverageRadii::OrderPoints<float>(uint8_t*, uint64_t, uint32_t, uint32_t, uint32_t, uint64_t);
template HRESULT ZubPCCoverageRadii::OrderPoints<double>(uint8_t*, uint64_t, uint32_t, uint32_t, uint32_t, uint64_t);

// ---- stable sort ---------------------------------------------------------------------------------

namespace {

constexpr uint64_t kInsertionRun = 32;

struct Keyed {
    float key;
    uint64_t index;
};

// Sorts v[lo, hi) by descending key; a later entry moves before an earlier one only when its key
// is strictly greater, so equal keys keep their order. Keys travel with their indices, so the
// passes read memory in order.
void MergeSortDescending(std::vector<Keyed>& v, std::vector<Keyed>& scratch, uint64_t lo, uint64_t hi) {
    if (hi - lo < kInsertionRun) {
        for (uint64_t i = lo + 1; i < hi; ++i) {
            const Keyed held = v[i];
            uint64_t j = i;
            while (j > lo && held.key > v[j - 1].key) {
                v[j] = v[j - 1];
                --j;
            }
            v[j] = held;
        }
        return;
    }
    const uint64_t mid = lo + (hi - lo) / 2;
    MergeSortDescending(v, scratch, lo, mid);
    MergeSortDescending(v, scratch, mid, hi);
    // On a tie, or when either key is NaN, the comparison is false and the left half's entry goes
    // first.
    uint64_t a = lo, b = mid, o = lo;
    while (a < mid && b < hi) scratch[o++] = v[b].key > v[a].key ? v[b++] : v[a++];
    while (a < mid) scratch[o++] = v[a++];
    while (b < hi) scratch[o++] = v[b++];
    std::copy(scratch.begin() + lo, scratch.begin() + hi, v.begin() + lo);
}

}  // namespace

void ZubPCStableSortByRadius(uint8_t* records, uint64_t n, uint32_t stride, uint32_t radiusOffset) {
    ZubPCRadiusSorter sorter;
    sorter.Sort(records, n, stride, radiusOffset);
}

// Radii that are not NaN order as their bits do once negative ones are flipped and zeros made one;
// a stable least-significant-digit radix sort of the flipped keys then keeps equal radii in order,
// as the merge sort does.
void ZubPCRadiusSorter::Sort(uint8_t* records, uint64_t n, uint32_t stride, uint32_t radiusOffset) {
    if (n < 2) return;
    m_keys.resize(n);
    m_order.resize(n);
    bool nan = n > UINT32_MAX;
    for (uint64_t i = 0; i < n && !nan; ++i) {
        float r;
        std::memcpy(&r, records + i * stride + radiusOffset, sizeof(r));
        nan = std::isnan(r);
        uint32_t bits;
        std::memcpy(&bits, &r, sizeof(bits));
        // Without this, -0.0 would sort after +0.0 instead of tying with it.
        if (r == 0.0f) bits = 0;
        // For example, 1.0f (0x3F800000) ends as key 0x407FFFFF, zero as 0x7FFFFFFF and -1.0f as
        // 0xBF800000, so ascending keys give descending radii.
        const uint32_t ascending = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
        m_keys[i] = ~ascending;  // the largest radius first
        m_order[i] = static_cast<uint32_t>(i);
    }
    if (nan) {
        std::vector<Keyed> order(n), scratch(n);
        for (uint64_t i = 0; i < n; ++i) {
            std::memcpy(&order[i].key, records + i * stride + radiusOffset, sizeof(float));
            order[i].index = i;
        }
        // No entry passes a NaN by insertion: 1, NaN, 2 stays as it is, so the result need not be
        // descending overall.
        MergeSortDescending(order, scratch, 0, n);
        for (uint64_t i = 0; i < n; ++i) m_order[i] = static_cast<uint32_t>(order[i].index);
    } else {
        RadixSort(n);
    }
    m_sorted.resize(n * stride);
    // The index is widened first, since a 32-bit product with the stride could wrap.
    for (uint64_t i = 0; i < n; ++i) std::memcpy(&m_sorted[i * stride], records + uint64_t{m_order[i]} * stride, stride);
    std::memcpy(records, m_sorted.data(), m_sorted.size());
}

void ZubPCRadiusSorter::RadixSort(uint64_t n) {
    constexpr uint32_t kBits = 11, kBuckets = 1u << kBits;
    m_keys2.resize(n);
    m_order2.resize(n);
    uint64_t counts[kBuckets];
    // Three passes, at shifts 0, 11 and 22; the last digit has only 10 bits.
    for (uint32_t shift = 0; shift < 32; shift += kBits) {
        std::fill(counts, counts + kBuckets, 0);
        for (uint64_t i = 0; i < n; ++i) ++counts[(m_keys[i] >> shift) & (kBuckets - 1)];
        if (counts[(m_keys[0] >> shift) & (kBuckets - 1)] == n) continue;  // one digit for all: nothing moves
        // Turns counts into each digit's first output slot: 2, 0, 3 becomes 0, 2, 2.
        uint64_t sum = 0;
        for (uint64_t& c : counts) {
            const uint64_t here = c;
            c = sum;
            sum += here;
        }
        // Going forward keeps equal digits in their earlier order, which the next pass relies on.
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t to = counts[(m_keys[i] >> shift) & (kBuckets - 1)]++;
            m_keys2[to] = m_keys[i];
            m_order2[to] = m_order[i];
        }
        // The newest order is thus in m_order however many passes were skipped, where Sort reads
        // it.
        m_keys.swap(m_keys2);
        m_order.swap(m_order2);
    }
}
