/*
 * Writes one overlap byte per scan point, telling whether the existing cloud matches it.
 * ClassifyUpdateOverlap compares the clouds' coordinate systems, checks the scan type and picks a
 * classifier by method and precision. Each classifier's Run enters RunWith, which registers the
 * byte, requests the data, sets the search margins and starts the double dispatch. The layouts
 * stored by InitDoubleDispatchTraversal then serve ClusterDispatch, which handles one main node of
 * the scan at a time. Methods 0 and 1 share ClassifyNear and differ in the rule that turns a
 * point's matches into a byte, while method 2 writes a constant.
 */
#include "update/update_overlap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "cloud/point_cloud_impl.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/update_records.h"
#include "operators/operator_dispatch_config.h"
#include "operators/point_chunks.h"
#include "operators/point_indices_in_box.h"

namespace {

// Copies instead of dereferencing a T pointer, because a position may start at a byte offset that
// is not aligned for T.
template <typename T>
void ReadPosition(const char* at, T (&p)[3]) {
    std::memcpy(p, at, sizeof(p));
}

}  // namespace

namespace zubpc {

// The normal n is the cross product of two edges from the nearest match, and dividing by its
// squared length makes the size of the triangle cancel out. For a = (0,0,0), b = (2,0,0), c =
// (0,1,0) and a query at height 3, n is (0,0,2), offset is 6 and the result is 36 / 4 = 9.
template <typename T>
T SquaredDistanceToNeighbourPlane(const T* query, const typename ZubPCKdTree<T>::RadiusResult& result,
                                  const ZubPCKdTree<T>& tree) {
    // Fewer than three matches would leave entries of nearest unset.
    if (result.Matches.size() < 3) return T(-1);
    typename ZubPCKdTree<T>::Match nearest[3];
    std::partial_sort_copy(result.Matches.begin(), result.Matches.end(), nearest, nearest + 3);  // by distance, then number
    T a[3], b[3], c[3];
    ReadPosition(reinterpret_cast<const char*>(tree.GetPoint(nearest[0].second)), a);
    ReadPosition(reinterpret_cast<const char*>(tree.GetPoint(nearest[1].second)), b);
    ReadPosition(reinterpret_cast<const char*>(tree.GetPoint(nearest[2].second)), c);
    const T u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const T v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const T n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const T nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    // Coincident or collinear neighbours give no plane; the caller decides without one.
    if (!(nn > 0) || !std::isfinite(nn)) return T(-1);
    const T offset = (n[0] * query[0] + n[1] * query[1] + n[2] * query[2]) - (n[0] * a[0] + n[1] * a[1] + n[2] * a[2]);
    return offset * offset / nn;
}

template float SquaredDistanceToNeighbourPlane<float>(const float*, const ZubPCKdTree<float>::RadiusResult&,
                                                      const ZubPCKdTree<float>&);
template double SquaredDistanceToNeighbourPlane<double>(const double*, const ZubPCKdTree<double>::RadiusResult&,
                                                        const ZubPCKdTree<double>&);

namespace {

template <typename T>
HRESULT ClassifyAs(ZubPointCloudImpl& scan, ZubPointCloudImpl& existing, const UpdateConfig& config,
                   ZubPCUpdaterObserver* observer) {
    // The classifier lives for this one run only. An unknown method returns before anything is
    // registered on the scan.
    switch (config.GetUpdateMethod()) {
        case 0: {
            ZubPCUpdOverlapProximityClassifier<T> classifier;
            return classifier.Run(scan, existing, config, observer);
        }
        case 1: {
            ZubPCUpdOverlapHeightClassifier<T> classifier;
            return classifier.Run(scan, existing, config, observer);
        }
        case 2: {
            ZubPCUpdOverlapUniformClassifier<T> classifier;
            return classifier.Run(scan, existing, config, observer);
        }
        default:
            return ZUBPCUPDATER_E_NOTIMPL;
    }
}

}  // namespace

HRESULT ClassifyUpdateOverlap(ZubPointCloudImpl& scan, ZubPointCloudImpl& existing, const UpdateConfig& config,
                              ZubPCUpdaterObserver* observer) {
    CoordinateSystem scanSystem = SINGLE_PRECISION, existingSystem = SINGLE_PRECISION;
    ZUB_RETURN_IF_FAILED(scan.GetCoordinateSystem(scanSystem));
    ZUB_RETURN_IF_FAILED(existing.GetCoordinateSystem(existingSystem));
    // One type T reads the positions of both clouds, so they must share a coordinate system. This
    // is tested before the scan type, so a mismatch is an error for types 2 and 3 too.
    if (scanSystem != existingSystem) return ZUBPCUPDATER_E_INCOMPATIBLE_COORD_SYSTEM;
    const UpdateScanType type = config.GetUpdateScanType();
    if (type == 2 || type == 3) return S_FALSE;
    if (type != 1) return ZUBPCUPDATER_E_NOTIMPL;
    return scanSystem == SINGLE_PRECISION ? ClassifyAs<float>(scan, existing, config, observer)
                                          : ClassifyAs<double>(scan, existing, config, observer);
}

}  // namespace zubpc

