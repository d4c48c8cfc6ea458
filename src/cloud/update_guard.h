#pragma once
// The transaction of one update: the repository's write lock, the index chunks this cloud does not
// manage, the new iteration record, the auxiliary cloud and its storage. Destroying it undoes
// whatever the update did not commit.
#include <memory>
#include <vector>

#include "cloud/point_cloud_impl.h"
#include "core/content_index.h"
#include "core/stream_locks.h"

class ZubPCIStorage;

class ZUBPC_API ZubPointCloudImpl::UpdateGuard {
public:
    UpdateGuard() = default;
    // The auxiliary (and with it its files), a storage still held, an uncommitted new iteration,
    // the chunks, then the lock.
    ~UpdateGuard();
    UpdateGuard(const UpdateGuard&) = delete;
    UpdateGuard& operator=(const UpdateGuard&) = delete;

    ZubPointCloudImpl* GetAuxiliary() { return m_auxiliary.get(); }
    const ZubPointCloudImpl* GetAuxiliary() const { return m_auxiliary.get(); }
    ZubPCUpdateIteration* GetNewIteration() { return m_newIteration; }
    const ZubPCUpdateIteration* GetNewIteration() const { return m_newIteration; }
    std::vector<ZubIndexChunk>& GetRejected() { return m_rejected; }
    const std::vector<ZubIndexChunk>& GetRejected() const { return m_rejected; }

    // Discards a new iteration still held, then starts one through `cache`; null when it refused.
    ZubPCUpdateIteration* StartNewIteration(int16_t version, ZubPCUpdateIterationCache& cache);
    // Forgets the new iteration once its cache committed it.
    void ReleaseNewIteration();
    ZubPCIStorage* ReleaseStorage();
    void ResetStorage(ZubPCIStorage* storage);
    void ResetAuxiliary(ZubPointCloudImpl* auxiliary);
    // Replaces the lock (a previous one goes first); the new one is constructed, not taken.
    ZubPCStreamUniqueLock& ResetLock(ZubPCIDataRepository* repository, const JexUnicodeString& name,
                                     zubpc::StreamFlags flags);
    bool HasLock() const { return m_lock != nullptr; }

private:
    // Declared first, so that it goes last.
    std::unique_ptr<ZubPCStreamUniqueLock> m_lock;
    std::vector<ZubIndexChunk> m_rejected;
    ZubPCUpdateIterationCache* m_cache = nullptr;  // not owned
    ZubPCUpdateIteration* m_newIteration = nullptr;  // the cache's
    ZubPCIStorage* m_storage = nullptr;              // owned
    std::unique_ptr<ZubPointCloudImpl> m_auxiliary;
};
