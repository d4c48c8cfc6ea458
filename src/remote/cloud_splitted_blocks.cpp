// The block table of the cached block-split storage: which blocks of which files are in the cache,
// their downloads in flight, and their uploads.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

#include "core/result_codes.h"
#include "core/splitted_file_streams.h"
#include "core/storage_paths.h"
#include "remote/cloud_splitted_storage.h"
#include "remote/storage_results.h"

namespace fs = std::filesystem;
using Status = ZubCloudStorageService::TransferStatus;

namespace {

// The remote name of a block: the file's name, "/" and the block index.
JexUnicodeString RemoteBlockName(const JexUnicodeString& name, uint64_t block) {
    return JexUnicodeString(name.str() + "/" + std::to_string(block));
}

// A name beside the block's place that no other download uses; not a block name, so that sizes and
// reads never count it.
fs::path TemporaryBlockPath(const fs::path& directory, uint64_t block) {
    static std::atomic<uint64_t> counter{0};
    return directory / (std::to_string(block) + ".part-" + std::to_string(::getpid()) + "-" +
                        std::to_string(counter.fetch_add(1)));
}

uint64_t BlockLength(uint64_t fileSize, uint64_t blockBytes, uint64_t block) {
    return std::min(blockBytes, fileSize - block * blockBytes);
}

// Renames a downloaded block into place when it holds exactly its share of the file.
bool PlaceBlock(const fs::path& temporary, const fs::path& target, uint64_t expected) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(temporary, ec);
    if (ec || size != expected) return false;
    fs::rename(temporary, target, ec);
    return !ec;
}

}  // namespace

HRESULT ZubPCCloudSplittedStorageWithCache::InitializeBlocks(const JexUnicodeString& name) {
    const auto service = Service();
    if (!service) return ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE;
    fs::path directory;
    if (!CacheDirectory(name, directory)) return ZUBPCREPOSITORY_E_FILE_NOT_FOUND;
    {
        std::lock_guard lock(m_mutex);
        if (m_files.count(name)) {
            std::error_code ec;
            const bool present = fs::is_directory(fs::symlink_status(directory, ec));
            return present ? S_OK : ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND;
        }
    }
    // The size request is a round trip: other readers of the storage do not wait for it.
    uint64_t size = 0;
    const HRESULT hr = service->GetDirectorySize(name, size);
    if (zubremote::IsNotFound(hr) || (SUCCEEDED(hr) && size == 0)) return S_FALSE;
    if (FAILED(hr)) return hr;
    return AddFile(name, size);
}

HRESULT ZubPCCloudSplittedStorageWithCache::AddFile(const JexUnicodeString& name, uint64_t size) {
    const uint64_t blockBytes = GetBlockBytes();
    if (blockBytes == 0) return ZUBPCREPOSITORY_E_BAD_ENVIRONMENT;
    const uint64_t count = size / blockBytes + (size % blockBytes != 0);
    if (count > kMaxBlocks || size > static_cast<uint64_t>(INT64_MAX)) return ZUBPCREPOSITORY_E_FILE_SIZE_FAIL;
    ZUB_RETURN_IF_FAILED(zubpc::CheckDiskSpace(size, m_cache->GetPath()));
    fs::path directory;
    if (!CacheDirectory(name, directory) || !zubremote::EnsurePlainDirectory(directory))
        return ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND;
    std::lock_guard lock(m_mutex);
    if (m_files.count(name)) return S_OK;  // another reader learnt it meanwhile
    RemoveStaleBlocks(directory, count);
    FileStatus status;
    status.size = size;
    status.blocks.assign(count, BLOCK_ABSENT);
    m_files.emplace(name, std::move(status));
    return S_OK;
}

void ZubPCCloudSplittedStorageWithCache::RemoveStaleBlocks(const fs::path& directory, uint64_t count) const {
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path file = it->path().filename();
        if (!zubpc::IsBlockFileName(file)) continue;
        const std::string digits = file.string();
        // More digits than any block index of this file: certainly beyond it.
        if (digits.size() > 19 || std::stoull(digits) >= count) {
            std::error_code removeEc;
            fs::remove(it->path(), removeEc);
        }
    }
}

