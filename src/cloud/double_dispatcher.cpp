#include "cloud/double_dispatcher.h"

#include "core/result_codes.h"

ZubPCDoubleDispatcher::~ZubPCDoubleDispatcher() = default;

HRESULT ZubPCDoubleDispatcher::InitTraversal(const zubpc::TraversalConfig&) { return ZUBPCOPERATOR_E_NOTIMPL; }

HRESULT ZubPCDoubleDispatcher::Dispatch(Batch batch) {
    batch.clear();
    return ZUBPCOPERATOR_E_NOTIMPL;
}

HRESULT ZubPCDoubleDispatcher::OtherNodeIntersection(const ZubPointCloudNode& node) {
    return BaseNodeIntersection(node, m_other.nodeIntersection.get());
}

HRESULT ZubPCDoubleDispatcher::OtherNodePairIntersection(const ZubPointCloudNode& a, const ZubPointCloudNode& b,
                                                         zubpc::eNeighbours mask, float threshold) {
    return NodePairDistanceThreshold(a, b, mask, threshold);
}

HRESULT ZubPCDoubleDispatcher::PhantomNodeIntersection(const double (&)[3], const double (&)[3]) { return S_OK; }

HRESULT ZubPCDoubleDispatcher::PhantomNodePairIntersection(const double (&min)[3], const double (&max)[3],
                                                           const ZubPointCloudNode& node, zubpc::eNeighbours mask,
                                                           float threshold) {
    switch (static_cast<uint16_t>(mask)) {
        case 0: return S_FALSE;
        case 1:
        case 2:
        case 4:
        case 7: return NodePairNeighbours(min, max, node, mask);
        // Of these only 0x70 carries the cell-box bit that the box form requires.
        case 0x10:
        case 0x30:
        case 0x70: return NodePairDistanceThreshold(min, max, node, mask, threshold);
        default: return ZUBPCOPERATOR_E_INVALID_DOUBLE_DISPATCH_OPTION;
    }
}

HRESULT ZubPCDoubleDispatcher::PhantomOthNodePairIntersection(const double (&min)[3], const double (&max)[3],
                                                              const ZubPointCloudNode& node, zubpc::eNeighbours mask,
                                                              float threshold) {
    return NodePairDistanceThreshold(min, max, node, mask, threshold);
}

HRESULT ZubPCDoubleDispatcher::InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig&,
                                                           const zubpc::TraversalConfig&) {
    return S_OK;
}

void ZubPCDoubleDispatcher::InitializeOtherCache() {}
HRESULT ZubPCDoubleDispatcher::BuildRootExtendedData(ZubPCNodeCluster&) { return S_OK; }
HRESULT ZubPCDoubleDispatcher::BuildChildExtendedData(ZubPCNodeCluster&, const ZubPCNodeCluster&) { return S_OK; }

HRESULT ZubPCDoubleDispatcher::ClearOtherQueries() {
    m_other.Clear();
    return S_OK;
}
