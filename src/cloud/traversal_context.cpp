// The traversal context: the operator, the walk's beginning, its queues and passes, and the
// callbacks forwarded for the current node or cluster. Expansion and cluster building are in
// traversal_context_clusters.cpp.
#include "cloud/traversal_context.h"

#include <new>
#include <utility>

#include "cloud/double_dispatcher.h"
#include "cloud/node_cache.h"
#include "cloud/node_quadtree.h"
#include "cloud/point_cloud_impl.h"
#include "cloud/traversal_engine_access.h"
#include "core/result_codes.h"
#include "host/math_box.h"

using Access = ZubPCTraversalEngineAccess;

ZubPCTraversalContext::ZubPCTraversalContext(ZubPointCloudImpl* implementation, const ZubNodeCacheHost* grid)
    : m_implementation(implementation), m_grid(grid) {}

ZubPCTraversalContext::~ZubPCTraversalContext() = default;

// ---- the operator ----

void ZubPCTraversalContext::SetOperators(ZubPCTraverser* traverser, ZubPCDispatcher* dispatcher,
                                         ZubPCDoubleDispatcher* doubleDispatcher, ZubPointCloudImpl* other,
                                         zubpc::Algorithm algorithm) {
    m_traverser = traverser;
    m_dispatcher = dispatcher;
    m_doubleDispatcher = doubleDispatcher;
    m_other = other;
    // The configurations of a dispatch belong to one call: the next dispatch Begin copies them again.
    m_dispatcherConfig.reset();
    m_doubleConfig.reset();
    m_algorithm = algorithm;
}

void ZubPCTraversalContext::SetTraverser(ZubPCTraverser* traverser, zubpc::Algorithm algorithm, bool& changed) {
    changed = traverser != m_traverser;
    SetOperators(traverser, nullptr, nullptr, nullptr, algorithm);
}

void ZubPCTraversalContext::SetDispatcher(ZubPCDispatcher* dispatcher, zubpc::Algorithm algorithm) {
    SetOperators(dispatcher, dispatcher, nullptr, nullptr, algorithm);
}

void ZubPCTraversalContext::SetDoubleDispatcher(ZubPointCloudImpl* other, ZubPCDoubleDispatcher* dispatcher,
                                                zubpc::Algorithm algorithm) {
    SetOperators(dispatcher, dispatcher, dispatcher, other, algorithm);
}

void ZubPCTraversalContext::SetTraversalLayout(const ZubPCMetaDataInfo* layout) {
    if (m_traverser) Access::SetTraversalMetaData(*m_traverser, layout);
}

void ZubPCTraversalContext::SetOtherTraversalLayout(const ZubPCMetaDataInfo* layout) {
    if (m_doubleDispatcher) Access::SetOtherTraversalMetaData(*m_doubleDispatcher, layout);
}

void ZubPCTraversalContext::InitializeTraverserCache() {
    if (!m_traverser) return;
    m_traverser->InitializeCache();
    Access::SetCacheInitialized(*m_traverser);
}

void ZubPCTraversalContext::InitializeOtherCache() {
    if (m_doubleDispatcher) m_doubleDispatcher->InitializeOtherCache();
}

// ---- beginning a walk ----

void ZubPCTraversalContext::CopyConfig(const zubpc::TraversalConfig& config) {
    m_config = config;
    m_carried[0] = config.reserved1;
    m_carried[1] = config.reserved2;
}

