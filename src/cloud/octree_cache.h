#pragma once
// The point page cache: the point records of an out-of-core cloud in fixed-size pages. The loadable
// nodes of the shown iteration, in first-point order, are cut into pages of at most points-per-page
// points; a bounded number of pages is kept in memory in one or two levels of buffers, and pages
// move in and out by the scores that the traversal engine gives them. Traversers read and edit
// records in the first-level buffers; changed (dirty) pages are written back to the metadata
// containers when they leave the cache, on Reconfigure, on Flush and when the cache is destroyed.
//
// Levels. One level: L1 pages own a first-level buffer. Two levels: L1 pages own a first-level and a
// second-level buffer, L2 further pages own a second-level buffer only; second-level buffers hold
// planar columns and are the road by which pages reach the first level. Each level has one spare
// buffer, the target of every load: a load fills the spare, then pointers are exchanged, so no
// memory is allocated while pages move. The rows of the page table are kept in placement order:
// positions below L1 are first-level pages, the next L2 positions second-level pages, the rest
// outside. Scheduling sorts the rows by (zone, score) and plans load requests; each load step
// carries out one.
//
// Threads and the hand-over. The table (rows, buffer pointers, spares) is handed either to one
// client or to the loader: ClientLock / ClientUnlock for clients, and the loader side inside
// Schedule and LoadStep. A load step reads the next page into a spare while nobody holds the table
// for it, then exchanges buffers, writes back a dirty victim and swaps rows while it holds the
// table. A client that holds the table (the traversal engine during one pass) may read and edit
// first-level pages safely while the loader thread runs; without a loader thread the caller's own
// thread does the loading between passes. Page words are atomic: Touch, GetPageData and the dirty
// and delivered bits may be used from any thread. The hand-over is re-entrant for the thread that
// holds it. Schedule, LoadStep and the configuration calls run one at a time (m_stepMutex); the
// configuration calls (Reconfigure, SetAsynchronous, SetLoadingMode, Flush) are made by the
// owner's client threads, which the implementation's mutex serialises.
//
// Container access runs through the records of the active configuration (ZubPCPageRecords), which
// work on the cache's own copies of the containers under their own mutex: loads, write-backs and
// Flush never use a container object at the same time, and no other reader of the cloud shares
// them or sees their position conversions.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cloud/point_cloud_types.h"
#include "core/metadata_info.h"
#include "host/hresult.h"

class ZubPCAcceleratorImpl;
class ZubPCPageRecords;
class ZubPointCloudNode;
namespace zubpc {
struct TraversalConfig;
}

class ZubPCOctreeCache {
public:
    struct PageEntry {
        uint64_t firstPoint = 0;
        uint32_t pointCount = 0;
        uint32_t pageId = 0;
    };
    struct LoadRequest {
        PageEntry target;
        PageEntry victim;
        uint32_t targetPosition = 0;
        uint32_t victimPosition = 0;
        uint32_t kind = 0;
        uint32_t priority = 0;
    };

    // Request kinds.
    static constexpr uint32_t kSecondLevelExchange = 0;  // target takes the victim's second-level buffer
    static constexpr uint32_t kSecondLevelLoad = 1;      // target loads the second-level buffer it owns
    static constexpr uint32_t kFirstLevelExchange = 2;   // one level: target takes the victim's buffer
    static constexpr uint32_t kPromotion = 4;            // two levels: a second-level page takes a first-level buffer
    static constexpr uint32_t kFirstLevelLoad = 8;       // target loads the first-level buffer it owns

    // Page state word.
    static constexpr uint32_t kNotInFirstLevel = 0x80000000u;      // the records are not in a first-level buffer
    static constexpr uint32_t kDelivered = 0x40000000u;            // handed out since the scores were reset
    static constexpr uint32_t kDirty = 0x20000000u;                // records edited, not yet written back
    static constexpr uint32_t kFirstLevelUnloaded = 0x10000000u;   // owns a first-level buffer not yet read
    static constexpr uint32_t kSecondLevelUnloaded = 0x08000000u;  // owns a second-level buffer not yet read
    static constexpr uint32_t kScoreMask = 0x07FFFFFFu;

    // Loading modes, the data loading of the walk that drives the cache. 0: scores only grow, and
    // delivered pages outside the first level rank 0; 1: the score is the last amount given;
    // 4: the score is the epoch of the page's last access plus the amount.
    static constexpr uint32_t kRejectVisited = zubpc::REJECT_VISITED;
    static constexpr uint32_t kReportOutOfCore = zubpc::REPORT_OUT_OF_CORE;
    static constexpr uint32_t kScheduled = zubpc::SCHEDULED;

