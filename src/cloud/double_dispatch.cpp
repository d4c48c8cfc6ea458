// DoubleDispatch: pairs the nodes of this cloud with those of another cloud, which is only read.
// Both clouds' mutexes are held for the whole call, taken in one global order (by address), so
// that two double dispatches between the same clouds in opposite directions cannot block each
// other. One page scheduler drives both page caches: this cloud's in slot 0, the other's in slot 1.
#include <functional>
#include <mutex>
#include <new>

#include "cloud/dispatch_run.h"
#include "cloud/double_dispatcher.h"
#include "cloud/octree_cache.h"
#include "cloud/page_scheduler.h"
#include "cloud/traversal_context.h"
#include "cloud/walk_mark.h"
#include "core/result_codes.h"

namespace {
// Both mutexes for a scope, the one of the lower address first.
class TwoCloudLock {
public:
    TwoCloudLock(std::mutex& a, std::mutex& b) : m_first(&a < &b ? a : b), m_second(&a < &b ? b : a) {
        m_first.lock();
        m_second.lock();
    }
    ~TwoCloudLock() {
        m_second.unlock();
        m_first.unlock();
    }
    TwoCloudLock(const TwoCloudLock&) = delete;
    TwoCloudLock& operator=(const TwoCloudLock&) = delete;

private:
    std::mutex& m_first;
    std::mutex& m_second;
};

bool AsksToWrite(const ZubPCTraverser::RequestedData& list) {
    for (const auto& [name, flags] : list)
        if (flags & zubpc::STREAM_WRITE) return true;
    return false;
}

// This cloud's cache in slot 0 and the other's in slot 1; the other one is unregistered again when
// the call ends, so that the scheduler never keeps a cache that may go away with its cloud.
class TwoSlotScheduler {
public:
    explicit TwoSlotScheduler(std::unique_ptr<ZubPCCacheScheduler>& scheduler) : m_scheduler(scheduler) {}
    ~TwoSlotScheduler() {
        if (m_registered) m_scheduler->UnregisterCache(1);
    }
    TwoSlotScheduler(const TwoSlotScheduler&) = delete;
    TwoSlotScheduler& operator=(const TwoSlotScheduler&) = delete;

    HRESULT Prepare(ZubPCOctreeCache* own, ZubPCOctreeCache* other) {
        if (!m_scheduler) m_scheduler.reset(new (std::nothrow) ZubPCCacheScheduler());
        if (!m_scheduler) return ZUBPCOPERATOR_E_OUTOFMEMORY;
        if (m_scheduler->GetSlotCount() < 2) {
            m_scheduler->Resize(2, true);
            const HRESULT hr = m_scheduler->RegisterCache(own, 0);
            if (FAILED(hr)) {
                m_scheduler.reset();
                return hr;
            }
        }
        ZUB_RETURN_IF_FAILED(m_scheduler->RegisterCache(other, 1));
        m_registered = true;
        return S_OK;
    }

private:
    std::unique_ptr<ZubPCCacheScheduler>& m_scheduler;
    bool m_registered = false;
};
}  // namespace

