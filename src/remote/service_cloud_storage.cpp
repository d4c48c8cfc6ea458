#include "remote/service_cloud_storage.h"

#include <cstdio>

#include "core/storage_paths.h"
#include "host/environment.h"
#include "remote/private_cache_directory.h"

namespace {

// The cache of one service address: its blocks never mix with another service's of the same names.
JexUnicodeString ServiceCacheRoot(const JexUnicodeString& serviceBaseURL, bool& usable) {
    std::filesystem::path root;
    usable = SUCCEEDED(zubremote::PrivateCacheDirectory(JexGetTempDirectory(), root));
    if (!usable) return {};
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : serviceBaseURL.str()) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char name[32];
    std::snprintf(name, sizeof name, "k2p-%016llx", static_cast<unsigned long long>(hash));
    return zubpc::PathToString(root / name);
}

}  // namespace

ZubPCServiceCloudStorage::ZubPCServiceCloudStorage(const JexUnicodeString& casBaseURL,
                                                   const JexUnicodeString& serviceBaseURL,
                                                   const JexUnicodeString& auxiliaryText)
    : ZubPCCloudSplittedStorageWithCache(new ZubK2PCloudStorageServiceAdapter(casBaseURL, serviceBaseURL, auxiliaryText),
                                         JexUnicodeString(), kBlockBytes) {
    // The service offers no uploads: nothing of a remote cloud is ever rewritten, the cache included.
    SetReadOnly(true);
    bool usable = false;
    const JexUnicodeString root = ServiceCacheRoot(serviceBaseURL, usable);
    if (usable) {
        GetCache()->SetPath(root);
    } else {
        SetPath(JexUnicodeString());
    }
}

std::shared_ptr<ZubK2PCloudStorageServiceAdapter> ZubPCServiceCloudStorage::GetAdapter() const {
    return std::dynamic_pointer_cast<ZubK2PCloudStorageServiceAdapter>(Service());
}