    explicit ZubPCOctreeCache(ZubPCAcceleratorImpl* owner);
    ZubPCOctreeCache(const ZubPCOctreeCache&) = delete;
    ZubPCOctreeCache& operator=(const ZubPCOctreeCache&) = delete;
    // Stops the loader and writes every dirty page back; failures are ignored here.
    virtual ~ZubPCOctreeCache();

    // ---- configuration ----
    // The layout of a cached record; the caller fills it, then calls Reconfigure.
    ZubPCMetaDataInfo& GetLayout() { return m_layout; }
    const ZubPCMetaDataInfo& GetLayout() const { return m_layout; }
    // Writes back the dirty pages with the configuration they were loaded with, then rebuilds the
    // page table and the buffers for the current layout. `levels` is 1 or 2.
    HRESULT Reconfigure(uint32_t mode, uint8_t interleaved, uint8_t asynchronous, uint8_t castToFloat,
                        uint8_t translate, uint32_t levels);
    // Starts or stops the loader thread. Asked for the current mode, or without pages, nothing
    // changes and the answer is whether the mode is the one asked for; switching off with
    // `keepRunning` changes nothing and answers false; otherwise true (false when no thread starts).
    bool SetAsynchronous(bool asynchronous, bool keepRunning);
    // Takes 0, 1 and 4 (others change nothing) under the client hand-over and resets the scores.
    void SetLoadingMode(uint32_t mode);
    // Whether the stored options suit a walk's page levels (2: one level, else two), interleaving,
    // translation and float positions.
    bool MatchesTraversalConfig(uint32_t pageLevels, uint8_t interleaved, uint8_t translate,
                                uint8_t floatPositions) const;
    bool MatchesTraversalConfig(const zubpc::TraversalConfig& config) const;

    uint32_t GetLoadingMode() const { return m_mode.load(std::memory_order_relaxed); }
    uint8_t IsInterleaved() const { return m_interleaved; }
    uint8_t IsAsynchronous() const { return m_asynchronous; }
    uint8_t CastsToFloat() const { return m_castToFloat; }
    uint8_t Translates() const { return m_translate; }
    uint32_t GetLevels() const { return m_levels; }
    // The record size of the last successful Reconfigure; 0 while unconfigured.
    uint32_t GetConfiguredRecordSize() const { return m_configuredRecordSize; }
    uint32_t GetPointsPerPage() const { return m_pointsPerPage; }
    bool AllPagesFit() const { return m_allPagesFit; }

    // ---- the page table ----
    uint32_t GetPageCount() const { return m_pageCount; }
    uint32_t GetFirstLevelCount() const { return m_firstLevelCount; }
    uint32_t GetSecondLevelCount() const { return m_secondLevelCount; }
    uint64_t GetPageFirstPoint(uint32_t page) const;
    uint32_t GetPagePointCount(uint32_t page) const;
    // The page whose first point is the greatest not above the index (0 below every page); -1
    // without pages.
    int64_t FindPage(uint64_t pointIndex) const;
    // The page's first-level buffer, null without one. In mode 4 the page's score becomes the epoch.
    // While a loader thread runs, the caller holds the client side of the hand-over.
    char* GetPageData(uint32_t page);
    // Mode 1: score = amount; mode 4: epoch + amount; other modes: score + amount; within 0 ... kScoreMask.
    void Touch(uint32_t page, int32_t amount);
    // The page's state word (0 for a page id out of range).
    uint32_t GetPageWord(uint32_t page) const;
    // Records of the page were edited: it is written back before its buffer is reused.
    void MarkDirty(uint32_t page);
    // Whether the page owns a first-level buffer not yet read / a second-level buffer already read.
    bool HasUnloadedFirstLevelBuffer(uint32_t page) const;
    bool HasLoadedSecondLevelBuffer(uint32_t page) const;

    // Leaves released by the traversal: a page whose leaves are all released is no longer touched.
    void ReleaseLeaf(uint32_t page, uint64_t nodeId);
    // The same for the leaf whose records begin at firstPoint; safe beside a rebuild of the table.
    void ReleaseLeafAt(uint64_t firstPoint, uint64_t nodeId);
    bool IsPageReleased(uint32_t page) const;
    void ClearReleased();
    // 0 for an invalid node, 1 for a node without children, else the sum over its children.
    uint32_t CountLeaves(const ZubPointCloudNode& node) const;

