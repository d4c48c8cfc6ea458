// The traversal context's expansion: clusters for the children of the current node in the order
// of the algorithm, grown with the nodes of the parent's lists that pass the pair tests, and the
// phantom clusters of a double dispatch.
#include <functional>
#include <utility>

#include "builder/morton.h"
#include "cloud/double_dispatcher.h"
#include "cloud/traversal_context.h"
#include "core/result_codes.h"

namespace {
using PairTest = std::function<HRESULT(const ZubPointCloudNode&)>;

// Appends the valid nodes that pass `intersect` and `pair`.
template <size_t N>
HRESULT AppendPassing(const ZubPointCloudNode (&nodes)[N], std::vector<ZubPointCloudNode>& to, const PairTest& intersect,
                      const PairTest& pair) {
    for (const ZubPointCloudNode& node : nodes) {
        if (!node.IsValid()) continue;
        HRESULT hr = intersect(node);
        if (FAILED(hr)) return hr;
        if (hr != S_OK) continue;
        hr = pair(node);
        if (FAILED(hr)) return hr;
        if (hr == S_OK) to.push_back(node);
    }
    return S_OK;
}

// Appends to `to` the nodes of `from` that pass `pair`: a leaf as it is (it must be loadable), an
// inner node replaced by its children that pass `intersect` and `pair`. `unchanged` is cleared when
// a node fails its test or is replaced by its children.
HRESULT GrowList(const std::vector<ZubPointCloudNode>& from, std::vector<ZubPointCloudNode>& to, const PairTest& pair,
                 const PairTest& intersect, bool& unchanged) {
    for (const ZubPointCloudNode& node : from) {
        HRESULT hr = pair(node);
        if (FAILED(hr)) return hr;
        if (hr != S_OK) {
            unchanged = false;
            continue;
        }
        ZubPointCloudNode children[8];
        if (!node.GetChildren(children)) {
            if (!node.IsLoadable()) return ZUBPCOPERATOR_E_UNLOADABLE_LEAF_NODE;
            to.push_back(node);
            continue;
        }
        unchanged = false;
        ZUB_RETURN_IF_FAILED(AppendPassing(children, to, intersect, pair));
    }
    return S_OK;
}

const zubpc::DispatcherConfig& DefaultDispatcherConfig() {
    static const zubpc::DispatcherConfig config;
    return config;
}
}  // namespace

bool ZubPCTraversalContext::WantsPhantoms() const {
    return m_doubleDispatcher && m_doubleConfig &&
           (m_doubleConfig->phantomNeighbours != 0 || m_doubleConfig->phantomOtherNeighbours != 0);
}

bool ZubPCTraversalContext::IsPhantomOfDoubleDispatch(const ZubPCNodeCluster& cluster) const {
    return m_doubleDispatcher && cluster.MainNode().GetId() == ZubPointCloudNode::kInvalidId && cluster.GetDepth() >= -1;
}

// ---- expansion ----

HRESULT ZubPCTraversalContext::Expand(bool force) {
    if (!m_traverser) return ZUBPCOPERATOR_E_NO_OPERATOR;
    switch (m_algorithm) {
        case zubpc::DEPTH_FIRST: return ExpandDepthFirst(force, m_queue);
        case zubpc::BREADTH_FIRST: return ExpandBreadthFirst(force, false);
        case zubpc::NEAREST_FIRST: return ExpandBreadthFirst(force, true);
        case zubpc::PLANAR_TILES: return S_FALSE;
        case zubpc::OPERATOR_DRIVEN: return m_traverser->DescendThroughHierarchy();
        default: return ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM;
    }
}

HRESULT ZubPCTraversalContext::ExpandSlice(const ZubPCNodeCluster& cluster) {
    m_current = cluster;
    const ZubPointCloudNode& slice = m_current.MainNode();
    if (!slice.IsSlice()) return ZUBPCOPERATOR_E_NOT_A_SLICE;
    if (!slice.HasChildren()) return ZUBPCOPERATOR_E_SLICE_WITHOUT_CHILDREN;
    return ExpandDepthFirst(true, m_requeue);
}

uint32_t ZubPCTraversalContext::FocusOctant(const ZubPointCloudNode& node) const {
    double min[3], max[3];
    if (!node.GetBoundingBox(min, max)) return 0;
    uint32_t octant = 0;
    for (int a = 0; a < 3; ++a) {
        const double focus = static_cast<float>(m_config.focusPoint[a]);
        if (focus >= (min[a] + max[a]) * 0.5) octant |= 4u >> a;  // x is bit 2, y bit 1, z bit 0
    }
    return octant;
}

