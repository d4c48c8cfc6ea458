#pragma once
// The storage of a cloud kept on the remote K2P service: a read-only cached block-split storage over
// a K2P adapter, with 20 MiB blocks cached in this user's private directory under the host's
// temporary directory (one sub-directory per service address). A client hands it to a data
// repository and attaches the cloud; the cloud is then read block by block through the cache.
#include <memory>

#include "remote/cloud_splitted_storage.h"
#include "remote/k2p_service_adapter.h"

class ZUBPC_API ZubPCServiceCloudStorage : public ZubPCCloudSplittedStorageWithCache {
public:
    static constexpr uint64_t kBlockBytes = 0x1400000;

    // Without a usable private cache directory the storage has no service, and every operation
    // answers ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE.
    ZubPCServiceCloudStorage(const JexUnicodeString& casBaseURL, const JexUnicodeString& serviceBaseURL,
                             const JexUnicodeString& auxiliaryText);

    // The adapter, for the login, the health check and its HTTP settings; empty once the storage
    // has no service.
    std::shared_ptr<ZubK2PCloudStorageServiceAdapter> GetAdapter() const;

    static HRESULT GetCASTGC(const JexUnicodeString& casBaseURL, JexUnicodeString& value) {
        return ZubK2PCloudStorageServiceAdapter::GetCASTGC(casBaseURL, value);
    }
    static HRESULT SimulateConnectionToPlatform(const JexUnicodeString&, const JexUnicodeString&,
                                                const JexUnicodeString&, const JexUnicodeString&) {
        return E_NOTIMPL;
    }
};
