#pragma once
// The streams of the cached block-split storage: block-split streams over the cache whose blocks are
// downloaded when they are opened, or ahead by an asynchronous read. A stream is used by one thread
// at a time and must not outlive its storage.
#include <filesystem>
#include <unordered_set>

#include "core/splitted_file_streams.h"
#include "remote/cloud_splitted_storage.h"

namespace zubremote {

// What both streams add to their block-split base: the storage and the file's name, and the
// asynchronous read in flight, during which the stream refuses every other read or move.
template <class Base>
class ZUBPC_API CloudBlockStream : public Base {
public:
    CloudBlockStream(ZubPCCloudSplittedStorageWithCache& storage, JexUnicodeString name, std::filesystem::path directory,
                     uint64_t blockBytes);

    int64_t Read(void* buffer, uint64_t n) override;
    int64_t GetLine(char* buffer, uint64_t n, char delimiter) override;
    HRESULT Seek(uint64_t offset) override;
    HRESULT SeekRelative(int64_t delta) override;
    HRESULT Open() override;
    HRESULT Close() override;
    // Starts the downloads of every block that the read of n bytes from here touches.
    HRESULT ReadAsync(uint64_t n, void* buffer, uint64_t* count) override;
    // Waits for them, then reads from the cache.
    HRESULT WaitForReadAsync() override;

protected:
    bool ReadPending() const { return m_pending.active; }
    ZubPCCloudSplittedStorageWithCache& Storage() const { return m_storage; }
    const JexUnicodeString& Name() const { return m_name; }

private:
    struct PendingRead {
        bool active = false;
        ZubPCCloudSplittedStorageWithCache::BlockDownloads downloads;
        uint64_t size = 0;
        void* buffer = nullptr;
        uint64_t* count = nullptr;
    };

    ZubPCCloudSplittedStorageWithCache& m_storage;
    JexUnicodeString m_name;
    PendingRead m_pending;
};

extern template class CloudBlockStream<ZubPCSplittedFileInputStream>;
extern template class CloudBlockStream<ZubPCSplittedFileOutputStream>;

}  // namespace zubremote

class ZUBPC_API ZubPCCloudSplittedInputStream : public zubremote::CloudBlockStream<ZubPCSplittedFileInputStream> {
public:
    using CloudBlockStream::CloudBlockStream;

    // Learns the file's blocks; ZUBPCSTREAM_E_FILE_NOT_FOUND when the service does not have it.
    virtual HRESULT Initialize();
    // Only the blocks of the file count; a stale file in the cache does not.
    bool BlockFileExists(uint64_t index) override;
    // Downloads the current block when it is not in the cache, then opens it.
    HRESULT OpenBlock() override;
    // The size the file's blocks were counted from.
    uint64_t GetSize() override;
};

class ZUBPC_API ZubPCCloudSplittedOutputStream : public zubremote::CloudBlockStream<ZubPCSplittedFileOutputStream> {
public:
    using CloudBlockStream::CloudBlockStream;
    // Flushes (uploading the written blocks), and closes when that succeeded.
    ~ZubPCCloudSplittedOutputStream() override;

    // A file the service does not have starts empty (not on a read-only storage).
    virtual HRESULT Initialize();
    bool BlockFileExists(uint64_t index) override;
    // A block of the file is downloaded first; a block beyond it is created.
    HRESULT OpenBlock() override;
    uint64_t GetSize() override;
    // Refused on a read-only storage.
    int64_t Write(const void* data, uint64_t n) override;
    // Flushes the current block, then uploads the blocks written since the last flush.
    HRESULT Flush() override;
    HRESULT Close() override;
    // Removes the file on both sides and starts it anew.
    HRESULT Truncate() override;

private:
    std::unordered_set<uint64_t> m_dirty;  // blocks written since the last successful flush
};