// ---- the common part ----

ZubPCUpdOverlapClassifier::~ZubPCUpdOverlapClassifier() { m_observer = nullptr; }

// The main side is the scan and the other side is the existing cloud. Their records may differ in
// stride and position offset, so each side keeps its own; only the scan has the overlap byte.
HRESULT ZubPCUpdOverlapClassifier::InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig&,
                                                               const zubpc::TraversalConfig&) {
    m_mainRecordStride = GetTotalMetaDataSize();
    m_otherRecordStride = GetOtherTotalMetaDataSize();
    m_mainPositionOffset = GetMetaDataOffset("DEF_POSITION");
    m_otherPositionOffset = GetOtherMetaDataOffset("DEF_POSITION");
    m_overlapOffset = GetMetaDataOffset(zubpc::kUpdOverlapName);
    return S_OK;
}

// The method indexes kPairMode and margins directly, so it must be 0, 1 or 2. The distances and
// m_boxMargin must be set before DoubleDispatch, as the cluster work reads them without a lock.
HRESULT ZubPCUpdOverlapClassifier::RunWith(ZubPointCloudImpl& scan, ZubPointCloudImpl& existing,
                                           const zubpc::UpdateConfig& config, ZubPCUpdaterObserver* observer,
                                           uint32_t method) {
    m_observer = observer;
    if (m_observer) m_observer->Begin(scan.GetPointCount(), 9u);
    // NaN is no resolution either.
    if (!(config.GetResolutionDistance() > 0)) return ZUBPCUPDATER_E_BAD_RESOLUTION;
    m_proximityDistance = config.GetInitProximityDistance();
    m_verticalProximityDistance = config.GetInitVerticalProximityDistance();
    m_keepDistance = config.GetInitKeepDistance();
    // The byte has to exist on the scan before it can be requested.
    ZUB_RETURN_IF_FAILED(scan.RegisterMetaData(zubpc::kUpdOverlapName, 1, true));
    ZUB_RETURN_IF_FAILED(RequestData(zubpc::kUpdOverlapName, zubpc::StreamFlags(7)));
    ZUB_RETURN_IF_FAILED(RequestData("DEF_POSITION", zubpc::StreamFlags(13)));
    ZUB_RETURN_IF_FAILED(RequestOtherData("DEF_POSITION", zubpc::StreamFlags(13)));
    ZUB_RETURN_IF_FAILED(ClearQueries());
    ZUB_RETURN_IF_FAILED(ClearOtherQueries());

    const auto proximity = static_cast<float>(m_proximityDistance);
    const auto vertical = static_cast<float>(m_verticalProximityDistance);
    static constexpr uint16_t kPairMode[3] = {0x10, 0x30, zubpc::NO_NEIGHBOURS};
    // How far each main node's box grows in x, y and z. With proximity 0.5 and vertical 0.2,
    // method 0 turns a z range of 10 to 12 into 9.8 to 12.2. Method 1 gathers by x and y only and
    // needs no z margin; method 2 searches nothing.
    const float margins[3][3] = {{proximity, proximity, vertical}, {proximity, proximity, 0.0f}, {0.0f, 0.0f, 0.0f}};
    std::copy(std::begin(margins[method]), std::end(margins[method]), m_boxMargin);

    zubpc::DoubleDispatcherConfig dispatch;
    // Assigns the base part only; the fields for the other cloud are filled in below.
    static_cast<zubpc::DispatcherConfig&>(dispatch) = zubpc::OperatorDispatchConfig(1, zubpc::NO_NEIGHBOURS, -1.0f);
    if (m_threadLimit != 0) dispatch.threadLimit = m_threadLimit;
    dispatch.otherNeighbours = kPairMode[method];
    // One threshold serves both directions, so it takes the larger distance: 0.5 and 0.2 give 0.5.
    dispatch.otherDistanceThreshold = static_cast<float>(std::max(m_proximityDistance, m_verticalProximityDistance));
    dispatch.phantomNeighbours = zubpc::NO_NEIGHBOURS;
    dispatch.phantomOtherNeighbours = zubpc::NO_NEIGHBOURS;
    dispatch.phantomDistanceThreshold = -1.0f;
    dispatch.phantomOtherDistanceThreshold = -1.0f;
    const HRESULT hr = scan.DoubleDispatch(existing, this, dispatch, zubpc::DEPTH_FIRST);
    if (m_observer) m_observer->End(hr);
    return hr;
}

