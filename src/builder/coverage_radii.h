#pragma once
// Coverage radii: the greedy farthest-point ordering of a set of items, with for each item its
// distance to everything picked before it. Points with large radii cover space that nothing else
// covers and go into the coarse levels of detail first.
//
// Both points and leaves are ordered over a k-d tree of their items (builder/farthest_point_tree.h),
// which gives exactly the plain quadratic ordering, ties to the lowest index.
//
// One ZubPCCoverageRadii is used by one thread at a time; its scratch grows to the largest item
// count it has seen and is reused.
#include <cstdint>

#include "builder/farthest_point_tree.h"
#include "host/hresult.h"

class ZubPCCoverageRadii {
public:
    explicit ZubPCCoverageRadii(uint64_t capacity = 0);

    // Points in records of `stride` bytes: coordinates T x, y, z at `coordOffset`, the radius written
    // as f32 at `radiusOffset`. Distances are squared Euclidean in T; radii are their square roots.
    // Equal distances pick the lowest index first. ZUBPCLOD_E_INVALID_NODE when n <= start.
    template <typename T>
    HRESULT OrderPoints(uint8_t* records, uint64_t n, uint32_t stride, uint32_t coordOffset, uint32_t radiusOffset,
                        uint64_t start);

    // Leaves seen as balls: centre i is centres[3i .. 3i+2], spread i is spreads[i]; the distance
    // from i to j is |centre(i) - centre(j)| + spread(j). Radii go to radii[0 .. n-1].
    HRESULT OrderLeaves(const double* centres, const float* spreads, float* radii, uint64_t n, uint64_t start);

    // The largest item count the scratch holds without growing.
    uint64_t GetCapacity() const;

private:
    uint64_t m_initialCapacity = 0;
    ZubPCFarthestPointTree<ZubPCPointItems<float>> m_treeF;
    ZubPCFarthestPointTree<ZubPCPointItems<double>> m_treeD;
    ZubPCFarthestPointTree<ZubPCBallItems> m_treeBalls;
};

// Descending by the f32 radius at `radiusOffset`; equal radii keep their order (a merge sort that
// sorts ranges of fewer than 32 records by insertion).
void ZubPCStableSortByRadius(uint8_t* records, uint64_t n, uint32_t stride, uint32_t radiusOffset);

// The same with scratch memory that a worker keeps from one leaf to the next.
class ZubPCRadiusSorter {
public:
    void Sort(uint8_t* records, uint64_t n, uint32_t stride, uint32_t radiusOffset);

private:
    void RadixSort(uint64_t n);
    std::vector<uint32_t> m_keys, m_keys2, m_order, m_order2;
    std::vector<uint8_t> m_sorted;
};

extern template HRESULT ZubPCCoverageRadii::OrderPoints<float>(uint8_t*, uint64_t, uint32_t, uint32_t, uint32_t,
                                                               uint64_t);
extern template HRESULT ZubPCCoverageRadii::OrderPoints<double>(uint8_t*, uint64_t, uint32_t, uint32_t, uint32_t,
                                                                uint64_t);
