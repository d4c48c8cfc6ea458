#pragma once
// Lock files: a file named after a stream with ".lock" appended, in a storage's root, that exists
// while one process holds the stream's name. It holds the 36-character identity of the storage that
// created it. While held, its creator keeps it open with an open-file-description lock on it, so on a
// local volume a file left by a process that died (its lock released by the kernel) is recognised as
// stale and taken over. On network volumes a lock file is never taken over.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "host/unicode_string.h"
#include "host/uuid.h"

namespace zubpc {

// The lock files one storage created and still holds.
class LockFileSet {
public:
    LockFileSet() = default;
    // Removes the lock files still held: their holder is going away.
    ~LockFileSet();
    LockFileSet(const LockFileSet&) = delete;
    LockFileSet& operator=(const LockFileSet&) = delete;

    // Creates the lock file at `path` holding `identity`; `local` allows taking over a stale file.
    HRESULT Create(const std::filesystem::path& path, const std::string& identity, bool local);
    // Removes a lock file that this set created; any other file of that name is left alone.
    HRESULT Remove(const std::filesystem::path& path);
    bool Holds(const std::filesystem::path& path) const;

private:
    struct Held {
        int fd;
        dev_t device;
        ino_t inode;
    };
    static void Release(const std::filesystem::path& path, const Held& held);

    mutable std::mutex m_mutex;
    std::map<std::filesystem::path, Held> m_held;
};

// The path of the lock file of `name` in `directory`, or empty when the name is not a safe name.
std::filesystem::path LockFilePath(const JexUnicodeString& directory, const JexUnicodeString& name);

// Creates the lock file of `name`. ZUBPCREPOSITORY_E_LOCK_FILE_UNSUPPORTED without the supported bit;
// ZUBPCREPOSITORY_E_LOCK_FAIL when the file is held by someone else or cannot be created. `owner` is
// created on first use and written into every lock file of the storage.
ZUBPC_API HRESULT TryCreateLockStream(uint32_t lockSupport, const JexUnicodeString& directory,
                                      const JexUnicodeString& name, std::unique_ptr<JexUuid>& owner,
                                      LockFileSet& held);
// Removes the lock file of `name` when `held` created it; ZUBPCREPOSITORY_E_UNLOCK_FAIL otherwise.
ZUBPC_API HRESULT RemoveLockStream(const JexUnicodeString& directory, const JexUnicodeString& name,
                                   LockFileSet& held);

// Probes the volume of `path` once (nothing when `bits` hold the probed bit): local file systems
// give 11, NFS mounts and SMB 2+ shares 3, network directories that cannot be opened 5, everything
// else 1 (locks held within the process only).
ZUBPC_API void CheckLockSupport(const JexUnicodeString& path, uint32_t& bits);
// The classification behind CheckLockSupport: the statfs type of the volume, the volume's mount
// options (for the SMB dialect) and whether the directory could be opened.
uint32_t ClassifyLockSupport(uint64_t fileSystemType, const std::string& mountOptions,
                                       bool directoryOpens);

}  // namespace zubpc
