#pragma once
// Whether a repository written by an older version of the library must be brought up to date, and
// the migration itself.
#include <cstdint>

#include "core/zubpc_export.h"
#include "host/hresult.h"

class ZubPCIDataRepository;

class ZUBPC_API ZubPCDataRepositoryMigration {
public:
    // S_OK when the repository must be migrated, S_FALSE when it need not, a failure otherwise.
    static HRESULT NeedsMigration(ZubPCIDataRepository* repository, uint32_t usage);
    // Opens the repository with a temporary cloud, whose attachment converts the legacy layout,
    // upgrades legacy accelerator tables, builds missing levels of detail and saves the index; the
    // caller keeps the repository. S_OK once opened; a repository without an index answers
    // ZUBPCIMPL_E_NO_REPOSITORY.
    static HRESULT Migrate(ZubPCIDataRepository* repository, uint32_t usage);

    // The attachment that Migrate runs. The point-cloud layer installs it when the library loads,
    // because clouds live above this layer. Without it Migrate converts only the legacy layout and
    // answers ZUBPCIMPL_E_NO_POINTCLOUD_IMPL for content that needs a cloud to be brought up to date.
    using Attacher = HRESULT (*)(ZubPCIDataRepository& repository, uint32_t usage);
    static void SetAttacher(Attacher attacher);
};
