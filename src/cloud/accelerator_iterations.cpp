// The accelerator implementation's versions: switching every cache to another iteration with the
// rollback of a failed switch, time points and the removal of the last version.
#include "builder/lod_cache.h"
#include "builder/lod_node_cache_builder.h"
#include "cloud/accelerator_impl.h"
#include "cloud/accelerator_lod_cache.h"
#include "cloud/octree_cache.h"
#include "core/accelerator_container.h"
#include "core/data_repository.h"
#include "core/result_codes.h"
#include "core/stream_locks.h"
#include "core/update_iteration_cache.h"

namespace {

const JexUnicodeString kAllStreams(ZubPCIDataRepository::GLOBAL_KEYNAME);

}  // namespace

// ---- the LOD cache's hand-over ----

HRESULT ZubPCAcceleratorImpl::SuspendLODCache(ZubPCLODCache& cache) {
    cache.Lock();
    cache.SetSuspended(true);
    HRESULT hr = cache.Abort();
    if (SUCCEEDED(hr)) {
        // Wait answers the worker's last pass; a pass that failed (a viewer's request the cloud
        // cannot serve) stopped all the same, and must not hold the cloud on its version.
        cache.Wait();
        hr = cache.Reset();
    }
    cache.Unlock();
    return FAILED(hr) ? hr : S_OK;
}

void ZubPCAcceleratorImpl::ResumeLODCache(ZubPCLODCache& cache) {
    cache.Lock();
    cache.SetSuspended(false);
    cache.Unlock();
}

// ---- switching ----

HRESULT ZubPCAcceleratorImpl::LoadLODIteration(uint64_t iteration) {
    if (!m_lodNodeCache || !m_lodNodeCache->HasAttachedContainer()) return S_FALSE;
    ZubPCUpdateIteration record;
    ZUB_RETURN_IF_FAILED(GetUpdateIterationCache().GetUpdateIteration(iteration, record));
    const ZubPCUpdItrLODPayload payload = record.GetLODPayload();
    if (payload.endOffset == payload.offset) return S_FALSE;  // a version without levels of detail
    return m_lodNodeCache->LoadIteration(payload, true);
}

HRESULT ZubPCAcceleratorImpl::ReconfigurePageCache() {
    ZubPCOctreeCache& cache = *m_pointPageCache;
    if (cache.GetConfiguredRecordSize() == 0) return S_FALSE;  // never configured: left alone
    return cache.Reconfigure(cache.GetLoadingMode(), cache.IsInterleaved(), cache.IsAsynchronous(),
                             cache.CastsToFloat(), cache.Translates(), cache.GetLevels());
}

HRESULT ZubPCAcceleratorImpl::ShowIterationTables(uint64_t iteration, std::set<uint64_t>& removed,
                                                  std::set<uint64_t>& added, HRESULT& nodeResult,
                                                  HRESULT& pageResult) {
    ZubPCUpdateIteration record;
    nodeResult = GetUpdateIterationCache().GetUpdateIteration(iteration, record);
    if (FAILED(nodeResult)) return nodeResult;
    uint64_t code = 0;
    int level = -1;
    record.GetSeedPlacement(code, level);
    SetSeedPlacement(code, level);
    if (!m_nodeCache) return nodeResult = ZUBPCUPDATER_E_NO_NODE_CACHE;
    nodeResult = m_nodeCache->LoadIteration(iteration, GetUpdateIterationCache(), removed, added);
    if (FAILED(nodeResult)) return nodeResult;
    if (!m_pointPageCache) return pageResult = ZUBPCUPDATER_E_NO_OCTREE_CACHE;
    pageResult = ReconfigurePageCache();
    return pageResult;
}

