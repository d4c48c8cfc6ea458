#include "remote/private_cache_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/result_codes.h"

namespace zubremote {

HRESULT PrivateCacheDirectory(const std::string& temporaryDirectory, std::filesystem::path& out) {
    if (temporaryDirectory.empty()) return ZUBPCREPOSITORY_E_DIRECTORY_CREATION_FAIL;
    const std::filesystem::path path =
        std::filesystem::path(temporaryDirectory) / ("zubpc-cache-" + std::to_string(::geteuid()));
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ZUBPCREPOSITORY_E_DIRECTORY_CREATION_FAIL;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return ZUBPCREPOSITORY_E_DIRECTORY_CREATION_FAIL;
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return ZUBPCREPOSITORY_E_DIRECTORY_CREATION_FAIL;
    out = path;
    return S_OK;
}

}  // namespace zubremote
