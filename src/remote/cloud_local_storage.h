#pragma once
// A storage whose files live in a local directory and are mirrored to a cloud storage service: a file
// missing locally is downloaded whole when it is opened (under a temporary name, renamed into place
// once complete), a file written locally is uploaded whole when its stream is flushed or closed, and
// removals and renames are applied on both sides. Only the files this storage downloaded or created
// are removed with it; others in the directory stay.
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "core/file_streams.h"
#include "core/local_storage.h"
#include "remote/cloud_storage_service.h"
#include "remote/service_slot.h"

class ZUBPC_API ZubPCCloudLocalStorage : public ZubPCIStorage {
public:
    // Takes ownership of the service, which may be null.
    ZubPCCloudLocalStorage(const JexUnicodeString& path, ZubCloudStorageService* service);
    ~ZubPCCloudLocalStorage() override;
    ZubPCCloudLocalStorage(const ZubPCCloudLocalStorage&) = delete;
    ZubPCCloudLocalStorage& operator=(const ZubPCCloudLocalStorage&) = delete;

    // The service's path, empty without a service.
    JexUnicodeString GetPath() const override;
    // Drops the service; the argument and the local directory are not changed.
    void SetPath(const JexUnicodeString& root) override;
    HRESULT CheckDiskSpace(uint64_t bytes) override { return m_local.CheckDiskSpace(bytes); }
    // Empties the local directory; remote files are not touched.
    HRESULT RemoveAll() override;
    // Asks the service; a file present only locally does not count.
    bool FileExists(const JexUnicodeString& name) override;
    HRESULT GetSize(const JexUnicodeString& name, uint64_t& size) override;
    HRESULT RenameFile(const JexUnicodeString& from, const JexUnicodeString& to) override;
    HRESULT RemoveFile(const JexUnicodeString& name) override;
    HRESULT ListFiles(std::vector<JexUnicodeString>& names) override;
    ZubPCIStorage* CreateSubStorage(const JexUnicodeString&) override { return nullptr; }
    ZubPCInputStream* CreateInputStream(const JexUnicodeString& name) override;
    ZubPCStream* CreateStream(const JexUnicodeString& name) override;
    HRESULT TryCreateLockStream(const JexUnicodeString&) override { return ZUBPCREPOSITORY_E_LOCK_FILE_UNSUPPORTED; }
    HRESULT RemoveLockStream(const JexUnicodeString&) override { return ZUBPCREPOSITORY_E_LOCK_FILE_UNSUPPORTED; }
    HRESULT SupportsLockStream() override { return ZUBPCREPOSITORY_E_LOCK_FILE_UNSUPPORTED; }
    ZubPCIDataRepository::Category GetCategory() override { return m_local.GetCategory(); }
    HRESULT MatchesWithRepositoryInformation(const ZubPCRepositoryInformation& info) const override {
        return m_local.MatchesWithRepositoryInformation(info);
    }
    ZubPCRepositoryInformation MakeInformation() const override { return m_local.MakeInformation(); }
    HRESULT SetRepositoryInformation(const ZubPCRepositoryInformation& info) override {
        return m_local.SetRepositoryInformation(info);
    }

    // Uploads a local file under its last path component (after "/" or "\").
    HRESULT UploadLocalFile(const std::filesystem::path& localFile);

private:
    std::shared_ptr<ZubCloudStorageService> Service() const { return m_service.Get(); }
    // The local file of a name with its parent directory made; false for an unsafe name.
    bool PrepareLocalFile(const JexUnicodeString& name, std::filesystem::path& out) const;
    // Downloads the remote file to a temporary name and renames it into place.
    HRESULT Download(ZubCloudStorageService& service, const JexUnicodeString& name, const std::filesystem::path& target);
    void Own(const std::filesystem::path& file);

    zubremote::ServiceSlot m_service;
    mutable std::mutex m_mutex;  // guards m_owned
    ZubPCLocalStorage m_local;
    std::set<std::filesystem::path> m_owned;  // files downloaded or created here
};

// The read/write stream of a mirrored file: its flush and close upload the file. It must not outlive
// its storage.
class ZUBPC_API ZubPCCloudLocalFileStream : public ZubPCSTLFileOutputStream {
public:
    ZubPCCloudLocalFileStream(std::filesystem::path path, ZubPCCloudLocalStorage& storage, JexUnicodeString name)
        : ZubPCSTLFileOutputStream(std::move(path)), m_storage(storage), m_name(std::move(name)) {}
    // Closes as Close does; a failed upload is not reported.
    ~ZubPCCloudLocalFileStream() override;

    // Flushes and uploads the file.
    HRESULT Flush() override;
    // Uploads, and closes the file only when the upload succeeded.
    HRESULT Close() override;
    // Uploads, closes, removes the file on both sides and opens it anew, empty.
    HRESULT Truncate() override;

private:
    ZubPCCloudLocalStorage& m_storage;
    JexUnicodeString m_name;
};
