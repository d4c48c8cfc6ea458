#pragma once
// The service a cloud storage owns, shared with the calls that use it outside the storage's locks.
// Dropping it from the slot ends it once no call holds it any more, outside the slot's mutex, so
// that its transfers may still call back into the storage while they end.
#include <memory>
#include <mutex>

#include "remote/cloud_storage_service.h"

namespace zubremote {

class ServiceSlot {
public:
    explicit ServiceSlot(ZubCloudStorageService* service) : m_service(service) {}

    std::shared_ptr<ZubCloudStorageService> Get() const {
        std::lock_guard lock(m_mutex);
        return m_service;
    }
    JexUnicodeString Path() const {
        const auto service = Get();
        return service ? service->GetPath() : JexUnicodeString();
    }
    void Drop() {
        std::shared_ptr<ZubCloudStorageService> dropped;
        {
            std::lock_guard lock(m_mutex);
            dropped.swap(m_service);
        }
    }

private:
    mutable std::mutex m_mutex;  // guards m_service
    std::shared_ptr<ZubCloudStorageService> m_service;
};

}  // namespace zubremote
