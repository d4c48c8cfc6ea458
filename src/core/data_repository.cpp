#include "core/data_repository.h"

#include <vector>

#include "core/content_index.h"
#include "core/local_storage.h"
#include "core/overwrite_guard.h"
#include "core/storage.h"
#include "core/stream_locks.h"
#include "core/streams.h"

// ---------------------------------------------------------------------------------------------------
// Interface defaults: a repository without storage answers sensibly.

ZubPCIDataRepository::~ZubPCIDataRepository() {
    DetachLockHandles();
    std::vector<ZubPCLockStreamHandle*> handles;
    {
        std::lock_guard lock(m_lockHandlesMutex);
        for (auto& [name, handle] : m_lockHandles) handles.push_back(handle);
        m_lockHandles.clear();
    }
    for (ZubPCLockStreamHandle* handle : handles) handle->Release();
}

void ZubPCIDataRepository::DetachLockHandles() {
    std::lock_guard lock(m_lockHandlesMutex);
    for (auto& [name, handle] : m_lockHandles) handle->Detach();
}

HRESULT ZubPCIDataRepository::MatchesWithRepositoryInformation(const ZubPCRepositoryInformation& info) const {
    if (GetCategory() != CATEGORY_SINGLE_FILE) return ZUBPCREPOSITORY_E_NOTIMPL;
    const bool single = info.kind == ZubPCRepositoryInformation::kKind &&
                        info.version == ZubPCRepositoryInformation::kSingleFileVersion &&
                        info.marker == ZubPCRepositoryInformation::kMarker;
    return single ? S_OK : ZUBPCREPOSITORY_E_BAD_ENVIRONMENT;
}

ZubPCRepositoryInformation ZubPCIDataRepository::MakeInformation() const {
    if (GetCategory() != CATEGORY_SINGLE_FILE) return {};
    return {ZubPCRepositoryInformation::kKind, ZubPCRepositoryInformation::kSingleFileVersion,
            ZubPCRepositoryInformation::kMarker};
}

HRESULT ZubPCIDataRepository::SetRepositoryInformation(const ZubPCRepositoryInformation& info) {
    if (!info.IsValid()) return S_FALSE;
    return MatchesWithRepositoryInformation(info);
}

namespace {
// 1 for S_OK, 0 for a missing stream, other failures unchanged.
HRESULT ExistsAsFlag(HRESULT hr) {
    if (hr == S_OK) return 1;
    if (hr == ZUBPCREPOSITORY_E_FILE_NOT_FOUND) return 0;
    return FAILED(hr) ? hr : 0;
}
}  // namespace

HRESULT ZubPCIDataRepository::IsStream(const JexUnicodeString& name) { return ExistsAsFlag(StreamExists(name)); }
HRESULT ZubPCIDataRepository::IsTemporaryStream(const JexUnicodeString& name) { return ExistsAsFlag(StreamExists(name)); }

ZubPCLockStreamHandle* ZubPCIDataRepository::GetLockHandle(const JexUnicodeString& name) {
    {
        std::lock_guard lock(m_lockHandlesMutex);
        const auto it = m_lockHandles.find(name);
        if (it != m_lockHandles.end()) {
            it->second->AddRef();
            return it->second;
        }
    }
    const bool global = name == JexUnicodeString(GLOBAL_KEYNAME);
    // The stream need not exist; asking only proves that there is a storage to lock in.
    if (!global && FAILED(IsStream(name))) return nullptr;
    auto* created = new ZubPCLockStreamHandle(this, name, global);
    std::lock_guard lock(m_lockHandlesMutex);
    const auto [it, inserted] = m_lockHandles.emplace(name, created);
    if (!inserted) created->Release();  // another thread was first: use its handle
    it->second->AddRef();
    return it->second;
}

// ---------------------------------------------------------------------------------------------------
// Repository over a main and a temporary storage.

ZubPCDataRepository::ZubPCDataRepository(const JexUnicodeString& name, const JexUnicodeString& temporaryName,
                                         ZubPCIStorage* storage, ZubPCIStorage* temporaryStorage, bool removeAll)
    : ZubPCDataRepository(storage, temporaryStorage, removeAll) {
    if (m_storage) m_storage->SetPath(name);
    if (m_temporaryStorage) m_temporaryStorage->SetPath(temporaryName);
}

ZubPCDataRepository::ZubPCDataRepository(const JexUnicodeString& name, ZubPCIStorage* storage, bool removeAll)
    : ZubPCDataRepository(storage, storage, removeAll) {
    if (m_storage) m_storage->SetPath(name);
}

