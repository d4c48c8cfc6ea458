// Attaching a repository to an implementation, detaching it, and keeping the loaded content in
// step with the "index" stream that other processes write.
#include <variant>

#include "builder/build_scratch.h"
#include "cloud/accelerator_impl.h"
#include "cloud/point_cloud_impl.h"
#include "core/accelerator_container.h"
#include "core/content_diff.h"
#include "core/data_repository.h"
#include "core/lod_container.h"
#include "core/metadata_containers.h"
#include "core/overwrite_guard.h"
#include "core/result_codes.h"
#include "core/storage.h"
#include "core/stream_locks.h"
#include "core/string_repository_container.h"
#include "core/update_iteration_container.h"

namespace {

const JexUnicodeString kAllStreams(ZubPCIDataRepository::GLOBAL_KEYNAME);

// The bytes of the "index" stream as they are now (empty when there is none). Attaching compares
// them before it rewrites the index, so that a write of another process is never overwritten.
std::vector<uint8_t> ReadIndexBytes(ZubPCIDataRepository& repository) {
    std::vector<uint8_t> bytes;
    std::unique_ptr<ZubPCInputStream> in(repository.CreateIndexInputStream());
    if (!in) in.reset(repository.CreateInputStream(ZubPCIDataRepository::INDEX_STREAM_NAME));
    if (!in || FAILED(in->Open())) return bytes;
    const uint64_t size = in->GetSize();
    bytes.resize(static_cast<size_t>(size));
    if (size && in->Read(bytes.data(), size) != static_cast<int64_t>(size)) bytes.clear();
    in->Close();
    return bytes;
}

// Parses the index for an attachment and keeps the bytes that the index held when it was loaded.
// They are read before the parse: a write of another process during the parse then makes the
// later comparison fail (the index is not rewritten) instead of being overwritten. When there was
// no "index" before, the parse may have made one from the legacy layout; its bytes count then.
HRESULT ParseForAttach(ZubPCIDataRepository& repository, zubpc::Usage usage, ZubContentIndex& index,
                       std::vector<uint8_t>& bytes) {
    bytes = ReadIndexBytes(repository);
    const HRESULT parsed = index.ParseContentIndex(repository, usage);
    if (SUCCEEDED(parsed) && bytes.empty()) bytes = ReadIndexBytes(repository);
    return parsed;
}

// What a killed build left behind (the staged streams of a rebuild, its scratch streams) is
// removed before the index is read, while no other party writes the repository: a build holds the
// write lock from before its first stream to its end, so the lock is free only when no build runs.
void RecoverAbandonedBuild(ZubPCIDataRepository& repository) {
    if (ZubPCOverwriteGuard::IsSetOn(repository)) return;  // a build of this process works on it
    if (!ZubPCOverwriteGuard::HasStagedStreams(repository) && !zubpc::builder::HasScratchStreams(repository)) return;
    ZubPCStreamUniqueLock write(&repository, kAllStreams, zubpc::STREAM_READ_WRITE);
    if (FAILED(write.TryLock(true))) return;
    // What either cannot finish, the next attachment retries.
    ZubPCOverwriteGuard::Recover(repository);
    zubpc::builder::RemoveScratchStreams(repository);
}

// Whether the repository still holds the index that an attachment loaded, with nothing being
// published: otherwise a rebuild may have replaced streams while they were read.
bool StillTheLoadedIndex(ZubPCIDataRepository& repository, const std::vector<uint8_t>& loaded) {
    return !ZubPCOverwriteGuard::IsPublishing(repository) && ReadIndexBytes(repository) == loaded;
}

}  // namespace

HRESULT ZubPointCloudImpl::s_AttachDataRepository(ZubPointCloud& facade, std::shared_ptr<ZubPCIDataRepository> repository) {
    ZubPointCloudImpl* impl = facade.GetImpl();
    if (!repository) {
        if (impl) impl->DestroyDataRepository();
        return S_FALSE;
    }
    RecoverAbandonedBuild(*repository);
    ZubPCStreamUniqueLock shared(repository.get(), kAllStreams, zubpc::STREAM_SHARED_READER);
    ZUB_RETURN_IF_FAILED(shared.TryLock(true));
    ZubContentIndex index;
    std::vector<uint8_t> indexBytes;
    const HRESULT parsed = ParseForAttach(*repository, facade.GetUsage(), index, indexBytes);
    if (FAILED(parsed)) return parsed;
    if (!impl || impl->GetAccelType() != 1) {
        facade.SetImpl(CreateAcceleratorImpl(facade.GetUsage()));
        impl = facade.GetImpl();
        if (!impl) return ZUBPCIMPL_E_OUTOFMEMORY;
    }
    return impl->AttachSteps(std::move(repository), index, parsed == S_FALSE, indexBytes);
}

