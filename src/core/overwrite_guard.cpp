#include "core/overwrite_guard.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/content_index.h"
#include "core/data_repository.h"
#include "core/result_codes.h"
#include "core/storage.h"
#include "core/streams.h"

namespace {
constexpr const char* kIndex = ZubPCIDataRepository::INDEX_STREAM_NAME;

// The index saves itself by writing a temporary stream and renaming it; it needs no guard.
bool IsIndexStream(const std::string& name) { return name == kIndex || name == zubpc::IndexTemporaryName(); }

bool ReadWhole(ZubPCIStorage& storage, const JexUnicodeString& name, std::vector<char>& bytes) {
    std::unique_ptr<ZubPCInputStream> in(storage.CreateInputStream(name));
    if (!in || FAILED(in->Open())) return false;
    bytes.resize(static_cast<size_t>(in->GetSize()));
    const bool read = bytes.empty() || in->Read(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size());
    in->Close();
    return read;
}
}  // namespace

ZubPCOverwriteGuard::ZubPCOverwriteGuard(ZubPCIDataRepository& repository) {
    auto* local = dynamic_cast<ZubPCDataRepository*>(&repository);
    if (!local || !local->GetStorage()) return;
    m_repository = local;
    m_storage = local->GetStorage();
    // A rebuild left unfinished by a killed process is ended first, so that the streams kept now
    // are those of the saved index. The builder holds the repository's write lock.
    Recover(repository);
    m_repository->SetOverwriteGuard(this);
}

ZubPCOverwriteGuard::~ZubPCOverwriteGuard() {
    if (!m_done) Restore();
    Detach();
}

void ZubPCOverwriteGuard::Detach() {
    if (m_repository) m_repository->SetOverwriteGuard(nullptr);
    m_repository = nullptr;
}

HRESULT ZubPCOverwriteGuard::BeforeWrite(ZubPCIStorage& storage, const JexUnicodeString& name) {
    const std::string text = name.CastToCharPtr();
    if (&storage != m_storage || IsIndexStream(text)) return S_OK;
    std::lock_guard lock(m_mutex);
    if (m_done) return S_OK;
    const auto seen = std::find_if(m_touched.begin(), m_touched.end(), [&](const Touched& t) { return t.name == text; });
    if (seen != m_touched.end()) return S_OK;  // written under the guard already: it holds new data
    bool kept = false;
    if (storage.FileExists(name)) {
        ZUB_RETURN_IF_FAILED(KeepIndexCopy(storage));
        const JexUnicodeString keptName(KeptName(text));
        // Left by a rebuild without a saved index to recover from: it belongs to no saved cloud.
        if (storage.FileExists(keptName)) ZUB_RETURN_IF_FAILED(storage.RemoveFile(keptName));
        ZUB_RETURN_IF_FAILED(storage.RenameFile(name, keptName));
        kept = true;
    }
    m_touched.push_back({text, kept});
    return S_OK;
}

HRESULT ZubPCOverwriteGuard::KeepIndexCopy(ZubPCIStorage& storage) {
    if (m_indexKept) return S_OK;
    const JexUnicodeString index(kIndex), copy(KeptName(kIndex));
    if (storage.FileExists(index)) {
        std::vector<char> bytes;
        if (!ReadWhole(storage, index, bytes)) return ZUBPCREPOSITORY_E_FILE_NOT_FOUND;
        std::unique_ptr<ZubPCStream> out(storage.CreateStream(copy));
        if (!out || FAILED(out->Truncate()) || FAILED(out->Seek(0))) return ZUBPCIMPL_E_WRITE_FAIL;
        if (!bytes.empty() && out->Write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()))
            return ZUBPCIMPL_E_WRITE_FAIL;
        ZUB_RETURN_IF_FAILED(out->Flush());
    }
    m_indexKept = true;
    return S_OK;
}

void ZubPCOverwriteGuard::Commit() {
    std::lock_guard lock(m_mutex);
    if (m_done) return;
    m_done = true;
    for (const Touched& t : m_touched)
        if (t.kept) m_storage->RemoveFile(JexUnicodeString(KeptName(t.name)));  // a leftover only wastes space
    m_touched.clear();
    // Last: while the copy exists, a recovery can still tell what the kept streams belong to.
    if (m_indexKept) m_storage->RemoveFile(JexUnicodeString(KeptName(kIndex)));
}

HRESULT ZubPCOverwriteGuard::Restore() {
    std::lock_guard lock(m_mutex);
    if (m_done || !m_storage) return S_OK;
    m_done = true;
    HRESULT first = S_OK;
    auto note = [&](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    };
    for (auto it = m_touched.rbegin(); it != m_touched.rend(); ++it) {
        const JexUnicodeString name(it->name);
        if (m_storage->FileExists(name)) note(m_storage->RemoveFile(name));
        if (it->kept) note(m_storage->RenameFile(JexUnicodeString(KeptName(it->name)), name));
    }
    m_touched.clear();
    if (m_indexKept && SUCCEEDED(first)) note(m_storage->RemoveFile(JexUnicodeString(KeptName(kIndex))));
    return first;
}

HRESULT ZubPCOverwriteGuard::Recover(ZubPCIDataRepository& repository) {
    ZubPCIStorage* storage = repository.GetStorage();
    const JexUnicodeString index(kIndex), copy(KeptName(kIndex));
    if (!storage || !storage->FileExists(copy)) return S_FALSE;
    std::vector<char> saved, current;
    const bool unchanged = ReadWhole(*storage, copy, saved) && ReadWhole(*storage, index, current) && saved == current;
    std::vector<JexUnicodeString> names;
    ZUB_RETURN_IF_FAILED(storage->ListFiles(names));
    const std::string prefix = ZubPCOverwriteGuard::kKeptPrefix;
    for (const JexUnicodeString& kept : names) {
        const std::string text = kept.CastToCharPtr();
        if (text.rfind(prefix, 0) != 0 || text == KeptName(kIndex)) continue;
        const JexUnicodeString name(text.substr(prefix.size()));
        if (unchanged) {
            // The saved index is still the old one: its streams come back. Repeating this after
            // another interruption finds either the stream or its kept copy.
            if (storage->FileExists(name)) ZUB_RETURN_IF_FAILED(storage->RemoveFile(name));
            ZUB_RETURN_IF_FAILED(storage->RenameFile(kept, name));
        } else {
            ZUB_RETURN_IF_FAILED(storage->RemoveFile(kept));  // the rebuild saved its index: the old streams go
        }
    }
    return storage->RemoveFile(copy);
}
