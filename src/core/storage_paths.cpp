#include "core/storage_paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/result_codes.h"
#include "host/uuid.h"

namespace fs = std::filesystem;

namespace zubpc {

std::vector<char> StringToUTF8(const JexUnicodeString& text) {
    const std::string& s = text.str();
    std::vector<char> out(s.begin(), s.end());
    out.push_back('\0');
    return out;
}

fs::path StringToPath(const JexUnicodeString& text) {
    const std::string& s = text.str();
    return fs::path(std::u8string(s.begin(), s.end()));
}

JexUnicodeString PathToString(const fs::path& path) {
    const std::u8string s = path.u8string();
    return JexUnicodeString(std::string(s.begin(), s.end()));
}

fs::path CompletePath(const JexUnicodeString& name, const JexUnicodeString& directory) {
    return StringToPath(directory) / StringToPath(name);
}

HRESULT CreateDirectories(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return S_FALSE;
    fs::create_directories(path, ec);
    const bool failed = static_cast<bool>(ec);
    // A creation that failed because another thread or process made the directory meanwhile has
    // what it asked for.
    if (!fs::is_directory(path, ec)) return ZUBPCREPOSITORY_E_DIRECTORY_CREATION_FAIL;
    return failed ? S_FALSE : S_OK;
}

HRESULT CheckDiskSpace(uint64_t bytes, const JexUnicodeString& path) {
    // A root that is not created yet lives on the volume of its nearest existing ancestor.
    fs::path probe = StringToPath(path);
    std::error_code ec;
    while (!probe.empty() && !fs::exists(probe, ec)) {
        fs::path parent = probe.parent_path();
        if (parent == probe) break;
        probe = parent;
    }
    if (probe.empty()) probe = ".";
    struct statvfs info {};
    if (::statvfs(probe.c_str(), &info) != 0) return ZUBPCREPOSITORY_E_INVALID_DISK;
    const unsigned __int128 available = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
    return available < bytes ? ZUBPCREPOSITORY_E_OUTOFDISK : S_OK;
}

bool IsSafeStorageName(const JexUnicodeString& name) {
    const std::string& s = name.str();
    if (s.empty() || s.front() == '/' || s.front() == '\\') return false;
    size_t segmentStart = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        const bool end = i == s.size();
        if (!end) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == 0x7F) return false;
            if (c != '/' && c != '\\') continue;
        }
        const std::string_view segment(s.data() + segmentStart, i - segmentStart);
        if (segment.empty() || segment == "." || segment == "..") return false;
        segmentStart = i + 1;
    }
    return true;
}

bool SafeCompletePath(const JexUnicodeString& name, const JexUnicodeString& root, fs::path& out) {
    if (!IsSafeStorageName(name)) return false;
    out = CompletePath(name, root);
    return true;
}

namespace {

std::atomic<detail::MoveStepHook> g_moveStepHook{nullptr};

// False when the test seam asks this step to fail.
bool StepAllowed(const char* step) {
    const detail::MoveStepHook hook = g_moveStepHook.load();
    if (hook && hook(step)) {
        errno = EIO;
        return false;
    }
    return true;
}

bool Exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool IsDirectory(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name beside `target` that no other file uses, for staging copies and moved-aside targets.
fs::path SiblingName(const fs::path& target, const char* tag) {
    return target.parent_path() / (target.filename().string() + "." + JexUuid().ToString() + tag);
}

int RenameNoReplace(const fs::path& from, const fs::path& to) {
    if (!StepAllowed("rename")) return -1;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // File systems without the flag: a hard link refuses an existing target for files; for
    // directories the check below is the best that remains.
    if (!IsDirectory(from)) {
        if (::link(from.c_str(), to.c_str()) != 0) return -1;
        ::unlink(from.c_str());
        return 0;
    }
    if (Exists(to)) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

// Copies a regular file to a fresh name beside `to`, flushed to disk; empty path on failure.
fs::path StageCopy(const fs::path& from, const fs::path& to) {
    const fs::path staged = SiblingName(to, ".copy");
    std::error_code ec;
    if (!StepAllowed("copy") || !fs::copy_file(from, staged, fs::copy_options::none, ec) || ec) {
        fs::remove(staged, ec);
        return {};
    }
    const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) {
        fs::remove(staged, ec);
        return {};
    }
    return staged;
}

bool MoveAcrossVolumes(const fs::path& from, const fs::path& to, bool replace) {
    if (IsDirectory(from)) return false;
    const fs::path staged = StageCopy(from, to);
    if (staged.empty()) return false;
    const bool committed = StepAllowed("commit") &&
                           (replace ? ::rename(staged.c_str(), to.c_str()) == 0
                                    : RenameNoReplace(staged, to) == 0);
    std::error_code ec;
    if (!committed) {
        fs::remove(staged, ec);
        return false;
    }
    fs::remove(from, ec);
    return true;
}

// Replaces an existing directory: the two names are exchanged atomically, or, where the file
// system cannot exchange, the old target is moved aside and put back when the move fails.
bool ReplaceDirectory(const fs::path& from, const fs::path& to) {
    fs::path old;
    if (!StepAllowed("exchange")) return false;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        old = from;
    } else {
        if (errno != EINVAL && errno != ENOSYS) return false;
        old = SiblingName(to, ".old");
        if (RenameNoReplace(to, old) != 0) return false;
        if (RenameNoReplace(from, to) != 0) {
            ::rename(old.c_str(), to.c_str());
            return false;
        }
    }
    // The move is done; an old tree that cannot be removed now is left behind, not reported.
    if (StepAllowed("cleanup")) RemoveTree(old);
    return true;
}

}  // namespace

bool MovePath(const fs::path& from, const fs::path& to, bool replace) {
    if (!Exists(from)) return false;
    // A move onto itself must not go through the exchange, whose second half removes the "old" tree.
    std::error_code ec;
    if (fs::equivalent(from, to, ec)) return replace;
    if (!replace) {
        if (RenameNoReplace(from, to) == 0) return true;
        return errno == EXDEV && MoveAcrossVolumes(from, to, false);
    }
    if (IsDirectory(from) && IsDirectory(to)) return ReplaceDirectory(from, to);
    if (StepAllowed("rename") && ::rename(from.c_str(), to.c_str()) == 0) return true;
    return errno == EXDEV && MoveAcrossVolumes(from, to, true);
}

int64_t RemoveTree(const fs::path& path) {
    std::error_code ec;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::uintmax_t removed = fs::remove_all(path, ec);
        if (!ec) return static_cast<int64_t>(removed);
        const int e = ec.value();
        if (e != ENOTEMPTY && e != EACCES && e != EBUSY && e != EEXIST) break;
    }
    return -1;
}

namespace detail {
void SetMoveStepHook(MoveStepHook hook) { g_moveStepHook.store(hook); }
}  // namespace detail

}  // namespace zubpc