HRESULT ZubPointCloudImpl::AttachDataRepository(std::shared_ptr<ZubPCIDataRepository> repository) {
    if (!repository) {
        DestroyDataRepository();
        return S_FALSE;
    }
    RecoverAbandonedBuild(*repository);
    ZubPCStreamUniqueLock shared(repository.get(), kAllStreams, zubpc::STREAM_SHARED_READER);
    ZUB_RETURN_IF_FAILED(shared.TryLock(true));
    ZubContentIndex index;
    std::vector<uint8_t> indexBytes;
    const HRESULT parsed = ParseForAttach(*repository, m_usage, index, indexBytes);
    if (FAILED(parsed)) return parsed;
    return AttachSteps(std::move(repository), index, parsed == S_FALSE, indexBytes);
}

HRESULT ZubPointCloudImpl::AttachSteps(std::shared_ptr<ZubPCIDataRepository> repository, ZubContentIndex& index,
                                       bool isNew, const std::vector<uint8_t>& indexBytes) {
    if (!isNew) ZUB_RETURN_IF_FAILED(repository->SetRepositoryInformation(index.repositoryInformation));
    std::lock_guard lock(m_mutex);
    if (IsAttached()) UnsafeDestroyDataRepository();
    SetDataRepository(std::move(repository));
    HRESULT hr = InstantiateCache();
    if (FAILED(hr)) {
        UnsafeDestroyDataRepository();
        return hr;
    }
    UpdateTimeStampDirtyPC();
    if (isNew) return S_FALSE;
    std::vector<uint8_t> loaded = indexBytes;
    hr = LoadExisting(index, loaded);
    // A reader that attached while a rebuild published its streams may have read some of them
    // under the old index: it answers the lock failure instead of what it made of them.
    if (hr != ZUBPCIMPL_E_ABORT && !StillTheLoadedIndex(*GetDataRepository(), loaded))
        hr = ZUBPCREPOSITORY_E_LOCK_FAIL;
    if (FAILED(hr)) UnsafeDestroyDataRepository();
    return hr;
}

// Steps of an attachment to a repository that has an index; the caller holds the mutex. When the
// attachment rewrites the index, `indexBytes` becomes what it wrote.
HRESULT ZubPointCloudImpl::LoadExisting(ZubContentIndex& index, std::vector<uint8_t>& indexBytes) {
    ZubPCIDataRepository& repository = *GetDataRepository();
    ZubContentManager::UpgradeGuard guard(repository);
    HRESULT hr = TryUpgradeChunkSelection(index.selection, guard);
    if (FAILED(hr)) return hr;
    std::vector<ZubIndexChunk> unmanaged = index.selection.unmanagedChunks;
    const bool needsLOD = index.selection.NeedsRebuildLOD();
    ZUB_RETURN_IF_FAILED(LoadFromIndex(std::move(index)));
    ZubPCStreamUniqueLock write(&repository, kAllStreams, zubpc::STREAM_READ_WRITE);
    if (needsLOD) {
        // The levels of detail are written like any other stream: under the write lock, which also
        // keeps their scratch streams from looking abandoned to another attachment.
        ZUB_RETURN_IF_FAILED(write.TryLock(false));
        ZubPCLODContainer* built = nullptr;
        ZUB_RETURN_IF_FAILED(UnsafeBuildLODContainer(built, nullptr));
        if (!built) return ZUBPCIMPL_E_NO_LOD_CONT;
        ZUB_RETURN_IF_FAILED(AddLODContainer(std::unique_ptr<ZubPCLODContainer>(built)));
        ZUB_RETURN_IF_FAILED(InstantiateLODNodeCache(*GetLODContainer()));
        guard.upgraded = true;
    }
    if (guard.upgraded) {
        // Another process may have written since the parse: the index is rewritten only while it
        // still holds what was loaded.
        if (!write.IsLocked()) ZUB_RETURN_IF_FAILED(write.TryLock(false));
        if (ReadIndexBytes(repository) != indexBytes) return ZUBPCIMPL_E_ABORT;
        ZUB_RETURN_IF_FAILED(SaveHeader(&unmanaged));
        indexBytes = ReadIndexBytes(repository);
    }
    ZUB_RETURN_IF_FAILED(guard.Release());
    const uint64_t count = GetUpdateIterationCount();
    if (count > 0) ZUB_RETURN_IF_FAILED(UnsafeSetUpdateIteration(count - 1));
    return S_OK;
}

void ZubPointCloudImpl::DestroyDataRepository() {
    if (!IsAttached()) return;
    std::lock_guard lock(m_mutex);
    UnsafeDestroyDataRepository();
}

void ZubPointCloudImpl::UnsafeDestroyDataRepository() {
    DerivedUnsafeDestroyDataRepository();
    UnsafeResetICPointCloudInfo();
    m_importLock.reset();  // an import left open ends with the repository
    SetDataRepository(nullptr);
}

