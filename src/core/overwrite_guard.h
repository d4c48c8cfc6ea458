#pragma once
// Keeps the streams of a rebuild apart from those of the saved cloud until the new index is saved.
//
// A rebuilt cloud writes its columns, tables and levels of detail under the names the saved index
// refers to. While a guard is set on a repository, every stream of its main storage that is
// written goes to a staged stream of its own name (the name behind kStagedPrefix), and reads of a
// staged name see the staged stream; other processes keep reading the saved cloud whole. Saving
// the index publishes the staged streams with it: the new index is first kept under its staged
// name (the mark that publishing has begun), the staged streams take their names, and the staged
// index becomes "index". A rebuild that fails or is cancelled before that only removes what it
// staged; the saved cloud was never touched.
//
// A process killed during a rebuild leaves staged streams behind. `Recover` (run under the
// repository's write lock, when a repository is attached and when a guard is set) removes them,
// or finishes the publishing when its mark is there.
#include <mutex>
#include <set>
#include <string>

#include "host/hresult.h"
#include "host/unicode_string.h"

class ZubPCDataRepository;
class ZubPCIDataRepository;
class ZubPCIStorage;

class ZubPCOverwriteGuard {
public:
    // Library names begin with "DEF_", which clients may not use for their metadata.
    static constexpr const char* kStagedPrefix = "DEF_STAGED_";

    // Ends what a killed rebuild left, then sets itself on the repository when it keeps its streams
    // in a storage and saves its index through a rename (others are written in place, as before).
    // The caller holds the repository's write lock.
    explicit ZubPCOverwriteGuard(ZubPCIDataRepository& repository);
    // Removes the staged streams unless they were published; finishes a publishing that failed
    // half-way, since the saved cloud's streams are then partly replaced already.
    ~ZubPCOverwriteGuard();
    ZubPCOverwriteGuard(const ZubPCOverwriteGuard&) = delete;
    ZubPCOverwriteGuard& operator=(const ZubPCOverwriteGuard&) = delete;

    // ---- called by the repository for the streams of its main storage while the guard is set ----
    // The stored name to open `name` under for writing; the name is staged from then on.
    JexUnicodeString ForWrite(const JexUnicodeString& name);
    // The stored name to read `name` under.
    JexUnicodeString ForRead(const JexUnicodeString& name) const;
    HRESULT Remove(ZubPCIStorage& storage, const JexUnicodeString& name);
    // A rebuild renames only streams it wrote; an unstaged source is refused.
    HRESULT Rename(ZubPCIStorage& storage, const JexUnicodeString& from, const JexUnicodeString& to);
    // The index save's last step, the rename of its temporary stream to "index": publishes the
    // staged streams with the new index.
    HRESULT PublishWithIndex(ZubPCIStorage& storage, const JexUnicodeString& temporary, const JexUnicodeString& index);

    // Removes the staged streams now (nothing once published).
    HRESULT Restore();
    bool IsPublished() const;

    static std::string StagedName(const std::string& name) { return kStagedPrefix + name; }
    static bool IsStagedName(const std::string& name) { return name.rfind(kStagedPrefix, 0) == 0; }

    // Ends what a killed rebuild left: its staged streams go, or, when it had begun to publish
    // them, the publishing is finished. The caller holds the repository's write lock. S_FALSE when
    // there was nothing to do.
    static HRESULT Recover(ZubPCIDataRepository& repository);
    // Whether the repository holds staged streams (of a rebuild at work, or of a killed one).
    static bool HasStagedStreams(ZubPCIDataRepository& repository);
    // Whether a rebuild is publishing its streams (or was killed while doing so): the index and the
    // streams may not belong together until it has ended.
    static bool IsPublishing(ZubPCIDataRepository& repository);
    // Whether a guard is set on this repository object: a build of this process is at work on it.
    static bool IsSetOn(ZubPCIDataRepository& repository);

private:
    enum class State { Staging, Publishing, Published, Restored };
    bool Active() const { return m_state == State::Staging; }
    HRESULT RemoveStaged();
    void Detach();

    ZubPCDataRepository* m_repository = nullptr;
    ZubPCIStorage* m_storage = nullptr;
    mutable std::mutex m_mutex;  // guards the sets and the state: streams are opened from several threads
    std::set<std::string> m_staged;   // names written under the guard
    std::set<std::string> m_removed;  // names removed under the guard: the saved ones go once published
    State m_state = State::Staging;
};
