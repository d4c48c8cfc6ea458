#pragma once
// The in-memory table of contents of one repository and the owner of its containers: one
// accelerator, at most one update-iteration, one LOD and one string-repository container, and one
// metadata container per per-point attribute. It keeps the record layout in step with the metadata
// containers, holds the repository's UUID, the Morton seed and a copy of the index header, and
// writes the "index" stream.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/content_index.h"
#include "core/metadata_info.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "host/unicode_string.h"
#include "host/uuid.h"

class ZubPCIDataRepository;
class ZubPCAcceleratorContainer;
class ZubPCUpdateIterationContainer;
class ZubPCLODContainer;
class ZubPCStringRepositoryContainer;
class ZubPCMetaDataContainer;
class ZubPCContainer;
class ZubContentDiff;

class ZUBPC_API ZubContentManager {
public:
    // Makes the streams written while upgrading a repository transactional: a guard destroyed while
    // still bound removes the new streams; Release removes the old ones once the new index is saved.
    class ZUBPC_API UpgradeGuard {
    public:
        UpgradeGuard() = default;
        explicit UpgradeGuard(ZubPCIDataRepository& repository) : m_repository(&repository) {}
        UpgradeGuard(UpgradeGuard&& other) noexcept;
        UpgradeGuard& operator=(UpgradeGuard&& other) noexcept;
        ~UpgradeGuard();

        void Reset(ZubPCIDataRepository& repository) { m_repository = &repository; }
        void AddNewStream2Commit(const JexUnicodeString& name) { m_commit.insert(name); }
        void AddOldStream2Cleanup(const JexUnicodeString& name) { m_cleanup.insert(name); }
        HRESULT Release();
        bool IsBound() const { return m_repository != nullptr; }

        bool upgraded = false;  // the index must be saved

    private:
        void Discard();

        ZubPCIDataRepository* m_repository = nullptr;  // not owned
        std::set<JexUnicodeString> m_commit;
        std::set<JexUnicodeString> m_cleanup;
    };

    ZubContentManager();
    virtual ~ZubContentManager();
    ZubContentManager(const ZubContentManager&) = delete;
    ZubContentManager& operator=(const ZubContentManager&) = delete;

    // Each takes ownership, also when it fails (the argument is then deleted).
    HRESULT AddAcceleratorContainer(std::unique_ptr<ZubPCAcceleratorContainer> container);
    HRESULT AddUpdateIterationContainer(std::unique_ptr<ZubPCUpdateIterationContainer> container);
    HRESULT AddLODContainer(std::unique_ptr<ZubPCLODContainer> container);
    HRESULT AddStringRepositoryContainer(std::unique_ptr<ZubPCStringRepositoryContainer> container);
    // `allowReserved` lets the library itself use the names it keeps for itself.
    HRESULT AddMetaDataContainer(std::unique_ptr<ZubPCMetaDataContainer> container, bool allowReserved);

    ZubPCAcceleratorContainer* GetAcceleratorContainer() const { return m_accelerator.get(); }
    ZubPCUpdateIterationContainer* GetUpdateIterationContainer() const { return m_iterations.get(); }
    ZubPCLODContainer* GetLODContainer() const { return m_lod.get(); }
    ZubPCStringRepositoryContainer* GetStringRepositoryContainer() const { return m_stringRepository.get(); }
    ZubPCMetaDataContainer* GetMetaDataContainer(const std::string& name) const;
    uint32_t GetMetaDataCount() const { return static_cast<uint32_t>(m_byName.size()); }
    // Ordered by chunk type, then by name.
    std::vector<std::string> GetMetaDataNames() const;
    uint32_t GetMetaDataSize(const std::string& name) const { return m_layout.GetMetaDataSize(name); }
    uint32_t GetMetaDataSize() const { return m_layout.GetTotalMetaDataSize(); }
    const ZubPCMetaDataInfo& GetMetaDataInfo() const { return m_layout; }
    bool IsRegisteredMetaData(const std::string& name) const { return m_layout.IsRegistered(name); }
    HRESULT RemoveMetaDataContainer(const std::string& name);
    void RemoveLODContainer();

    HRESULT GetMortonSeed(double (&seed)[6]) const;
    void SetMortonSeed(const double (&seed)[6]);
    void UnsetMortonSeed() { m_hasSeed = false; }
    bool HasMortonSeed() const { return m_hasSeed; }
    HRESULT GetUuid(JexUuid& uuid) const;
    void DoSetUuid(const JexUuid& uuid);
    bool HasUuid() const { return m_hasUuid; }

    const ZubContentIndexHeader& GetIndexHeader() const { return m_header; }
    ZubContentIndexHeader& GetIndexHeader() { return m_header; }
    const std::shared_ptr<ZubPCIDataRepository>& GetDataRepository() const { return m_repository; }
    void SetDataRepository(std::shared_ptr<ZubPCIDataRepository> repository) { m_repository = std::move(repository); }

