// The dirty-node set of the accelerator implementation: the storage ids of the nodes whose visible
// points changed since traversers last saw them, marked by comparing two selections node by node,
// and the leaves whose pages a selection no longer needs.
#include "cloud/accelerator_impl.h"
#include "cloud/boolean_expression.h"
#include "cloud/lod_cache_control.h"
#include "cloud/octree_cache.h"
#include "cloud/oriented_plane_query.h"

void ZubPCAcceleratorImpl::DirtifyImpactedNodes(const ZubPCBooleanAST* previous) {
    const Selection now = GetSelection();
    bool failed = false;
    const std::unique_ptr<ZubPCBooleanAST> next = MakeEffectiveExpression(now.expression.get(), now.slicing.get(), &failed);
    if (failed) return;
    DirtifyNodes(previous, next.get(), GetRootNode());
}

void ZubPCAcceleratorImpl::DirtifyNodes(const ZubPCBooleanAST* previous, const ZubPCBooleanAST* next,
                                        const ZubPointCloudNode& node) {
    if (!node.IsValid()) return;
    const ZubPCIQuery::ClassifyResult before = ClassifyExpression(previous, node);
    const ZubPCIQuery::ClassifyResult after = ClassifyExpression(next, node);
    constexpr auto kInside = ZubPCIQuery::ZUBPC_CLASS_INSIDE;
    constexpr auto kOutside = ZubPCIQuery::ZUBPC_CLASS_OUTSIDE;
    constexpr auto kPartial = ZubPCIQuery::ZUBPC_CLASS_PARTIAL;
    if (before == kInside && after == kInside) return;
    if (before == kOutside && after == kOutside) {
        ReleaseNodeSubtree(node);
        return;
    }
    ZubPointCloudNode children[8];
    const bool inner = node.GetChildren(children);
    if (before != kPartial && after != kPartial) {  // one inside, the other outside
        inner ? DirtyNodeSubtree(node) : DirtyNode(node);
        return;
    }
    if (!inner) {
        DirtyNode(node);
        return;
    }
    for (const ZubPointCloudNode& child : children) DirtifyNodes(previous, next, child);
}

void ZubPCAcceleratorImpl::DirtyNode(const ZubPointCloudNode& node) {
    {
        std::lock_guard lock(m_nodeSetMutex);
        m_dirtyNodes.insert(node.GetZubId());
    }
    if (m_lodCacheControl) m_lodCacheControl->AddNode(node);
}

void ZubPCAcceleratorImpl::DirtyNodeSubtree(const ZubPointCloudNode& node) {
    ZubPointCloudNode children[8];
    if (!node.GetChildren(children)) {
        DirtyNode(node);
        return;
    }
    for (const ZubPointCloudNode& child : children)
        if (child.IsValid()) DirtyNodeSubtree(child);
}

void ZubPCAcceleratorImpl::ReleaseNodeSubtree(const ZubPointCloudNode& node) {
    if (!m_pointPageCache || !node.IsValid()) return;
    ZubPointCloudNode children[8];
    if (node.GetChildren(children)) {
        for (const ZubPointCloudNode& child : children) ReleaseNodeSubtree(child);
        return;
    }
    m_pointPageCache->ReleaseLeafAt(node.GetFirstPoint(), node.GetId());
}

void ZubPCAcceleratorImpl::DirtyAllNodes() {
    std::lock_guard lock(GetMutex());
    if (ZubPCOctreeCache* cache = m_pointPageCache.get()) {
        // Writes the changed pages back and empties every buffer; what it answers changes nothing here.
        cache->Reconfigure(cache->GetLoadingMode(), cache->IsInterleaved(), cache->IsAsynchronous(),
                           cache->CastsToFloat(), cache->Translates(), cache->GetLevels());
    }
    if (m_lodCacheControl) {
        ZubPCLODCacheLock hold(m_lodCacheControl);
        m_lodCacheControl->Reset();
    }
    if (!m_nodeCache) return;
    for (const ZubNodeCache::NodeEntry* entry : m_nodeCache->GetLoadableNodes()) DirtyNode(m_nodeCache->GetNode(entry->id));
}

bool ZubPCAcceleratorImpl::IsNodeDirty(uint64_t storageId) const {
    std::lock_guard lock(m_nodeSetMutex);
    return m_dirtyNodes.contains(storageId);
}

void ZubPCAcceleratorImpl::CleanDirtyNode(uint64_t storageId) {
    std::lock_guard lock(m_nodeSetMutex);
    m_dirtyNodes.erase(storageId);
}

size_t ZubPCAcceleratorImpl::GetDirtyNodeCount() const {
    std::lock_guard lock(m_nodeSetMutex);
    return m_dirtyNodes.size();
}

bool ZubPCAcceleratorImpl::IsNodePending(uint64_t storageId) const {
    std::lock_guard lock(m_nodeSetMutex);
    return m_pendingNodes.contains(storageId);
}

void ZubPCAcceleratorImpl::AddPendingNode(uint64_t storageId) {
    std::lock_guard lock(m_nodeSetMutex);
    m_pendingNodes.insert(storageId);
}

void ZubPCAcceleratorImpl::ClearPendingNodes() {
    std::lock_guard lock(m_nodeSetMutex);
    m_pendingNodes.clear();
}
