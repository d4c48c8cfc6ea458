#include "remote/cloud_splitted_storage.h"

#include <optional>

#include "core/result_codes.h"
#include "core/storage_paths.h"
#include "remote/cloud_splitted_streams.h"
#include "remote/storage_results.h"

namespace fs = std::filesystem;

namespace {


}  // namespace

ZubPCCloudSplittedStorageWithCache::ZubPCCloudSplittedStorageWithCache(ZubCloudStorageService* service,
                                                                       const JexUnicodeString& cacheRoot,
                                                                       uint64_t blockBytes)
    : m_service(service), m_cache(std::make_unique<ZubPCLocalSplittedStorage>(cacheRoot, blockBytes)) {}

ZubPCCloudSplittedStorageWithCache::ZubPCCloudSplittedStorageWithCache(ZubCloudStorageService* service,
                                                                       ZubPCLocalSplittedStorage* cache, bool)
    : m_service(service),
      m_cache(std::make_unique<ZubPCLocalSplittedStorage>(cache ? cache->GetPath() : JexUnicodeString(),
                                                          cache ? cache->GetBlockBytes() : 0)) {
    delete cache;
}

ZubPCCloudSplittedStorageWithCache::~ZubPCCloudSplittedStorageWithCache() {
    SetPath(JexUnicodeString());  // the service ends its transfers; their callbacks run now
    WaitForDownloads(nullptr);    // a service that lives on elsewhere is waited for
}

JexUnicodeString ZubPCCloudSplittedStorageWithCache::GetPath() const { return m_service.Path(); }

// The service ends its transfers when it goes; their callbacks take the table's mutex meanwhile.
void ZubPCCloudSplittedStorageWithCache::SetPath(const JexUnicodeString&) { m_service.Drop(); }

bool ZubPCCloudSplittedStorageWithCache::CacheDirectory(const JexUnicodeString& name, fs::path& out) const {
    return zubpc::SafeCompletePath(name, m_cache->GetPath(), out);
}

HRESULT ZubPCCloudSplittedStorageWithCache::CheckDiskSpace(uint64_t bytes) { return m_cache->CheckDiskSpace(bytes); }

HRESULT ZubPCCloudSplittedStorageWithCache::RemoveAll() {
    WaitForDownloads(nullptr);
    {
        std::lock_guard lock(m_mutex);
        m_files.clear();
    }
    return m_cache->RemoveAll();
}

bool ZubPCCloudSplittedStorageWithCache::FileExists(const JexUnicodeString& name) {
    const auto service = Service();
    return service && zubpc::IsSafeStorageName(name) && service->DirectoryExists(name);
}

HRESULT ZubPCCloudSplittedStorageWithCache::GetSize(const JexUnicodeString& name, uint64_t& size) {
    const auto service = Service();
    if (!service) return ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE;
    if (!zubpc::IsSafeStorageName(name)) return ZUBPCREPOSITORY_E_FILE_NOT_FOUND;
    const HRESULT hr = service->GetDirectorySize(name, size);
    return SUCCEEDED(hr) ? hr : m_cache->GetSize(name, size);
}

HRESULT ZubPCCloudSplittedStorageWithCache::RemoveFile(const JexUnicodeString& name) {
    const auto service = Service();
    if (!service) return ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE;
    if (m_readOnly) return ZUBPCCLOUDSTORAGE_E_NOTIMPL;
    if (!zubpc::IsSafeStorageName(name)) return ZUBPCREPOSITORY_E_FILE_NOT_FOUND;
    WaitForDownloads(&name);
    const HRESULT cache = m_cache->RemoveFile(name);
    const HRESULT answer = zubremote::CombineResults(cache, service->DeleteDirectory(name));
    // Whatever the service said, the table follows the cache: blocks removed there are not present.
    if (SUCCEEDED(cache) || zubremote::IsNotFound(cache)) {
        std::lock_guard lock(m_mutex);
        m_files.erase(name);
    }
    return answer;
}

