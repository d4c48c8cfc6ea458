#pragma once
// A storage whose files live on a cloud storage service as block-split files (a directory of block
// files "0", "1", ... per name) and are read through a local cache of the same layout. A block is
// fetched the first time a reader needs it (or ahead, for an asynchronous read), once however many
// readers wait for it, and read locally from then on; a block whose download failed is fetched again
// by its next reader. Blocks written locally are uploaded on flush, unless the storage is read-only.
//
// A block is downloaded under a temporary name beside its place, checked to hold exactly its share
// of the file (the block size, the last block the remainder) and only then renamed into place, so
// the cache never holds a partial block. Names are confined to the storage like local ones.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/splitted_storage.h"
#include "core/storage.h"
#include "remote/cloud_storage_service.h"
#include "remote/service_slot.h"

class ZubPCCloudSplittedInputStream;
class ZubPCCloudSplittedOutputStream;
namespace zubremote {
template <class Base>
class CloudBlockStream;
}

class ZUBPC_API ZubPCCloudSplittedStorageWithCache : public ZubPCIStorage {
public:
    using HandlePtr = std::shared_ptr<ZubCloudStorageService::AsyncHandle>;
    using BlockDownloads = std::vector<std::pair<uint64_t, HandlePtr>>;

    enum BlockState : uint8_t {
        BLOCK_ABSENT = 0,       // never fetched, or the last download failed
        BLOCK_PRESENT = 1,      // in the cache
        BLOCK_DOWNLOADING = 2,  // a download is in flight
    };

    struct FileStatus {
        uint64_t size = 0;
        std::vector<uint8_t> blocks;  // one BlockState per block
        std::unordered_map<uint64_t, HandlePtr> downloads;
    };

    // A file of more blocks is refused, so that no size a service answers allocates without bound.
    static constexpr uint64_t kMaxBlocks = 1ull << 24;

    // Both take ownership of the service.
    ZubPCCloudSplittedStorageWithCache(ZubCloudStorageService* service, const JexUnicodeString& cacheRoot,
                                       uint64_t blockBytes);
    // Takes the cache's root and block size and deletes the cache object.
    ZubPCCloudSplittedStorageWithCache(ZubCloudStorageService* service, ZubPCLocalSplittedStorage* cache, bool);
    // Ends the downloads in flight (the service aborts them, or they are waited for) before anything
    // goes. Cached blocks stay on disk.
    ~ZubPCCloudSplittedStorageWithCache() override;
    ZubPCCloudSplittedStorageWithCache(const ZubPCCloudSplittedStorageWithCache&) = delete;
    ZubPCCloudSplittedStorageWithCache& operator=(const ZubPCCloudSplittedStorageWithCache&) = delete;

    // The service's path, empty without a service.
    JexUnicodeString GetPath() const override;
    // Drops the service (the storage then has none); the argument is not used.
    void SetPath(const JexUnicodeString& root) override;
    HRESULT CheckDiskSpace(uint64_t bytes) override;
    // Empties the cache; remote files are not touched.
    HRESULT RemoveAll() override;
    bool FileExists(const JexUnicodeString& name) override;
    HRESULT GetSize(const JexUnicodeString& name, uint64_t& size) override;
    HRESULT RenameFile(const JexUnicodeString& from, const JexUnicodeString& to) override;
    HRESULT RemoveFile(const JexUnicodeString& name) override;
    HRESULT ListFiles(std::vector<JexUnicodeString>& names) override;
    ZubPCIStorage* CreateSubStorage(const JexUnicodeString& name) override;
    ZubPCInputStream* CreateInputStream(const JexUnicodeString& name) override;
    ZubPCStream* CreateStream(const JexUnicodeString& name) override;
    HRESULT TryCreateLockStream(const JexUnicodeString&) override { return ZUBPCREPOSITORY_E_LOCK_FILE_UNSUPPORTED; }
    HRESULT RemoveLockStream(const JexUnicodeString&) override { return ZUBPCREPOSITORY_E_LOCK_FILE_UNSUPPORTED; }
    HRESULT SupportsLockStream() override { return ZUBPCREPOSITORY_E_LOCK_FILE_UNSUPPORTED; }
    ZubPCIDataRepository::Category GetCategory() override { return ZubPCIDataRepository::CATEGORY_BLOCK_SPLIT; }
    HRESULT MatchesWithRepositoryInformation(const ZubPCRepositoryInformation& info) const override;
    ZubPCRepositoryInformation MakeInformation() const override;
    // Adopting another block size forgets the known files (their blocks were counted in the old size).
    HRESULT SetRepositoryInformation(const ZubPCRepositoryInformation& info) override;