    // ---- loading ----
    // The client side of the hand-over: while a client holds the table the loader exchanges no
    // buffer (it may still read the next page into a spare). Re-entrant for the holding thread.
    void ClientLock();
    void ClientUnlock();
    // Asks the loader thread for a scheduling pass.
    void RequestSchedule();
    // One scheduling pass; the number of requests queued. A thread that holds the table while the
    // loader is in a step gets the queued count without a pass (waiting would deadlock).
    uint32_t Schedule();
    // Carries out the request at the front of the queue; S_FALSE when there is none, when it no
    // longer applies, or when the caller holds the table while the loader is in a step.
    HRESULT LoadStep();
    // LoadStep until the queue is empty or a step fails; S_FALSE when the queue was empty.
    HRESULT LoadAll();
    // LoadAll in the same order, stopping before the first request whose target or victim page
    // `mayLoad` refuses (`paused` then true, the request still queued). The pages of the other
    // requests are neither read nor changed, so their buffers may be in use meanwhile.
    HRESULT LoadWhile(const std::function<bool(uint32_t target, uint32_t victim)>& mayLoad, bool& paused);
    // Empties the request queue.
    void ClearRequests();
    uint32_t GetQueuedRequests() const { return static_cast<uint32_t>(m_queued.load()); }
    // The queue is not empty, or the last pass planned second-level exchanges or loads.
    bool IsBusy() const;
    // Mode 4: the epoch becomes 0; every page loses its score and its delivered bit.
    void ResetScores();
    // Writes every dirty page back and flushes the containers.
    HRESULT Flush();

    // Bytes held for pages: every page buffer, the spares and the staging of interleaved transfers.
    uint64_t GetBufferBytes() const;
    // Times the loader thread woke to work since the cache was made.
    uint64_t GetLoaderRounds() const { return m_loaderRounds.load(); }

    // The client side of the hand-over for the length of a scope.
    class TableHold {
    public:
        explicit TableHold(ZubPCOctreeCache& cache) : m_cache(cache) { cache.ClientLock(); }
        ~TableHold() { m_cache.ClientUnlock(); }
        TableHold(const TableHold&) = delete;
        TableHold& operator=(const TableHold&) = delete;

    private:
        ZubPCOctreeCache& m_cache;
    };

private:
    class LoaderHold;

    // Configuration steps, with the step mutex and the table held.
    HRESULT WriteBackDirtyPages();
    HRESULT Configure(uint32_t recordSize);
    HRESULT BuildPageTable(bool& leafTooLarge, uint64_t& largestLeaf, bool& innerTooLarge);
    HRESULT AllocateBuffers(uint64_t bufferCount, uint64_t pageBytes);
    void AssignBuffers();
    void ClearTable();
    HRESULT WriteBackPage(uint32_t page);

    // Loading steps, with the step mutex held. `onLoader` tells the loader thread, whose wait for
    // the table ends when it is told to stop.
    bool LockStep(std::unique_lock<std::mutex>& step) const;
    uint32_t ScheduleLocked(bool onLoader);
    void RankPages();
    void SortRows();
    void PlanFirstLevelLoads();
    void PlanFirstLevelExchanges();
    uint32_t PlanPromotions();
    uint32_t PlanSecondLevelExchanges();
    void PushRequest(uint32_t targetPosition, uint32_t victimPosition, uint32_t kind, uint32_t priority);
    void PublishRequests();
    uint32_t ScoreAt(int64_t position) const { return m_priorities[position] & ((1u << 30) - 1); }
    HRESULT LoadStepLocked(bool onLoader);
    // The queue's requests in order while `mayLoad` (null: every one) lets them; `paused` when it
    // stopped one. Own loads at the front are carried out together (LoadOwnRun).
    HRESULT LoadQueued(const std::function<bool(uint32_t, uint32_t)>* mayLoad, bool& paused);
    // Two levels: a page that loads the buffers it owns touches no spare and no other page, so a
    // run of such requests is read at once into those buffers and settled in queue order.
    bool IsOwnLoad(uint32_t kind) const {
        return m_levels == 2 && (kind == kFirstLevelLoad || kind == kSecondLevelLoad);
    }
    // Pops the own loads at the front that `mayLoad` lets, at most kMaxOwnRun; under the table.
    void PopOwnRun(const std::function<bool(uint32_t, uint32_t)>* mayLoad, std::vector<LoadRequest>& run);
    HRESULT LoadOwnRun(const std::vector<LoadRequest>& run);
    static constexpr size_t kMaxOwnRun = 64;
    bool PopRequest(LoadRequest& request);
    bool RequestApplies(const LoadRequest& request) const;
    HRESULT ReadTarget(const LoadRequest& request);
    HRESULT ExchangeBuffers(const LoadRequest& request, bool onLoader);
    void GiveFirstLevelBuffer(uint32_t target, uint32_t victim);
    void SwapPositions(uint32_t a, uint32_t b);