HRESULT ZubPCTraversalContext::PrepareChild(ZubPCNodeCluster& cluster, bool phantom) {
    if (m_dispatcher) {
        const HRESULT built = phantom ? BuildPhantomCluster(cluster, m_current) : BuildCluster(cluster, m_current);
        if (FAILED(built)) return built;
        if (built != S_OK) return S_FALSE;
        return m_dispatcher->DiscardNodeCluster(cluster) ? S_FALSE : S_OK;
    }
    return m_traverser->DiscardNode(cluster.MainNode()) ? S_FALSE : S_OK;
}

HRESULT ZubPCTraversalContext::ExpandBreadthFirst(bool force, bool nearest) {
    const ZubPointCloudNode main = m_current.MainNode();
    ZubPointCloudNode children[8];
    if ((!main.IsLoadable() || force) && main.GetChildren(children)) {
        const uint32_t focus = nearest ? FocusOctant(main) : 0;
        bool queued = false;
        for (uint32_t k = 0; k < 8; ++k) {
            const ZubPointCloudNode& child = children[k ^ focus];
            if (!child.IsValid()) continue;
            HRESULT hr = m_traverser->NodeIntersection(child);
            if (FAILED(hr)) return hr;
            if (hr != S_OK) continue;
            ZubPCNodeCluster cluster(child);
            hr = PrepareChild(cluster, false);
            if (FAILED(hr)) return hr;
            if (hr != S_OK) continue;
            m_queue.push_back(std::move(cluster));
            queued = true;
        }
        return queued ? S_OK : S_FALSE;
    }
    // A loadable node: a dispatcher's cluster of it is built again, its lists refined.
    if (!m_dispatcher || !main.IsValid()) return S_FALSE;
    ZubPCNodeCluster cluster(main);
    const HRESULT hr = PrepareChild(cluster, false);
    if (hr != S_OK) return hr;
    m_queue.push_back(std::move(cluster));
    return S_OK;
}

HRESULT ZubPCTraversalContext::ExpandDepthFirst(bool force, std::deque<ZubPCNodeCluster>& into) {
    const ZubPointCloudNode main = m_current.MainNode();
    ZubPointCloudNode children[8];
    if ((!main.IsLoadable() || force) && main.GetChildren(children)) {
        bool queued = false;
        // Pushed at the front from octant 7 down, so octant 0 leads: depth first in Morton order.
        for (int octant = 7; octant >= 0; --octant) {
            const ZubPointCloudNode& child = children[octant];
            bool visit = false;
            if (child.IsValid()) {
                const HRESULT hr = m_traverser->NodeIntersection(child);
                if (FAILED(hr)) return hr;
                visit = hr == S_OK;
            }
            if (!visit && !WantsPhantoms()) continue;
            ZubPCNodeCluster cluster = visit ? ZubPCNodeCluster(child)
                                             : ZubPCNodeCluster(morton::ChildCode(main.GetCode(), main.GetDepth(),
                                                                                  static_cast<uint32_t>(octant)),
                                                                main.GetDepth() + 1);
            const HRESULT hr = PrepareChild(cluster, !visit);
            if (FAILED(hr)) return hr;
            if (hr != S_OK) continue;
            into.push_front(std::move(cluster));
            queued = true;
        }
        return queued ? S_OK : S_FALSE;
    }
    if (!m_dispatcher) return S_FALSE;
    ZubPCNodeCluster cluster;
    bool phantom = false;
    if (main.IsValid()) {
        cluster = ZubPCNodeCluster(main);
    } else if (IsPhantomOfDoubleDispatch(m_current)) {
        cluster = ZubPCNodeCluster(m_current.GetCode(), m_current.GetDepth());
        phantom = true;
    } else {
        return S_FALSE;
    }
    const HRESULT hr = PrepareChild(cluster, phantom);
    if (hr != S_OK) return hr;
    into.push_front(std::move(cluster));
    return S_OK;
}

// ---- cluster building ----

