#include "remote/cloud_storage_service.h"

void ZubCloudStorageService::AsyncHandle::Wait() {
    std::unique_lock lock(m_completion->mutex);
    m_completion->done.wait(lock, [&] { return !m_completion->pending; });
}

void ZubCloudStorageService::AsyncHandle::Complete(TransferStatus status) {
    {
        std::lock_guard lock(m_completion->mutex);
        if (!m_completion->pending) return;
        SetStatus(status);
        m_completion->pending = false;
    }
    m_completion->done.notify_all();
}

bool ZubCloudStorageService::AsyncHandle::IsPending() {
    std::lock_guard lock(m_completion->mutex);
    return m_completion->pending;
}
