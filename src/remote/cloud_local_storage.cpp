#include "remote/cloud_local_storage.h"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include "core/result_codes.h"
#include "core/storage_paths.h"
#include "remote/storage_results.h"

namespace fs = std::filesystem;

namespace {

// The file name without its directories, whichever separator they use.
std::string LastComponent(const fs::path& file) {
    const std::string text = file.string();
    const size_t separator = text.find_last_of("/\\");
    return separator == std::string::npos ? text : text.substr(separator + 1);
}

fs::path TemporaryBeside(const fs::path& target) {
    static std::atomic<uint64_t> counter{0};
    return target.parent_path() / ("." + target.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter.fetch_add(1)));
}

}  // namespace

ZubPCCloudLocalStorage::ZubPCCloudLocalStorage(const JexUnicodeString& path, ZubCloudStorageService* service)
    : m_service(service), m_local(path) {}

ZubPCCloudLocalStorage::~ZubPCCloudLocalStorage() {
    SetPath(JexUnicodeString());
    for (const fs::path& file : m_owned) {
        std::error_code ec;
        fs::remove(file, ec);
    }
}

JexUnicodeString ZubPCCloudLocalStorage::GetPath() const { return m_service.Path(); }

void ZubPCCloudLocalStorage::SetPath(const JexUnicodeString&) { m_service.Drop(); }

HRESULT ZubPCCloudLocalStorage::RemoveAll() {
    {
        std::lock_guard lock(m_mutex);
        m_owned.clear();
    }
    return m_local.RemoveAll();
}

bool ZubPCCloudLocalStorage::FileExists(const JexUnicodeString& name) {
    const auto service = Service();
    return service && zubpc::IsSafeStorageName(name) && service->FileExists(name);
}

HRESULT ZubPCCloudLocalStorage::GetSize(const JexUnicodeString& name, uint64_t& size) {
    const auto service = Service();
    if (!service) return ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE;
    if (!zubpc::IsSafeStorageName(name)) return ZUBPCREPOSITORY_E_FILE_NOT_FOUND;
    const HRESULT hr = m_local.GetSize(name, size);
    return SUCCEEDED(hr) ? hr : service->GetSize(name, size);
}

HRESULT ZubPCCloudLocalStorage::RemoveFile(const JexUnicodeString& name) {
    const auto service = Service();
    if (!service) return ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE;
    fs::path file;
    if (!zubpc::SafeCompletePath(name, m_local.GetPath(), file)) return ZUBPCREPOSITORY_E_FILE_NOT_FOUND;
    const HRESULT local = m_local.RemoveFile(name);
    const HRESULT remote = service->RemoveFile(name);
    if (SUCCEEDED(local)) {
        std::lock_guard lock(m_mutex);
        m_owned.erase(file);
    }
    return zubremote::CombineResults(local, remote);
}

HRESULT ZubPCCloudLocalStorage::RenameFile(const JexUnicodeString& from, const JexUnicodeString& to) {
    const auto service = Service();
    if (!service) return ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE;
    fs::path source, target;
    if (!zubpc::SafeCompletePath(from, m_local.GetPath(), source) || !zubpc::SafeCompletePath(to, m_local.GetPath(), target))
        return ZUBPCREPOSITORY_E_FILE_NOT_FOUND;
    const HRESULT local = m_local.RenameFile(from, to);
    const HRESULT remote = service->RenameFile(from, to);
    if (SUCCEEDED(local)) {
        std::lock_guard lock(m_mutex);
        if (m_owned.erase(source)) m_owned.insert(target);
    }
    return zubremote::CombineResults(local, remote);
}

HRESULT ZubPCCloudLocalStorage::ListFiles(std::vector<JexUnicodeString>& names) {
    const auto service = Service();
    return service ? service->ListFiles(names) : ZUBPCREPOSITORY_E_NO_INNER_STORAGE;
}

bool ZubPCCloudLocalStorage::PrepareLocalFile(const JexUnicodeString& name, fs::path& out) const {
    if (!zubpc::SafeCompletePath(name, m_local.GetPath(), out)) return false;
    // The directory may be a link the client chose; another thread may have made it first.
    zubpc::CreateDirectories(out.parent_path());
    std::error_code ec;
    return fs::is_directory(out.parent_path(), ec);
}

void ZubPCCloudLocalStorage::Own(const fs::path& file) {
    std::lock_guard lock(m_mutex);
    m_owned.insert(file);
}

HRESULT ZubPCCloudLocalStorage::Download(ZubCloudStorageService& service, const JexUnicodeString& name,
                                         const fs::path& target) {
    const fs::path temporary = TemporaryBeside(target);
    HRESULT hr = service.DownloadFile(name, temporary, nullptr);
    std::error_code ec;
    if (SUCCEEDED(hr)) {
        fs::rename(temporary, target, ec);
        if (ec) hr = ZUBPCREPOSITORY_E_RENAME_FAIL;
    }
    if (FAILED(hr)) {
        fs::remove(temporary, ec);
        return hr;
    }
    Own(target);
    return S_OK;
}

ZubPCInputStream* ZubPCCloudLocalStorage::CreateInputStream(const JexUnicodeString& name) {
    const auto service = Service();
    fs::path file;
    if (!service || !PrepareLocalFile(name, file)) return nullptr;
    if (!m_local.FileExists(name) && FAILED(Download(*service, name, file))) return nullptr;
    return m_local.CreateInputStream(name);
}

ZubPCStream* ZubPCCloudLocalStorage::CreateStream(const JexUnicodeString& name) {
    const auto service = Service();
    fs::path file;
    if (!service || !PrepareLocalFile(name, file)) return nullptr;
    if (!m_local.FileExists(name)) {
        if (service->FileExists(name)) {
            if (FAILED(Download(*service, name, file))) return nullptr;
        } else {
            Own(file);  // created by the stream's first opening
        }
    }
    return new ZubPCCloudLocalFileStream(file, *this, name);
}

HRESULT ZubPCCloudLocalStorage::UploadLocalFile(const fs::path& localFile) {
    const auto service = Service();
    if (!service) return ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE;
    return service->UploadFile(localFile, JexUnicodeString(LastComponent(localFile)));
}

// ---- stream ----

ZubPCCloudLocalFileStream::~ZubPCCloudLocalFileStream() {
    if (IsOpen()) Close();
}

HRESULT ZubPCCloudLocalFileStream::Flush() {
    ZUB_RETURN_IF_FAILED(ZubPCSTLFileOutputStream::Flush());
    return m_storage.UploadLocalFile(path());
}

HRESULT ZubPCCloudLocalFileStream::Close() {
    if (!IsOpen()) return S_FALSE;
    ZUB_RETURN_IF_FAILED(Flush());
    return ZubPCSTLFileOutputStream::Close();
}

HRESULT ZubPCCloudLocalFileStream::Truncate() {
    ZUB_RETURN_IF_FAILED(Flush());
    ZUB_RETURN_IF_FAILED(ZubPCSTLFileOutputStream::Close());
    const HRESULT removed = m_storage.RemoveFile(m_name);
    if (FAILED(removed)) return removed;
    return ZubPCSTLFileOutputStream::Open();
}