HRESULT ZubPCTraversalContext::BuildCluster(ZubPCNodeCluster& cluster, const ZubPCNodeCluster& parent) {
    const zubpc::DispatcherConfig& config = m_dispatcherConfig ? *m_dispatcherConfig : DefaultDispatcherConfig();
    const ZubPointCloudNode main = cluster.MainNode();
    const PairTest own = [&](const ZubPointCloudNode& node) {
        return m_dispatcher->NodePairIntersection(main, node, static_cast<zubpc::eNeighbours>(config.neighbours),
                                                  config.distanceThreshold);
    };
    const PairTest intersect = [this](const ZubPointCloudNode& node) { return m_traverser->NodeIntersection(node); };
    bool unchanged = main.GetId() == parent.MainNode().GetId();
    if (!unchanged) {
        ZubPointCloudNode siblings[7];
        if (main.GetSibling(siblings)) ZUB_RETURN_IF_FAILED(AppendPassing(siblings, cluster.GetOwnNodes(), intersect, own));
    }
    ZUB_RETURN_IF_FAILED(GrowList(parent.GetOwnNodes(), cluster.GetOwnNodes(), own, intersect, unchanged));
    if (m_doubleDispatcher) {
        const zubpc::DoubleDispatcherConfig* both = m_doubleConfig ? &*m_doubleConfig : nullptr;
        const PairTest other = [&](const ZubPointCloudNode& node) {
            if (!both) return HRESULT{S_FALSE};
            return m_doubleDispatcher->OtherNodePairIntersection(
                main, node, static_cast<zubpc::eNeighbours>(both->otherNeighbours), both->otherDistanceThreshold);
        };
        const PairTest otherIntersect = [this](const ZubPointCloudNode& node) {
            return m_doubleDispatcher->OtherNodeIntersection(node);
        };
        ZUB_RETURN_IF_FAILED(GrowList(parent.GetOtherNodes(), cluster.GetOtherNodes(), other, otherIntersect, unchanged));
        ZUB_RETURN_IF_FAILED(m_doubleDispatcher->BuildChildExtendedData(cluster, parent));
    }
    return unchanged ? S_FALSE : S_OK;
}

HRESULT ZubPCTraversalContext::BuildPhantomCluster(ZubPCNodeCluster& cluster, const ZubPCNodeCluster& parent) {
    if (!m_doubleDispatcher || !m_doubleConfig || !m_cellFunctor) return ZUBPCOPERATOR_E_NO_OPERATOR;
    const zubpc::DoubleDispatcherConfig& config = *m_doubleConfig;
    double min[3], max[3];
    m_cellFunctor->GetCellBoundingBox(cluster.GetCode(), static_cast<uint32_t>(cluster.GetDepth()), min, max);
    HRESULT hr = m_doubleDispatcher->PhantomNodeIntersection(min, max);
    if (hr != S_OK) return hr;
    const PairTest own = [&](const ZubPointCloudNode& node) {
        return m_doubleDispatcher->PhantomNodePairIntersection(
            min, max, node, static_cast<zubpc::eNeighbours>(config.phantomNeighbours), config.phantomDistanceThreshold);
    };
    const PairTest other = [&](const ZubPointCloudNode& node) {
        return m_doubleDispatcher->PhantomOthNodePairIntersection(
            min, max, node, static_cast<zubpc::eNeighbours>(config.phantomOtherNeighbours),
            config.phantomOtherDistanceThreshold);
    };
    const PairTest intersect = [this](const ZubPointCloudNode& node) { return m_traverser->NodeIntersection(node); };
    const PairTest otherIntersect = [this](const ZubPointCloudNode& node) {
        return m_doubleDispatcher->OtherNodeIntersection(node);
    };
    const ZubPointCloudNode& parentMain = parent.MainNode();
    bool unchanged = !parentMain.IsValid();
    ZubPointCloudNode children[8];
    if (parentMain.IsValid() && parentMain.GetChildren(children))
        ZUB_RETURN_IF_FAILED(AppendPassing(children, cluster.GetOwnNodes(), intersect, own));
    ZUB_RETURN_IF_FAILED(GrowList(parent.GetOwnNodes(), cluster.GetOwnNodes(), own, intersect, unchanged));
    ZUB_RETURN_IF_FAILED(GrowList(parent.GetOtherNodes(), cluster.GetOtherNodes(), other, otherIntersect, unchanged));
    ZUB_RETURN_IF_FAILED(m_doubleDispatcher->BuildChildExtendedData(cluster, parent));
    if (cluster.GetOwnNodes().empty() && cluster.GetOtherNodes().empty()) return S_FALSE;
    return unchanged ? S_FALSE : S_OK;
}
