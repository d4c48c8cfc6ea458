#pragma once
// Overlap of a new scan with the existing cloud it updates. Every point of the scan gets one byte,
// "DEF_UPD_OVERLAP": the classification (a double dispatch of the scan against the existing cloud)
// writes 0, 1 or 3; the overlap filter then only adds bits. The merge reads the byte through the
// two predicates below.
#include <cstdint>

#include "cloud/double_dispatcher.h"
#include "operators/kd_tree.h"

class ZubPointCloudImpl;
class ZubPCUpdaterObserver;

namespace zubpc {

class UpdateConfig;

inline constexpr const char* kUpdOverlapName = "DEF_UPD_OVERLAP";
// The bits of the overlap byte.
inline constexpr uint8_t kUpdOverlapUnmatched = 0x01;  // no existing point matches the new point
inline constexpr uint8_t kUpdOverlapFar = 0x02;        // no existing point near it in height either
inline constexpr uint8_t kUpdOverlapEroded = 0x04;     // the filter cancelled the point's 0x01
inline constexpr uint8_t kUpdOverlapDilated = 0x08;    // the filter excluded it next to an unmatched point
inline constexpr uint8_t kUpdOverlapBoundary = 0x80;   // excluded, on the border of the excluded region

// The point is excluded: 0x08, or 0x01 without 0x04.
inline bool UpdOverlapIsExcl(const uint8_t& byte) {
    return (byte & kUpdOverlapDilated) != 0 || ((byte & kUpdOverlapUnmatched) != 0 && (byte & kUpdOverlapEroded) == 0);
}
// The point lies on the border of the excluded region.
inline bool UpdOverlapIsBd(const uint8_t& byte) { return (byte & kUpdOverlapBoundary) != 0; }

// The squared distance from `query` to the plane through the three matches of `result` nearest to
// it (by squared distance, then point number; positions from `tree`). Negative when there are fewer
// than three matches or the three span no plane (a zero or non-finite normal).
template <typename T>
T SquaredDistanceToNeighbourPlane(const T* query, const typename ZubPCKdTree<T>::RadiusResult& result,
                                  const ZubPCKdTree<T>& tree);

// Classifies every point of `scan` (scan type 1) against `existing` by the configuration's method
// and writes "DEF_UPD_OVERLAP" on `scan`. S_FALSE for scan types 2 and 3 (nothing is registered).
HRESULT ClassifyUpdateOverlap(ZubPointCloudImpl& scan, ZubPointCloudImpl& existing, const UpdateConfig& config,
                              ZubPCUpdaterObserver* observer);

}  // namespace zubpc

// What the three methods share: the layouts of both sides, the distances and the run.
class ZubPCUpdOverlapClassifier : public ZubPCDoubleDispatcher {
public:
    ~ZubPCUpdOverlapClassifier() override;
    HRESULT InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig& config,
                                        const zubpc::TraversalConfig& traversal) override;
    // The most threads the dispatch may use (the machine's processors unless set).
    void SetThreadLimit(uint32_t threads) { m_threadLimit = threads; }

protected:
    // Steps shared by the methods' runs; `method` (0 to 2) selects the pairing and the box margins.
    HRESULT RunWith(ZubPointCloudImpl& scan, ZubPointCloudImpl& existing, const zubpc::UpdateConfig& config,
                    ZubPCUpdaterObserver* observer, uint32_t method);
    // The main node's records and their point count; false when the batch has no usable main node.
    static bool MainRecords(const Batch& batch, char*& records, uint64_t& count, double (&min)[3], double (&max)[3]);
    // Methods 0 and 1: gathers the existing points near the main node, searches them around every new
    // point and stores byteOf(point, matches, tree) for it.
    template <typename T, typename ByteOf>
    HRESULT ClassifyNear(const Batch& batch, const Batch& other, bool horizontalGathering, ByteOf&& byteOf);
    void ReportUpdate(uint64_t count);

    ZubPCUpdaterObserver* m_observer = nullptr;
    float m_boxMargin[3] = {0, 0, 0};
    double m_proximityDistance = 0;
    double m_verticalProximityDistance = 0;
    double m_keepDistance = 0;
    uint32_t m_mainRecordStride = 0;
    uint32_t m_otherRecordStride = 0;
    uint32_t m_mainPositionOffset = 0;
    uint32_t m_otherPositionOffset = 0;
    uint32_t m_overlapOffset = 0;
    uint32_t m_threadLimit = 0;
};

// Method 0: a new point is matched by an existing point within the horizontal proximity whose height
// is within the vertical proximity; otherwise the plane through its three nearest existing neighbours
// decides.
template <typename T>
class ZubPCUpdOverlapProximityClassifier : public ZubPCUpdOverlapClassifier {
public:
    ~ZubPCUpdOverlapProximityClassifier() override;
    HRESULT Run(ZubPointCloudImpl& scan, ZubPointCloudImpl& existing, const zubpc::UpdateConfig& config,
                ZubPCUpdaterObserver* observer);
    HRESULT ClusterDispatch(ZubPCNodeCluster& cluster, Batch batch, Batch other) override;
    // The byte of a new point at `p` with the matches of its horizontal search.
    uint8_t ByteOf(const T* p, const typename ZubPCKdTree<T>::RadiusResult& matches, const ZubPCKdTree<T>& tree) const;
};

// Method 1: a new point is matched when an existing point within the horizontal proximity lies
// strictly below it.
template <typename T>
class ZubPCUpdOverlapHeightClassifier : public ZubPCUpdOverlapClassifier {
public:
    ~ZubPCUpdOverlapHeightClassifier() override;
    HRESULT Run(ZubPointCloudImpl& scan, ZubPointCloudImpl& existing, const zubpc::UpdateConfig& config,
                ZubPCUpdaterObserver* observer);
    HRESULT ClusterDispatch(ZubPCNodeCluster& cluster, Batch batch, Batch other) override;
};

// Method 2: no new point is matched; the existing cloud is not read.
template <typename T>
class ZubPCUpdOverlapUniformClassifier : public ZubPCUpdOverlapClassifier {
public:
    ~ZubPCUpdOverlapUniformClassifier() override;
    HRESULT Run(ZubPointCloudImpl& scan, ZubPointCloudImpl& existing, const zubpc::UpdateConfig& config,
                ZubPCUpdaterObserver* observer);
    HRESULT ClusterDispatch(ZubPCNodeCluster& cluster, Batch batch, Batch other) override;
};

extern template class ZubPCUpdOverlapProximityClassifier<float>;
extern template class ZubPCUpdOverlapProximityClassifier<double>;
extern template class ZubPCUpdOverlapHeightClassifier<float>;
extern template class ZubPCUpdOverlapHeightClassifier<double>;
extern template class ZubPCUpdOverlapUniformClassifier<float>;
extern template class ZubPCUpdOverlapUniformClassifier<double>;