HRESULT ZubPCAcceleratorImpl::UnsafeSetUpdateIteration(uint64_t iteration) {
    if (iteration >= GetUpdateIterationCount()) return ZUBPCITERATION_E_INVALID_INDEX;
    SavedIteration saved;
    GetSeedPlacement(saved.seedCode, saved.seedLevel);
    saved.iteration = m_currentIteration;
    // An untried step counts as done.
    HRESULT nodeResult = S_FALSE, pageResult = S_FALSE, lodCacheResult = S_FALSE, lodNodeResult = S_FALSE;
    // The LOD cache's worker filters with the octree nodes as well as it reads the LOD nodes: it is
    // stopped before either is switched, and released on every path once it was stopped.
    ZubPCLODCacheReloadGuard suspension(m_lodNodeCache ? m_lodCache.get() : nullptr);
    lodCacheResult = suspension.Begin();
    if (FAILED(lodCacheResult)) return RestoreIteration(saved, nodeResult, pageResult, lodCacheResult, lodNodeResult);
    std::set<uint64_t> removed, added;
    if (FAILED(ShowIterationTables(iteration, removed, added, nodeResult, pageResult)))
        return RestoreIteration(saved, nodeResult, pageResult, lodCacheResult, lodNodeResult);
    if (m_lodNodeCache) {
        lodNodeResult = LoadLODIteration(iteration);
        if (FAILED(lodNodeResult)) return RestoreIteration(saved, nodeResult, pageResult, lodCacheResult, lodNodeResult);
    }
    ApplyDirtyChanges(iteration, removed, added);
    UpdateTimeStampDirtyPC();
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::RestoreIteration(const SavedIteration& saved, HRESULT nodeResult, HRESULT pageResult,
                                               HRESULT lodCacheResult, HRESULT lodNodeResult) {
    SetSeedPlacement(saved.seedCode, saved.seedLevel);
    if (!m_nodeCache) return ZUBPCUPDATER_E_NO_NODE_CACHE;
    std::set<uint64_t> removed, added;
    ZUB_RETURN_IF_FAILED(m_nodeCache->LoadIteration(saved.iteration, GetUpdateIterationCache(), removed, added));
    if (FAILED(nodeResult)) return nodeResult;
    if (m_pointPageCache) ZUB_RETURN_IF_FAILED(ReconfigurePageCache());
    if (FAILED(pageResult)) return pageResult;
    if (SUCCEEDED(lodNodeResult)) return FAILED(lodCacheResult) ? lodCacheResult : ZUBPCITERATION_E_UNEXPECTED;
    if (!m_lodNodeCache) return ZUBPCITERATION_E_NO_LOD_NODE_CACHE;
    if (m_lodCache) ZUB_RETURN_IF_FAILED(SuspendLODCache(*m_lodCache));
    ZUB_RETURN_IF_FAILED(LoadLODIteration(saved.iteration));
    if (m_lodCache) ResumeLODCache(*m_lodCache);
    return lodNodeResult;
}

void ZubPCAcceleratorImpl::ApplyDirtyChanges(uint64_t iteration, const std::set<uint64_t>& removed,
                                             const std::set<uint64_t>& added) {
    std::lock_guard lock(m_nodeSetMutex);  // walks and query changes read the set on other threads
    for (uint64_t id : removed) m_dirtyNodes.erase(id);
    for (uint64_t id : added) m_dirtyNodes.insert(id);  // their points are new to the clients
    m_currentIteration = iteration;
}

// ---- time points and removal ----

HRESULT ZubPCAcceleratorImpl::SetTimePoint(uint64_t iteration, uint64_t timePoint) {
    if (!IsAttached()) return ZUBPCIMPL_E_NO_REPOSITORY;
    if (!GetUpdateIterationContainer()) {
        // Of the legacy tables only the versioned kinds keep a record per version.
        if (!GetUpdateIterationCache().IsLegacyMode()) return ZUBPCIMPL_E_INCOMPATIBLE_ITER_CACHE;
        const ZubPCAcceleratorContainer* accel = GetAcceleratorContainer();
        if (!accel) return ZUBPCIMPL_E_NO_ACCEL_CONT;
        const uint32_t type = accel->GetChunkType();
        if (type != zubpc::CHUNK_ACCEL_V2 && type != zubpc::CHUNK_ACCEL_V4) return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;
    }
    std::lock_guard lock(GetMutex());
    ZubPCStreamUniqueLock write(GetDataRepository().get(), kAllStreams, zubpc::STREAM_READ_WRITE);
    ZUB_RETURN_IF_FAILED(write.TryLock(false));
    return GetUpdateIterationCache().SetUpdItrTimePoint(iteration, timePoint);
}

HRESULT ZubPCAcceleratorImpl::PopLastUpdateIteration() {
    if (!IsAttached()) return ZUBPCIMPL_E_NO_REPOSITORY;
    std::lock_guard lock(GetMutex());
    ZubPCStreamUniqueLock write(GetDataRepository().get(), kAllStreams, zubpc::STREAM_READ_WRITE);
    ZUB_RETURN_IF_FAILED(write.TryLock(true));
    // The synchronisation may replace the octree nodes that the LOD cache's worker reads.
    ZubPCLODCacheReloadGuard suspension(m_lodCache.get());
    ZUB_RETURN_IF_FAILED(suspension.Begin());
    std::vector<ZubIndexChunk> chunks;
    if (FAILED(SyncHeader(chunks))) return ZUBPCITERATION_E_ABORT;
    const uint64_t count = GetUpdateIterationCount();
    if (count <= 1) return ZUBPCITERATION_E_REMOVE_FIRST_ITER;
    const bool switched = GetUpdateIteration() == count - 1;
    if (switched) ZUB_RETURN_IF_FAILED(UnsafeSetUpdateIteration(count - 2));
    ZubPCUpdateIteration removed;
    const HRESULT popped = GetUpdateIterationCache().PopLastUpdateIteration(*this, removed);
    if (FAILED(popped)) {
        // The version stays: it is shown again, as before the call.
        if (switched) UnsafeSetUpdateIteration(count - 1);
        return popped;
    }
    uint64_t& points = GetIndexHeader().pointCount;
    const uint64_t added = removed.GetAcceleratorPayload().addedPoints;
    points = added < points ? points - added : 0;
    ZUB_RETURN_IF_FAILED(SaveHeader(&chunks));
    return switched ? S_FALSE : S_OK;
}
