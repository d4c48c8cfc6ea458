#pragma once
// The remote file service behind the cloud storages: whole files between a local path and a remote
// name, sizes, and downloads in the background that callers wait for through an AsyncHandle.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "host/unicode_string.h"

class ZUBPC_API ZubCloudStorageService {
public:
    enum TransferStatus : uint32_t {
        IN_PROGRESS = 2,  // a background download is running
        FAILED = 4,       // also the status of a handle whose task has not run yet
        SUCCEEDED = 5,
    };

    // Called once when a transfer has ended, before its handle completes; may be empty.
    using TransferCallback = std::function<void(const JexUnicodeString& remoteName, TransferStatus status)>;

    // The state of one background download, shared by its task and every caller that waits on it.
    // Completing it wakes every waiter; afterwards its status no longer changes.
    class ZUBPC_API AsyncHandle {
    public:
        AsyncHandle() = default;
        AsyncHandle(const AsyncHandle&) = delete;
        AsyncHandle& operator=(const AsyncHandle&) = delete;
        virtual ~AsyncHandle() = default;

        // Blocks until the download has ended.
        virtual void Wait();
        virtual bool HasFailed() { return GetStatus() == FAILED; }
        // Nothing to do: a handle completes by itself.
        virtual void Poll() {}
        virtual TransferStatus GetStatus() { return m_status.load(std::memory_order_acquire); }
        virtual std::string GetMessage() { return {}; }

        // For the service's task.
        void SetStatus(TransferStatus status) { m_status.store(status, std::memory_order_release); }
        // Stores the final status and wakes every waiter.
        void Complete(TransferStatus status);
        bool IsPending();

    private:
        std::atomic<TransferStatus> m_status{FAILED};
        struct Completion {
            bool pending = true;
            std::mutex mutex;
            std::condition_variable done;
        };
        std::shared_ptr<Completion> m_completion = std::make_shared<Completion>();
    };

    explicit ZubCloudStorageService(const JexUnicodeString& path) : m_path(path) {}
    ZubCloudStorageService(const ZubCloudStorageService&) = delete;
    ZubCloudStorageService& operator=(const ZubCloudStorageService&) = delete;
    virtual ~ZubCloudStorageService() = default;

    const JexUnicodeString& GetPath() const { return m_path; }

    virtual HRESULT UploadFile(const std::filesystem::path& localFile, const JexUnicodeString& remoteName) = 0;
    // Synchronous; the callback is called once at the end.
    virtual HRESULT DownloadFile(const JexUnicodeString& remoteName, const std::filesystem::path& localFile,
                                 TransferCallback callback) = 0;
    virtual HRESULT DownloadFile(const JexUnicodeString& remoteName, uint64_t offset, uint64_t size, void* buffer,
                                 TransferCallback callback) = 0;
    // Empty when no download was started.
    virtual std::shared_ptr<AsyncHandle> DownloadFileAsync(const JexUnicodeString& remoteName,
                                                           const std::filesystem::path& localFile,
                                                           TransferCallback callback) = 0;
    virtual std::shared_ptr<AsyncHandle> DownloadFileAsync(const JexUnicodeString& remoteName, uint64_t offset,
                                                           uint64_t size, void* buffer, TransferCallback callback) = 0;
    virtual bool FileExists(const JexUnicodeString& name) = 0;
    virtual bool DirectoryExists(const JexUnicodeString& name) = 0;
    virtual HRESULT ListFiles(std::vector<JexUnicodeString>& names) = 0;
    virtual HRESULT ListDirectories(std::vector<JexUnicodeString>& names) = 0;
    virtual HRESULT GetSize(const JexUnicodeString& name, uint64_t& size) = 0;
    virtual HRESULT GetDirectorySize(const JexUnicodeString& name, uint64_t& size) = 0;
    virtual HRESULT RemoveFile(const JexUnicodeString& name) = 0;
    virtual HRESULT DeleteDirectory(const JexUnicodeString& name) = 0;
    virtual HRESULT RenameFile(const JexUnicodeString& from, const JexUnicodeString& to) = 0;
    virtual HRESULT RenameDirectory(const JexUnicodeString& from, const JexUnicodeString& to) = 0;
    virtual HRESULT CopyFile(const JexUnicodeString& from, const JexUnicodeString& to) = 0;
    virtual HRESULT CopyDirectory(const JexUnicodeString& from, const JexUnicodeString& to) = 0;

private:
    JexUnicodeString m_path;
};
