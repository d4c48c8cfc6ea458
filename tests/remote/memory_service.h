#pragma once
// A cloud storage service held in memory, for the storages' own rules: logical files kept as blocks
// ("NAME/i"), downloads on a thread each, faults on request, and counts of what it was asked.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/result_codes.h"
#include "remote/cloud_storage_service.h"

namespace zubtest {

class MemoryService : public ZubCloudStorageService {
public:
    MemoryService() : ZubCloudStorageService("memory") {}
    ~MemoryService() override {
        for (std::thread& t : m_threads) t.join();
    }

    // Whole files (their blocks are cut at the storage's block size by the requests).
    std::map<std::string, std::string> files;  // plain names, for FileExists and the single-file side
    std::map<std::string, std::string> blocks;  // "NAME/i"
    std::map<std::string, uint64_t> sizes;      // logical sizes by directory name
    std::atomic<int> downloads{0};
    std::atomic<int> uploads{0};
    std::atomic<int> failNextDownloads{0};
    bool supportsUpload = true;

    HRESULT UploadFile(const std::filesystem::path& localFile, const JexUnicodeString& remoteName) override {
        if (!supportsUpload) return ZUBPCCLOUDSTORAGE_E_NOTIMPL;
        std::ifstream in(localFile, std::ios::binary);
        if (!in) return E_FAIL;
        ++uploads;
        std::lock_guard lock(m_mutex);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        blocks[remoteName.str()] = bytes;
        files[remoteName.str()] = bytes;
        return S_OK;
    }
    HRESULT DownloadFile(const JexUnicodeString& remoteName, const std::filesystem::path& localFile,
                         TransferCallback callback) override {
        const bool ok = Fetch(remoteName.str(), localFile, files);
        if (callback) callback(remoteName, ok ? SUCCEEDED : FAILED);
        return ok ? S_OK : E_FAIL;
    }
    HRESULT DownloadFile(const JexUnicodeString&, uint64_t, uint64_t, void*, TransferCallback) override { return E_NOTIMPL; }
    std::shared_ptr<AsyncHandle> DownloadFileAsync(const JexUnicodeString& remoteName, const std::filesystem::path& localFile,
                                                   TransferCallback callback) override {
        auto handle = std::make_shared<AsyncHandle>();
        std::lock_guard lock(m_mutex);
        m_threads.emplace_back([this, remoteName, localFile, callback, handle] {
            handle->SetStatus(IN_PROGRESS);
            const bool ok = Fetch(remoteName.str(), localFile, blocks);
            if (callback) callback(remoteName, ok ? SUCCEEDED : FAILED);
            handle->Complete(ok ? SUCCEEDED : FAILED);
        });
        return handle;
    }
    std::shared_ptr<AsyncHandle> DownloadFileAsync(const JexUnicodeString&, uint64_t, uint64_t, void*,
                                                   TransferCallback) override {
        return nullptr;
    }
    bool FileExists(const JexUnicodeString& name) override {
        std::lock_guard lock(m_mutex);
        return files.count(name.str()) > 0;
    }
    bool DirectoryExists(const JexUnicodeString& name) override {
        std::lock_guard lock(m_mutex);
        return sizes.count(name.str()) > 0;
    }
    HRESULT ListFiles(std::vector<JexUnicodeString>&) override { return E_NOTIMPL; }
    HRESULT ListDirectories(std::vector<JexUnicodeString>&) override { return E_NOTIMPL; }
    HRESULT GetSize(const JexUnicodeString& name, uint64_t& size) override {
        std::lock_guard lock(m_mutex);
        const auto it = files.find(name.str());
        if (it == files.end()) return ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND;
        size = it->second.size();
        return S_OK;
    }
    HRESULT GetDirectorySize(const JexUnicodeString& name, uint64_t& size) override {
        std::lock_guard lock(m_mutex);
        const auto it = sizes.find(name.str());
        if (it == sizes.end()) return ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND;
        size = it->second;
        return S_OK;
    }
    HRESULT RemoveFile(const JexUnicodeString& name) override {
        std::lock_guard lock(m_mutex);
        return files.erase(name.str()) ? S_OK : ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND;
    }
    HRESULT DeleteDirectory(const JexUnicodeString& name) override {
        std::lock_guard lock(m_mutex);
        return sizes.erase(name.str()) ? S_OK : ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND;
    }
    HRESULT RenameFile(const JexUnicodeString& from, const JexUnicodeString& to) override {
        std::lock_guard lock(m_mutex);
        auto node = files.extract(from.str());
        if (!node) return ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND;
        node.key() = to.str();
        files.insert(std::move(node));
        return S_OK;
    }
    HRESULT RenameDirectory(const JexUnicodeString& from, const JexUnicodeString& to) override {
        std::lock_guard lock(m_mutex);
        auto node = sizes.extract(from.str());
        if (!node) return ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND;
        node.key() = to.str();
        sizes.insert(std::move(node));
        std::map<std::string, std::string> moved;
        for (auto& [key, value] : blocks)
            moved[key.rfind(from.str() + "/", 0) == 0 ? to.str() + key.substr(from.str().size()) : key] = value;
        blocks.swap(moved);
        return S_OK;
    }
    HRESULT CopyFile(const JexUnicodeString&, const JexUnicodeString&) override { return E_NOTIMPL; }
    HRESULT CopyDirectory(const JexUnicodeString&, const JexUnicodeString&) override { return E_NOTIMPL; }

    // A logical file of the block-split side, cut into blocks of `blockBytes`.
    void AddSplitFile(const std::string& name, const std::string& bytes, uint64_t blockBytes) {
        std::lock_guard lock(m_mutex);
        sizes[name] = bytes.size();
        for (uint64_t i = 0; i * blockBytes < bytes.size(); ++i)
            blocks[name + "/" + std::to_string(i)] = bytes.substr(i * blockBytes, blockBytes);
    }

private:
    bool Fetch(const std::string& name, const std::filesystem::path& localFile, const std::map<std::string, std::string>& from) {
        ++downloads;
        std::string bytes;
        {
            std::lock_guard lock(m_mutex);
            const auto it = from.find(name);
            if (it == from.end()) return false;
            bytes = it->second;
        }
        if (failNextDownloads.load() > 0) {
            --failNextDownloads;
            return false;
        }
        std::ofstream(localFile, std::ios::binary) << bytes;
        return true;
    }

    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

}  // namespace zubtest