HRESULT ZubPCTraversalContext::Begin(const zubpc::TraversalConfig& config, bool writing) {
    if (!m_traverser) return ZUBPCOPERATOR_E_NO_OPERATOR;
    CopyConfig(config);
    m_writing = writing;
    Access::PrependQueriesForNodeIntersection(*m_traverser, m_implementation->GetQueryExpression().get());
    // Whatever follows, a traverser whose cache was never initialised gets its InitializeCache.
    const auto finish = [this](HRESULT hr) {
        if (!Access::IsCacheInitialized(*m_traverser)) InitializeTraverserCache();
        return hr;
    };
    JexMathBox box;
    const HRESULT boxed = m_implementation->GetBoundingBox(box);
    if (FAILED(boxed)) return finish(boxed);
    zubpc::CoordinateSystem system = zubpc::SINGLE_PRECISION;
    const HRESULT precision = m_implementation->GetCoordinateSystem(system);
    if (FAILED(precision)) return finish(precision);
    Access::SetPointCloudInfo(*m_traverser, box, system);

    if (IsTreeOrder()) {
        m_queue.clear();
        m_requeue.clear();
        const ZubPointCloudNode root = m_implementation->GetRootNode();
        // A cloud without root begins with no current cluster: the walk ends at once.
        m_current = root.IsValid() ? ZubPCNodeCluster(root) : ZubPCNodeCluster();
        return finish(root.IsValid() ? m_traverser->InitTraversal(m_config) : boxed);
    }
    if (m_algorithm == zubpc::PLANAR_TILES) return finish(BeginTiles());
    if (m_algorithm == zubpc::OPERATOR_DRIVEN) {
        m_queue.clear();
        m_requeue.clear();
        return finish(m_traverser->InitTraversal(m_config));
    }
    return finish(ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM);
}

HRESULT ZubPCTraversalContext::BeginTiles() {
    m_tileQueue.clear();
    m_tileRequeue.clear();
    m_tiles.clear();
    m_current = ZubPCNodeCluster();
    ZubPCNodeQuadTree tree;
    ZUB_RETURN_IF_FAILED(tree.Build(*m_implementation));
    ZubPCNodeQuadTree::Iterator cell(tree);
    for (cell.First(); !cell.AtEnd(); cell.Next()) {
        if (cell.Nodes().empty()) continue;
        Tile tile;
        tile.nodes = cell.Nodes();
        cell.CellBox(tile.rectangle);
        m_tileQueue.push_back(static_cast<uint32_t>(m_tiles.size()));
        m_tiles.push_back(std::move(tile));
    }
    // Without a tile the walk has no current cluster and ends at once.
    TakeNextTile(m_tileQueue);
    return S_OK;
}

void ZubPCTraversalContext::TakeNextTile(std::deque<uint32_t>& tiles) {
    if (tiles.empty()) {
        m_current = ZubPCNodeCluster();
        return;
    }
    m_currentTile = tiles.front();
    tiles.pop_front();
    m_current = ZubPCNodeCluster(m_tiles[m_currentTile].nodes.front());
}

HRESULT ZubPCTraversalContext::BeginDispatch(const zubpc::TraversalConfig& config,
                                             const zubpc::DispatcherConfig& dispatcherConfig) {
    m_dispatcherConfig = dispatcherConfig;
    return Begin(config, false);
}

HRESULT ZubPCTraversalContext::BeginDoubleDispatch(const zubpc::DoubleDispatcherConfig& config,
                                                   const zubpc::TraversalConfig& traversal) {
    if (!m_doubleDispatcher) return ZUBPCOPERATOR_E_NO_OPERATOR;
    if (!m_other) return ZUBPCOPERATOR_E_INCOMPATIBLE_POINTCLOUD_IMPL;
    m_doubleConfig = config;
    m_dispatcherConfig = config;
    CopyConfig(traversal);
    m_writing = false;
    // Both sides classify against their cloud's expression as it is now.
    Access::PrependQueriesForNodeIntersection(*m_doubleDispatcher, m_implementation->GetQueryExpression().get());
    Access::PrependOtherQueriesForNodeIntersection(*m_doubleDispatcher, m_other->GetQueryExpression().get());
    HRESULT result = S_FALSE;
    if (WantsPhantoms()) {
        if (!m_cellFunctor) m_cellFunctor.reset(new (std::nothrow) morton::MortonFunctorWithSeed<uint64_t, double>());
        if (!m_cellFunctor) return ZUBPCOPERATOR_E_OUTOFMEMORY;
        if (!m_grid) return ZUBPCIMPL_E_NO_MORTON_SEED;
        result = m_grid->GetMortonFunctor(*m_cellFunctor);
        if (FAILED(result)) return result;
    }
    if (IsTreeOrder()) {
        m_queue.clear();
        m_requeue.clear();
        const ZubPointCloudNode root = m_implementation->GetRootNode();
        const ZubPointCloudNode otherRoot = m_other->GetRootNode();
        m_current = ZubPCNodeCluster();
        if (!root.IsValid() || !otherRoot.IsValid()) return result;
        m_current = ZubPCNodeCluster(root);
        m_current.GetOtherNodes().push_back(otherRoot);
        ZUB_RETURN_IF_FAILED(m_doubleDispatcher->BuildRootExtendedData(m_current));
    } else if (m_algorithm != zubpc::OPERATOR_DRIVEN) {
        return ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM;
    }
    return m_doubleDispatcher->InitDoubleDispatchTraversal(config, m_config);
}