bool ZubPCUpdOverlapClassifier::MainRecords(const Batch& batch, char*& records, uint64_t& count, double (&min)[3],
                                            double (&max)[3]) {
    if (batch.empty()) return false;
    const auto& [data, node] = batch.front();
    // The records and the count are assigned only after these tests pass, so a caller must not use
    // them when the answer is false.
    if (!data || !node.GetBoundingBox(min, max)) return false;
    // The main node's records are this cluster's to write.
    records = const_cast<char*>(data);
    count = node.GetClusterPoints();
    return true;
}

void ZubPCUpdOverlapClassifier::ReportUpdate(uint64_t count) {
    if (m_observer) m_observer->Update(count);
}

// One tree over the existing points near the main node serves all of that node's points. byteOf is
// called from several threads at once and must not change shared state.
template <typename T, typename ByteOf>
HRESULT ZubPCUpdOverlapClassifier::ClassifyNear(const Batch& batch, const Batch& other, bool horizontalGathering,
                                                ByteOf&& byteOf) {
    char* records = nullptr;
    uint64_t count = 0;
    double min[3], max[3];
    if (!MainRecords(batch, records, count, min, max)) return ZUBPCUPDATER_E_INVALID_LOADABLE_NODE;
    zubpc::PositionBox box;
    box.PositionOffset = m_otherPositionOffset;
    for (int a = 0; a < 3; ++a) {
        box.Min[a] = min[a] - m_boxMargin[a];
        box.Max[a] = max[a] + m_boxMargin[a];
    }
    std::vector<std::vector<uint32_t>> lists;
    // Method 1 accepts an existing point at any depth below the new one, which a box limited in z
    // would drop: a new point at height 50 may be matched by one at height 3.
    const bool gathered = horizontalGathering
                              ? zubpc::CollectPointIndicesInBox2D<T>(other, lists, m_otherRecordStride, box)
                              : zubpc::CollectPointIndicesInBox<T>(other, lists, m_otherRecordStride, box);
    ZubPCKdTree<T> tree;
    if (!gathered || !tree.Build(other, lists, m_otherRecordStride, m_otherPositionOffset))
        return ZUBPCUPDATER_E_INVALID_NODE_CLUSTER;
    // Going through float gives the radius the same rounded value as the box margin, also when T
    // is double, so the two do not disagree about the points at the edge.
    const auto radius = static_cast<T>(static_cast<float>(m_proximityDistance));
    // Every point's byte depends on its own matches only, so chunks of the node's points are
    // classified on the dispatch's threads, each with its own collector.
    zubpc::ForEachPointChunk(count, [&](uint64_t begin, uint64_t end) {
        typename ZubPCKdTree<T>::RadiusResult matches;
        matches.SquaredRadius = radius * radius;
        matches.Matches.reserve(1024);  // grows past it when a point has more neighbours
        for (uint64_t i = begin; i < end; ++i) {
            char* record = records + i * m_mainRecordStride;
            T p[3];
            ReadPosition(record + m_mainPositionOffset, p);
            matches.Matches.clear();
            tree.RadiusSearch2D(tree.GetRoot(), p, matches);
            // The byte is replaced, not combined, so bits left by an earlier filter run do not
            // survive a new classification.
            record[m_overlapOffset] = static_cast<char>(byteOf(p, matches, tree));
        }
    });
    ReportUpdate(count);
    return S_OK;
}

// ---- method 0 ----

template <typename T>
ZubPCUpdOverlapProximityClassifier<T>::~ZubPCUpdOverlapProximityClassifier() = default;

template <typename T>
HRESULT ZubPCUpdOverlapProximityClassifier<T>::Run(ZubPointCloudImpl& scan, ZubPointCloudImpl& existing,
                                                   const zubpc::UpdateConfig& config, ZubPCUpdaterObserver* observer) {
    return RunWith(scan, existing, config, observer, 0);
}