HRESULT ZubPCCloudSplittedStorageWithCache::GetBlockCount(const JexUnicodeString& name, uint64_t& count) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_files.find(name);
    count = it == m_files.end() ? 0 : it->second.blocks.size();
    return it == m_files.end() ? S_FALSE : S_OK;
}

bool ZubPCCloudSplittedStorageWithCache::GetKnownSize(const JexUnicodeString& name, uint64_t& size) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_files.find(name);
    if (it == m_files.end()) return false;
    size = it->second.size;
    return true;
}

ZubPCCloudSplittedStorageWithCache::HandlePtr ZubPCCloudSplittedStorageWithCache::DownloadBlock(
    ZubCloudStorageService& service, const JexUnicodeString& name, FileStatus& status, uint64_t block) {
    fs::path directory;
    if (!CacheDirectory(name, directory)) return nullptr;
    const fs::path temporary = TemporaryBlockPath(directory, block);
    const fs::path target = zubpc::GetBlockFilePath(directory, block);
    const uint64_t expected = BlockLength(status.size, GetBlockBytes(), block);
    auto callback = [this, name, block, temporary, target, expected](const JexUnicodeString&, Status result) {
        if (result == ZubCloudStorageService::SUCCEEDED && !PlaceBlock(temporary, target, expected))
            result = ZubCloudStorageService::FAILED;
        if (result != ZubCloudStorageService::SUCCEEDED) {
            std::error_code ec;
            fs::remove(temporary, ec);
        }
        UpdateBlockStatus(name, block, result);
    };
    HandlePtr handle = service.DownloadFileAsync(RemoteBlockName(name, block), temporary, std::move(callback));
    if (handle) {
        status.downloads[block] = handle;
        status.blocks[block] = BLOCK_DOWNLOADING;
    }
    return handle;
}

ZubPCCloudSplittedStorageWithCache::HandlePtr ZubPCCloudSplittedStorageWithCache::RecoverBlock(FileStatus& status,
                                                                                                uint64_t block) {
    const auto it = status.downloads.find(block);
    return it == status.downloads.end() ? nullptr : it->second;
}

void ZubPCCloudSplittedStorageWithCache::UpdateBlockStatus(const JexUnicodeString& name, uint64_t block, Status status) {
    std::lock_guard lock(m_mutex);
    const auto it = m_files.find(name);
    if (it == m_files.end() || block >= it->second.blocks.size()) return;
    it->second.blocks[block] = status == ZubCloudStorageService::SUCCEEDED ? BLOCK_PRESENT : BLOCK_ABSENT;
    it->second.downloads.erase(block);
}

HRESULT ZubPCCloudSplittedStorageWithCache::HandleOfBlock(ZubCloudStorageService& service, const JexUnicodeString& name,
                                                          FileStatus& status, uint64_t block, HandlePtr& handle) {
    switch (status.blocks[block]) {
        case BLOCK_PRESENT: return S_FALSE;
        case BLOCK_DOWNLOADING:
            handle = RecoverBlock(status, block);
            return handle ? S_OK : ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE;
        default:
            handle = DownloadBlock(service, name, status, block);
            return handle ? S_OK : ZUBPCCLOUDSTORAGE_E_DOWNLOAD_FAIL;
    }
}

HRESULT ZubPCCloudSplittedStorageWithCache::DownloadBlock(const JexUnicodeString& name, uint64_t block) {
    // Held until the end, outside the mutex: were it the last reference, ending the service there
    // would wait for callbacks that need the mutex.
    const auto service = Service();
    if (!service) return ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE;
    HandlePtr handle;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_files.find(name);
        if (it == m_files.end() || block >= it->second.blocks.size()) return S_FALSE;
        const HRESULT hr = HandleOfBlock(*service, name, it->second, block, handle);
        if (hr != S_OK) return SUCCEEDED(hr) ? S_OK : hr;
    }
    // Waited for outside the mutex: the download's callback takes it.
    handle->Wait();
    return IsPresent(name, block) ? S_OK : ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE;
}