void ZubPointCloudImpl::UnsafeResetICPointCloudInfo() {
    DerivedUnsafeResetICPointCloudInfo();
    m_iterationCache.DetachContainer();
    m_strings.Clear();
    m_seedCode = 0;
    m_seedLevel = -1;
    m_currentIteration = 0;
    UpdateTimeStampDirtyPC();
    m_importMetadataLock = false;
    m_refusedRegistration = false;
    Reset();
}

HRESULT ZubPointCloudImpl::ResetICPointCloudInfo() {
    if (!IsAttached()) return ZUBPCIMPL_E_NO_REPOSITORY;
    if (!HoldsPoints()) return S_FALSE;
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return ZUBPCIMPL_E_LOCK_FAIL;
    UnsafeResetICPointCloudInfo();
    return InstantiateCache();
}

HRESULT ZubPointCloudImpl::LoadFromIndex(ZubContentIndex&& index) {
    ZUB_RETURN_IF_FAILED(ZubContentManager::LoadFromIndex(std::move(index)));
    ZubPCAcceleratorContainer* accel = GetAcceleratorContainer();
    if (!accel) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    ZUB_RETURN_IF_FAILED(InstantiateNodeCache(*accel, accel->GetChunkType(), false));
    if (ZubPCUpdateIterationContainer* iterations = GetUpdateIterationContainer())
        ZUB_RETURN_IF_FAILED(LoadUpdateIterationCache(*iterations));
    if (ZubPCLODContainer* lod = GetLODContainer()) ZUB_RETURN_IF_FAILED(InstantiateLODNodeCache(*lod));
    if (ZubPCStringRepositoryContainer* strings = GetStringRepositoryContainer())
        ZUB_RETURN_IF_FAILED(LoadStringRepository(*strings));
    return m_iterationCache.Initialize(*this, IsUpdateAuxiliary());
}

