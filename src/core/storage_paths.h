#pragma once
// Path helpers shared by every storage: text and path conversions, directory creation, free space,
// the check that keeps names inside a storage's root, and renames that never lose their target.
#include <filesystem>
#include <vector>

#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "host/unicode_string.h"

namespace zubpc {

// The string's UTF-8 bytes followed by one zero byte.
ZUBPC_API std::vector<char> StringToUTF8(const JexUnicodeString& text);
ZUBPC_API std::filesystem::path StringToPath(const JexUnicodeString& text);
ZUBPC_API JexUnicodeString PathToString(const std::filesystem::path& path);
// directory / name by the path-append rule (an absolute name replaces the directory). Storages never
// call it with a name that IsSafeStorageName refuses.
std::filesystem::path CompletePath(const JexUnicodeString& name, const JexUnicodeString& directory);
// S_FALSE when the path already is a directory, S_OK when it was created with its parents.
HRESULT CreateDirectories(const std::filesystem::path& path);
// ZUBPCREPOSITORY_E_OUTOFDISK when fewer than `bytes` are available on the volume of `path`.
HRESULT CheckDiskSpace(uint64_t bytes, const JexUnicodeString& path);

// A name that stays inside a storage root: not empty, relative, no "." or ".." or empty segment
// (segments split at '/' and '\'), no NUL or control character. Names reach storages from files
// written elsewhere, so every storage operation that takes a name checks it.
bool IsSafeStorageName(const JexUnicodeString& name);
// CompletePath for a safe name; false (and `out` untouched) for an unsafe one.
bool SafeCompletePath(const JexUnicodeString& name, const JexUnicodeString& root,
                                std::filesystem::path& out);

// Moves a regular file or a directory to `to`. With `replace`, an existing target is swapped out
// atomically and removed only after the move succeeded; the target survives every failure before
// that. Without `replace`, an existing target makes the rename fail and is left alone. Files that
// cannot be renamed across volumes are copied beside the target first. Returns false on failure.
bool MovePath(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);

// Removes a directory tree, retrying while the file system still reports entries that are being
// deleted. Answers the number of removed entries, or -1 on an error that remains.
int64_t RemoveTree(const std::filesystem::path& path);

namespace detail {
// Test seam: when set, MovePath asks it before each step ("exchange", "rename", "copy", "commit",
// "cleanup") and fails that step when it answers true.
using MoveStepHook = bool (*)(const char* step);
void SetMoveStepHook(MoveStepHook hook);
}  // namespace detail

}  // namespace zubpc
