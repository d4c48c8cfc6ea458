// Traverse: walks the octree of the shown version on the caller's thread and hands each visited
// node whose points are in memory to the traverser, with its records laid out as the traverser
// asked, filtered by the cloud's and the traverser's queries. The choreography around the walk
// (metadata, stream locks, the page cache's layout and loading, the commit of edited records) is
// here; the order of the nodes is the traversal context's.
//
// Every resource a walk takes is held by an object of this file's scope: the implementation's
// mutex, the stream locks, the page cache's hand-over (asynchronous walks) and the LOD cache's
// suspension (writing walks) are given back on every path, a traverser's failure or cancellation
// included.
#include <algorithm>
#include <cstring>
#include <new>

#include "builder/lod_node_cache_builder.h"
#include "cloud/accelerator_impl.h"
#include "cloud/lod_cache_control.h"
#include "cloud/octree_cache.h"
#include "cloud/traversal_context.h"
#include "cloud/walk_mark.h"
#include "core/result_codes.h"

namespace {

// A synchronous walk that still has nodes to visit while the page cache plans no load, or plans
// loads that bring none of them in pass after pass, cannot finish: it fails with this code.
constexpr HRESULT kCannotSchedule = ZUBPCOPERATOR_E_INCOMPATIBLE_CACHE;
// Passes in a row that deliver nothing while nodes wait: a page reaches the first level through
// the second in two rounds, so a few more mean that the cache cannot serve the walk.
constexpr uint32_t kIdlePassLimit = 8;
// The answers whose low 16 bits are 0x4004 ask to treat the node as out of core.
constexpr uint16_t kOutOfCoreReason = 0x4004;

}  // namespace

// One walk over the nodes the context produces, synchronous (passes between which the caller's
// thread loads pages) or asynchronous (one pass while the loader thread waits).
class ZubPCTraversalWalk {
public:
    ZubPCTraversalWalk(ZubPCAcceleratorImpl& implementation, ZubPCTraversalContext& context,
                       ZubPCTraverser& traverser, const zubpc::TraversalConfig& config,
                       const ZubPCAcceleratorImpl::Selection& selection)
        : m_impl(implementation),
          m_cache(*implementation.GetPointPageCache()),
          m_context(context),
          m_traverser(traverser),
          m_config(config),
          m_selection(selection),
          m_async(config.asynchronous != 0),
          // The node cache answers loadability for an ordinary cloud whose cache holds pages.
          m_nodeCacheTest(!implementation.IsBlockCloud() && m_cache.GetPageCount() > 0),
          m_recordSize(m_cache.GetLayout().GetTotalMetaDataSize()) {
        // The filter buffer keeps an allocation, so that an empty filtered copy is not a null pointer.
        m_impl.m_filteredRecords.reserve(uint64_t{m_recordSize} * m_cache.GetPointsPerPage() + 1);
    }

    HRESULT Run() { return m_async ? RunAsynchronous() : RunSynchronous(); }

private:
    HRESULT RunSynchronous();
    HRESULT RunAsynchronous();
    HRESULT Visit();
    HRESULT Descend();
    HRESULT Report();
    HRESULT NotResident();
    HRESULT VisitLoadable(ZubPointCloudNode node, int loadable);
    HRESULT HandOver(ZubPointCloudNode node, char* data, uint32_t page);
    HRESULT ReportDirty(const ZubPointCloudNode& node, const char* data);
    void CopyBack(char* data) const;
    // A walk that ends without failure answers the last non-negative answer it met.
    HRESULT Note(HRESULT hr) {
        if (SUCCEEDED(hr)) m_last = hr;
        return hr;
    }
    zubpc::DataLoading Loading() const { return m_config.dataLoading; }

    ZubPCAcceleratorImpl& m_impl;
    ZubPCOctreeCache& m_cache;
    ZubPCTraversalContext& m_context;
    ZubPCTraverser& m_traverser;
    const zubpc::TraversalConfig& m_config;
    const ZubPCAcceleratorImpl::Selection& m_selection;
    const bool m_async;
    const bool m_nodeCacheTest;
    const uint32_t m_recordSize;
    HRESULT m_last = S_OK;
    bool m_requeued = false;     // this pass put nodes back for the next
    bool m_delivered = false;    // this pass handed a node to OnInCoreNode
    bool m_filteredAny = false;  // some node's records went through the query filter
};

