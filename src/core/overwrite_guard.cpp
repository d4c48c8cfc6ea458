#include "core/overwrite_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/content_index.h"
#include "core/data_repository.h"
#include "core/result_codes.h"
#include "core/storage.h"
#include "core/storage_paths.h"
#include "core/streams.h"

namespace {
constexpr const char* kIndex = ZubPCIDataRepository::INDEX_STREAM_NAME;

// The index saves itself through a temporary stream and a rename; it is never staged.
bool IsIndexStream(const std::string& name) { return name == kIndex || name == zubpc::IndexTemporaryName(); }

// Brings the storage's directory entries to disk, so that the publishing mark is there before any
// saved stream is replaced. Storages that are not local directories have nothing to sync.
void SyncStorageDirectory(ZubPCIStorage& storage) {
    const int fd = ::open(zubpc::StringToPath(storage.GetPath()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The staged streams of a storage, by the names they publish to (the index last).
HRESULT ListStaged(ZubPCIStorage& storage, std::vector<std::string>& names, bool& indexStaged) {
    std::vector<JexUnicodeString> files;
    ZUB_RETURN_IF_FAILED(storage.ListFiles(files));
    names.clear();
    indexStaged = false;
    const std::string prefix = ZubPCOverwriteGuard::kStagedPrefix;
    for (const JexUnicodeString& file : files) {
        const std::string text = file.CastToCharPtr();
        if (!ZubPCOverwriteGuard::IsStagedName(text)) continue;
        const std::string name = text.substr(prefix.size());
        if (name == kIndex) indexStaged = true;
        else names.push_back(name);
    }
    return S_OK;
}

// Gives every staged stream its name, then the staged index; repeating this after another
// interruption finds each stream either staged still or published already.
HRESULT FinishPublishing(ZubPCIStorage& storage, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        ZUB_RETURN_IF_FAILED(storage.RenameFile(JexUnicodeString(ZubPCOverwriteGuard::StagedName(name)),
                                                JexUnicodeString(name)));
    return storage.RenameFile(JexUnicodeString(ZubPCOverwriteGuard::StagedName(kIndex)), JexUnicodeString(kIndex));
}
}  // namespace

ZubPCOverwriteGuard::ZubPCOverwriteGuard(ZubPCIDataRepository& repository) {
    auto* local = dynamic_cast<ZubPCDataRepository*>(&repository);
    if (!local || !local->GetStorage()) return;
    // An index rewritten in place of its own (not through a rename) cannot publish staged streams.
    if (std::unique_ptr<ZubPCInputStream>(repository.CreateIndexInputStream())) return;
    // What a killed rebuild staged is ended first, so that this rebuild starts from the saved cloud.
    Recover(repository);
    m_repository = local;
    m_storage = local->GetStorage();
    m_repository->SetOverwriteGuard(this);
}

ZubPCOverwriteGuard::~ZubPCOverwriteGuard() {
    Detach();
    if (!m_storage) return;
    std::lock_guard lock(m_mutex);
    if (m_state == State::Staging) RemoveStaged();
    // A publishing that failed half-way cannot go back: the saved streams it replaced are gone.
    if (m_state == State::Publishing) {
        std::vector<std::string> names;
        bool indexStaged = false;
        if (SUCCEEDED(ListStaged(*m_storage, names, indexStaged)) && indexStaged) FinishPublishing(*m_storage, names);
    }
}

void ZubPCOverwriteGuard::Detach() {
    if (m_repository) m_repository->SetOverwriteGuard(nullptr);
    m_repository = nullptr;
}

JexUnicodeString ZubPCOverwriteGuard::ForWrite(const JexUnicodeString& name) {
    const std::string text = name.CastToCharPtr();
    std::lock_guard lock(m_mutex);
    if (!Active() || IsIndexStream(text)) return name;
    m_staged.insert(text);
    m_removed.erase(text);
    return JexUnicodeString(StagedName(text));
}

JexUnicodeString ZubPCOverwriteGuard::ForRead(const JexUnicodeString& name) const {
    const std::string text = name.CastToCharPtr();
    std::lock_guard lock(m_mutex);
    if (!Active()) return name;
    // A removed name reads as missing: its staged name no longer exists.
    if (m_staged.count(text) || m_removed.count(text)) return JexUnicodeString(StagedName(text));
    return name;
}

HRESULT ZubPCOverwriteGuard::Remove(ZubPCIStorage& storage, const JexUnicodeString& name) {
    const std::string text = name.CastToCharPtr();
    std::lock_guard lock(m_mutex);
    if (&storage != m_storage || !Active() || IsIndexStream(text)) return storage.RemoveFile(name);
    const bool staged = m_staged.erase(text) > 0;
    const bool saved = storage.FileExists(name) && !m_removed.count(text);
    m_removed.insert(text);  // the saved stream goes once the rebuild is published
    if (staged) return storage.RemoveFile(JexUnicodeString(StagedName(text)));
    return saved ? S_OK : ZUBPCREPOSITORY_E_FILE_NOT_FOUND;
}

HRESULT ZubPCOverwriteGuard::Rename(ZubPCIStorage& storage, const JexUnicodeString& from, const JexUnicodeString& to) {
    const std::string source = from.CastToCharPtr(), target = to.CastToCharPtr();
    std::lock_guard lock(m_mutex);
    if (&storage != m_storage || !Active() || IsIndexStream(source) || IsIndexStream(target))
        return storage.RenameFile(from, to);
    // Renaming a saved stream would change the saved cloud under its readers.
    if (!m_staged.count(source)) return ZUBPCREPOSITORY_E_RENAME_FAIL;
    ZUB_RETURN_IF_FAILED(
        storage.RenameFile(JexUnicodeString(StagedName(source)), JexUnicodeString(StagedName(target))));
    m_staged.erase(source);
    m_removed.insert(source);
    m_staged.insert(target);
    m_removed.erase(target);
    return S_OK;
}

HRESULT ZubPCOverwriteGuard::PublishWithIndex(ZubPCIStorage& storage, const JexUnicodeString& temporary,
                                              const JexUnicodeString& index) {
    std::lock_guard lock(m_mutex);
    if (&storage != m_storage || !Active()) return storage.RenameFile(temporary, index);
    if (m_staged.empty() && m_removed.empty()) {
        ZUB_RETURN_IF_FAILED(storage.RenameFile(temporary, index));
        m_state = State::Published;
        return S_OK;
    }
    // The staged index is the mark: from here on the rebuild is finished forward, never undone.
    ZUB_RETURN_IF_FAILED(storage.RenameFile(temporary, JexUnicodeString(StagedName(kIndex))));
    m_state = State::Publishing;
    SyncStorageDirectory(storage);
    ZUB_RETURN_IF_FAILED(FinishPublishing(storage, std::vector<std::string>(m_staged.begin(), m_staged.end())));
    m_state = State::Published;
    // What the rebuild removed goes now; a leftover would only waste space.
    for (const std::string& name : m_removed) storage.RemoveFile(JexUnicodeString(name));
    m_staged.clear();
    m_removed.clear();
    return S_OK;
}

HRESULT ZubPCOverwriteGuard::RemoveStaged() {
    HRESULT first = S_OK;
    for (const std::string& name : m_staged) {
        const JexUnicodeString staged(StagedName(name));
        if (!m_storage->FileExists(staged)) continue;
        const HRESULT hr = m_storage->RemoveFile(staged);
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    m_staged.clear();
    m_removed.clear();
    m_state = State::Restored;
    return first;
}

HRESULT ZubPCOverwriteGuard::Restore() {
    std::lock_guard lock(m_mutex);
    if (!m_storage || !Active()) return S_OK;
    return RemoveStaged();
}

bool ZubPCOverwriteGuard::IsPublished() const {
    std::lock_guard lock(m_mutex);
    return m_state == State::Published;
}

HRESULT ZubPCOverwriteGuard::Recover(ZubPCIDataRepository& repository) {
    ZubPCIStorage* storage = repository.GetStorage();
    if (!storage) return S_FALSE;
    std::vector<std::string> names;
    bool indexStaged = false;
    ZUB_RETURN_IF_FAILED(ListStaged(*storage, names, indexStaged));
    if (names.empty() && !indexStaged) return S_FALSE;
    if (indexStaged) return FinishPublishing(*storage, names);
    for (const std::string& name : names) ZUB_RETURN_IF_FAILED(storage->RemoveFile(JexUnicodeString(StagedName(name))));
    return S_OK;
}

bool ZubPCOverwriteGuard::HasStagedStreams(ZubPCIDataRepository& repository) {
    ZubPCIStorage* storage = repository.GetStorage();
    std::vector<std::string> names;
    bool indexStaged = false;
    return storage && SUCCEEDED(ListStaged(*storage, names, indexStaged)) && (indexStaged || !names.empty());
}

bool ZubPCOverwriteGuard::IsSetOn(ZubPCIDataRepository& repository) {
    auto* local = dynamic_cast<ZubPCDataRepository*>(&repository);
    return local && local->GetOverwriteGuard() != nullptr;
}

bool ZubPCOverwriteGuard::IsPublishing(ZubPCIDataRepository& repository) {
    ZubPCIStorage* storage = repository.GetStorage();
    return storage && storage->FileExists(JexUnicodeString(StagedName(kIndex)));
}
