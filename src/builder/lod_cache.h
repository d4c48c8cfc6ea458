#pragma once
// The LOD cache serves a viewer: for every LOD node of the shown version it keeps the node's LOD
// points as interleaved records of the metadata the viewer asked for, filtered by the cloud's
// selection (query expression and slicing query). A worker thread of its own loads and filters
// them; the cache knows which entries a changed octree node or a changed selection makes stale.
//
// The viewer sequences the operations: the name list and the process mode, Process, RefreshQuery,
// StartAsync, then GetLODNodePoints for the entries loaded so far. The cloud's traversals and
// version switches hold the client lock around Abort and Wait (and Reset) before they change what
// the worker reads: the octree nodes, the LOD nodes and their companion columns.
//
// Threads. The worker is busy from StartAsync until it has finished one LoadNodes pass. Process,
// Reset and StartAsync test "busy" and change what they change under the worker mutex, so no client
// changes the entries or the layout while the worker runs. During a pass the worker writes only
// entries that readers see as not loaded (an entry loaded already keeps the records it has: they
// would be the same), and publishes an entry's kept records and counts together under the entry
// mutex. Kept records are held by shared ownership: the shared form of GetLODNodePoints keeps them
// alive for as long as its caller needs them; the pointer form stays valid until the entry is next
// invalidated (Process, Reset) or the cache goes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "builder/lod_cache_seam.h"
#include "core/metadata_info.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"

class ZubPCLODNodeCache;
class ZubPCMetaDataContainer;

class ZUBPC_API ZubPCLODCache {
public:
    // Process modes: 0 does nothing, 2 makes the entries anew, any other invalidates what the
    // pending requests name.
    static constexpr uint32_t kProcessNothing = 0;
    static constexpr uint32_t kProcessInvalidate = 1;
    static constexpr uint32_t kProcessRebuild = 2;
    // CompareMetadataList answers.
    static constexpr uint32_t kSameList = 0;
    static constexpr uint32_t kSameListNodesPending = 1;
    static constexpr uint32_t kOtherList = 2;

    using Records = std::shared_ptr<const std::vector<char>>;

    ZubPCLODCache() = default;
    ZubPCLODCache(const ZubPCLODCache&) = delete;
    ZubPCLODCache& operator=(const ZubPCLODCache&) = delete;
    virtual ~ZubPCLODCache() = default;

    virtual HRESULT SetMetadataList(const std::vector<std::string>& names) = 0;
    virtual HRESULT RefreshQuery() = 0;
    // The layout of the cached records; changed only by Process and Reset.
    virtual const ZubPCMetaDataInfo& GetMetaDataInfo() const = 0;
    // The kept records of a node: ZUBPCLOD_E_LOD_NOT_FOUND beyond the entries, S_FALSE (null, 0)
    // while the entry is not loaded.
    virtual HRESULT GetLODNodePoints(uint32_t id, const char*& records, uint32_t& count) const = 0;
    // The same, holding the records for as long as the caller keeps `records`.
    virtual HRESULT GetLODNodePoints(uint32_t id, Records& records, uint32_t& count) const = 0;
    virtual uint32_t GetPointSize() const = 0;
    virtual void RequestRefresh() = 0;
    // An octree node (its code and depth) whose visible points changed.
    virtual void AddNode(uint64_t code, int32_t depth) = 0;
    // The ids of the entries not loaded; answers the number of entries.
    virtual uint64_t GetUnloadedNodes(std::vector<uint32_t>& ids) const = 0;
    virtual HRESULT Process() = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT StartAsync() = 0;
    virtual HRESULT Abort() = 0;
    virtual HRESULT Wait() = 0;
    virtual bool NeedsUpdate() const = 0;
    virtual uint32_t CompareMetadataList(const std::vector<std::string>& names) const = 0;
    virtual void SetProcessMode(uint32_t mode) = 0;
    virtual void Lock() = 0;
    virtual bool TryLock() = 0;
    virtual void Unlock() = 0;

    // ---- the three flags the viewer reads and sets ----
    // The first is the viewer's own; the library does not use it.
    uint8_t GetViewerFlag() const { return m_viewerFlag.load(); }
    void SetViewerFlag(uint8_t value) { m_viewerFlag.store(value); }
    // Set while a writing walk or a version switch changes what the cache shows.
    bool IsSuspended() const { return m_suspended.load() != 0; }
    void SetSuspended(bool suspended) { m_suspended.store(suspended ? 1 : 0); }
    // While set, RefreshQuery keeps the filter it has.
    bool KeepsFilter() const { return m_keepFilter.load() != 0; }
    void SetKeepFilter(bool keep) { m_keepFilter.store(keep ? 1 : 0); }

protected:
    // One pass over every entry, on the worker.
    virtual HRESULT LoadNodes() = 0;
    // The worker thread's loop.
    virtual void RunWorker() = 0;

private:
    std::atomic<uint8_t> m_viewerFlag{0};
    std::atomic<uint8_t> m_suspended{0};
    std::atomic<uint8_t> m_keepFilter{0};
};