bool ZubPCCloudSplittedStorageWithCache::IsPresent(const JexUnicodeString& name, uint64_t block) const {
    // The block's state, not the handle's status: a download that arrived may still have been refused.
    return GetBlockState(name, block) == BLOCK_PRESENT;
}

HRESULT ZubPCCloudSplittedStorageWithCache::AsyncDownloadBlocks(const JexUnicodeString& name, uint64_t first,
                                                               uint64_t last, BlockDownloads& out) {
    out.clear();
    const auto service = Service();  // outside the mutex, as in DownloadBlock
    if (!service) return ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE;
    std::lock_guard lock(m_mutex);
    const auto it = m_files.find(name);
    if (it == m_files.end()) return S_FALSE;
    for (uint64_t block = first; block < std::min<uint64_t>(last, it->second.blocks.size()); ++block) {
        HandlePtr handle;
        const HRESULT hr = HandleOfBlock(*service, name, it->second, block, handle);
        if (FAILED(hr)) return hr;
        if (hr == S_OK) out.emplace_back(block, std::move(handle));
    }
    return out.empty() ? S_FALSE : S_OK;
}

HRESULT ZubPCCloudSplittedStorageWithCache::WaitForBlocks(const JexUnicodeString& name, const BlockDownloads& downloads) {
    bool all = true;
    for (const auto& [block, handle] : downloads) {
        handle->Wait();
        all = all && IsPresent(name, block);
    }
    return all ? S_OK : ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE;
}

void ZubPCCloudSplittedStorageWithCache::WaitForDownloads(const JexUnicodeString* name) {
    std::vector<HandlePtr> inFlight;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [file, status] : m_files) {
            if (name && file != *name) continue;
            for (const auto& [block, handle] : status.downloads) inFlight.push_back(handle);
        }
    }
    for (const HandlePtr& handle : inFlight) handle->Wait();
}

HRESULT ZubPCCloudSplittedStorageWithCache::UploadBlocks(const JexUnicodeString& name,
                                                         const std::unordered_set<uint64_t>& dirty) {
    const auto service = Service();
    if (!service) return ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE;
    if (dirty.empty()) return S_FALSE;
    fs::path directory;
    if (!CacheDirectory(name, directory)) return ZUBPCREPOSITORY_E_FILE_NOT_FOUND;
    for (const uint64_t block : dirty)
        ZUB_RETURN_IF_FAILED(service->UploadFile(zubpc::GetBlockFilePath(directory, block), RemoteBlockName(name, block)));
    std::vector<uint64_t> blocks(dirty.begin(), dirty.end());
    std::sort(blocks.begin(), blocks.end());
    std::lock_guard lock(m_mutex);
    auto it = m_files.find(name);
    const uint64_t count = it == m_files.end() ? 0 : it->second.blocks.size();
    // Blocks within the file must be in the cache; new blocks must follow the last one without gaps.
    size_t i = 0;
    for (; i < blocks.size() && blocks[i] < count; ++i)
        if (it->second.blocks[blocks[i]] != BLOCK_PRESENT) return ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE;
    for (uint64_t next = count; i < blocks.size(); ++i, ++next)
        if (blocks[i] != next) return ZUBPCREPOSITORY_E_TRANSFER_NOT_DONE;
    if (it == m_files.end()) it = m_files.emplace(name, FileStatus{}).first;
    FileStatus& status = it->second;
    const uint64_t grown = std::max<uint64_t>(count, blocks.empty() ? 0 : blocks.back() + 1);
    status.blocks.resize(grown, BLOCK_PRESENT);
    for (const uint64_t block : blocks) status.blocks[block] = BLOCK_PRESENT;
    std::error_code ec;
    const std::uintmax_t lastSize = fs::file_size(zubpc::GetBlockFilePath(directory, grown - 1), ec);
    if (!ec) status.size = std::max<uint64_t>(status.size, (grown - 1) * GetBlockBytes() + lastSize);
    return S_OK;
}
