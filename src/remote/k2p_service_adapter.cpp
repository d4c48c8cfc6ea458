#include "remote/k2p_service_adapter.h"

#include <algorithm>
#include <system_error>

#include "core/io_factory.h"
#include "core/result_codes.h"
#include "core/storage_paths.h"
#include "remote/download_pool.h"
#include "remote/http_messages.h"

namespace {

// A size answer is a few bytes; anything longer is not one.
constexpr uint64_t kMaxSizeAnswerBytes = 4096;

std::string ForwardSlashes(const JexUnicodeString& name) {
    std::string text = name.str();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bool Accepted(zub::http::ResponseCode code, bool onlyOK) { return onlyOK ? code == 200 : code >= 200 && code <= 299; }

void RemoveQuietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace

ZubK2PCloudStorageServiceAdapter::ZubK2PCloudStorageServiceAdapter(const JexUnicodeString& path,
                                                                   const JexUnicodeString& casBaseURL,
                                                                   const JexUnicodeString& serviceBaseURL,
                                                                   const JexUnicodeString& auxiliaryText)
    : ZubCloudStorageService(path),
      m_casBaseURL(casBaseURL),
      m_serviceBaseURL(serviceBaseURL),
      m_auxiliaryText(auxiliaryText),
      m_pool(std::make_unique<zubremote::DownloadPool>(kDownloadThreads)) {
    m_http.abortFlag = &m_abort;
}

ZubK2PCloudStorageServiceAdapter::ZubK2PCloudStorageServiceAdapter(const JexUnicodeString& casBaseURL,
                                                                   const JexUnicodeString& serviceBaseURL,
                                                                   const JexUnicodeString& auxiliaryText)
    : ZubK2PCloudStorageServiceAdapter(JexUnicodeString(), casBaseURL, serviceBaseURL, auxiliaryText) {}

ZubK2PCloudStorageServiceAdapter::~ZubK2PCloudStorageServiceAdapter() {
    m_abort.store(true);
    m_pool.reset();  // joins: no task touches the adapter afterwards
}

ZubCloudStorageService* ZubCloudStorageServiceFactory::CreateK2PCloudStorage(const JexUnicodeString& path,
                                                                            const JexUnicodeString& casBaseURL,
                                                                            const JexUnicodeString& serviceBaseURL,
                                                                            const JexUnicodeString& auxiliaryText) {
    return new ZubK2PCloudStorageServiceAdapter(path, casBaseURL, serviceBaseURL, auxiliaryText);
}

void ZubK2PCloudStorageServiceAdapter::SetHttpConfiguration(const ZubHttpClientConfiguration& configuration) {
    std::lock_guard lock(m_configMutex);
    m_http = configuration;
    m_http.abortFlag = &m_abort;
}

ZubHttpClientConfiguration ZubK2PCloudStorageServiceAdapter::GetHttpConfiguration() const {
    std::lock_guard lock(m_configMutex);
    return m_http;
}

URL ZubK2PCloudStorageServiceAdapter::BuildURLRequest(const char* path,
                                                      const std::unordered_map<std::string, std::string>* parameters) const {
    URL url(m_serviceBaseURL.str());
    url.SetPath(path);
    if (parameters) url.AddQueryStringParameter(*parameters);
    return url;
}

URL ZubK2PCloudStorageServiceAdapter::FileURL(const char* path, const std::string& fileName) const {
    URL url = BuildURLRequest(path, nullptr);
    url.AddQueryStringParameter(SERVICE_PATH_KEY, GetPath().str());
    url.AddQueryStringParameter(FILE_NAME_KEY, fileName);
    return url;
}

std::shared_ptr<ZubHttpResponse> ZubK2PCloudStorageServiceAdapter::Send(std::shared_ptr<ZubHttpRequest> request,
                                                                        bool followRedirects, uint64_t maxBodyBytes) const {
    ZubHttpClientConfiguration configuration = GetHttpConfiguration();
    configuration.followRedirects = followRedirects;
    configuration.maxMemoryBodyBytes = std::min(configuration.maxMemoryBodyBytes, maxBodyBytes);
    const std::shared_ptr<ZubHttpClient> client =
        ZubHttpClientFactory::CreateHttpClient(configuration, zub::http::HOST_HTTP_CLIENT);
    return client ? client->Execute(std::move(request)) : nullptr;
}

HRESULT ZubK2PCloudStorageServiceAdapter::DownloadTo(const URL& url, const std::filesystem::path& localFile,
                                                     bool onlyOK) const {
    std::unique_ptr<ZubPCStream> out(ZubPCIOFactory::CreateFileOutputStream(zubpc::PathToString(localFile)));
    // An existing file is emptied first, so that no old tail outlives a shorter download.
    if (!out || ::FAILED(out->Truncate())) return E_FAIL;
    auto request = std::make_shared<ZubHttpRequest>(url, zub::http::GET);
    ZubPCStream* stream = out.get();
    // Only the body of an accepted answer reaches the file; any other ends the transfer.
    request->SetDataReceivedEventHandler([stream, onlyOK](const ZubHttpRequest*, ZubHttpResponse* response,
                                                          const char* data, uint64_t size, uint64_t) -> HRESULT {
        if (!Accepted(response->GetResponseCode(), onlyOK)) return E_FAIL;
        return stream->Write(data, size) == static_cast<int64_t>(size) ? S_OK : E_FAIL;
    });
    const std::shared_ptr<ZubHttpResponse> response = Send(request, true);
    const bool ok = response && Accepted(response->GetResponseCode(), onlyOK);
    // Written bytes count only once they are on their way to the disk.
    const HRESULT closed = out->Close();
    out.reset();
    if (ok && ::SUCCEEDED(closed)) return S_OK;
    RemoveQuietly(localFile);
    return E_FAIL;
}

HRESULT ZubK2PCloudStorageServiceAdapter::DownloadFile(const JexUnicodeString& remoteName,
                                                       const std::filesystem::path& localFile,
                                                       TransferCallback callback) {
    const HRESULT hr = DownloadTo(FileURL(DOWNLOAD_PATH, ForwardSlashes(remoteName)), localFile, false);
    if (callback) callback(remoteName, ::SUCCEEDED(hr) ? SUCCEEDED : FAILED);
    return hr;
}

std::shared_ptr<ZubCloudStorageService::AsyncHandle> ZubK2PCloudStorageServiceAdapter::DownloadFileAsync(
    const JexUnicodeString& remoteName, const std::filesystem::path& localFile, TransferCallback callback) {
    if (remoteName.IsEmpty() || localFile.empty()) return nullptr;
    auto handle = std::make_shared<AsyncHandle>();
    const URL url = FileURL(DOWNLOAD_PATH, ForwardSlashes(remoteName));
    auto task = [this, url, remoteName, localFile, callback = std::move(callback), handle](bool run) {
        TransferStatus status = FAILED;
        if (run) {
            handle->SetStatus(IN_PROGRESS);
            if (::SUCCEEDED(DownloadTo(url, localFile, true))) status = SUCCEEDED;
        }
        if (callback) callback(remoteName, status);
        handle->Complete(status);
    };
    if (!m_pool->Enqueue(std::move(task))) return nullptr;
    return handle;
}

HRESULT ZubK2PCloudStorageServiceAdapter::GetSize(const JexUnicodeString& name, uint64_t& size) {
    auto request = std::make_shared<ZubHttpRequest>(FileURL(FILE_SIZE_PATH, name.str()), zub::http::GET);
    const std::shared_ptr<ZubHttpResponse> response = Send(request, true, kMaxSizeAnswerBytes);
    if (!response || !Accepted(response->GetResponseCode(), false)) return E_FAIL;
    const std::vector<uint8_t>& body = response->GetContentBody();
    if (body.size() < 8) return E_FAIL;
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | body[static_cast<size_t>(i)];
    size = value;
    return S_OK;
}

HRESULT ZubK2PCloudStorageServiceAdapter::CheckServiceHealth() {
    URL url(m_serviceBaseURL.str());
    url.SetPath(url.GetPath() + HEALTH_CHECK_PATH);
    const std::shared_ptr<ZubHttpResponse> response = Send(std::make_shared<ZubHttpRequest>(url, zub::http::GET), true);
    return response && Accepted(response->GetResponseCode(), false) ? S_OK : E_FAIL;
}

// ---- what the service does not offer ----

HRESULT ZubK2PCloudStorageServiceAdapter::UploadFile(const std::filesystem::path&, const JexUnicodeString&) {
    return ZUBPCCLOUDSTORAGE_E_NOTIMPL;
}

HRESULT ZubK2PCloudStorageServiceAdapter::DownloadFile(const JexUnicodeString&, uint64_t, uint64_t, void*,
                                                       TransferCallback) {
    return ZUBPCCLOUDSTORAGE_E_NOTIMPL;
}

std::shared_ptr<ZubCloudStorageService::AsyncHandle> ZubK2PCloudStorageServiceAdapter::DownloadFileAsync(
    const JexUnicodeString&, uint64_t, uint64_t, void*, TransferCallback) {
    auto handle = std::make_shared<AsyncHandle>();
    handle->Complete(FAILED);
    return handle;
}

HRESULT ZubK2PCloudStorageServiceAdapter::ListFiles(std::vector<JexUnicodeString>&) { return ZUBPCCLOUDSTORAGE_E_NOTIMPL; }
HRESULT ZubK2PCloudStorageServiceAdapter::ListDirectories(std::vector<JexUnicodeString>&) {
    return ZUBPCCLOUDSTORAGE_E_NOTIMPL;
}
HRESULT ZubK2PCloudStorageServiceAdapter::RemoveFile(const JexUnicodeString&) { return ZUBPCCLOUDSTORAGE_E_NOTIMPL; }
HRESULT ZubK2PCloudStorageServiceAdapter::DeleteDirectory(const JexUnicodeString&) { return ZUBPCCLOUDSTORAGE_E_NOTIMPL; }
HRESULT ZubK2PCloudStorageServiceAdapter::RenameFile(const JexUnicodeString&, const JexUnicodeString&) {
    return ZUBPCCLOUDSTORAGE_E_NOTIMPL;
}
HRESULT ZubK2PCloudStorageServiceAdapter::RenameDirectory(const JexUnicodeString&, const JexUnicodeString&) {
    return ZUBPCCLOUDSTORAGE_E_NOTIMPL;
}
HRESULT ZubK2PCloudStorageServiceAdapter::CopyFile(const JexUnicodeString&, const JexUnicodeString&) {
    return ZUBPCCLOUDSTORAGE_E_NOTIMPL;
}
HRESULT ZubK2PCloudStorageServiceAdapter::CopyDirectory(const JexUnicodeString&, const JexUnicodeString&) {
    return ZUBPCCLOUDSTORAGE_E_NOTIMPL;
}
