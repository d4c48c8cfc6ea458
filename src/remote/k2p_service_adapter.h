#pragma once
// The cloud storage service of the remote K2P service, which serves the files of point-cloud
// repositories over HTTP: synchronous and background downloads, file sizes, a health check and the
// login through the central authentication service (CAS). The service offers no uploads, listings,
// removals, renames or copies. The adapter stores no credentials.
//
// Background downloads run on the adapter's own few threads; destroying the adapter aborts the
// transfers in flight, ends the ones not started as failed (their callbacks still run) and joins
// its threads.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "remote/cloud_storage_service.h"
#include "remote/http_client.h"
#include "remote/url.h"

namespace zubremote {
class DownloadPool;
}

class ZUBPC_API ZubK2PCloudStorageServiceAdapter : public ZubCloudStorageService {
public:
    static constexpr const char* DOWNLOAD_PATH = "/api/k2p/v1/zub/readdata";
    static constexpr const char* FILE_SIZE_PATH = "/api/k2p/v1/zub/filesize";
    static constexpr const char* SERVICE_PATH_KEY = "zubUrl";
    static constexpr const char* FILE_NAME_KEY = "filename";
    static constexpr const char* HEALTH_CHECK_PATH = "/talvek/resources/k2p/healthcheck";
    static constexpr const char* CAS_PATH = "/cas";
    static constexpr const char* CAS_LOGIN_PARAMETERS = "/login?action=get_auth_params";
    static constexpr const char* CAS_COOKIE = "CASTGC";
    // Threads for background downloads, on any machine.
    static constexpr unsigned kDownloadThreads = 4;

    ZubK2PCloudStorageServiceAdapter(const JexUnicodeString& path, const JexUnicodeString& casBaseURL,
                                     const JexUnicodeString& serviceBaseURL, const JexUnicodeString& auxiliaryText);
    // Without a service path: file requests carry an empty "zubUrl".
    ZubK2PCloudStorageServiceAdapter(const JexUnicodeString& casBaseURL, const JexUnicodeString& serviceBaseURL,
                                     const JexUnicodeString& auxiliaryText);
    ~ZubK2PCloudStorageServiceAdapter() override;

    HRESULT UploadFile(const std::filesystem::path& localFile, const JexUnicodeString& remoteName) override;
    // Accepts any 2xx answer. A failed download leaves no local file.
    HRESULT DownloadFile(const JexUnicodeString& remoteName, const std::filesystem::path& localFile,
                         TransferCallback callback) override;
    HRESULT DownloadFile(const JexUnicodeString& remoteName, uint64_t offset, uint64_t size, void* buffer,
                         TransferCallback callback) override;
    // Succeeds on a 200 answer only. A failed download leaves no local file.
    std::shared_ptr<AsyncHandle> DownloadFileAsync(const JexUnicodeString& remoteName,
                                                   const std::filesystem::path& localFile,
                                                   TransferCallback callback) override;
    std::shared_ptr<AsyncHandle> DownloadFileAsync(const JexUnicodeString& remoteName, uint64_t offset, uint64_t size,
                                                   void* buffer, TransferCallback callback) override;
    bool FileExists(const JexUnicodeString&) override { return false; }
    bool DirectoryExists(const JexUnicodeString&) override { return false; }
    HRESULT ListFiles(std::vector<JexUnicodeString>& names) override;
    HRESULT ListDirectories(std::vector<JexUnicodeString>& names) override;
    // The size needs a 2xx answer whose body starts with the size as 8 little-endian bytes.
    HRESULT GetSize(const JexUnicodeString& name, uint64_t& size) override;
    HRESULT GetDirectorySize(const JexUnicodeString& name, uint64_t& size) override { return GetSize(name, size); }
    HRESULT RemoveFile(const JexUnicodeString& name) override;
    HRESULT DeleteDirectory(const JexUnicodeString& name) override;
    HRESULT RenameFile(const JexUnicodeString& from, const JexUnicodeString& to) override;
    HRESULT RenameDirectory(const JexUnicodeString& from, const JexUnicodeString& to) override;
    HRESULT CopyFile(const JexUnicodeString& from, const JexUnicodeString& to) override;
    HRESULT CopyDirectory(const JexUnicodeString& from, const JexUnicodeString& to) override;

    // Logs the user in through CAS and answers the service ticket. The credentials travel only in
    // the body of a form POST; the CAS URL must be https, or http to a loopback address.
    HRESULT AuthenticateToService(const JexUnicodeString& user, const JexUnicodeString& password,
                                  JexUnicodeString& ticket);
    HRESULT CheckServiceHealth();
    // Nothing to refresh: the host's cookie store keeps the cookies.
    HRESULT CheckAndUpdateCookie() { return S_FALSE; }
    // The value of the CAS cookie that the host's cookie store holds for the URL; S_FALSE (and an
    // empty value) when there is none.
    static HRESULT GetCASTGC(const JexUnicodeString& casBaseURL, JexUnicodeString& value);

    // The configuration every request starts from (timeouts, memory limit); redirects are set per
    // request as the protocol needs.
    void SetHttpConfiguration(const ZubHttpClientConfiguration& configuration);
    ZubHttpClientConfiguration GetHttpConfiguration() const;

private:
    URL BuildURLRequest(const char* path, const std::unordered_map<std::string, std::string>* parameters) const;
    // A file request: "zubUrl" first, "filename" second.
    URL FileURL(const char* path, const std::string& fileName) const;
    std::shared_ptr<ZubHttpResponse> Send(std::shared_ptr<ZubHttpRequest> request, bool followRedirects,
                                          uint64_t maxBodyBytes = UINT64_MAX) const;
    // Downloads into a file, streaming; S_OK when the status is accepted and every byte was written.
    HRESULT DownloadTo(const URL& url, const std::filesystem::path& localFile, bool onlyOK) const;
    HRESULT FetchLoginParameter(std::string& parameter) const;
    HRESULT PostLogin(const std::string& parameter, const JexUnicodeString& user, const JexUnicodeString& password,
                      JexUnicodeString& ticket) const;

    JexUnicodeString m_casBaseURL;
    JexUnicodeString m_serviceBaseURL;
    JexUnicodeString m_auxiliaryText;
    mutable std::mutex m_configMutex;  // guards m_http
    ZubHttpClientConfiguration m_http;
    std::atomic<bool> m_abort{false};  // set by the destructor: transfers in flight end
    std::unique_ptr<zubremote::DownloadPool> m_pool;
};

class ZUBPC_API ZubCloudStorageServiceFactory {
public:
    // A new K2P adapter, owned by the caller.
    static ZubCloudStorageService* CreateK2PCloudStorage(const JexUnicodeString& path, const JexUnicodeString& casBaseURL,
                                                         const JexUnicodeString& serviceBaseURL,
                                                         const JexUnicodeString& auxiliaryText);
};