    ZubPCLocalSplittedStorage* GetCache() const { return m_cache.get(); }
    uint64_t GetBlockBytes() const { return m_cache->GetBlockBytes(); }
    // A read-only storage writes nothing but downloaded blocks: streams refuse writes, removals and
    // renames answer ZUBPCCLOUDSTORAGE_E_NOTIMPL without touching the cache, and it makes no
    // sub-storages.
    bool IsReadOnly() const { return m_readOnly; }
    void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }
    // The state of a block of a known file, or -1 for an unknown file or block.
    int GetBlockState(const JexUnicodeString& name, uint64_t block) const;

protected:
    std::shared_ptr<ZubCloudStorageService> Service() const { return m_service.Get(); }

private:
    friend class ZubPCCloudSplittedInputStream;
    friend class ZubPCCloudSplittedOutputStream;
    template <class Base>
    friend class zubremote::CloudBlockStream;

    // A new stream on the file's directory in the cache, initialised; null on failure.
    template <class Stream>
    Stream* OpenStream(const JexUnicodeString& name);
    // The file's directory in the cache; false for a name that would leave the storage.
    bool CacheDirectory(const JexUnicodeString& name, std::filesystem::path& out) const;

    // Learns the file's size and block count when it is not known yet: S_OK, S_FALSE when the service
    // does not have it, a failure otherwise.
    HRESULT InitializeBlocks(const JexUnicodeString& name);
    HRESULT AddFile(const JexUnicodeString& name, uint64_t size);
    HRESULT GetBlockCount(const JexUnicodeString& name, uint64_t& count) const;
    // The size the file's blocks were counted from; false for an unknown file.
    bool GetKnownSize(const JexUnicodeString& name, uint64_t& size) const;
    // With the mutex held: starts block i's download (empty when the service started none).
    HandlePtr DownloadBlock(ZubCloudStorageService& service, const JexUnicodeString& name, FileStatus& status,
                            uint64_t block);
    static HandlePtr RecoverBlock(FileStatus& status, uint64_t block);
    // With the mutex held: the handle to wait on for block i (S_OK), S_FALSE when it is present.
    HRESULT HandleOfBlock(ZubCloudStorageService& service, const JexUnicodeString& name, FileStatus& status,
                          uint64_t block, HandlePtr& handle);
    // Makes block i present, downloading it or waiting for its download in flight.
    HRESULT DownloadBlock(const JexUnicodeString& name, uint64_t block);
    HRESULT AsyncDownloadBlocks(const JexUnicodeString& name, uint64_t first, uint64_t last, BlockDownloads& out);
    HRESULT WaitForBlocks(const JexUnicodeString& name, const BlockDownloads& downloads);
    bool IsPresent(const JexUnicodeString& name, uint64_t block) const;
    // The download callback, on the service's thread.
    void UpdateBlockStatus(const JexUnicodeString& name, uint64_t block, ZubCloudStorageService::TransferStatus status);
    HRESULT UploadBlocks(const JexUnicodeString& name, const std::unordered_set<uint64_t>& dirty);
    // Waits for the downloads in flight of one file (every file when `name` is null).
    void WaitForDownloads(const JexUnicodeString* name);
    // Removes cached block files at or beyond `count` left by an earlier life of the cache.
    void RemoveStaleBlocks(const std::filesystem::path& directory, uint64_t count) const;

    zubremote::ServiceSlot m_service;
    std::unique_ptr<ZubPCLocalSplittedStorage> m_cache;
    std::unordered_map<JexUnicodeString, FileStatus> m_files;  // guarded by m_mutex
    mutable std::mutex m_mutex;
    bool m_readOnly = false;
};
