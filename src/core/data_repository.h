#pragma once
// Data repositories: named-stream stores over a main and a temporary storage. Containers, the
// content index, builders and caches reach files only through them, and lock stream names through
// them (see stream_locks.h).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/repository_information.h"
#include "core/result_codes.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "host/unicode_string.h"

class ZubPCIStorage;
class ZubPCInputStream;
class ZubPCStream;
class ZubPCLockStreamHandle;
class ZubPCOverwriteGuard;

class ZUBPC_API ZubPCIDataRepository {
public:
    enum Category : uint32_t {
        CATEGORY_SINGLE_FILE = 1,  // one plain file per stream
        CATEGORY_BLOCK_SPLIT = 2,  // one directory of block files per stream
    };
    // Lock-file support of a storage's volume, probed once.
    enum LockSupport : uint32_t {
        LOCK_SUPPORT_PROBED = 1,
        LOCK_SUPPORT_FILES = 2,
        LOCK_SUPPORT_OPEN_FAILED = 4,
        LOCK_SUPPORT_LOCAL = 8,
    };
    // The lock name that every writer takes by convention.
    static constexpr const char* GLOBAL_KEYNAME = "DEF_ALL";
    static constexpr const char* INDEX_STREAM_NAME = "index";

    explicit ZubPCIDataRepository(Category category = CATEGORY_SINGLE_FILE) : m_category(category) {}
    virtual ~ZubPCIDataRepository();
    ZubPCIDataRepository(const ZubPCIDataRepository&) = delete;
    ZubPCIDataRepository& operator=(const ZubPCIDataRepository&) = delete;

    virtual HRESULT MatchesWithRepositoryInformation(const ZubPCRepositoryInformation& info) const;
    virtual ZubPCRepositoryInformation MakeInformation() const;
    virtual HRESULT SetRepositoryInformation(const ZubPCRepositoryInformation& info);
    virtual HRESULT CheckDiskSpace(uint64_t bytes) const { return S_OK; }
    virtual Category GetCategory() const { return m_category; }
    virtual ZubPCIStorage* GetStorage() const { return nullptr; }

    // Streams returned by these operations belong to the caller.
    virtual ZubPCInputStream* CreateInputStream(const char* name, uint32_t) { return CreateInputStream(name); }
    virtual ZubPCInputStream* CreateInputStream(const char* name) { return nullptr; }
    virtual ZubPCInputStream* CreateInputStream(const JexUnicodeString& name) { return CreateInputStream(name.CastToCharPtr()); }
    virtual ZubPCStream* CreateOutputStream(const char* name, uint32_t) { return CreateOutputStream(name); }
    virtual ZubPCStream* CreateOutputStream(const char* name) { return nullptr; }
    virtual ZubPCStream* CreateOutputStream(const JexUnicodeString& name) { return CreateOutputStream(name.CastToCharPtr()); }
    virtual ZubPCStream* CreateStream(const JexUnicodeString& name) { return CreateOutputStream(name); }
    virtual ZubPCInputStream* CreateTemporaryInputStream(const char* name) { return nullptr; }
    virtual ZubPCInputStream* CreateTemporaryInputStream(const JexUnicodeString& name) { return CreateTemporaryInputStream(name.CastToCharPtr()); }
    virtual ZubPCStream* CreateTemporaryOutputStream(const char* name) { return nullptr; }
    virtual ZubPCStream* CreateTemporaryOutputStream(const JexUnicodeString& name) { return CreateTemporaryOutputStream(name.CastToCharPtr()); }
    virtual ZubPCStream* CreateTemporaryStream(const JexUnicodeString& name) { return CreateTemporaryOutputStream(name); }