ZubPCDataRepository::ZubPCDataRepository(ZubPCIStorage* storage, ZubPCIStorage* temporaryStorage, bool removeAll)
    : ZubPCIDataRepository(CATEGORY_SINGLE_FILE),
      m_storage(storage),
      m_temporaryStorage(temporaryStorage),
      m_removeAll(removeAll) {}

ZubPCDataRepository::ZubPCDataRepository(ZubPCIStorage* storage, bool removeAll)
    : ZubPCDataRepository(storage, storage, removeAll) {}

ZubPCDataRepository::~ZubPCDataRepository() {
    // Lock objects may outlive the repository; from here on they touch nothing of it.
    DetachLockHandles();
    if (m_removeAll) {
        const bool mainRemoved = !m_storage || SUCCEEDED(m_storage->RemoveAll());
        if (mainRemoved && m_temporaryStorage) m_temporaryStorage->RemoveAll();
    }
    if (m_temporaryStorage != m_storage) delete m_temporaryStorage;
    delete m_storage;
}

HRESULT ZubPCDataRepository::RemoveAll() {
    if (m_storage) ZUB_RETURN_IF_FAILED(m_storage->RemoveAll());
    if (m_temporaryStorage) return m_temporaryStorage->RemoveAll();
    return m_storage ? S_OK : S_FALSE;
}

HRESULT ZubPCDataRepository::MatchesWithRepositoryInformation(const ZubPCRepositoryInformation& info) const {
    return m_storage ? m_storage->MatchesWithRepositoryInformation(info) : ZUBPCREPOSITORY_E_NO_STORAGE;
}

ZubPCRepositoryInformation ZubPCDataRepository::MakeInformation() const {
    return m_storage ? m_storage->MakeInformation() : ZubPCRepositoryInformation();
}

HRESULT ZubPCDataRepository::SetRepositoryInformation(const ZubPCRepositoryInformation& info) {
    return m_storage ? m_storage->SetRepositoryInformation(info) : ZUBPCREPOSITORY_E_NO_STORAGE;
}

HRESULT ZubPCDataRepository::CheckDiskSpace(uint64_t bytes) const {
    return m_storage ? m_storage->CheckDiskSpace(bytes) : ZUBPCREPOSITORY_E_NO_STORAGE;
}

ZubPCIDataRepository::Category ZubPCDataRepository::GetCategory() const {
    return m_storage ? m_storage->GetCategory() : CATEGORY_SINGLE_FILE;
}

JexUnicodeString ZubPCDataRepository::Stored(const JexUnicodeString& name, bool write) const {
    ZubPCOverwriteGuard* guard = m_overwriteGuard.load();
    if (!guard) return name;
    return write ? guard->ForWrite(name) : guard->ForRead(name);
}

ZubPCInputStream* ZubPCDataRepository::CreateInputStream(const JexUnicodeString& name) {
    return m_storage ? m_storage->CreateInputStream(Stored(name, false)) : nullptr;
}

ZubPCStream* ZubPCDataRepository::CreateOutputStream(const JexUnicodeString& name) {
    return m_storage ? m_storage->CreateStream(Stored(name, true)) : nullptr;
}

ZubPCInputStream* ZubPCDataRepository::CreateTemporaryInputStream(const JexUnicodeString& name) {
    return m_temporaryStorage ? m_temporaryStorage->CreateInputStream(name) : nullptr;
}

ZubPCStream* ZubPCDataRepository::CreateTemporaryOutputStream(const JexUnicodeString& name) {
    return m_temporaryStorage ? m_temporaryStorage->CreateStream(name) : nullptr;
}

HRESULT ZubPCDataRepository::RenameInMain(const JexUnicodeString& from, const JexUnicodeString& to) {
    ZubPCOverwriteGuard* guard = m_overwriteGuard.load();
    if (!guard) return m_storage->RenameFile(from, to);
    // The index save ends with this rename: the guard publishes the rebuild's streams with it.
    if (from == JexUnicodeString(zubpc::IndexTemporaryName()) && to == JexUnicodeString(INDEX_STREAM_NAME))
        return guard->PublishWithIndex(*m_storage, from, to);
    return guard->Rename(*m_storage, from, to);
}

HRESULT ZubPCDataRepository::RemoveInMain(const JexUnicodeString& name) {
    ZubPCOverwriteGuard* guard = m_overwriteGuard.load();
    return guard ? guard->Remove(*m_storage, name) : m_storage->RemoveFile(name);
}

