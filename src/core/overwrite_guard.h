#pragma once
// Keeps the streams a rebuild overwrites until the rebuilt cloud's index is saved.
//
// A cloud rebuilt in its repository writes its columns, tables and levels of detail under the
// names the saved index refers to, long before the new index replaces the old one. While a guard
// is set on the repository, the first write to an existing stream first moves that stream aside;
// when the build fails or is cancelled the guard removes what it wrote and puts the old streams
// back, so that the saved index still finds its own data. Once the new index is saved the moved
// streams are dropped.
//
// Before it moves the first stream the guard keeps a copy of the saved index. A process killed
// during a rebuild leaves that copy behind: `Recover` (run when a repository is attached, under
// its write lock) puts the moved streams back while the index is still the copied one, and drops
// them when the rebuild had saved its own index.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "host/unicode_string.h"

class ZubPCDataRepository;
class ZubPCIDataRepository;
class ZubPCIStorage;

class ZUBPC_API ZubPCOverwriteGuard {
public:
    static constexpr const char* kKeptPrefix = "REBUILD_KEPT_";

    // Sets itself on the repository when it keeps its streams in a storage (others are left alone),
    // after ending a rebuild that a killed process left unfinished. The caller holds the
    // repository's write lock.
    explicit ZubPCOverwriteGuard(ZubPCIDataRepository& repository);
    // Puts the old streams back unless the guard was committed.
    ~ZubPCOverwriteGuard();
    ZubPCOverwriteGuard(const ZubPCOverwriteGuard&) = delete;
    ZubPCOverwriteGuard& operator=(const ZubPCOverwriteGuard&) = delete;

    // The new streams are the cloud's now: the moved ones go.
    void Commit();
    // Removes the streams written under the guard and moves the old ones back.
    HRESULT Restore();

    // Called by the repository before it opens `name` of `storage` for writing.
    HRESULT BeforeWrite(ZubPCIStorage& storage, const JexUnicodeString& name);

    static std::string KeptName(const std::string& name) { return kKeptPrefix + name; }

    // Ends a rebuild that a killed process left unfinished; the caller holds the repository's
    // write lock. S_FALSE when there was nothing to do.
    static HRESULT Recover(ZubPCIDataRepository& repository);

private:
    struct Touched {
        std::string name;
        bool kept;  // an earlier stream of that name was moved aside
    };
    void Detach();
    HRESULT KeepIndexCopy(ZubPCIStorage& storage);

    ZubPCDataRepository* m_repository = nullptr;
    ZubPCIStorage* m_storage = nullptr;
    std::mutex m_mutex;  // guards m_touched: streams may be opened from several threads
    std::vector<Touched> m_touched;
    bool m_done = false;
    bool m_indexKept = false;  // the copy of the saved index is written
};
