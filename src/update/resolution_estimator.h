#pragma once
// The spacing of a cloud's points, as an update needs it for a new scan whose resolution the caller
// did not give: per loadable node, the median squared distance of its points to their nearest other
// point; over the cloud, the median of these node medians weighted by the nodes' point counts, as a
// length (its square root).
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "cloud/dispatcher.h"
#include "cloud/point_cloud_types.h"

class ZubPointCloudImpl;

class ZubPCResolutionEstimator : public ZubPCDispatcher {
public:
    // A node's tree is split until a node holds at most this many points or lies this deep.
    static constexpr uint32_t kLeafSize = 512;
    static constexpr uint32_t kMaxDepth = 10;

    using NodeMedian = std::pair<uint64_t, double>;  // the node's point count, its median squared distance

    ZubPCResolutionEstimator() = default;
    ~ZubPCResolutionEstimator() override;

    // Dispatches over every loadable node and answers the estimate (never negative) in `resolution`;
    // ZUBPCOPERATOR_E_NO_LOADABLE_NODE when no node holds two points. Once per object.
    HRESULT Run(ZubPointCloudImpl& cloud, double& resolution);
    HRESULT InitTraversal(const zubpc::TraversalConfig& config) override;
    // S_FALSE: nothing is written.
    HRESULT Dispatch(Batch batch) override;

    // The most threads the dispatch may use (the machine's processors unless set).
    void SetThreadLimit(uint32_t threads) { m_threadLimit = threads; }
    // The weighted median of the node medians as a length; false when there is none. The pairs are
    // sorted first (by median, then point count), so their order does not matter.
    static bool WeightedMedian(std::vector<NodeMedian> medians, double& resolution);

private:
    template <typename T>
    HRESULT DispatchAs(const Batch& batch);

    zubpc::CoordinateSystem m_coordinateSystem = zubpc::SINGLE_PRECISION;
    uint32_t m_positionOffset = 0;
    uint32_t m_recordStride = 0;
    uint32_t m_threadLimit = 0;
    std::mutex m_mutex;  // guards m_nodeMedians
    std::vector<NodeMedian> m_nodeMedians;
};