// ---- queues and passes ----

bool ZubPCTraversalContext::IsFinished() {
    if (!m_traverser) return true;
    if (m_algorithm == zubpc::OPERATOR_DRIVEN) return m_traverser->TraversalEnd();
    if (m_algorithm == zubpc::PLANAR_TILES) {
        if (!m_current.IsValid() && m_tileQueue.empty()) return true;
        return m_traverser->TraversalEnd();
    }
    if (IsTreeOrder()) {
        if (!m_current.IsValid() && m_queue.empty()) return true;
        return m_traverser->TraversalEnd();
    }
    return true;
}

void ZubPCTraversalContext::Next() {
    if (IsTreeOrder()) {
        if (m_queue.empty()) {
            m_current = ZubPCNodeCluster();
            return;
        }
        m_current = std::move(m_queue.front());
        m_queue.pop_front();
    } else if (m_algorithm == zubpc::PLANAR_TILES) {
        TakeNextTile(m_tileQueue);
    } else if (m_algorithm == zubpc::OPERATOR_DRIVEN) {
        if (m_traverser) m_traverser->Pop();
    } else {
        m_current = ZubPCNodeCluster();
    }
}

void ZubPCTraversalContext::Requeue() {
    if (IsTreeOrder()) {
        m_requeue.push_back(m_current);
    } else if (m_algorithm == zubpc::PLANAR_TILES) {
        m_tileRequeue.push_back(static_cast<uint32_t>(m_currentTile));
    } else if (m_algorithm == zubpc::OPERATOR_DRIVEN && m_traverser) {
        m_traverser->RequeueCurrentNode();
    }
}

void ZubPCTraversalContext::RequeueCluster() {
    if (m_algorithm == zubpc::OPERATOR_DRIVEN) {
        if (m_dispatcher) m_dispatcher->RequeueCurrentNodeCluster();
        return;
    }
    Requeue();
}

size_t ZubPCTraversalContext::GetRequeuedCount() const {
    return m_algorithm == zubpc::PLANAR_TILES ? m_tileRequeue.size() : m_requeue.size();
}

void ZubPCTraversalContext::NextPass(const zubpc::TraversalConfig& config) {
    CopyConfig(config);
    if (IsTreeOrder()) {
        m_queue.clear();
        m_queue.swap(m_requeue);
        m_current = ZubPCNodeCluster();
        Next();
    } else if (m_algorithm == zubpc::PLANAR_TILES) {
        m_tileQueue.clear();
        m_tileQueue.swap(m_tileRequeue);
        TakeNextTile(m_tileQueue);
    } else if (m_algorithm == zubpc::OPERATOR_DRIVEN && m_traverser) {
        m_traverser->RestartTraversal();
    }
}

// ---- the current position ----

ZubPointCloudNode ZubPCTraversalContext::GetCurrentNode() {
    if (m_algorithm == zubpc::OPERATOR_DRIVEN) return m_traverser ? m_traverser->GetCurrentPointCloudNode() : ZubPointCloudNode();
    return m_current.MainNode();
}

const ZubPCNodeCluster& ZubPCTraversalContext::GetCurrentCluster() {
    if (m_algorithm == zubpc::OPERATOR_DRIVEN && m_dispatcher) m_current = m_dispatcher->GetCurrentNodeCluster();
    return m_current;
}