HRESULT ZubPCCloudSplittedStorageWithCache::RenameFile(const JexUnicodeString& from, const JexUnicodeString& to) {
    const auto service = Service();
    if (!service) return ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE;
    if (m_readOnly) return ZUBPCCLOUDSTORAGE_E_NOTIMPL;
    if (!zubpc::IsSafeStorageName(from) || !zubpc::IsSafeStorageName(to)) return ZUBPCREPOSITORY_E_FILE_NOT_FOUND;
    WaitForDownloads(&from);
    WaitForDownloads(&to);
    const HRESULT cache = m_cache->RenameFile(from, to);
    const HRESULT answer = zubremote::CombineResults(cache, service->RenameDirectory(from, to));
    if (FAILED(cache) && !zubremote::IsNotFound(cache)) return answer;
    std::lock_guard lock(m_mutex);
    auto it = m_files.find(from);
    std::optional<FileStatus> moved;
    if (it != m_files.end()) {
        moved = std::move(it->second);
        m_files.erase(it);
    }
    m_files.erase(to);
    // Block states move with the name only when both sides moved it; otherwise both names are
    // learnt again on their next opening.
    if (SUCCEEDED(answer) && moved) m_files.emplace(to, std::move(*moved));
    return answer;
}

HRESULT ZubPCCloudSplittedStorageWithCache::ListFiles(std::vector<JexUnicodeString>& names) {
    const auto service = Service();
    return service ? service->ListDirectories(names) : ZUBPCREPOSITORY_E_NO_CACHE_STORAGE;
}

ZubPCIStorage* ZubPCCloudSplittedStorageWithCache::CreateSubStorage(const JexUnicodeString& name) {
    // A sub-storage is for writing (an update's scratch repository): none inside a read-only cache.
    return m_readOnly ? nullptr : m_cache->CreateSubStorage(name);
}

template <class Stream>
Stream* ZubPCCloudSplittedStorageWithCache::OpenStream(const JexUnicodeString& name) {
    fs::path directory;
    if (!Service() || !CacheDirectory(name, directory) || !zubremote::EnsurePlainDirectory(directory)) return nullptr;
    auto stream = std::make_unique<Stream>(*this, name, directory, GetBlockBytes());
    return FAILED(stream->Initialize()) ? nullptr : stream.release();
}

ZubPCInputStream* ZubPCCloudSplittedStorageWithCache::CreateInputStream(const JexUnicodeString& name) {
    return OpenStream<ZubPCCloudSplittedInputStream>(name);
}

ZubPCStream* ZubPCCloudSplittedStorageWithCache::CreateStream(const JexUnicodeString& name) {
    return OpenStream<ZubPCCloudSplittedOutputStream>(name);
}

HRESULT ZubPCCloudSplittedStorageWithCache::MatchesWithRepositoryInformation(const ZubPCRepositoryInformation& info) const {
    return m_cache->MatchesWithRepositoryInformation(info);
}

ZubPCRepositoryInformation ZubPCCloudSplittedStorageWithCache::MakeInformation() const { return m_cache->MakeInformation(); }

HRESULT ZubPCCloudSplittedStorageWithCache::SetRepositoryInformation(const ZubPCRepositoryInformation& info) {
    const uint64_t before = GetBlockBytes();
    if (info.IsValid() && info.blockSize != before) WaitForDownloads(nullptr);
    std::lock_guard lock(m_mutex);
    const HRESULT hr = m_cache->SetRepositoryInformation(info);
    if (GetBlockBytes() != before) m_files.clear();
    return hr;
}

int ZubPCCloudSplittedStorageWithCache::GetBlockState(const JexUnicodeString& name, uint64_t block) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_files.find(name);
    if (it == m_files.end() || block >= it->second.blocks.size()) return -1;
    return it->second.blocks[block];
}