// Heights decide first, then the plane. Take vertical 0.2 and keep 0.5. A match 0.1 away in height
// gives 0 at once. A single match 0.3 away gives 1, and one 0.8 away, or no match at all, gives 3.
// With three or more matches, none of them within 0.2, a plane 0.1 away gives 0 and one 0.3 away
// gives 1; at 0.6 the result is 3, or 1 if some match was within 0.5 in height.
template <typename T>
uint8_t ZubPCUpdOverlapProximityClassifier<T>::ByteOf(const T* p, const typename ZubPCKdTree<T>::RadiusResult& matches,
                                                      const ZubPCKdTree<T>& tree) const {
    bool nearInHeight = false;
    for (const auto& match : matches.Matches) {
        T m[3];
        ReadPosition(reinterpret_cast<const char*>(tree.GetPoint(match.second)), m);
        const double dz = std::fabs(static_cast<double>(m[2]) - static_cast<double>(p[2]));
        if (dz < m_verticalProximityDistance) return 0;
        if (dz < m_keepDistance) nearInHeight = true;
    }
    const uint8_t far = nearInHeight ? 0 : zubpc::kUpdOverlapFar;
    if (matches.Matches.size() < 3) return far | zubpc::kUpdOverlapUnmatched;
    const T s = zubpc::SquaredDistanceToNeighbourPlane<T>(p, matches, tree);
    if (s < 0) return 0;  // the neighbours span no plane: nothing tells the point apart from them
    const auto plane = static_cast<double>(s);
    // The limits are squared because s is. A distance equal to a limit counts as beyond it, in
    // line with the strict comparisons of dz above.
    if (plane >= m_keepDistance * m_keepDistance) return far | zubpc::kUpdOverlapUnmatched;
    if (plane >= m_verticalProximityDistance * m_verticalProximityDistance) return zubpc::kUpdOverlapUnmatched;
    return 0;
}

template <typename T>
HRESULT ZubPCUpdOverlapProximityClassifier<T>::ClusterDispatch(ZubPCNodeCluster&, Batch batch, Batch other) {
    return ClassifyNear<T>(batch, other, false, [this](const T* p, const auto& matches, const auto& tree) {
        return ByteOf(p, matches, tree);
    });
}

// ---- method 1 ----

template <typename T>
ZubPCUpdOverlapHeightClassifier<T>::~ZubPCUpdOverlapHeightClassifier() = default;

template <typename T>
HRESULT ZubPCUpdOverlapHeightClassifier<T>::Run(ZubPointCloudImpl& scan, ZubPointCloudImpl& existing,
                                                const zubpc::UpdateConfig& config, ZubPCUpdaterObserver* observer) {
    return RunWith(scan, existing, config, observer, 1);
}

template <typename T>
HRESULT ZubPCUpdOverlapHeightClassifier<T>::ClusterDispatch(ZubPCNodeCluster&, Batch batch, Batch other) {
    return ClassifyNear<T>(batch, other, true, [](const T* p, const auto& matches, const auto& tree) -> uint8_t {
        for (const auto& match : matches.Matches) {
            T m[3];
            ReadPosition(reinterpret_cast<const char*>(tree.GetPoint(match.second)), m);
            // Equal height is no match: for a new point at 5.0, an existing one at 5.0 leaves it
            // unmatched and one at 4.9 gives 0. Without any match the loop ends and the point is
            // unmatched; this method does not set the far bit.
            if (p[2] > m[2]) return 0;
        }
        return zubpc::kUpdOverlapUnmatched;
    });
}

// ---- method 2 ----

template <typename T>
ZubPCUpdOverlapUniformClassifier<T>::~ZubPCUpdOverlapUniformClassifier() = default;

template <typename T>
HRESULT ZubPCUpdOverlapUniformClassifier<T>::Run(ZubPointCloudImpl& scan, ZubPointCloudImpl& existing,
                                                 const zubpc::UpdateConfig& config, ZubPCUpdaterObserver* observer) {
    return RunWith(scan, existing, config, observer, 2);
}

// Each point gets 0x01 | 0x02 = 3 without a search. MainRecords still has to succeed, so a node
// without a bounding box fails here as well, although the box is not used.
template <typename T>
HRESULT ZubPCUpdOverlapUniformClassifier<T>::ClusterDispatch(ZubPCNodeCluster&, Batch batch, Batch) {
    char* records = nullptr;
    uint64_t count = 0;
    double min[3], max[3];
    if (!MainRecords(batch, records, count, min, max)) return ZUBPCUPDATER_E_INVALID_LOADABLE_NODE;
    for (uint64_t i = 0; i < count; ++i)
        records[i * m_mainRecordStride + m_overlapOffset] =
            static_cast<char>(zubpc::kUpdOverlapUnmatched | zubpc::kUpdOverlapFar);
    ReportUpdate(count);
    return S_OK;
}

// The member templates are defined in this file and the header declares these instantiations
// extern, so other files link against the ones made here. Another type for T would need a line in
// both places.
template class ZubPCUpdOverlapProximityClassifier<float>;
template class ZubPCUpdOverlapProximityClassifier<double>;
template class ZubPCUpdOverlapHeightClassifier<float>;
template class ZubPCUpdOverlapHeightClassifier<double>;
template class ZubPCUpdOverlapUniformClassifier<float>;
template class ZubPCUpdOverlapUniformClassifier<double>;