void ZubPCTraversalContext::SetCurrentNode(const ZubPointCloudNode& node) {
    if (m_algorithm == zubpc::PLANAR_TILES) return;
    if (m_algorithm == zubpc::OPERATOR_DRIVEN) {
        if (m_traverser) m_traverser->SetCurrentNode(node);
        return;
    }
    m_current = node;
}

std::vector<ZubPointCloudNode> ZubPCTraversalContext::GetBatchNodes() {
    if (m_dispatcherConfig && m_dispatcherConfig->neighbours == zubpc::TILE_NODES) {
        if (m_algorithm != zubpc::PLANAR_TILES || !m_current.IsValid() || m_currentTile >= m_tiles.size()) return {};
        return m_tiles[m_currentTile].nodes;
    }
    return GetCurrentCluster().GetOwnNodes();
}

// ---- callbacks ----

template <class Call>
HRESULT ZubPCTraversalContext::ForwardToNode(Call&& call) {
    if (!m_traverser) return ZUBPCOPERATOR_E_NO_OPERATOR;
    if (IsTreeOrder()) return call(m_current.MainNode());
    if (m_algorithm == zubpc::OPERATOR_DRIVEN) return call(m_traverser->GetCurrentPointCloudNode());
    return ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM;
}

HRESULT ZubPCTraversalContext::IsLoadable(int& loadable) {
    if (!m_traverser) return ZUBPCOPERATOR_E_NO_OPERATOR;
    if (IsTreeOrder()) {
        HRESULT hr = m_traverser->LoadableNode(m_current.MainNode(), loadable);
        for (const ZubPointCloudNode& node : m_current.GetOwnNodes()) {
            if (FAILED(hr)) break;
            int ignored = 0;
            hr = m_traverser->LoadableNode(node, ignored);
        }
        return hr;
    }
    if (m_algorithm == zubpc::PLANAR_TILES) {
        loadable = static_cast<int>(m_currentTile + 1);
        return S_FALSE;
    }
    if (m_algorithm == zubpc::OPERATOR_DRIVEN) return m_traverser->LoadableNode(m_traverser->GetCurrentPointCloudNode(), loadable);
    loadable = 0;
    return ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM;
}

HRESULT ZubPCTraversalContext::IsLoadableCluster(int& loadable) {
    if (!m_dispatcher) {
        loadable = 0;
        return ZUBPCOPERATOR_E_NO_OPERATOR;
    }
    if (m_algorithm == zubpc::OPERATOR_DRIVEN) return m_dispatcher->LoadableNodeCluster(m_dispatcher->GetCurrentNodeCluster(), loadable);
    return m_dispatcher->LoadableNodeCluster(m_current, loadable);
}

bool ZubPCTraversalContext::DiscardFiltering(bool dirty) {
    if (!m_traverser) return true;
    if (m_algorithm == zubpc::OPERATOR_DRIVEN) return m_traverser->DiscardFiltering(m_traverser->GetCurrentPointCloudNode(), dirty);
    if (m_algorithm <= zubpc::PLANAR_TILES) return m_traverser->DiscardFiltering(m_current.MainNode(), dirty);
    return true;
}

HRESULT ZubPCTraversalContext::OnOutOfCore() {
    return ForwardToNode([this](const ZubPointCloudNode& node) { return m_traverser->OnOutOfCoreNode(node); });
}

HRESULT ZubPCTraversalContext::OnInCore(const char* data) {
    return ForwardToNode([this, data](const ZubPointCloudNode& node) { return m_traverser->OnInCoreNode(data, node); });
}

HRESULT ZubPCTraversalContext::OnDirty(const char* data) {
    return ForwardToNode([this, data](const ZubPointCloudNode& node) { return m_traverser->OnDirtyNode(data, node); });
}

HRESULT ZubPCTraversalContext::OnInCoreEdit(char* data) {
    if (m_traverser && !m_writing) return S_FALSE;
    return ForwardToNode([this, data](const ZubPointCloudNode& node) { return m_traverser->OnInCoreNodeEdit(data, node); });
}
