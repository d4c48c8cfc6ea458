// The accelerator implementation's update steps: the setup under the repository's write lock, the
// validation of the imported auxiliary, the merge and publication of the new iteration with the
// rollback of every failure before its commit, and the Morton seed that updates and neighbour
// dispatches need.
#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "builder/lod_cache.h"
#include "builder/lod_node_cache_builder.h"
#include "builder/lod_node_record.h"
#include "builder/update_auxiliary_builder.h"
#include "cloud/accelerator_impl.h"
#include "cloud/octree_cache.h"
#include "cloud/operator_hooks.h"
#include "cloud/update_guard.h"
#include "cloud/update_hooks.h"
#include "core/accelerator_container.h"
#include "core/data_repository.h"
#include "core/lod_container.h"
#include "core/metadata_containers.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/storage.h"
#include "core/stream_locks.h"
#include "core/update_iteration_cache.h"
#include "core/update_iteration_container.h"

namespace {

const JexUnicodeString kAllStreams(ZubPCIDataRepository::GLOBAL_KEYNAME);

// The auxiliary builder's view of the cloud being updated.
class AcceleratorUpdateOwner : public ZubPCUpdateAuxiliaryOwner {
public:
    explicit AcceleratorUpdateOwner(const ZubPCAcceleratorImpl& cloud) : m_cloud(cloud) {}
    HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, float>& out) const override {
        return m_cloud.GetMortonFunctor(out);
    }
    HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, double>& out) const override {
        return m_cloud.GetMortonFunctor(out);
    }
    HRESULT GetMortonSeedBox(double (&min)[3], double (&max)[3]) const override {
        return m_cloud.GetMortonSeedBox(min, max);
    }
    int GetDeepestNodeDepth() const override {
        int deepest = -1;
        for (uint64_t id = 0; id < m_cloud.GetNodeCount(); ++id) deepest = std::max(deepest, m_cloud.GetNodeDepth(id));
        return deepest;
    }

private:
    const ZubPCAcceleratorImpl& m_cloud;
};

// The streams the levels of detail of iteration i wrote: its node stream and every stored column's
// companion. A failed update removes them, so that it leaves no file behind; the companions of
// volatile columns go with the session.
void RemoveIterationLODStreams(ZubPCAcceleratorImpl& cloud, uint64_t i) {
    ZubPCIDataRepository* repository = cloud.GetDataRepositoryPtr();
    if (!repository) return;
    repository->Remove(JexUnicodeString(zubpc::lod::NodeStreamName(i)));
    const ZubPCMetaDataInfo& layout = cloud.GetMetaDataInfo();
    for (uint32_t k = 0; k < layout.GetMetaDataCount(); ++k) {
        ZubPCMetaDataContainer* column = cloud.GetMetaDataContainer(layout.GetMetaDataName(k));
        if (!column || column->GetChunkType() == zubpc::CHUNK_VOLATILE_METADATA) continue;
        std::unique_ptr<ZubPCMetaDataContainer> companion(column->CreateLODMetadataContainer(i));
        if (companion) repository->Remove(JexUnicodeString(companion->GetNameString()));
    }
}

bool IsLegacyAcceleratorKind(uint32_t type) {
    return type == zubpc::CHUNK_ACCEL_V1 || type == zubpc::CHUNK_ACCEL_V2 || type == zubpc::CHUNK_ACCEL_V3 ||
           type == zubpc::CHUNK_ACCEL_V4;
}

}  // namespace

// What an update changes before its iteration is committed, to be put back when it fails.
struct ZubPCAcceleratorImpl::UpdateRollback {
    ZubPCStringRepository strings;
    uint64_t pointCount = 0;
    uint32_t acceleratorChunkSize = 0;
    uint64_t acceleratorNodes = 0;
};

HRESULT ZubPCAcceleratorImpl::InstanciateUpdateAuxiliaryBuilder(zubpc::CoordinateSystem cs) {
    m_builder.reset();
    // The scan is placed in the grid of the cloud being updated; any other kind of cloud has none.
    auto* owner = GetMainCloud() && GetMainCloud()->GetAccelType() == 1
                      ? dynamic_cast<ZubPCAcceleratorImpl*>(GetMainCloud())
                      : nullptr;
    std::unique_ptr<ZubPCUpdateAuxiliaryOwner> view;
    if (owner) view = std::make_unique<AcceleratorUpdateOwner>(*owner);
    m_builder.reset(ZubPCCreateUpdateAuxiliaryBuilder(const_cast<ZubPCMetaDataInfo*>(&GetMetaDataInfo()),
                                                      GetDataRepository().get(), cs, std::move(view)));
    if (!m_builder) return ZUBPCBUILDER_E_INSTANTIATION_FAIL;
    // As in a build: the scan's records stay in memory while the budget holds them.
    m_builder->UseSettings(&GetSettings());
    return S_OK;
}