HRESULT ZubPCTraversalWalk::RunSynchronous() {
    uint32_t idlePasses = 0;
    for (;;) {
        m_requeued = false;
        m_delivered = false;
        while (!m_context.IsFinished()) {
            const HRESULT hr = Visit();
            m_context.Next();
            if (FAILED(hr)) return hr;
        }
        if (Loading() == zubpc::IN_CORE_ONLY) return m_last;
        const bool waiting = m_requeued && !m_traverser.TraversalEnd();
        if (m_cache.Schedule() == 0) return waiting ? kCannotSchedule : m_last;
        const HRESULT loaded = m_cache.LoadAll();
        if (FAILED(loaded)) return loaded;
        Note(loaded);
        idlePasses = waiting && !m_delivered ? idlePasses + 1 : 0;
        if (idlePasses > kIdlePassLimit) return kCannotSchedule;
        m_context.NextPass(m_config);
    }
}

HRESULT ZubPCTraversalWalk::RunAsynchronous() {
    HRESULT hr = S_OK;
    {
        ZubPCOctreeCache::TableHold hold(m_cache);  // the loader exchanges no buffer meanwhile
        while (!m_context.IsFinished() && SUCCEEDED(hr)) {
            hr = Visit();
            m_context.Next();
        }
    }
    // The loader brings in what the pass touched while the client works with what it got.
    const bool filteredInCore = !m_nodeCacheTest && m_filteredAny;
    if (Loading() != zubpc::IN_CORE_ONLY || filteredInCore) m_cache.RequestSchedule();
    return FAILED(hr) ? hr : m_last;
}

// The current node: loadable ones are visited, the others expanded or reported.
HRESULT ZubPCTraversalWalk::Visit() {
    const ZubPointCloudNode node = m_context.GetCurrentNode();
    int loadable = 1;
    HRESULT answer = S_OK;
    if (m_nodeCacheTest) {
        answer = node.IsValid() && node.IsLoadable() ? S_OK : E_FAIL;
    } else {
        answer = m_context.IsLoadable(loadable);
        if (m_async && HResultCode(answer) == kOutOfCoreReason) answer = S_FALSE;
    }
    if (answer == E_FAIL) return Descend();
    if (answer == S_FALSE) return Report();
    if (answer != S_OK) return Note(answer);
    return VisitLoadable(node, loadable);
}