class ZUBPC_API ZubPCLODCacheImpl : public ZubPCLODCache {
public:
    // Neither is owned: the cloud deletes the cache before its LOD node cache.
    ZubPCLODCacheImpl(ZubPCLODCacheCloudSeam& cloud, ZubPCLODNodeCache& lodNodes);
    // Stops a pass under way and joins the worker.
    ~ZubPCLODCacheImpl() override;

    HRESULT SetMetadataList(const std::vector<std::string>& names) override;
    HRESULT RefreshQuery() override;
    const ZubPCMetaDataInfo& GetMetaDataInfo() const override { return m_layout; }
    HRESULT GetLODNodePoints(uint32_t id, const char*& records, uint32_t& count) const override;
    HRESULT GetLODNodePoints(uint32_t id, Records& records, uint32_t& count) const override;
    uint32_t GetPointSize() const override;
    void RequestRefresh() override;
    void AddNode(uint64_t code, int32_t depth) override;
    uint64_t GetUnloadedNodes(std::vector<uint32_t>& ids) const override;
    HRESULT Process() override;
    HRESULT Reset() override;
    HRESULT StartAsync() override;
    HRESULT Abort() override;
    HRESULT Wait() override;
    bool NeedsUpdate() const override;
    uint32_t CompareMetadataList(const std::vector<std::string>& names) const override;
    void SetProcessMode(uint32_t mode) override { m_mode.store(mode); }
    void Lock() override { m_clientMutex.lock(); }
    bool TryLock() override { return m_clientMutex.try_lock(); }
    void Unlock() override { m_clientMutex.unlock(); }

protected:
    HRESULT LoadNodes() override;
    void RunWorker() override;

private:
    struct Entry {
        uint64_t octreeNode = 0;  // the octree node with the LOD node's code and depth
        // Published under the entry mutex.
        uint32_t loaded = 0;  // 0: not loaded, or to be filtered again
        uint32_t kept = 0;
        Records keptRecords;
        // The worker's own while it is busy.
        std::vector<char> raw;
        std::vector<uint8_t> keep;  // the filter's answer per point
    };
    // One companion column of the layout, cloned for the pass.
    struct Column {
        std::unique_ptr<ZubPCMetaDataContainer> reader;
        uint32_t offset = 0;
        uint32_t size = 0;
    };

    // Process steps; the caller holds the worker and request mutexes.
    HRESULT MakeEntries();
    void InvalidatePending();
    void Invalidate(uint32_t id);  // takes the entry mutex
    // LoadNodes steps, on the worker.
    HRESULT PrepareColumns(std::vector<Column>& columns) const;
    HRESULT LoadEntry(uint32_t id, const ZubPCLODPointFilter* filter, std::vector<Column>& columns, bool& prepared);
    HRESULT ReadRaw(uint64_t first, uint32_t count, std::vector<Column>& columns, std::vector<char>& raw);
    HRESULT ApplyFilter(const ZubPCLODPointFilter* filter, Entry& entry, uint32_t count) const;

    ZubPCLODCacheCloudSeam& m_cloud;      // not owned
    ZubPCLODNodeCache& m_lodNodes;        // not owned
    ZubPCMetaDataInfo m_layout;           // changed only while the worker is idle
    std::atomic<uint32_t> m_mode{kProcessNothing};

    mutable std::mutex m_filterMutex;  // guards the m_filter pointer; a pass keeps its own reference
    std::shared_ptr<const ZubPCLODPointFilter> m_filter;

    mutable std::mutex m_entryMutex;  // guards the vector and the published fields of its entries
    std::vector<Entry> m_entries;

    mutable std::mutex m_requestMutex;  // guards the names and the pending requests
    std::vector<std::string> m_names;
    std::vector<std::pair<uint64_t, int32_t>> m_changedNodes;  // code, depth
    bool m_refreshRequested = false;

    // The worker mutex guards the thread object, the last result and the writes of busy and stop;
    // the condition variable wakes the worker for a pass and the waiters at its end.
    mutable std::mutex m_workerMutex;
    std::condition_variable m_workerWake;
    std::thread m_worker;
    HRESULT m_lastResult = 1;
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_stop{false};
    std::vector<char> m_scratch;  // the worker's

    std::mutex m_clientMutex;  // only for the callers' Lock, TryLock and Unlock
};