HRESULT ZubPCDataRepository::RenameStream(const JexUnicodeString& from, const JexUnicodeString& to) {
    return m_storage ? RenameInMain(from, to) : ZUBPCREPOSITORY_E_NO_STORAGE;
}

HRESULT ZubPCDataRepository::RenameTemporaryStream(const JexUnicodeString& from, const JexUnicodeString& to) {
    return m_temporaryStorage ? m_temporaryStorage->RenameFile(from, to) : ZUBPCREPOSITORY_E_NO_STORAGE;
}

HRESULT ZubPCDataRepository::RemoveStream(const JexUnicodeString& name) {
    return m_storage ? RemoveInMain(name) : ZUBPCREPOSITORY_E_NO_STORAGE;
}

HRESULT ZubPCDataRepository::RemoveTemporaryStream(const JexUnicodeString& name) {
    return m_temporaryStorage ? m_temporaryStorage->RemoveFile(name) : ZUBPCREPOSITORY_E_NO_STORAGE;
}

HRESULT ZubPCDataRepository::IsStream(const JexUnicodeString& name) {
    if (!m_storage) return ZUBPCREPOSITORY_E_NO_STORAGE;
    return m_storage->FileExists(Stored(name, false)) ? 1 : 0;
}

HRESULT ZubPCDataRepository::IsTemporaryStream(const JexUnicodeString& name) {
    if (!m_temporaryStorage) return ZUBPCREPOSITORY_E_NO_STORAGE;
    return m_temporaryStorage->FileExists(name) ? 1 : 0;
}

HRESULT ZubPCDataRepository::ListStreams(std::vector<JexUnicodeString>& names) {
    return m_storage ? m_storage->ListFiles(names) : ZUBPCREPOSITORY_E_NO_STORAGE;
}

HRESULT ZubPCDataRepository::ListTemporaryStreams(std::vector<JexUnicodeString>& names) {
    return m_temporaryStorage ? m_temporaryStorage->ListFiles(names) : ZUBPCREPOSITORY_E_NO_TMP_STORAGE;
}

HRESULT ZubPCDataRepository::Rename(const JexUnicodeString& from, const JexUnicodeString& to) {
    if (!m_storage) return ZUBPCREPOSITORY_E_NO_STORAGE;
    const HRESULT hr = RenameInMain(from, to);
    if (SUCCEEDED(hr)) return hr;
    return m_temporaryStorage ? m_temporaryStorage->RenameFile(from, to) : ZUBPCREPOSITORY_E_NO_TMP_STORAGE;
}

HRESULT ZubPCDataRepository::Remove(const JexUnicodeString& name) {
    if (!m_storage) return ZUBPCREPOSITORY_E_NO_STORAGE;
    const HRESULT hr = RemoveInMain(name);
    if (SUCCEEDED(hr)) return hr;
    return m_temporaryStorage ? m_temporaryStorage->RemoveFile(name) : ZUBPCREPOSITORY_E_NO_TMP_STORAGE;
}

HRESULT ZubPCDataRepository::StreamExists(const JexUnicodeString& name) {
    if (!m_storage) return ZUBPCREPOSITORY_E_NO_STORAGE;
    if (m_storage->FileExists(Stored(name, false))) return S_OK;
    if (!m_temporaryStorage) return ZUBPCREPOSITORY_E_NO_TMP_STORAGE;
    return m_temporaryStorage->FileExists(name) ? S_OK : ZUBPCREPOSITORY_E_FILE_NOT_FOUND;
}

HRESULT ZubPCDataRepository::SupportsLockStream() const {
    return m_storage ? m_storage->SupportsLockStream() : ZUBPCREPOSITORY_E_NO_STORAGE;
}

HRESULT ZubPCDataRepository::TryCreateLockStream(const JexUnicodeString& name) {
    return m_storage ? m_storage->TryCreateLockStream(name) : ZUBPCREPOSITORY_E_NO_STORAGE;
}

HRESULT ZubPCDataRepository::RemoveLockStream(const JexUnicodeString& name) {
    return m_storage ? m_storage->RemoveLockStream(name) : ZUBPCREPOSITORY_E_NO_STORAGE;
}

ZubPCLocalDataRepository::ZubPCLocalDataRepository(const JexUnicodeString& path, bool removeAll)
    : ZubPCDataRepository(new ZubPCLocalStorage(path), removeAll) {}