HRESULT ZubPCAcceleratorImpl::DoubleDispatch(ZubPointCloudImpl& otherCloud, ZubPCDoubleDispatcher* dispatcher,
                                             const zubpc::DoubleDispatcherConfig& config, zubpc::Algorithm algorithm) {
    if (!IsAttached()) return ZUBPCOPERATOR_E_NO_REPOSITORY;
    if (!dispatcher) return ZUBPCOPERATOR_E_NO_OPERATOR;
    auto* other = otherCloud.GetAccelType() == 1 ? dynamic_cast<ZubPCAcceleratorImpl*>(&otherCloud) : nullptr;
    if (!other) return ZUBPCOPERATOR_E_INCOMPATIBLE_POINTCLOUD_IMPL;
    // One cloud against itself would take its one mutex twice.
    if (other == this) return ZUBPCOPERATOR_E_INVALID_PARAMETER;
    if (!m_pointPageCache || !other->m_pointPageCache) return ZUBPCOPERATOR_E_NO_OCTREE_CACHE;
    if (!m_nodeCache || !other->m_nodeCache) return ZUBPCOPERATOR_E_NO_NODE_CACHE;
    if (ZubPCWalkMark::IsWalking(this) || ZubPCWalkMark::IsWalking(other)) return ZUBPCIMPL_E_LOCK_FAIL;
    zubpc::TraversalConfig traversal = ZubPCDispatchRun::TraversalConfigOf(config);
    ZubPCCacheScheduler::ConfigureTraversal(traversal);
    ZUB_RETURN_IF_FAILED(EnsureMortonSeed(nullptr));
    ZUB_RETURN_IF_FAILED(other->EnsureMortonSeed(nullptr));

    const TwoCloudLock lock(GetMutex(), other->GetMutex());
    const ZubPCWalkMark mark(this);
    const ZubPCWalkMark otherMark(other);
    TwoSlotScheduler slots(m_scheduler);
    ZUB_RETURN_IF_FAILED(slots.Prepare(m_pointPageCache.get(), other->m_pointPageCache.get()));
    ZubPCCacheScheduler::ConfigureTraversal(traversal);
    ZubPCTraversalContext* context = GetTraversalContext(false);
    if (!context) return ZUBPCOPERATOR_E_OUTOFMEMORY;
    context->SetDoubleDispatcher(other, dispatcher, algorithm);

    // This side.
    const Selection selection = GetSelection();
    const Selection otherSelection = other->GetSelection();
    const int32_t fits = ZubPCDispatchRun::SelectMetadata(
        *this, *this, dispatcher->GetRequestedMetaData(), selection.expression.get(), dispatcher->GetTraverserQueries(),
        traversal, [dispatcher](const RequestedData& list) { dispatcher->SetRequestedData(list); });
    if (FAILED(fits)) return fits;
    ZubPCMultiStreamsUniqueLock streams = MakeStreamLocks(GetDataRepositoryPtr(), dispatcher->GetRequestedMetaData());
    HRESULT hr = streams.TryLock(false);
    if (FAILED(hr)) return hr;
    const bool writing = hr == S_OK;
    context->SetTraversalLayout(&m_pointPageCache->GetLayout());
    ZUB_RETURN_IF_FAILED(ZubPCDispatchRun::PrepareLayout(*this, dispatcher->GetRequestedMetaData(), traversal,
                                                         fits == 0, nullptr));
    context->InitializeTraverserCache();
    m_pointPageCache->SetLoadingMode(traversal.dataLoading);

    // The other side: read only.
    const int32_t otherFits = ZubPCDispatchRun::SelectMetadata(
        *this, *other, dispatcher->GetOtherRequestedMetaData(), otherSelection.expression.get(),
        dispatcher->GetTraverserOtherQueries(), traversal,
        [dispatcher](const RequestedData& list) { dispatcher->SetOtherRequestedData(list); });
    if (FAILED(otherFits)) return otherFits;
    if (AsksToWrite(dispatcher->GetOtherRequestedMetaData())) return ZUBPCOPERATOR_E_METADATA_ACCESSDENIED;
    ZubPCMultiStreamsUniqueLock otherStreams =
        MakeStreamLocks(other->GetDataRepositoryPtr(), dispatcher->GetOtherRequestedMetaData());
    ZUB_RETURN_IF_FAILED(otherStreams.TryLock(false));
    context->SetOtherTraversalLayout(&other->m_pointPageCache->GetLayout());
    ZUB_RETURN_IF_FAILED(ZubPCDispatchRun::PrepareLayout(*other, dispatcher->GetOtherRequestedMetaData(), traversal,
                                                         otherFits == 0, nullptr));
    context->InitializeOtherCache();
    other->m_pointPageCache->SetLoadingMode(traversal.dataLoading);

    const uint64_t loadable = ZubPCDispatchRun::CountLoadable(*this);
    if (loadable == 0) return ZUBPCOPERATOR_E_NO_LOADABLE_NODE;
    zubpc::DoubleDispatcherConfig used = config;
    used.threadLimit = ZubPCDispatchRun::ThreadCount(config.threadLimit, loadable);
    if (config.reservedPages) m_scheduler->SetReservedPages(used.threadLimit * config.reservedPages, 0);
    if (config.otherReservedPages) m_scheduler->SetReservedPages(used.threadLimit * config.otherReservedPages, 1);
    ZUB_RETURN_IF_FAILED(m_scheduler->Initialize(2));
    ZUB_RETURN_IF_FAILED(context->BeginDoubleDispatch(used, traversal));

    HRESULT result =
        ZubPCDispatchRun(*this, *context, *dispatcher, used, traversal, writing, other, &used).RunInArena();
    if (SUCCEEDED(result) && writing) {
        hr = CommitWalk(*dispatcher, nullptr);
        if (FAILED(hr)) result = hr;
    }
    otherStreams.Unlock();
    streams.Unlock();
    return result;
}
