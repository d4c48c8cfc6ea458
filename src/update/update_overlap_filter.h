#pragma once
// Smooths the overlap classification of a new scan over each point's horizontal neighbourhood: an
// erosion cancels the unmatched mark of points next to matched points, a dilation excludes points
// next to points that stay unmatched, a boundary pass marks the excluded points on the border of the
// excluded region. Only bits 0x04, 0x08 and 0x80 of "DEF_UPD_OVERLAP" are added.
//
// Each batch is a main node with the neighbour nodes within the three distances summed, in x and y.
// A batch works on its own copy of the bytes of every record it reads (their classification bits)
// and writes back only the bytes of its main node: a neighbour's bytes are written by the
// neighbour's own batch, which computes the same bits for them because every batch carries a halo
// as wide as the passes reach. The result therefore does not depend on the thread count or on the
// order of the batches.
#include <array>
#include <cstdint>
#include <vector>

#include "cloud/dispatcher.h"
#include "operators/kd_tree.h"

class ZubPointCloudImpl;
class ZubPCUpdaterObserver;

namespace zubpc {

class UpdateConfig;

// Filters the overlap bytes of `scan` (scan type 1). Methods 1 and 2 set the configuration's
// erosion and dilation distances to 0 first, so only the boundary pass runs. S_FALSE for scan types
// 2 and 3; ZUBPCUPDATER_E_INVALID_UPDATE_CONFIG for another scan type or method.
HRESULT FilterUpdateOverlap(ZubPointCloudImpl& scan, UpdateConfig& config, ZubPCUpdaterObserver* observer);

}  // namespace zubpc

template <typename T>
class ZubPCUpdOverlapFilter : public ZubPCDispatcher {
public:
    // Ring k of a tuple: its records whose horizontal distance to the main node's box is at most
    // the k-th radius (0: inside the footprint).
    using Rings = std::array<std::vector<uint32_t>, 4>;

    ~ZubPCUpdOverlapFilter() override;
    HRESULT Run(ZubPointCloudImpl& scan, const zubpc::UpdateConfig& config, ZubPCUpdaterObserver* observer);
    HRESULT InitTraversal(const zubpc::TraversalConfig& config) override;
    // S_OK when a byte of the main node changed, S_FALSE otherwise.
    HRESULT Dispatch(Batch batch) override;
    // The most threads the dispatch may use (the machine's processors unless set).
    void SetThreadLimit(uint32_t threads) { m_threadLimit = threads; }

private:
    // What one batch works on: the tree over its ring records, their bytes by point number, and
    // where each tuple's rings start among the point numbers.
    using RadiusResult = typename ZubPCKdTree<T>::RadiusResult;
    // What one batch works on: the tree over its ring records, their bytes by point number, and
    // where each tuple's rings start among the point numbers.
    struct Scratch {
        ZubPCKdTree<T> tree;
        std::vector<uint8_t> bytes;
        std::vector<std::array<uint32_t, 5>> ringStarts;
    };
    // A pass over one record: the bits it adds to the record's byte.
    using Pass = uint8_t (ZubPCUpdOverlapFilter::*)(const Scratch&, uint32_t, RadiusResult&) const;

    void GroupPointsByRing(const Batch& batch, const double (&min)[3], const double (&max)[3],
                           std::vector<Rings>& rings) const;
    // The tree over the ring records of every tuple, and where each tuple's rings start.
    bool BuildTree(const Batch& batch, const double (&min)[3], const double (&max)[3], Scratch& scratch) const;
    // Runs `pass` on every record of rings 0 to lastRing, tuple by tuple (of the main node only
    // when `mainOnly`); true when it set a bit.
    bool RunPass(Scratch& scratch, uint32_t lastRing, double distance, Pass pass, bool mainOnly) const;
    void Search(const Scratch& scratch, uint32_t number, RadiusResult& matches) const;
    uint8_t ErodeOverlap(const Scratch& scratch, uint32_t number, RadiusResult& matches) const;
    uint8_t DilateOverlap(const Scratch& scratch, uint32_t number, RadiusResult& matches) const;
    uint8_t MarkOverlapBoundary(const Scratch& scratch, uint32_t number, RadiusResult& matches) const;

    ZubPCUpdaterObserver* m_observer = nullptr;
    double m_dilationDistance = 0;
    double m_erosionDistance = 0;
    double m_boundaryDistance = 0;
    uint32_t m_recordStride = 0;
    uint32_t m_positionOffset = 0;
    uint32_t m_overlapOffset = 0;
    uint32_t m_threadLimit = 0;
};

extern template class ZubPCUpdOverlapFilter<float>;
extern template class ZubPCUpdOverlapFilter<double>;