HRESULT ZubPointCloudImpl::LoadUpdateIterationCache(ZubPCUpdateIterationContainer& container) {
    const HRESULT hr = m_iterationCache.AttachContainer(container);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT ZubPointCloudImpl::LoadStringRepository(ZubPCStringRepositoryContainer& container) {
    m_strings.Clear();
    const HRESULT hr = container.LoadFromStream(m_strings);
    if (FAILED(hr)) m_strings.Clear();
    return hr;
}

// ---- synchronisation ----

HRESULT ZubPointCloudImpl::SyncHeader(std::vector<ZubIndexChunk>& chunks) {
    if (!IsAttached()) return ZUBPCIMPL_E_NO_REPOSITORY;
    chunks.clear();
    ZubContentIndex index;
    const HRESULT parsed = index.ParseContentIndex(*GetDataRepository(), m_usage);
    if (FAILED(parsed) || parsed == S_FALSE) return parsed;
    chunks = std::move(index.selection.unmanagedChunks);
    index.selection.unmanagedChunks.clear();
    ZubContentDiff diff;
    ZUB_RETURN_IF_FAILED(PreviewSyncWithIndex(std::move(index), diff));
    PostCommitSyncActions actions;
    ZUB_RETURN_IF_FAILED(ValidatePreview(diff, actions));
    ZUB_RETURN_IF_FAILED(CommitSyncWithSelection(std::move(diff)));
    if (actions.reinstantiateNodeCache) {
        ZubPCAcceleratorContainer* accel = GetAcceleratorContainer();
        if (!accel) return ZUBPCIMPL_E_NO_ACCEL_CONT;
        ZUB_RETURN_IF_FAILED(InstantiateNodeCache(*accel, accel->GetChunkType(), true));
    }
    if (actions.reattachIterationContainer && GetUpdateIterationContainer())
        ZUB_RETURN_IF_FAILED(m_iterationCache.AttachContainer(*GetUpdateIterationContainer()));
    if (actions.reinitialiseIterationCache) ZUB_RETURN_IF_FAILED(m_iterationCache.Initialize(*this, IsUpdateAuxiliary()));
    if (actions.instantiateLODNodeCache && GetLODContainer())
        ZUB_RETURN_IF_FAILED(InstantiateLODNodeCache(*GetLODContainer()));
    if (actions.stringRepository) m_strings = std::move(*actions.stringRepository);
    return S_OK;
}

namespace {

using Diff = ZubContentDiff;
bool Unchanged(const Diff::change_type& c) { return std::holds_alternative<std::monostate>(c); }
template <typename T>
bool Is(const Diff::change_type& c) {
    return std::holds_alternative<T>(c);
}

bool IsLegacyAccelerator(const ZubPCContainer* c) {
    if (!c) return false;
    const uint32_t t = c->GetChunkType();
    return t == zubpc::CHUNK_ACCEL_V1 || t == zubpc::CHUNK_ACCEL_V2 || t == zubpc::CHUNK_ACCEL_V3 ||
           t == zubpc::CHUNK_ACCEL_V4;
}

// The string repository that a new string-repository container carries.
HRESULT LoadStrings(const ZubPCContainer* added, std::unique_ptr<ZubPCStringRepository>& out) {
    auto* container = dynamic_cast<const ZubPCStringRepositoryContainer*>(added);
    if (!container) return ZUBPCIMPL_E_UNEXPECTED_CONT;
    std::unique_ptr<ZubPCContainer> copy(container->Clone());
    auto* reader = dynamic_cast<ZubPCStringRepositoryContainer*>(copy.get());
    if (!reader) return ZUBPCIMPL_E_OUTOFMEMORY;
    auto strings = std::make_unique<ZubPCStringRepository>();
    ZUB_RETURN_IF_FAILED(reader->LoadFromStream(*strings));
    out = std::move(strings);
    return S_OK;
}

}  // namespace

HRESULT ZubPointCloudImpl::ValidatePreview(const ZubContentDiff& diff, PostCommitSyncActions& actions) {
    actions = PostCommitSyncActions{};
    const bool accelReplaced = Is<Diff::replacement_type>(diff.accelerator);
    if (Is<Diff::addition_type>(diff.accelerator) || Is<Diff::removal_type>(diff.accelerator))
        return ZUBPCIMPL_E_UNEXPECTED_CONT;
    if (accelReplaced) {
        const auto& r = std::get<Diff::replacement_type>(diff.accelerator);
        if (!IsLegacyAccelerator(r.loaded) || !IsLegacyAccelerator(r.added.get())) return ZUBPCIMPL_E_UNEXPECTED_CONT;
        actions.reinstantiateNodeCache = true;
        actions.reinitialiseIterationCache = true;
    }
    if (accelReplaced && !Unchanged(diff.iterations)) return ZUBPCIMPL_E_ABORT;
    if (Is<Diff::update_type>(diff.iterations)) {
        actions.reattachIterationContainer = true;
        actions.reinitialiseIterationCache = true;
    } else if (!Unchanged(diff.iterations)) {
        return ZUBPCIMPL_E_UNEXPECTED_CONT;
    }
    if (Is<Diff::addition_type>(diff.lod)) {
        actions.instantiateLODNodeCache = true;
    } else if (!Unchanged(diff.lod)) {
        return ZUBPCIMPL_E_UNEXPECTED_CONT;
    }
    if (Is<Diff::addition_type>(diff.stringRepository)) {
        ZUB_RETURN_IF_FAILED(LoadStrings(std::get<Diff::addition_type>(diff.stringRepository).added.get(),
                                         actions.stringRepository));
    } else if (Is<Diff::replacement_type>(diff.stringRepository)) {
        ZUB_RETURN_IF_FAILED(LoadStrings(std::get<Diff::replacement_type>(diff.stringRepository).added.get(),
                                         actions.stringRepository));
        if (!m_strings.IsStringPrefixOf(*actions.stringRepository) ||
            !m_strings.IsRegMetaSubsetOf(*actions.stringRepository))
            return ZUBPCIMPL_E_ABORT;
    } else if (!Unchanged(diff.stringRepository)) {
        return ZUBPCIMPL_E_UNEXPECTED_CONT;
    }
    for (const auto& change : diff.metadata) {
        if (Is<Diff::replacement_type>(change)) return ZUBPCIMPL_E_ABORT;
        if (Is<Diff::removal_type>(change) || Is<Diff::update_type>(change)) return ZUBPCIMPL_E_UNEXPECTED_CONT;
    }
    return S_OK;
}

HRESULT ZubPointCloudImpl::SetUpdateIteration(uint64_t iteration, bool force) {
    if (iteration >= GetUpdateIterationCount()) return ZUBPCITERATION_E_INVALID_INDEX;
    if (iteration == m_currentIteration && !force) return S_FALSE;
    std::lock_guard lock(m_mutex);
    return UnsafeSetUpdateIteration(iteration);
}

HRESULT ZubPointCloudImpl::SetUuid(const JexUuid& uuid) {
    std::lock_guard lock(m_mutex);
    if (!IsAttached() || !HoldsPoints()) {
        DoSetUuid(uuid);
        return S_OK;
    }
    // Lock, catch up with what other processes wrote, then set and save: no write is lost.
    ZubPCStreamUniqueLock write(GetDataRepository().get(), kAllStreams, zubpc::STREAM_READ_WRITE);
    ZUB_RETURN_IF_FAILED(write.TryLock(false));
    std::vector<ZubIndexChunk> chunks;
    ZUB_RETURN_IF_FAILED(SyncHeader(chunks));
    DoSetUuid(uuid);
    return SaveHeader(&chunks);
}