    // The hand-over; LoaderLock answers false when the loader is told to stop while it waits.
    bool LoaderLock(bool abortable);
    void LoaderUnlock();
    bool HoldsTable() const;

    void StartLoader();
    void StopLoader();
    void LoaderThread();
    void WakeLoader();

    void SetWordBits(uint32_t page, uint32_t bits) { m_words[page].fetch_or(bits, std::memory_order_acq_rel); }
    void ClearWordBits(uint32_t page, uint32_t bits) { m_words[page].fetch_and(~bits, std::memory_order_acq_rel); }
    void StoreScore(uint32_t page, int64_t score);

    ZubPCAcceleratorImpl* m_owner;  // not owned
    ZubPCMetaDataInfo m_layout;     // the layout that the next Reconfigure takes

    // Stored configuration (client threads).
    uint32_t m_pointsPerPage;
    std::atomic<uint32_t> m_mode{kReportOutOfCore};
    uint8_t m_interleaved = 1;
    uint8_t m_asynchronous = 0;
    uint8_t m_translate = 0;
    uint8_t m_castToFloat = 0;
    uint32_t m_levels = 2;
    uint32_t m_configuredRecordSize = 0;
    bool m_allPagesFit = false;

    // The page table. Page ids, first points, point counts and leaf counts are fixed between
    // reconfigurations. Its shape (rows, positions, buffer pointers, spares) changes only with both
    // m_stepMutex and the table held, so either of them is enough to read it.
    uint32_t m_pageCount = 0;
    uint32_t m_firstLevelCount = 0;
    uint32_t m_secondLevelCount = 0;
    std::vector<PageEntry> m_rows;                     // by position
    std::vector<uint32_t> m_priorities;                // by position, from the last pass
    std::vector<uint32_t> m_positions;                 // by page id: its row position
    std::vector<uint64_t> m_firstPoints;               // by page id, ascending
    std::vector<uint32_t> m_pointCounts;               // by page id
    std::unique_ptr<std::atomic<uint32_t>[]> m_words;  // by page id
    // The released leaves change on the walking thread and on threads that change the cloud's
    // queries; m_releasedMutex guards them, the leaf counts they are compared with and every
    // change of m_firstPoints (looked up from those threads).
    mutable std::mutex m_releasedMutex;
    std::vector<uint32_t> m_leafCounts;          // by page id
    std::vector<std::set<uint64_t>> m_released;  // by page id
    std::vector<char*> m_firstLevel;                   // by page id, null without a buffer
    std::vector<char*> m_secondLevel;                  // by page id; two levels only
    char* m_firstSpare = nullptr;
    char* m_secondSpare = nullptr;
    std::vector<std::unique_ptr<char[]>> m_buffers;  // owns every page buffer and spare
    uint64_t m_pageBytes = 0;                        // bytes of each of m_buffers
    std::unique_ptr<ZubPCPageRecords> m_records;     // the active configuration's container access
    std::atomic<uint32_t> m_epoch{0};
    std::atomic<uint32_t> m_plannedExchanges{0};
    std::atomic<uint32_t> m_plannedLoads{0};

    // m_tableMutex guards the hand-over state and the request heap; m_tableCond signals the end of a
    // hold (and a stop of the loader).
    mutable std::mutex m_tableMutex;
    std::condition_variable m_tableCond;
    uint32_t m_pauseRequests = 0;  // clients waiting for the table: the loader lets them go first
    bool m_tableBusy = false;
    std::thread::id m_tableHolder;
    uint32_t m_holdDepth = 0;
    std::vector<LoadRequest> m_requests;  // a heap: greatest priority, then greatest kind, first
    std::atomic<size_t> m_queued{0};      // m_requests.size(), for readers without the mutex

    // One loader at a time: Schedule, LoadStep and the configuration calls. Guards the spares'
    // contents and the lifetime of m_records while a step reads without the table.
    std::mutex m_stepMutex;
    std::vector<LoadRequest> m_planned;  // the requests of the pass being planned

    // m_loaderMutex guards m_scheduleRequested; the loader thread sleeps on m_loaderCond while no
    // pass is requested and no request is queued.
    std::mutex m_loaderMutex;
    std::condition_variable m_loaderCond;
    bool m_scheduleRequested = false;
    std::atomic<bool> m_loaderStop{false};
    std::atomic<uint64_t> m_loaderRounds{0};
    std::thread m_loaderThread;  // started and joined by client threads
};
