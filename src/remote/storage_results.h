#pragma once
// What the cloud storages share: how they combine the answer of their local side with the answer of
// the service, and how they make their directories.
#include <sys/stat.h>

#include <filesystem>

#include "core/result_codes.h"
#include "core/storage_paths.h"

namespace zubremote {

constexpr bool IsNotFound(HRESULT hr) { return FAILED(hr) && HResultCode(hr) == jexreason::kFileNotFound; }

// Not found on both sides is not found; not found on one side counts as nothing to do there; a
// failure of the service comes first, then the local answer.
constexpr HRESULT CombineResults(HRESULT local, HRESULT remote) {
    if (IsNotFound(local) && IsNotFound(remote)) return ZUBPCCLOUDSTORAGE_E_FILE_NOT_FOUND;
    if (IsNotFound(local)) local = S_FALSE;
    if (IsNotFound(remote)) remote = S_FALSE;
    return FAILED(remote) ? remote : local;
}

// A directory of its own (not a link to one elsewhere), made with its parents when missing. Readers
// of one storage make the same directories at once: a creation that another thread won counts.
inline bool EnsurePlainDirectory(const std::filesystem::path& path) {
    zubpc::CreateDirectories(path);
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace zubremote
