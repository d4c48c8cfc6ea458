/*
 * Estimates the point spacing of a cloud as a median of node medians. Run reads the coordinate
 * system, requests positions and dispatches; InitTraversal takes the record layout that the node
 * work reads, and Dispatch picks float or double. DispatchAs finds the nearest neighbours within
 * one node and appends one pair to m_nodeMedians under m_mutex. After the dispatch, WeightedMedian
 * merges the pairs. Distances stay squared until that last step.
 */
#include "update/resolution_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "cloud/point_cloud_impl.h"
#include "core/result_codes.h"
#include "operators/kd_tree.h"
#include "operators/operator_dispatch_config.h"
#include "operators/point_chunks.h"

ZubPCResolutionEstimator::~ZubPCResolutionEstimator() = default;

// The coordinate system is read before the dispatch because Dispatch chooses its type by it. Run
// does not empty m_nodeMedians, so a second run on one object would mix in the pairs of the first.
HRESULT ZubPCResolutionEstimator::Run(ZubPointCloudImpl& cloud, double& resolution) {
    HRESULT hr = cloud.GetCoordinateSystem(m_coordinateSystem);
    if (SUCCEEDED(hr)) hr = RequestData("DEF_POSITION", zubpc::StreamFlags(13));
    if (FAILED(hr)) return hr;
    zubpc::DispatcherConfig config = zubpc::OperatorDispatchConfig(1, zubpc::NO_NEIGHBOURS, -1.0f);
    if (m_threadLimit != 0) config.threadLimit = m_threadLimit;
    ZUB_RETURN_IF_FAILED(cloud.Dispatch(this, config, zubpc::DEPTH_FIRST));
    std::lock_guard<std::mutex> lock(m_mutex);
    return WeightedMedian(m_nodeMedians, resolution) ? S_OK : ZUBPCOPERATOR_E_NO_LOADABLE_NODE;
}

bool ZubPCResolutionEstimator::WeightedMedian(std::vector<NodeMedian> medians, double& resolution) {
    if (medians.empty()) return false;
    std::sort(medians.begin(), medians.end(),
              [](const NodeMedian& a, const NodeMedian& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
    uint64_t total = 0;
    for (const NodeMedian& m : medians) total += m.first;
    // With a total of zero, half - 1 below would wrap around.
    if (total == 0) return false;
    // The median of the pair that covers `position` when pair i covers m.first positions in a row.
    const auto at = [&](uint64_t position) {
        uint64_t end = 0;
        for (const NodeMedian& m : medians) {
            end += m.first;
            if (position < end) return m.second;
        }
        return medians.back().second;
    };
    const uint64_t half = total / 2;
    // Positions count from 0. The pairs (2, 4.0) and (2, 9.0) give total 4 and half 2, so
    // positions 1 and 2 hold 4.0 and 9.0 and the result is (2 + 3) / 2 = 2.5. The roots are
    // averaged, not the squares.
    if (total % 2 == 1) {
        resolution = std::sqrt(at(half));
    } else {
        resolution = (std::sqrt(at(half - 1)) + std::sqrt(at(half))) * 0.5;
    }
    return true;
}

HRESULT ZubPCResolutionEstimator::InitTraversal(const zubpc::TraversalConfig&) {
    m_positionOffset = GetMetaDataOffset("DEF_POSITION");
    m_recordStride = GetTotalMetaDataSize();
    return S_OK;
}

HRESULT ZubPCResolutionEstimator::Dispatch(Batch batch) {
    if (batch.empty()) return ZUBPCOPERATOR_E_NO_LOADABLE_NODE;
    return m_coordinateSystem == zubpc::SINGLE_PRECISION ? DispatchAs<float>(batch) : DispatchAs<double>(batch);
}

template <typename T>
HRESULT ZubPCResolutionEstimator::DispatchAs(const Batch& batch) {
    const auto& [records, node] = batch.front();
    const uint64_t n = node.GetClusterPoints();
    if (n < 2) return S_FALSE;  // a lone point has no neighbour
    if (!records || n > std::numeric_limits<uint32_t>::max()) return ZUBPCOPERATOR_E_INVALID_NODE;
    // Only the front node takes part: its list names all its points, and the list of any further
    // batch entry stays empty.
    std::vector<std::vector<uint32_t>> lists(batch.size());
    lists[0].resize(static_cast<size_t>(n));
    std::iota(lists[0].begin(), lists[0].end(), 0u);
    ZubPCKdTree<T> tree({kLeafSize, kMaxDepth});
    if (!tree.Build(batch, lists, m_recordStride, m_positionOffset))
        return ZUBPCOPERATOR_E_INVALID_NODE;
    // The nearest other point of every point, by point; searched in chunks on the dispatch's threads.
    std::vector<T> nearestOf(static_cast<size_t>(n));
    // Bytes rather than vector<bool>, whose packed bits could not be written by several chunks at
    // once.
    std::vector<uint8_t> found(static_cast<size_t>(n));
    zubpc::ForEachPointChunk(n, [&](uint64_t begin, uint64_t end) {
        typename ZubPCKdTree<T>::NearestResult nearest;
        nearest.Matches.reserve(2);
        for (uint64_t i = begin; i < end; ++i) {
            T query[3];
            std::memcpy(query, records + m_positionOffset + i * m_recordStride, sizeof(query));
            nearest.Matches.clear();
            nearest.K = 2;
            nearest.WorstSquaredDistance = std::numeric_limits<T>::max();
            tree.NearestSearch(tree.GetRoot(), query, nearest);
            // The point itself is among the two (or a duplicate as near): the other is the nearest.
            if (nearest.Matches.size() > 1) {
                nearestOf[i] = nearest.Matches.back().first;
                found[i] = 1;
            }
        }
    });
    std::vector<T> distances;
    distances.reserve(static_cast<size_t>(n));
    for (size_t i = 0; i < nearestOf.size(); ++i)
        if (found[i]) distances.push_back(nearestOf[i]);
    if (distances.empty()) return S_FALSE;
    // Only the middle of the sorted list is read: select it instead of sorting all.
    const size_t m = distances.size();
    const auto middle = distances.begin() + static_cast<std::ptrdiff_t>(m / 2);
    std::nth_element(distances.begin(), middle, distances.end());
    const T upper = *middle;
    // For an even count the lower middle is the largest value in front of the upper one, where
    // nth_element leaves nothing greater. Squared distances 1, 4, 9, 16 give upper 9 and lower 4,
    // so the median is 6.5.
    const double median = m % 2 == 1 ? static_cast<double>(upper)
                                     : static_cast<double>(T(*std::max_element(distances.begin(), middle) + upper)) * 0.5;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The weight is the node's full point count, even if some of its points found no neighbour.
    m_nodeMedians.emplace_back(n, median);
    return S_FALSE;
}
