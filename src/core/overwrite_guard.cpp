#include "core/overwrite_guard.h"

#include <algorithm>

#include "core/data_repository.h"
#include "core/storage.h"

namespace {
// The index saves itself by writing a temporary stream and renaming it; it needs no guard.
bool IsIndexStream(const std::string& name) { return name == "index" || name == "index_tmp"; }
}  // namespace

ZubPCOverwriteGuard::ZubPCOverwriteGuard(ZubPCIDataRepository& repository) {
    auto* local = dynamic_cast<ZubPCDataRepository*>(&repository);
    if (!local || !local->GetStorage()) return;
    m_repository = local;
    m_storage = local->GetStorage();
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
        const JexUnicodeString keptName(KeptName(text));
        // A kept stream left by an earlier rebuild that never ended belongs to no saved index.
        if (storage.FileExists(keptName)) ZUB_RETURN_IF_FAILED(storage.RemoveFile(keptName));
        ZUB_RETURN_IF_FAILED(storage.RenameFile(name, keptName));
        kept = true;
    }
    m_touched.push_back({text, kept});
    return S_OK;
}

void ZubPCOverwriteGuard::Commit() {
    std::lock_guard lock(m_mutex);
    if (m_done) return;
    m_done = true;
    for (const Touched& t : m_touched)
        if (t.kept) m_storage->RemoveFile(JexUnicodeString(KeptName(t.name)));  // a leftover only wastes space
    m_touched.clear();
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
    return first;
}