    virtual HRESULT RenameStream(const JexUnicodeString& from, const JexUnicodeString& to) { return Rename(from, to); }
    virtual HRESULT RenameTemporaryStream(const JexUnicodeString& from, const JexUnicodeString& to) { return Rename(from, to); }
    virtual HRESULT RemoveStream(const JexUnicodeString& name) { return Remove(name); }
    virtual HRESULT RemoveTemporaryStream(const JexUnicodeString& name) { return Remove(name); }
    // 1 when the stream exists, 0 when it does not, a failure when there is no storage to ask.
    virtual HRESULT IsStream(const JexUnicodeString& name);
    virtual HRESULT IsTemporaryStream(const JexUnicodeString& name);
    virtual HRESULT ListStreams(std::vector<JexUnicodeString>& names) { return ZUBPCREPOSITORY_E_NOTIMPL; }
    virtual HRESULT ListTemporaryStreams(std::vector<JexUnicodeString>& names) { return ZUBPCREPOSITORY_E_NOTIMPL; }
    virtual HRESULT Rename(const char* from, const char* to) { return ZUBPCREPOSITORY_E_NOTIMPL; }
    virtual HRESULT Rename(const JexUnicodeString& from, const JexUnicodeString& to) { return Rename(from.CastToCharPtr(), to.CastToCharPtr()); }
    virtual HRESULT Remove(const char* name) { return ZUBPCREPOSITORY_E_NOTIMPL; }
    virtual HRESULT Remove(const JexUnicodeString& name) { return Remove(name.CastToCharPtr()); }
    virtual HRESULT StreamExists(const char* name) { return ZUBPCREPOSITORY_E_FILE_NOT_FOUND; }
    virtual HRESULT StreamExists(const JexUnicodeString& name) { return StreamExists(name.CastToCharPtr()); }

    virtual ZubPCInputStream* CreateIndexInputStream() { return nullptr; }
    virtual ZubPCStream* CreateIndexOutputStream() { return nullptr; }
    virtual HRESULT RemoveIndex() { return RemoveStream(INDEX_STREAM_NAME); }
    virtual ZubPCInputStream* CreateLODInputStream() { return nullptr; }
    virtual ZubPCStream* CreateLODOutputStream() { return nullptr; }
    virtual HRESULT Import(const char* name, std::vector<ZubPCInputStream*>& streams) { return ZUBPCREPOSITORY_E_NOTIMPL; }

    virtual HRESULT SupportsLockStream() const { return ZUBPCREPOSITORY_E_LOCK_FILE_UNSUPPORTED; }

protected:
    // Cuts every lock handle off this repository, so that a lock object that outlives it touches
    // nothing of it. Repositories call it first in their destructor, before their storages go.
    void DetachLockHandles();

private:
    friend class ZubPCLockStreamHandle;
    friend class ZubPCStreamUniqueLock;
    friend class ZubPCMultiStreamsUniqueLock;

    // The handle of a name with one reference for the caller, or null.
    ZubPCLockStreamHandle* GetLockHandle(const JexUnicodeString& name);
    ZubPCLockStreamHandle* GetLockHandle(const char* name) { return GetLockHandle(JexUnicodeString(name)); }
    virtual HRESULT TryCreateLockStream(const JexUnicodeString& name) { return ZUBPCREPOSITORY_E_LOCK_FILE_UNSUPPORTED; }
    virtual HRESULT RemoveLockStream(const JexUnicodeString& name) { return ZUBPCREPOSITORY_E_LOCK_FILE_UNSUPPORTED; }

    std::mutex m_lockHandlesMutex;
    std::unordered_map<JexUnicodeString, ZubPCLockStreamHandle*> m_lockHandles;
    Category m_category;
};

// A repository over a main storage M and a temporary storage T (often the same object). It owns
// both storages from construction on, whatever happens.
class ZUBPC_API ZubPCDataRepository : public ZubPCIDataRepository {
public:
    ZubPCDataRepository(const JexUnicodeString& name, const JexUnicodeString& temporaryName, ZubPCIStorage* storage,
                        ZubPCIStorage* temporaryStorage, bool removeAll);
    ZubPCDataRepository(const JexUnicodeString& name, ZubPCIStorage* storage, bool removeAll);
    ZubPCDataRepository(ZubPCIStorage* storage, ZubPCIStorage* temporaryStorage, bool removeAll);
    ZubPCDataRepository(ZubPCIStorage* storage, bool removeAll);
    // With remove-all set, the files of both storages go with the repository.
    ~ZubPCDataRepository() override;

    using ZubPCIDataRepository::CreateInputStream;
    using ZubPCIDataRepository::CreateOutputStream;
    using ZubPCIDataRepository::CreateTemporaryInputStream;
    using ZubPCIDataRepository::CreateTemporaryOutputStream;
    using ZubPCIDataRepository::Remove;
    using ZubPCIDataRepository::Rename;
    using ZubPCIDataRepository::StreamExists;

