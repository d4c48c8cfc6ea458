#include "core/repository_migration.h"

#include <atomic>
#include <memory>

#include "core/accelerator_container.h"
#include "core/content_index.h"
#include "core/data_repository.h"
#include "core/lod_container.h"
#include "core/result_codes.h"
#include "core/stream_locks.h"
#include "core/streams.h"
#include "core/update_iteration_container.h"

namespace {

HRESULT ParseExisting(ZubPCIDataRepository& repository, uint32_t usage, ZubContentIndex& index) {
    const HRESULT hr = index.ParseContentIndex(repository, usage);
    if (hr == S_FALSE) return ZUBPCIMPL_E_NO_REPOSITORY;
    return hr;
}

// What the parsed content still lacks: S_OK when an upgrade or a LOD build is due.
HRESULT ContentNeedsUpgrade(const ZubContentIndex& index) {
    const ZubChunkSelection& s = index.selection;
    if (!s.accelerator) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    if (!s.positions) return ZUBPCIMPL_E_NO_POS_CONT;
    const uint32_t type = s.accelerator->GetChunkType();
    if (type == zubpc::CHUNK_ACCEL_V1 || type == zubpc::CHUNK_ACCEL_V2 || !s.lod) return S_OK;
    const int16_t expected = s.iterations ? s.iterations->GetLODVersion() : 0;
    if (s.lod->GetHeader().subVersion < expected) return ZUBPCLOD_E_ABORT;
    return S_FALSE;
}

}  // namespace

HRESULT ZubPCDataRepositoryMigration::NeedsMigration(ZubPCIDataRepository* repository, uint32_t usage) {
    if (!repository) return ZUBPCIMPL_E_NO_REPOSITORY;
    // The reader's mode keeps no writer out; it only proves the name can be locked.
    ZubPCStreamUniqueLock lock(repository, JexUnicodeString(ZubPCIDataRepository::GLOBAL_KEYNAME),
                               zubpc::STREAM_SHARED_READER);
    ZUB_RETURN_IF_FAILED(lock.TryLock(false));
    const std::unique_ptr<ZubPCInputStream> dedicated(repository->CreateIndexInputStream());
    if (!dedicated && repository->StreamExists(ZubContentIndex::kLegacyIndexName) == S_OK) return S_OK;
    ZubContentIndex index;
    ZUB_RETURN_IF_FAILED(ParseExisting(*repository, usage, index));
    ZUB_RETURN_IF_FAILED(repository->SetRepositoryInformation(index.repositoryInformation));
    return ContentNeedsUpgrade(index);
}

namespace {
std::atomic<ZubPCDataRepositoryMigration::Attacher> g_attacher{nullptr};
}  // namespace

void ZubPCDataRepositoryMigration::SetAttacher(Attacher attacher) { g_attacher.store(attacher); }

HRESULT ZubPCDataRepositoryMigration::Migrate(ZubPCIDataRepository* repository, uint32_t usage) {
    if (!repository) return ZUBPCIMPL_E_NO_REPOSITORY;
    if (const Attacher attach = g_attacher.load()) {
        const HRESULT hr = attach(*repository, usage);
        return hr == S_FALSE ? ZUBPCIMPL_E_NO_REPOSITORY : hr;
    }
    ZubPCStreamUniqueLock lock(repository, JexUnicodeString(ZubPCIDataRepository::GLOBAL_KEYNAME),
                               zubpc::STREAM_READ_WRITE);
    ZUB_RETURN_IF_FAILED(lock.TryLock(true));
    ZubContentIndex index;
    ZUB_RETURN_IF_FAILED(ParseExisting(*repository, usage, index));
    ZUB_RETURN_IF_FAILED(repository->SetRepositoryInformation(index.repositoryInformation));
    const HRESULT needs = ContentNeedsUpgrade(index);
    if (needs == S_FALSE) return S_OK;
    // Legacy tables and missing or stale levels of detail are rebuilt by an attached implementation.
    return needs == S_OK || needs == ZUBPCLOD_E_ABORT ? ZUBPCIMPL_E_NO_POINTCLOUD_IMPL : needs;
}
