// Dispatch: runs a dispatcher's clusters on the workers of a task arena made for the call. The
// setup here (metadata, stream locks, the page cache's layout, the page scheduler of neighbour
// dispatches, the commit of edited records) surrounds the worker of dispatch_run.cpp.
#include <tbb/task_arena.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <thread>

#include "cloud/dispatch_run.h"
#include "cloud/lod_cache_control.h"
#include "cloud/node_cache.h"
#include "cloud/octree_cache.h"
#include "cloud/page_scheduler.h"
#include "cloud/traversal_context.h"
#include "cloud/walk_mark.h"
#include "core/result_codes.h"

zubpc::TraversalConfig ZubPCDispatchRun::TraversalConfigOf(const zubpc::DispatcherConfig& config) {
    zubpc::TraversalConfig traversal;
    traversal.dataLoading = zubpc::REJECT_VISITED;
    traversal.exactLayout = config.exactLayout;
    traversal.floatPositions = config.floatPositions;
    traversal.keepLayout = config.keepLayout;
    return traversal;
}

uint32_t ZubPCDispatchRun::ThreadCount(uint32_t limit, uint64_t loadable) {
    const uint64_t hardware = std::max(1u, std::thread::hardware_concurrency());
    // A limit of 0 (hardware concurrency - 1 on one processor) still runs on one thread.
    return static_cast<uint32_t>(std::max<uint64_t>(1, std::min({hardware, uint64_t{limit}, loadable})));
}

uint64_t ZubPCDispatchRun::CountLoadable(ZubPCAcceleratorImpl& impl) {
    ZubNodeCache* nodes = impl.GetNodeCache();
    if (!nodes || FAILED(nodes->UpdateLoadableNodes(false))) return 0;
    return nodes->GetLoadableNodes().size();
}

int32_t ZubPCDispatchRun::SelectMetadata(ZubPCAcceleratorImpl& impl, ZubPCAcceleratorImpl& side,
                                         const ZubPCTraverser::RequestedData& requested,
                                         const ZubPCBooleanAST* cloudExpression, const ZubPCBooleanAST* queries,
                                         const zubpc::TraversalConfig& traversal,
                                         const std::function<void(const ZubPCTraverser::RequestedData&)>& store) {
    ZubPCLODCacheLock hold(impl.m_lodCacheControl);
    return ZubPCAcceleratorImpl::SelectRequestedMetadata(requested, cloudExpression, queries,
                                                         side.m_pointPageCache->GetLayout(), side.GetMetaDataInfo(),
                                                         traversal, store);
}

HRESULT ZubPCDispatchRun::PrepareLayout(ZubPCAcceleratorImpl& impl, const ZubPCTraverser::RequestedData& requested,
                                        const zubpc::TraversalConfig& config, bool fits,
                                        const std::function<void()>& initialize) {
    ZubPCOctreeCache& cache = *impl.GetPointPageCache();
    ZubPCMetaDataInfo& layout = cache.GetLayout();
    const bool keep = fits && cache.GetConfiguredRecordSize() == layout.GetTotalMetaDataSize() &&
                      cache.GetConfiguredRecordSize() != 0 && cache.MatchesTraversalConfig(config) &&
                      cache.SetAsynchronous(config.asynchronous != 0, config.exactLayout != 0);
    if (keep) return S_OK;
    const bool cleared = !config.keepLayout;
    if (cleared) layout.Clear();
    const ZubPCMetaDataInfo& cloudLayout = impl.GetMetaDataInfo();
    bool missing = false;
    for (const auto& [name, flags] : requested) {
        uint32_t size = cloudLayout.GetMetaDataSize(name);
        if (size == 0) {
            missing = true;  // reported once every name was tried
            continue;
        }
        if (config.floatPositions && name == zubpc::kPositionMetaName) size = 12;
        if (!layout.IsRegistered(name) && FAILED(layout.RegisterMetaData(name, size))) missing = true;
    }
    if (missing) {
        layout.Clear();
        return ZUBPCOPERATOR_E_BAD_METADATA_SIZE;
    }
    if (initialize) initialize();
    const HRESULT hr = cache.Reconfigure(config.dataLoading, config.interleaved, config.asynchronous,
                                         config.floatPositions, config.translate, config.pageLevels == 3 ? 2 : 1);
    if (FAILED(hr)) {
        layout.Clear();
        return hr;
    }
    if (cleared) impl.UpdateTimeStampDirtyPC();
    return S_OK;
}