// ---- checks and the Morton seed ----

HRESULT ZubPCAcceleratorImpl::CheckUpdatable(std::vector<ZubIndexChunk>* chunks) {
    if (!IsAttached()) return ZUBPCIMPL_E_NO_REPOSITORY;
    ZubPCStreamUniqueLock lock(GetDataRepository().get(), kAllStreams, zubpc::STREAM_SHARED_READER);
    if (!chunks) {
        ZUB_RETURN_IF_FAILED(lock.TryLock(false));
        std::vector<ZubIndexChunk> local;
        if (FAILED(SyncHeader(local))) return ZUBPCIMPL_E_ABORT;
    }
    const ZubPCAcceleratorContainer* accelerator = GetAcceleratorContainer();
    if (!accelerator) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    if (IsLegacyAcceleratorKind(accelerator->GetChunkType()) || !GetUpdateIterationCache()) return ZUBPCIMPL_E_ABORT;
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::EnsureMortonSeed(std::vector<ZubIndexChunk>* chunks) {
    if (HasMortonSeed()) return S_FALSE;
    if (!IsAttached()) return ZUBPCIMPL_E_NO_REPOSITORY;
    ZubPCStreamUniqueLock shared(GetDataRepository().get(), kAllStreams, zubpc::STREAM_SHARED_READER);
    std::vector<ZubIndexChunk> local;
    std::vector<ZubIndexChunk>* list = chunks;
    if (!chunks) {
        ZUB_RETURN_IF_FAILED(shared.TryLock(true));
        if (FAILED(SyncHeader(local))) return ZUBPCIMPL_E_ABORT;
        list = &local;
    }
    if (HasMortonSeed()) return S_FALSE;  // another process wrote it
    ZubPCStreamUniqueLock write(GetDataRepository().get(), kAllStreams, zubpc::STREAM_READ_WRITE);
    ZUB_RETURN_IF_FAILED(write.TryLock(true));
    ZUB_RETURN_IF_FAILED(ComputeMortonSeed());
    const HRESULT hr = SaveHeader(list);
    if (FAILED(hr)) {
        UnsetMortonSeed();  // what the index does not hold is not kept
        return hr;
    }
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::ComputeMortonSeed() {
    double min[3], max[3];
    ZUB_RETURN_IF_FAILED(ComputeFirstIterationBoundingBox(min, max));
    const double seed[6] = {min[0], max[0], min[1], max[1], min[2], max[2]};
    SetMortonSeed(seed);
    return S_OK;
}

// ---- setup and validation ----

HRESULT ZubPCAcceleratorImpl::SetupUpdateUntilAuxiliaryInitialization(UpdateGuard& guard) {
    if (!IsAttached()) return ZUBPCIMPL_E_NO_REPOSITORY;
    ZUB_RETURN_IF_FAILED(
        guard.ResetLock(GetDataRepository().get(), kAllStreams, zubpc::STREAM_READ_WRITE).TryLock(true));
    std::vector<ZubIndexChunk>& rejected = guard.GetRejected();
    ZUB_RETURN_IF_FAILED(SyncHeader(rejected));
    ZUB_RETURN_IF_FAILED(CheckUpdatable(&rejected));
    ZUB_RETURN_IF_FAILED(EnsureMortonSeed(&rejected));
    auto newerRecords = [&] {
        const ZubPCUpdateIterationContainer* container = GetUpdateIterationContainer();
        return container && container->GetVersion() > ZubPCUpdateIteration::MAX_VERSION;
    };
    if (newerRecords()) return ZUBPCUPDATER_E_ABORT;
    ZUB_RETURN_IF_FAILED(SetUpdateIteration(GetUpdateIterationCount() - 1, false));
    if (!GetLODNodeCache()) ZUB_RETURN_IF_FAILED(BuildLOD(false, false));
    if (newerRecords()) return ZUBPCUPDATER_E_ABORT;
    if (!guard.StartNewIteration(5, GetUpdateIterationCache())) return ZUBPCUPDATER_E_ITER_CREATION_FAIL;
    ZubPCAcceleratorImpl* auxiliary = CreateAcceleratorImpl(GetUsage());
    if (!auxiliary) return ZUBPCUPDATER_E_OUTOFMEMORY;
    guard.ResetAuxiliary(auxiliary);
    ZubPCIStorage* storage = GetDataRepository()->GetStorage();
    if (!storage) return ZUBPCIMPL_E_NO_REPOSITORY;
    ZubPCIStorage* sub = storage->CreateSubStorage(JexUnicodeString(JexUuid().ToString()));
    if (!sub) return ZUBPCIMPL_E_NO_REPOSITORY;
    guard.ResetStorage(sub);
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::ValidateUpdateAuxiliaryInitialization(const UpdateGuard& guard) {
    const ZubPCUpdateIteration* record = guard.GetNewIteration();
    if (!record) return ZUBPCUPDATER_E_ABORT;
    // Not a number and infinity are refused like 0: every distance of the update derives from it.
    const double resolution = record->GetUpdateConfig().GetResolutionDistance();
    if (!(resolution > 0.0) || !std::isfinite(resolution)) return ZUBPCUPDATER_E_BAD_RESOLUTION;
    const ZubPointCloudImpl* auxiliary = guard.GetAuxiliary();
    if (!auxiliary || auxiliary->GetAccelType() != 1) return ZUBPCUPDATER_E_ABORT;
    if (!GetStringRepository().IsStringPrefixOf(auxiliary->GetStringRepository()) ||
        !GetStringRepository().IsRegMetaSubsetOf(auxiliary->GetStringRepository()))
        return ZUBPCUPDATER_E_INCOMPATIBLE_STRING_REPOSITORY;
    return S_OK;
}

// ---- the merge and its publication ----

HRESULT ZubPCAcceleratorImpl::ReloadLODForIteration(uint64_t index, HRESULT& lodCacheResult, HRESULT& lodNodeResult) {
    lodCacheResult = S_FALSE;
    lodNodeResult = S_FALSE;
    if (!m_lodNodeCache) {
        lodNodeResult = ZUBPCUPDATER_E_NO_LOD_NODE_CACHE;
        return S_OK;
    }
    if (m_lodCache) {
        lodCacheResult = SuspendLODCache(*m_lodCache);
        if (FAILED(lodCacheResult)) return lodCacheResult;
    }
    ZubPCUpdateIteration record;
    lodNodeResult = GetUpdateIterationCache().GetUpdateIteration(index, record);
    if (SUCCEEDED(lodNodeResult)) lodNodeResult = m_lodNodeCache->LoadIteration(record.GetLODPayload(), true);
    if (FAILED(lodNodeResult)) return lodNodeResult;
    if (m_lodCache) ResumeLODCache(*m_lodCache);
    return S_OK;
}

void ZubPCAcceleratorImpl::SaveUpdateRollback(UpdateRollback& rollback) const {
    rollback.strings = GetStringRepository();
    rollback.pointCount = GetIndexHeader().pointCount;
    rollback.acceleratorChunkSize = GetIndexHeader().acceleratorChunkSize;
    const ZubPCAcceleratorContainer* accelerator = GetAcceleratorContainer();
    rollback.acceleratorNodes = accelerator ? accelerator->GetHeader().nodeCount : 0;
}

void ZubPCAcceleratorImpl::ApplyUpdateRollback(UpdateRollback& rollback) {
    GetStringRepository() = std::move(rollback.strings);
    GetIndexHeader().pointCount = rollback.pointCount;
    GetIndexHeader().acceleratorChunkSize = rollback.acceleratorChunkSize;
    // Records appended by the merge lie beyond every committed iteration; they are dropped.
    if (ZubPCAcceleratorContainer* accelerator = GetAcceleratorContainer()) {
        const uint64_t now = accelerator->GetHeader().nodeCount;
        if (now > rollback.acceleratorNodes) accelerator->Truncate(now - rollback.acceleratorNodes);
    }
}

HRESULT ZubPCAcceleratorImpl::BuildUpdateLOD(uint64_t iteration, ZubPCUpdateIteration& record,
                                             ZubPCUpdaterObserver* observer) {
    if (!IsAttached()) return ZUBPCLOD_E_NO_REPOSITORY;
    ZubPCLODContainer* container = GetLODContainer();
    if (!container) return ZUBPCLOD_E_NO_LOD_CONTAINER;
    ZubPCUpdItrLODPayload payload;
    if (iteration > 0) payload.offset = GetUpdateIterationCache().GetUpdItrLODPayload(iteration - 1).endOffset;
    payload.endOffset = payload.offset;
    ZubPCLODNodeCacheBuilder builder(*this, *GetDataRepository(), container);
    ZUB_RETURN_IF_FAILED(builder.BuildIteration(iteration, payload, observer));
    record.SetLODPayload(payload);
    return S_OK;
}

HRESULT ZubPCAcceleratorImpl::DoUpdateCompute(UpdateGuard& guard, ZubPCUpdaterObserver* observer) {
    const uint64_t total = GetAllUpdateIterationPointCount();
    ZubPointCloudImpl* auxiliary = guard.GetAuxiliary();
    ZubPCUpdateIteration* record = guard.GetNewIteration();
    if (!auxiliary || auxiliary->GetAccelType() != 1 || !record) return ZUBPCUPDATER_E_ABORT;
    const ZubPCUpdateHooks& hooks = ZubPCGetUpdateHooks();
    if (!hooks.runUpdater) return ZUBPCUPDATER_E_NOTIMPL;
    UpdateRollback rollback;
    SaveUpdateRollback(rollback);
    if (const HRESULT merged = hooks.runUpdater(*this, *record, true, *auxiliary, observer); merged != S_OK) {
        ApplyUpdateRollback(rollback);
        return merged;
    }

    const uint64_t i = GetUpdateIterationCount();
    SavedIteration saved;
    GetSeedPlacement(saved.seedCode, saved.seedLevel);
    saved.iteration = m_currentIteration;
    HRESULT nodeResult = S_FALSE, pageResult = S_FALSE, lodCacheResult = S_FALSE, lodNodeResult = S_FALSE;
    std::set<uint64_t> removed, added;
    bool lodStarted = false;
    // Every switch of the caches, and its rollback, runs under the mutex, as a version switch does.
    auto fail = [&](HRESULT lodNode) {
        HRESULT hr;
        {
            std::lock_guard lock(GetMutex());
            hr = RestoreIteration(saved, nodeResult, pageResult, lodCacheResult, lodNode);
            ApplyDirtyChanges(saved.iteration, added, removed);
            UpdateTimeStampDirtyPC();
        }
        if (lodStarted) RemoveIterationLODStreams(*this, i);
        if (m_lodCache) ResumeLODCache(*m_lodCache);
        ApplyUpdateRollback(rollback);
        return hr;
    };
    {
        std::lock_guard lock(GetMutex());
        // The LOD cache reads the octree nodes: it is stopped before they change.
        if (m_lodCache) lodCacheResult = SuspendLODCache(*m_lodCache);
        if (SUCCEEDED(lodCacheResult)) ShowIterationTables(i, removed, added, nodeResult, pageResult);
    }
    if (FAILED(lodCacheResult) || FAILED(nodeResult) || FAILED(pageResult)) return fail(lodNodeResult);
    // The levels of detail of the new iteration are built outside the mutex.
    lodStarted = true;
    lodNodeResult = BuildUpdateLOD(i, *record, observer);
    if (FAILED(lodNodeResult)) return fail(lodNodeResult);
    HRESULT reloaded;
    {
        std::lock_guard lock(GetMutex());
        // Without a LOD node cache the reload answers S_OK and only its LOD node result tells.
        reloaded = ReloadLODForIteration(i, lodCacheResult, lodNodeResult);
        if (SUCCEEDED(reloaded)) ApplyDirtyChanges(i, removed, added);
    }
    if (FAILED(reloaded)) return fail(FAILED(lodNodeResult) ? lodNodeResult : S_OK);
    if (m_lodCache) ResumeLODCache(*m_lodCache);  // also when there was no LOD node cache to reload

    // Point sizes of the new points; their failure does not undo the update.
    const ZubPCOperatorHooks& operators = ZubPCGetOperatorHooks();
    if (GetLODNodeCache() && GetMetaDataSize("DEF_COLOR") != 0 && operators.computePointSizes)
        operators.computePointSizes(*this, GetLODNodeCache()->GetSpacing(), total, observer);

    GetStringRepository() = auxiliary->GetStringRepository();
    // The record keeps no pointer to the caller's editable area once the update is over.
    record->SetUpdateInput(zubpc::UpdateInput());
    HRESULT hr = CommitStringRepository();
    if (SUCCEEDED(hr)) hr = GetUpdateIterationCache().CommitNewIteration();
    if (FAILED(hr)) {
        // Nothing is committed: the caches go back to the version shown before, the LOD nodes too.
        lodNodeResult = hr;
        const HRESULT restored = fail(hr);
        return FAILED(restored) && restored != hr ? restored : hr;
    }
    guard.ReleaseNewIteration();
    UpdateTimeStampDirtyPC();
    // The iteration is committed from here on; only the index can still fail to be written.
    ZUB_RETURN_IF_FAILED(SaveHeader(&guard.GetRejected()));
    if (observer) {
        observer->Begin(1, ZubPCBuilderObserver::kUpdateCommitted);
        observer->Update(1);
        observer->End(HRESULT{0});
    }
    return S_OK;
}
