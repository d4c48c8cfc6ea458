// The accelerator implementation's levels of detail: the build of every version's LOD data into a
// new LOD container, and the LOD cache that viewers fill from the LOD node cache.
#include <memory>
#include <new>

#include "builder/lod_cache.h"
#include "builder/lod_node_cache_builder.h"
#include "cloud/accelerator_impl.h"
#include "cloud/accelerator_lod_cache.h"
#include "core/data_repository.h"
#include "core/lod_container.h"
#include "core/result_codes.h"
#include "core/stream_locks.h"
#include "core/update_iteration_cache.h"

namespace {

const JexUnicodeString kAllStreams(ZubPCIDataRepository::GLOBAL_KEYNAME);

}  // namespace

HRESULT ZubPCAcceleratorImpl::BuildLOD(bool force, bool asynchronous) {
    if (!IsAttached()) return ZUBPCLOD_E_NO_REPOSITORY;
    if (!force && m_lodNodeCache) return S_FALSE;
    ZubPCStreamUniqueLock shared(GetDataRepository().get(), kAllStreams, zubpc::STREAM_SHARED_READER);
    ZUB_RETURN_IF_FAILED(shared.TryLock(true));
    std::lock_guard lock(GetMutex());
    // The write lock comes before the synchronisation: no other writer changes the index between
    // the catch-up and the save.
    ZubPCStreamUniqueLock write(GetDataRepository().get(), kAllStreams, zubpc::STREAM_READ_WRITE);
    ZUB_RETURN_IF_FAILED(write.TryLock(false));
    // Neither the LOD cache's worker nor the LOD node loader may read what the synchronisation and
    // the build replace.
    ZubPCLODCacheReloadGuard suspension(m_lodCache.get());
    ZUB_RETURN_IF_FAILED(suspension.Begin());
    if (m_lodNodeCache) ZUB_RETURN_IF_FAILED(m_lodNodeCache->WaitUntilReady());
    std::vector<ZubIndexChunk> chunks;
    if (FAILED(SyncHeader(chunks))) return ZUBPCLOD_E_ABORT;
    if (!force && m_lodNodeCache) return S_FALSE;  // another writer built them meanwhile
    // Without a version there is nothing to build, and an index saved now would list no octree.
    if (GetUpdateIterationCount() == 0) return ZUBPCLOD_E_NO_OCTREE;

    ZubPCLODContainer* built = nullptr;
    ZUB_RETURN_IF_FAILED(UnsafeBuildLODContainer(built, nullptr));
    std::unique_ptr<ZubPCLODContainer> container(built);
    ZubPCLODContainer& handed = *container;
    if (force) {
        if (m_lodNodeCache) m_lodNodeCache->DetachContainer();  // the old container goes now
        RemoveLODContainer();
    }
    ZUB_RETURN_IF_FAILED(AddLODContainer(std::move(container)));
    ZUB_RETURN_IF_FAILED(InstantiateLODNodeCache(handed));
    if (FAILED(SaveHeader(&chunks))) return ZUBPCLOD_E_ABORT;
    if (!m_lodNodeCache) return ZUBPCLOD_E_NO_LOD_NODE_CACHE;
    ZubPCUpdateIteration record;
    ZUB_RETURN_IF_FAILED(GetUpdateIterationCache().GetUpdateIteration(GetUpdateIteration(), record));
    ZUB_RETURN_IF_FAILED(m_lodNodeCache->LoadIteration(record.GetLODPayload(), asynchronous));
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::BuildIterationLOD(ZubPCLODNodeCacheBuilder& builder, uint64_t iteration,
                                                ZubPCUpdItrLODPayload& payload, ZubPCBuilderObserver* observer) {
    payload.offset = payload.endOffset;  // each block follows the previous one
    ZUB_RETURN_IF_FAILED(builder.BuildIteration(iteration, payload, observer));
    return GetUpdateIterationCache().SetUpdItrLODPayload(iteration, ZubPCLODContainer::CURRENT_SUB_VERSION, payload);
}

HRESULT ZubPCAcceleratorImpl::UnsafeBuildLODContainer(ZubPCLODContainer*& out, ZubPCBuilderObserver* observer) {
    out = nullptr;
    if (!IsAttached()) return ZUBPCLOD_E_NO_REPOSITORY;
    ZubPCIDataRepository& repository = *GetDataRepository();
    std::unique_ptr<ZubPCLODContainer> container(new (std::nothrow) ZubPCLODContainer(
        &repository, zubpc::CHUNK_LOD, ZubPCLODNodeCacheImpl::GetDefaultContainerName().c_str()));
    if (!container) return ZUBPCLOD_E_OUTOFMEMORY;
    const int16_t version = ZubPCLODContainer::CURRENT_SUB_VERSION;
    const ZubPCUpdateIterationCache::ScopedLODContainerBypass bypass =
        GetUpdateIterationCache().PromessUpgradeAndSaveOfStoredLODVersion(version, *container);
    const HRESULT promise = bypass.GetResult();
    if (FAILED(promise)) return promise;
    bool versioned = true;
    if (promise == ZUBPCITERATION_S_UPGRADE_WITHOUT_ITER_CONT) {
        versioned = false;
    } else if (promise != S_OK && promise != S_FALSE) {
        return ZUBPCIMPL_E_NOTIMPL;
    }
    const uint64_t count = GetUpdateIterationCount();
    ZubPCLODContainerHeader header;
    header.version = 1;
    header.subVersion = version;
    header.indexTableSelector = versioned ? 0 : static_cast<int64_t>(count);
    container->Load(header);

    ZubPCLODNodeCacheBuilder builder(*this, repository, container.get());
    const uint64_t saved = GetUpdateIteration();
    ZubPCUpdItrLODPayload payload;
    HRESULT hr = S_OK;
    for (uint64_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        std::set<uint64_t> removed, added;
        HRESULT nodeResult = S_FALSE, pageResult = S_FALSE;
        hr = ShowIterationTables(i, removed, added, nodeResult, pageResult);
        if (SUCCEEDED(hr) && i == 0 && !HasMortonSeed()) hr = ZUBPCIMPL_E_NO_MORTON_SEED;
        if (SUCCEEDED(hr)) hr = BuildIterationLOD(builder, i, payload, observer);
    }
    if (saved < count) {
        std::set<uint64_t> removed, added;
        HRESULT nodeResult = S_FALSE, pageResult = S_FALSE;
        const HRESULT back = ShowIterationTables(saved, removed, added, nodeResult, pageResult);
        if (SUCCEEDED(hr)) hr = back;
    }
    if (FAILED(hr)) return hr;
    builder.DetachContainer();
    out = container.release();
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::GetLODCache(ZubPCLODCache*& out) {
    out = nullptr;
    if (!m_lodNodeCache) return ZUBPCLOD_E_NO_LOD_NODE_CACHE;
    if (!m_lodCache) {
        std::unique_ptr<ZubPCLODCacheCloud> cloud(new (std::nothrow) ZubPCLODCacheCloud(*this));
        if (!cloud) return ZUBPCLOD_E_NO_LOD_NODE_CACHE;
        std::unique_ptr<ZubPCLODCache> cache(new (std::nothrow) ZubPCLODCacheImpl(*cloud, *m_lodNodeCache));
        if (!cache) return ZUBPCLOD_E_NO_LOD_NODE_CACHE;
        cloud->SetCache(cache.get());
        m_lodCacheCloud = std::move(cloud);
        m_lodCache = std::move(cache);
        SetLODCacheControl(m_lodCacheCloud.get());
    }
    out = m_lodCache.get();
    return S_OK;
}

void ZubPCAcceleratorImpl::DropLODCache() {
    SetLODCacheControl(nullptr);
    m_lodCache.reset();  // joins its worker, which reads the LOD node cache and the node cache
    m_lodCacheCloud.reset();
}