HRESULT ZubPCDispatchRun::RunInArena() {
    HRESULT result = S_OK;
    tbb::task_arena arena(static_cast<int>(m_threads), 1);
    arena.execute([&] { result = Run(); });
    return result;
}

namespace {
// The page scheduler of a dispatch with neighbour pairs: this cloud's cache in slot 0, nothing in
// slot 1.
HRESULT PrepareScheduler(std::unique_ptr<ZubPCCacheScheduler>& scheduler, ZubPCOctreeCache* cache) {
    if (!scheduler) {
        scheduler.reset(new (std::nothrow) ZubPCCacheScheduler());
        if (!scheduler) return ZUBPCOPERATOR_E_OUTOFMEMORY;
        scheduler->Resize(1, true);
        const HRESULT hr = scheduler->RegisterCache(cache, 0);
        if (FAILED(hr)) {
            scheduler.reset();
            return hr;
        }
    }
    scheduler->UnregisterCache(1);
    return S_OK;
}
}  // namespace

HRESULT ZubPCAcceleratorImpl::Dispatch(ZubPCDispatcher* dispatcher, const zubpc::DispatcherConfig& config,
                                       zubpc::Algorithm algorithm) {
    ZUB_RETURN_IF_FAILED(CheckWalkStart(dispatcher, false));
    const bool neighbours = config.neighbours != 0;
    if (neighbours) ZUB_RETURN_IF_FAILED(EnsureMortonSeed(nullptr));
    zubpc::TraversalConfig traversal = ZubPCDispatchRun::TraversalConfigOf(config);

    std::lock_guard lock(GetMutex());
    const ZubPCWalkMark mark(this);
    if (neighbours) {
        ZUB_RETURN_IF_FAILED(PrepareScheduler(m_scheduler, m_pointPageCache.get()));
        ZubPCCacheScheduler::ConfigureTraversal(traversal);
    }
    ZubPCTraversalContext* context = GetTraversalContext(false);
    if (!context) return ZUBPCOPERATOR_E_OUTOFMEMORY;
    context->SetDispatcher(dispatcher, algorithm);

    const Selection selection = GetSelection();
    const int32_t fits = ZubPCDispatchRun::SelectMetadata(
        *this, *this, dispatcher->GetRequestedMetaData(), selection.expression.get(), dispatcher->GetTraverserQueries(),
        traversal, [dispatcher](const RequestedData& list) { dispatcher->SetRequestedData(list); });
    if (FAILED(fits)) return fits;
    ZubPCMultiStreamsUniqueLock streams = MakeStreamLocks(GetDataRepositoryPtr(), dispatcher->GetRequestedMetaData());
    HRESULT hr = streams.TryLock(false);
    if (FAILED(hr)) return hr;
    const bool writing = hr == S_OK;
    ZubPCLODCacheSuspension suspension(m_lodCacheControl);
    if (writing) ZUB_RETURN_IF_FAILED(suspension.Suspend());

    context->SetTraversalLayout(&m_pointPageCache->GetLayout());
    ZUB_RETURN_IF_FAILED(ZubPCDispatchRun::PrepareLayout(*this, dispatcher->GetRequestedMetaData(), traversal,
                                                         fits == 0, [context] { context->InitializeTraverserCache(); }));
    m_pointPageCache->SetLoadingMode(traversal.dataLoading);
    if (neighbours) ZUB_RETURN_IF_FAILED(m_scheduler->Initialize(1));

    const uint64_t loadable = ZubPCDispatchRun::CountLoadable(*this);
    if (loadable == 0) return ZUBPCOPERATOR_E_NO_LOADABLE_NODE;
    zubpc::DispatcherConfig used = config;
    used.threadLimit = ZubPCDispatchRun::ThreadCount(config.threadLimit, loadable);
    ZUB_RETURN_IF_FAILED(context->BeginDispatch(traversal, used));

    HRESULT result = ZubPCDispatchRun(*this, *context, *dispatcher, used, traversal, writing).RunInArena();
    if (SUCCEEDED(result) && writing) {
        hr = CommitWalk(*dispatcher, &suspension);
        if (FAILED(hr)) result = hr;
    }
    streams.Unlock();
    return result;
}