    // Moves the parsed index's content into an empty manager.
    HRESULT LoadFromIndex(ZubContentIndex&& index);
    // Writes the index of this content, then the extra chunks (may be null).
    HRESULT SaveHeader(const std::vector<ZubIndexChunk>* extraChunks) const;
    // The index bytes SaveHeader writes.
    HRESULT SerializeIndex(const std::vector<ZubIndexChunk>* extraChunks, std::vector<uint8_t>& out) const;

    // Compares an index written by another process with the loaded content, without changing it.
    HRESULT PreviewSyncWithIndex(ZubContentIndex&& index, ZubContentDiff& diff);
    // Applies a previewed difference.
    HRESULT CommitSyncWithSelection(ZubContentDiff&& diff);

    void Reset();

protected:
    // The column of a formula-computed attribute (chunk type 0x200), not yet loaded. A manager of
    // this layer cannot evaluate formulas and answers ZUBPCIMPL_E_UNMANAGED_CONT_TYPE; the cloud,
    // which can, makes one on itself.
    virtual HRESULT CreateDynamicMetaDataContainer(std::unique_ptr<ZubPCMetaDataContainer>& out) const;

private:
    // An empty column for a metadata chunk of the index, of the chunk's kind.
    HRESULT CreateMetaDataContainer(const ZubIndexChunk& chunk, std::unique_ptr<ZubPCMetaDataContainer>& out) const;
    struct ByTypeThenName {
        bool operator()(const std::pair<uint32_t, std::string>& a, const std::pair<uint32_t, std::string>& b) const {
            return a.first != b.first ? a.first < b.first : a.second < b.second;
        }
    };
    using MetaDataSet = std::map<std::pair<uint32_t, std::string>, std::unique_ptr<ZubPCMetaDataContainer>, ByTypeThenName>;

    HRESULT InsertMetaData(std::unique_ptr<ZubPCMetaDataContainer> container);
    // Takes a container out of both sets; null when it is not in both.
    std::unique_ptr<ZubPCMetaDataContainer> RemoveMetaDataContainerNoDelete(const ZubPCMetaDataContainer* container);
    HRESULT LoadMetaDataChunk(const ZubIndexChunk& chunk);

    HRESULT PreviewSyncAcceleratorContainer(ZubContentIndex& index, ZubContentDiff& diff);
    HRESULT PreviewSyncLegacyAcceleratorContainer(std::unique_ptr<ZubPCAcceleratorContainer> n, ZubContentDiff& diff);
    HRESULT PreviewSyncAcceleratorWStrictMortonContainer(std::unique_ptr<ZubPCAcceleratorContainer> n,
                                                          ZubContentDiff& diff);
    HRESULT PreviewSyncStaticPositionsContainer(ZubContentIndex& index, std::set<std::string>& seen);
    HRESULT PreviewSyncUpdateIterationContainer(ZubContentIndex& index, ZubContentDiff& diff);
    HRESULT PreviewSyncLODContainer(ZubContentIndex& index, ZubContentDiff& diff);
    HRESULT PreviewSyncStringRepositoryContainer(ZubContentIndex& index, ZubContentDiff& diff);
    HRESULT PreviewSyncStaticMetaDataContainer(std::unique_ptr<ZubPCMetaDataContainer> n, ZubContentDiff& diff,
                                               std::set<std::string>& seen);
    HRESULT CommitSyncAcceleratorContainer(ZubContentDiff& diff);
    HRESULT CommitSyncLegacyAcceleratorContainer(ZubContentDiff& diff);
    HRESULT CommitSyncAcceleratorWStrictMortonContainer(ZubContentDiff& diff);
    HRESULT CommitSyncUpdateIterationContainer(ZubContentDiff& diff);
    HRESULT CommitSyncLODContainer(ZubContentDiff& diff);
    HRESULT CommitSyncStringRepositoryContainer(ZubContentDiff& diff);
    HRESULT CommitSyncMetaDataContainer(ZubContentDiff& diff, size_t record);

    std::unique_ptr<ZubPCAcceleratorContainer> m_accelerator;
    std::unique_ptr<ZubPCUpdateIterationContainer> m_iterations;
    std::unique_ptr<ZubPCLODContainer> m_lod;
    std::unique_ptr<ZubPCStringRepositoryContainer> m_stringRepository;
    MetaDataSet m_metadata;                                  // owns every metadata container
    std::map<std::string, ZubPCMetaDataContainer*> m_byName;  // the same containers by name
    ZubPCMetaDataInfo m_layout;
    JexUuid m_uuid = JexUuid::Nil();
    bool m_hasUuid = false;
    double m_seed[6] = {};
    bool m_hasSeed = false;
    ZubContentIndexHeader m_header;
    std::shared_ptr<ZubPCIDataRepository> m_repository;
};