HRESULT ZubPCTraversalWalk::Descend() {
    if (m_async && !m_nodeCacheTest) ZUB_RETURN_IF_FAILED(Report());
    const HRESULT hr = m_context.Expand(true);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT ZubPCTraversalWalk::Report() { return Note(m_context.OnOutOfCore()); }

HRESULT ZubPCTraversalWalk::NotResident() {
    const HRESULT hr = Report();
    // A synchronous walk comes back to the node once its page is loaded.
    if (!m_async && Loading() != zubpc::REPORT_OUT_OF_CORE && SUCCEEDED(hr)) {
        m_context.Requeue();
        m_requeued = true;
    }
    return hr;
}

HRESULT ZubPCTraversalWalk::VisitLoadable(ZubPointCloudNode node, int loadable) {
    const int64_t found = m_cache.FindPage(node.GetFirstPoint());
    if (!m_async && m_impl.GetOperatorsInterruption()) {
        m_impl.ToggleOperatorsInterrupted();
        return ZUBPCOPERATOR_E_ABORT;
    }
    if (found < 0) return NotResident();
    const auto page = static_cast<uint32_t>(found);
    const uint64_t pageFirst = m_cache.GetPageFirstPoint(page);
    // A node said loadable whose points do not lie in one page is walked through its children.
    if (node.GetFirstPoint() + node.GetClusterPoints() > pageFirst + m_cache.GetPagePointCount(page) ||
        node.GetFirstPoint() < pageFirst)
        return Descend();
    const uint32_t word = m_cache.GetPageWord(page);
    if (Loading() == zubpc::REJECT_VISITED && (word & ZubPCOctreeCache::kDelivered) && !(m_async && m_nodeCacheTest))
        return S_OK;
    // The traverser's loadable answer scores the page. With the node cache's answer the pages still
    // to be loaded are scored, so that the scheduling passes bring them in.
    const bool scored = Loading() != zubpc::IN_CORE_ONLY && !(m_async && m_cache.IsPageReleased(page));
    if (scored && !m_nodeCacheTest) m_cache.Touch(page, loadable);
    if (word & ZubPCOctreeCache::kNotInFirstLevel) {
        if (scored && m_nodeCacheTest) m_cache.Touch(page, loadable);
        return NotResident();
    }
    char* pageData = m_cache.GetPageData(page);
    if (!pageData) return m_async && !m_nodeCacheTest ? Report() : S_OK;
    return HandOver(node, pageData + (node.GetFirstPoint() - pageFirst) * m_recordSize, page);
}

HRESULT ZubPCTraversalWalk::HandOver(ZubPointCloudNode node, char* data, uint32_t page) {
    const bool dirty = m_impl.IsNodeDirty(node.GetZubId());
    char* handed = data;
    bool filtered = false;
    if (!m_context.DiscardFiltering(dirty)) {
        const int32_t kept = m_impl.FilterNodePoints(m_selection, data, node, m_traverser.GetTraverserQueries(),
                                                     m_impl.m_filteredRecords, m_impl.m_pointMask,
                                                     m_config.filterSlicing != 0);
        if (FAILED(kept)) return kept;
        if (kept == S_OK) {
            filtered = true;
            m_filteredAny = true;
            m_context.SetCurrentNode(node);
            handed = m_impl.m_filteredRecords.data();
            // Nothing of the node is selected: an asynchronous walk no longer loads its pages.
            if (m_async && node.GetClusterPoints() == 0) {
                m_impl.ReleaseNodeSubtree(node);
                if (m_cache.IsPageReleased(page)) m_cache.Touch(page, 0);
            }
        }
        if (dirty && m_config.reportDirtyNodes) ZUB_RETURN_IF_FAILED(ReportDirty(node, handed));
    }
    HRESULT hr = Note(m_context.OnInCore(handed));
    m_delivered = true;
    if (m_async && !m_nodeCacheTest && HResultCode(hr) == kOutOfCoreReason) hr = Report();
    if (hr != S_OK) return hr;
    hr = Note(m_context.OnInCoreEdit(handed));
    if (hr != S_OK) return hr;
    if (filtered) CopyBack(data);
    m_cache.MarkDirty(page);
    m_impl.DirtyNode(node);
    return S_OK;
}

HRESULT ZubPCTraversalWalk::ReportDirty(const ZubPointCloudNode& node, const char* data) {
    const HRESULT hr = m_context.OnDirty(data);
    if (hr == S_OK) {
        m_impl.CleanDirtyNode(node.GetZubId());
    } else if (hr == E_PENDING) {
        m_impl.AddPendingNode(node.GetZubId());
        return S_OK;
    }
    return Note(hr);
}

// The kept records go back to their places in the page, in point order.
void ZubPCTraversalWalk::CopyBack(char* data) const {
    const std::vector<bool>& mask = m_impl.m_pointMask;
    const char* kept = m_impl.m_filteredRecords.data();
    for (size_t i = 0; i < mask.size(); ++i) {
        if (!mask[i]) continue;
        std::memcpy(data + i * m_recordSize, kept, m_recordSize);
        kept += m_recordSize;
    }
}

// ---- Traverse ----

ZubPCTraversalContext* ZubPCAcceleratorImpl::GetTraversalContext(bool lodNodes) {
    std::unique_ptr<ZubPCTraversalContext>& context = lodNodes ? m_lodTraversalContext : m_traversalContext;
    if (!context) context.reset(new (std::nothrow) ZubPCTraversalContext(this, this));
    return context.get();
}

namespace {
// Keeps the page cache's layout when it already holds what the walk asks for with the walk's
// options; otherwise rebuilds it in request order and reconfigures the cache.
HRESULT PrepareCacheLayout(ZubPCAcceleratorImpl& impl, ZubPCTraversalContext& context, const ZubPCTraverser& traverser,
                           const zubpc::TraversalConfig& config, bool layoutFits, bool traverserChanged) {
    ZubPCOctreeCache& cache = *impl.GetPointPageCache();
    ZubPCMetaDataInfo& layout = cache.GetLayout();
    context.SetTraversalLayout(&layout);
    const bool keep = layoutFits && cache.GetConfiguredRecordSize() == layout.GetTotalMetaDataSize() &&
                      cache.GetConfiguredRecordSize() != 0 && cache.MatchesTraversalConfig(config) &&
                      cache.SetAsynchronous(config.asynchronous != 0, config.exactLayout != 0);
    if (keep) {
        if (traverserChanged) {
            ZUB_RETURN_IF_FAILED(impl.ResetQueries());
            context.InitializeTraverserCache();
        }
        return S_OK;
    }
    if (config.dataLoading == zubpc::IN_CORE_ONLY) return ZUBPCOPERATOR_E_INCOMPATIBLE_CACHE;
    const bool cleared = !config.keepLayout;
    if (cleared) layout.Clear();
    const ZubPCMetaDataInfo& cloudLayout = impl.GetMetaDataInfo();
    for (const auto& [name, flags] : traverser.GetRequestedMetaData()) {
        uint32_t size = cloudLayout.GetMetaDataSize(name);
        if (size != 0 && config.floatPositions && name == zubpc::kPositionMetaName) size = 12;
        if (size == 0 || FAILED(layout.RegisterMetaData(name, size))) {
            layout.Clear();
            return ZUBPCOPERATOR_E_BAD_METADATA_SIZE;
        }
    }
    context.InitializeTraverserCache();
    const HRESULT hr = cache.Reconfigure(config.dataLoading, config.interleaved, config.asynchronous,
                                         config.floatPositions, config.translate, config.pageLevels == 3 ? 2 : 1);
    if (FAILED(hr)) {
        layout.Clear();
        return hr;
    }
    if (cleared) impl.UpdateTimeStampDirtyPC();
    return S_OK;
}
}  // namespace

HRESULT ZubPCAcceleratorImpl::CheckWalkStart(const ZubPCTraverser* walker, bool nodeCacheFirst) const {
    if (!IsAttached()) return ZUBPCOPERATOR_E_NO_REPOSITORY;
    const HRESULT pages = m_pointPageCache ? S_OK : ZUBPCOPERATOR_E_NO_OCTREE_CACHE;
    const HRESULT nodes = m_nodeCache ? S_OK : ZUBPCOPERATOR_E_NO_NODE_CACHE;
    ZUB_RETURN_IF_FAILED(nodeCacheFirst ? nodes : pages);
    ZUB_RETURN_IF_FAILED(nodeCacheFirst ? pages : nodes);
    if (!walker) return ZUBPCOPERATOR_E_NO_OPERATOR;
    if (ZubPCWalkMark::IsWalking(this)) return ZUBPCIMPL_E_LOCK_FAIL;
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::CommitWalk(const ZubPCTraverser& walker, ZubPCLODCacheSuspension* suspension) {
    HRESULT hr = Commit();
    if (SUCCEEDED(hr)) hr = RegisterLODMetadata(walker);
    if (suspension) {
        const HRESULT resumed = suspension->Resume();
        if (SUCCEEDED(hr)) hr = resumed;
    }
    return hr;
}

HRESULT ZubPCAcceleratorImpl::Traverse(ZubPCTraverser* traverser, const zubpc::TraversalConfig& config,
                                       zubpc::Algorithm algorithm) {
    ZUB_RETURN_IF_FAILED(CheckWalkStart(traverser, true));
    std::lock_guard lock(GetMutex());
    const ZubPCWalkMark mark(this);
    if (config.dataLoading == zubpc::LOD_NODES) return TraverseLODNodes(*traverser, config, algorithm);

    ZubPCTraversalContext* context = GetTraversalContext(false);
    if (!context) return ZUBPCOPERATOR_E_OUTOFMEMORY;
    bool changed = false;
    context->SetTraverser(traverser, algorithm, changed);
    // The walk keeps the selection it starts with, however the cloud's queries change meanwhile.
    const Selection selection = GetSelection();
    int32_t fits = 0;
    {
        ZubPCLODCacheLock hold(m_lodCacheControl);
        fits = SelectRequestedMetadata(traverser->GetRequestedMetaData(), selection.expression.get(),
                                       traverser->GetTraverserQueries(), m_pointPageCache->GetLayout(),
                                       GetMetaDataInfo(), config,
                                       [traverser](const RequestedData& list) { traverser->SetRequestedData(list); });
    }
    if (FAILED(fits)) return GetOperatorsInterruption() ? ZUBPCOPERATOR_E_ABORT : fits;

    ZubPCMultiStreamsUniqueLock streams = MakeStreamLocks(GetDataRepositoryPtr(), traverser->GetRequestedMetaData());
    HRESULT hr = streams.TryLock(false);
    if (FAILED(hr)) return hr;
    const bool writing = hr == S_OK;
    ZubPCLODCacheSuspension suspension(m_lodCacheControl);
    if (writing) ZUB_RETURN_IF_FAILED(suspension.Suspend());

    ZUB_RETURN_IF_FAILED(PrepareCacheLayout(*this, *context, *traverser, config, fits == 0, changed));
    m_pointPageCache->SetLoadingMode(config.dataLoading);
    ZUB_RETURN_IF_FAILED(context->Begin(config, writing));
    ClearPendingNodes();

    HRESULT result = ZubPCTraversalWalk(*this, *context, *traverser, config, selection).Run();
    if (SUCCEEDED(result) && writing) {
        hr = CommitWalk(*traverser, &suspension);
        if (FAILED(hr)) result = hr;
    }
    streams.Unlock();
    return GetOperatorsInterruption() ? ZUBPCOPERATOR_E_ABORT : result;
}

HRESULT ZubPCAcceleratorImpl::TraverseLODNodes(ZubPCTraverser& traverser, const zubpc::TraversalConfig& config,
                                               zubpc::Algorithm algorithm) {
    ZubPCTraversalContext* context = GetTraversalContext(true);
    if (!context) return ZUBPCOPERATOR_E_OUTOFMEMORY;
    bool changed = false;
    context->SetTraverser(&traverser, algorithm, changed);
    if (!m_lodNodeCache || m_lodNodeCache->GetLODCount() == 0) return ZUBPCOPERATOR_E_NO_LOD_NODE_CACHE;
    ZUB_RETURN_IF_FAILED(context->Begin(config, false));
    // The deepest LOD nodes: the cache records that depth plus 2.
    const int deepest = m_lodNodeCache->GetDepth() - 2;
    while (!context->IsFinished()) {
        const int depth = context->GetCurrentNode().GetDepth();
        HRESULT hr = depth <= deepest ? context->OnOutOfCore() : S_OK;
        if (SUCCEEDED(hr) && depth < deepest) hr = context->Expand(true);
        context->Next();
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::RegisterLODMetadata(const ZubPCTraverser& traverser) {
    if (!m_lodNodeCache) return S_FALSE;
    // Metadata registered after the levels of detail were built have no LOD column to rewrite.
    const std::vector<std::string> columns = m_lodNodeCache->GetLODMetaDataNames();
    std::vector<std::string> names;
    for (const auto& [name, flags] : traverser.GetRequestedMetaData()) {
        const bool written = (flags & zubpc::STREAM_WRITE) != 0;
        if (written && std::find(columns.begin(), columns.end(), name) != columns.end()) names.push_back(name);
    }
    if (names.empty()) return S_FALSE;
    ZubPCUpdateIteration record;
    ZUB_RETURN_IF_FAILED(GetUpdateIterationCache().GetUpdateIteration(m_lodNodeCache->GetLODStreamNumber(), record));
    return m_lodNodeCache->UpdateIteration(record.GetLODPayload(), names);
}

HRESULT ZubPCAcceleratorImpl::Commit() {
    if (m_pointPageCache) ZUB_RETURN_IF_FAILED(m_pointPageCache->Flush());
    return ZubPointCloudImpl::Commit();
}