    HRESULT MatchesWithRepositoryInformation(const ZubPCRepositoryInformation& info) const override;
    ZubPCRepositoryInformation MakeInformation() const override;
    HRESULT SetRepositoryInformation(const ZubPCRepositoryInformation& info) override;
    HRESULT CheckDiskSpace(uint64_t bytes) const override;
    Category GetCategory() const override;
    ZubPCIStorage* GetStorage() const override { return m_storage; }
    ZubPCIStorage* GetTemporaryStorage() const { return m_temporaryStorage; }

    ZubPCInputStream* CreateInputStream(const char* name) override { return CreateInputStream(JexUnicodeString(name)); }
    ZubPCInputStream* CreateInputStream(const JexUnicodeString& name) override;
    ZubPCStream* CreateOutputStream(const char* name) override { return CreateOutputStream(JexUnicodeString(name)); }
    ZubPCStream* CreateOutputStream(const JexUnicodeString& name) override;
    ZubPCInputStream* CreateTemporaryInputStream(const char* name) override {
        return CreateTemporaryInputStream(JexUnicodeString(name));
    }
    ZubPCInputStream* CreateTemporaryInputStream(const JexUnicodeString& name) override;
    ZubPCStream* CreateTemporaryOutputStream(const char* name) override {
        return CreateTemporaryOutputStream(JexUnicodeString(name));
    }
    ZubPCStream* CreateTemporaryOutputStream(const JexUnicodeString& name) override;

    HRESULT RenameStream(const JexUnicodeString& from, const JexUnicodeString& to) override;
    HRESULT RenameTemporaryStream(const JexUnicodeString& from, const JexUnicodeString& to) override;
    HRESULT RemoveStream(const JexUnicodeString& name) override;
    HRESULT RemoveTemporaryStream(const JexUnicodeString& name) override;
    HRESULT IsStream(const JexUnicodeString& name) override;
    HRESULT IsTemporaryStream(const JexUnicodeString& name) override;
    HRESULT ListStreams(std::vector<JexUnicodeString>& names) override;
    HRESULT ListTemporaryStreams(std::vector<JexUnicodeString>& names) override;
    HRESULT Rename(const char* from, const char* to) override { return Rename(JexUnicodeString(from), JexUnicodeString(to)); }
    // M first, then T.
    HRESULT Rename(const JexUnicodeString& from, const JexUnicodeString& to) override;
    HRESULT Remove(const char* name) override { return Remove(JexUnicodeString(name)); }
    HRESULT Remove(const JexUnicodeString& name) override;
    HRESULT StreamExists(const char* name) override { return StreamExists(JexUnicodeString(name)); }
    HRESULT StreamExists(const JexUnicodeString& name) override;

    HRESULT SupportsLockStream() const override;

    // While a guard is set, the streams of M are opened, renamed and removed under the names it
    // gives them, so that a rebuild's streams stay apart from the saved cloud's until its index is
    // saved (see core/overwrite_guard.h).
    void SetOverwriteGuard(ZubPCOverwriteGuard* guard) { m_overwriteGuard.store(guard); }
    ZubPCOverwriteGuard* GetOverwriteGuard() const { return m_overwriteGuard.load(); }
    // Whether the files of both storages go with the repository (a scratch cloud's).
    bool RemovesAllFiles() const { return m_removeAll; }

protected:
    // Removes everything of M, then of T.
    HRESULT RemoveAll();

private:
    HRESULT TryCreateLockStream(const JexUnicodeString& name) override;
    HRESULT RemoveLockStream(const JexUnicodeString& name) override;
    // The name under which `name` is stored in M now.
    JexUnicodeString Stored(const JexUnicodeString& name, bool write) const;
    HRESULT RenameInMain(const JexUnicodeString& from, const JexUnicodeString& to);
    HRESULT RemoveInMain(const JexUnicodeString& name);

    ZubPCIStorage* m_storage;
    ZubPCIStorage* m_temporaryStorage;
    bool m_removeAll;
    std::atomic<ZubPCOverwriteGuard*> m_overwriteGuard{nullptr};
};

// A repository over one local directory, which serves as both storages.
class ZUBPC_API ZubPCLocalDataRepository : public ZubPCDataRepository {
public:
    ZubPCLocalDataRepository(const JexUnicodeString& path, bool removeAll);
};
