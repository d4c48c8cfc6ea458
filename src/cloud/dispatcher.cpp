#include "cloud/dispatcher.h"

#include "cloud/box_relation.h"
#include "core/result_codes.h"

namespace {
constexpr uint16_t kDistanceBits = zubpc::DISTANCE_THRESHOLD | zubpc::PLANAR_DISTANCE | zubpc::SPACE_BOX;

bool IsNeighbourMask(uint16_t mask) {
    return mask == zubpc::FACE_NEIGHBOURS || mask == zubpc::CORNER_NEIGHBOURS || mask == zubpc::EDGE_NEIGHBOURS ||
           mask == zubpc::ALL_NEIGHBOURS;
}

// The distance masks that the pair tests dispatch to the distance test.
bool IsDistanceMask(uint16_t mask) { return mask == 0x10 || mask == 0x30 || mask == 0x70; }

HRESULT PairAnswer(float threshold, double squaredGap) {
    const double t = threshold;
    return t * t >= squaredGap ? S_OK : S_FALSE;
}
}  // namespace

ZubPCDispatcher::~ZubPCDispatcher() = default;

HRESULT ZubPCDispatcher::OnInCoreNode(const char*, const ZubPointCloudNode&) { return ZUBPCOPERATOR_E_NOTIMPL; }
HRESULT ZubPCDispatcher::OnOutOfCoreNode(const ZubPointCloudNode&) { return ZUBPCOPERATOR_E_NOTIMPL; }
HRESULT ZubPCDispatcher::OnDirtyNode(const char*, const ZubPointCloudNode&) { return ZUBPCOPERATOR_E_NOTIMPL; }
HRESULT ZubPCDispatcher::OnInCoreNodeEdit(char*, const ZubPointCloudNode&) { return ZUBPCOPERATOR_E_NOTIMPL; }
HRESULT ZubPCDispatcher::LoadableNode(const ZubPointCloudNode&, int&) { return ZUBPCOPERATOR_E_NOTIMPL; }

HRESULT ZubPCDispatcher::ClusterDispatch(const ZubPCNodeCluster&, Batch batch) { return Dispatch(std::move(batch)); }
bool ZubPCDispatcher::isASampleDispatcher() const { return false; }
bool ZubPCDispatcher::DispatchEmptyMainNodes() const { return isASampleDispatcher(); }

HRESULT ZubPCDispatcher::NodePairIntersection(const ZubPointCloudNode& a, const ZubPointCloudNode& b,
                                              zubpc::eNeighbours mask, float threshold) {
    if (mask == zubpc::NO_NEIGHBOURS) return S_FALSE;
    if (IsNeighbourMask(mask)) return NodePairNeighbours(a, b, mask);
    if (IsDistanceMask(mask)) return NodePairDistanceThreshold(a, b, mask, threshold);
    return ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION;
}

HRESULT ZubPCDispatcher::LoadableNodeCluster(const ZubPCNodeCluster& cluster, int& loadable) {
    if (!cluster.IsValid() || !cluster.IsLoadable()) return E_FAIL;
    loadable = 1;
    return S_OK;
}

void ZubPCDispatcher::RequeueCurrentNodeCluster() {}
ZubPCNodeCluster ZubPCDispatcher::GetCurrentNodeCluster() { return ZubPCNodeCluster(); }
bool ZubPCDispatcher::DiscardNodeCluster(const ZubPCNodeCluster&) { return false; }

// ---- pair tests ----

HRESULT ZubPCDispatcher::NodePairNeighbours(const ZubPointCloudNode& a, const ZubPointCloudNode& b, uint16_t mask) {
    if (mask == zubpc::NO_NEIGHBOURS) return S_FALSE;
    if (!IsNeighbourMask(mask)) return ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION;
    double amin[3], amax[3], bmin[3], bmax[3];
    if (!a.GetSpaceBoundingBox(amin, amax) || !b.GetSpaceBoundingBox(bmin, bmax))
        return ZUBPCOPERATOR_E_NO_NODE_SPACE_BBOX;
    const uint32_t r = zubpc::BoxRelation(amin, amax, bmin, bmax);
    uint32_t accepted = mask;
    // The points of a node that is not loadable lie in its descendants, which may touch b more
    // widely than the node's own cell does.
    if (!a.IsLoadable()) {
        if (mask == zubpc::CORNER_NEIGHBOURS) accepted = 7;
        if (mask == zubpc::EDGE_NEIGHBOURS) accepted = 5;
    }
    return (r & accepted) ? S_OK : S_FALSE;
}

HRESULT ZubPCDispatcher::NodePairNeighbours(const double (&min)[3], const double (&max)[3],
                                            const ZubPointCloudNode& b, uint16_t mask) {
    if (mask == zubpc::NO_NEIGHBOURS) return S_FALSE;
    if (!IsNeighbourMask(mask)) return ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION;
    double bmin[3], bmax[3];
    if (!b.GetSpaceBoundingBox(bmin, bmax)) return ZUBPCOPERATOR_E_NO_NODE_SPACE_BBOX;
    return (zubpc::BoxRelation(min, max, bmin, bmax) & mask) ? S_OK : S_FALSE;
}

HRESULT ZubPCDispatcher::NodePairDistanceThreshold(const ZubPointCloudNode& a, const ZubPointCloudNode& b,
                                                   uint16_t mask, float threshold) {
    if (mask & ~kDistanceBits) return ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION;
    if (threshold < 0) return S_FALSE;
    double amin[3], amax[3], bmin[3], bmax[3];
    const bool haveA = (mask & zubpc::SPACE_BOX) ? a.GetSpaceBoundingBox(amin, amax) : a.GetBoundingBox(amin, amax);
    if (!haveA || !b.GetBoundingBox(bmin, bmax)) return ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION;
    if (mask == 0) return S_FALSE;
    if (mask == 0x10 || mask == 0x50) return PairAnswer(threshold, zubpc::BoxSquaredGap(amin, amax, bmin, bmax, false));
    if (mask == 0x30 || mask == 0x70) return PairAnswer(threshold, zubpc::BoxSquaredGap(amin, amax, bmin, bmax, true));
    return ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION;
}

HRESULT ZubPCDispatcher::NodePairDistanceThreshold(const double (&min)[3], const double (&max)[3],
                                                   const ZubPointCloudNode& b, uint16_t mask, float threshold) {
    if ((mask & ~kDistanceBits) || !(mask & zubpc::SPACE_BOX)) return ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION;
    if (threshold < 0) return S_FALSE;
    double bmin[3], bmax[3];
    if (!b.GetBoundingBox(bmin, bmax)) return ZUBPCOPERATOR_E_NO_NODE_BBOX;
    return PairAnswer(threshold, zubpc::BoxSquaredGap(min, max, bmin, bmax, (mask & zubpc::PLANAR_DISTANCE) != 0));
}
