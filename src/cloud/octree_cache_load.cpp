// Scheduling passes, load steps and the loader thread of the point page cache.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <utility>

#include "cloud/octree_cache.h"
#include "cloud/octree_cache_records.h"
#include "core/result_codes.h"

namespace {

// The heap's order: the greatest priority first, then the greatest kind.
struct RequestOrder {
    bool operator()(const ZubPCOctreeCache::LoadRequest& a, const ZubPCOctreeCache::LoadRequest& b) const {
        return a.priority != b.priority ? a.priority < b.priority : a.kind < b.kind;
    }
};

constexpr uint32_t kZoneShift = 30;
constexpr uint32_t kSecondZone = 2;
constexpr uint32_t kOutsideZone = 3;

}  // namespace

// The loader side of the hand-over for the length of a scope; empty when the loader was told to stop.
class ZubPCOctreeCache::LoaderHold {
public:
    LoaderHold(ZubPCOctreeCache& cache, bool abortable) : m_cache(cache), m_held(cache.LoaderLock(abortable)) {}
    ~LoaderHold() {
        if (m_held) m_cache.LoaderUnlock();
    }
    LoaderHold(const LoaderHold&) = delete;
    LoaderHold& operator=(const LoaderHold&) = delete;
    explicit operator bool() const { return m_held; }

private:
    ZubPCOctreeCache& m_cache;
    bool m_held;
};

// ---- scheduling ----

bool ZubPCOctreeCache::LockStep(std::unique_lock<std::mutex>& step) const {
    // A thread that holds the table must not wait for a load step: that step waits for the table.
    if (HoldsTable()) return step.try_lock();
    step.lock();
    return true;
}

uint32_t ZubPCOctreeCache::Schedule() {
    std::unique_lock<std::mutex> step(m_stepMutex, std::defer_lock);
    if (!LockStep(step)) return GetQueuedRequests();
    const uint32_t planned = ScheduleLocked(false);
    step.unlock();
    WakeLoader();
    return planned;
}

uint32_t ZubPCOctreeCache::ScheduleLocked(bool onLoader) {
    if (m_allPagesFit || m_pageCount == 0) return GetQueuedRequests();
    LoaderHold hold(*this, onLoader);
    if (!hold) return GetQueuedRequests();
    RankPages();
    if (m_mode.load() == kScheduled && m_epoch.fetch_add(1) + 1 >= kScoreMask) ResetScores();
    SortRows();
    PlanFirstLevelLoads();
    if (m_levels == 2) {
        m_plannedLoads.store(PlanPromotions());
        m_plannedExchanges.store(PlanSecondLevelExchanges());
    } else {
        PlanFirstLevelExchanges();
        m_plannedLoads.store(0);
        m_plannedExchanges.store(0);
    }
    const auto planned = static_cast<uint32_t>(m_planned.size());
    PublishRequests();
    return planned;
}

// Priorities keep every page in its zone (first level, second level, outside) and order each zone
// by score; first-level pages whose buffer is read count as delivered.
void ZubPCOctreeCache::RankPages() {
    const bool rejectVisited = m_mode.load() == kRejectVisited;
    const uint64_t firstEnd = m_firstLevelCount;
    const uint64_t secondEnd = firstEnd + m_secondLevelCount;
    for (uint64_t p = 0; p < m_pageCount; ++p) {
        const uint32_t page = m_rows[p].pageId;
        const uint32_t word = GetPageWord(page);
        uint32_t score = word & kScoreMask;
        if (rejectVisited && (word & kDelivered) && p >= firstEnd) score = 0;
        const uint32_t zone = p < firstEnd ? 0 : p < secondEnd ? kSecondZone : kOutsideZone;
        if (p < firstEnd && !(word & kFirstLevelUnloaded)) SetWordBits(page, kDelivered);
        m_priorities[p] = (zone << kZoneShift) | score;
    }
}

void ZubPCOctreeCache::SortRows() {
    std::vector<std::pair<uint32_t, uint32_t>> order(m_pageCount);
    for (uint32_t p = 0; p < m_pageCount; ++p) order[p] = {m_priorities[p], p};
    std::sort(order.begin(), order.end());
    std::vector<PageEntry> rows(m_pageCount);
    for (uint32_t p = 0; p < m_pageCount; ++p) {
        rows[p] = m_rows[order[p].second];
        m_priorities[p] = order[p].first;
        m_positions[rows[p].pageId] = p;
    }
    m_rows.swap(rows);
}

// First-level pages whose buffer is not read yet load it, best first, while they have a score.
void ZubPCOctreeCache::PlanFirstLevelLoads() {
    m_planned.clear();
    for (int64_t p = int64_t{m_firstLevelCount} - 1; p >= 0; --p) {
        const uint32_t score = ScoreAt(p);
        if (score == 0) break;
        const uint32_t word = GetPageWord(m_rows[p].pageId);
        bool unloaded = word & kFirstLevelUnloaded;
        if (m_levels == 2) unloaded = unloaded && (word & kSecondLevelUnloaded);
        if (unloaded) PushRequest(static_cast<uint32_t>(p), static_cast<uint32_t>(p), kFirstLevelLoad, score);
    }
}

// One level: the best outside pages take the buffers of the worst first-level pages.
void ZubPCOctreeCache::PlanFirstLevelExchanges() {
    const bool rejectVisited = m_mode.load() == kRejectVisited;
    const int64_t firstEnd = m_firstLevelCount;
    for (int64_t i = int64_t{m_pageCount} - 1, j = 0; i >= firstEnd && j < firstEnd; --i, ++j) {
        const uint32_t score = ScoreAt(i);
        if (score == 0 || (!rejectVisited && ScoreAt(j) >= score)) break;
        PushRequest(static_cast<uint32_t>(i), static_cast<uint32_t>(j), kFirstLevelExchange, score);
    }
}

// Two levels: the best second-level pages load their buffer or take first-level buffers from the
// worst first-level pages. Answers the number of second-level loads.
uint32_t ZubPCOctreeCache::PlanPromotions() {
    const bool rejectVisited = m_mode.load() == kRejectVisited;
    const int64_t firstEnd = m_firstLevelCount;
    uint32_t loads = 0;
    for (int64_t i = firstEnd + m_secondLevelCount - 1, j = 0; i >= firstEnd && j < firstEnd; --i) {
        const uint32_t score = ScoreAt(i);
        if (score == 0) break;
        const uint32_t page = m_rows[i].pageId;
        if (m_secondLevel[page] && (GetPageWord(page) & kSecondLevelUnloaded)) {
            PushRequest(static_cast<uint32_t>(i), static_cast<uint32_t>(i), kSecondLevelLoad, score);
            ++loads;
            continue;
        }
        if (!rejectVisited && ScoreAt(j) >= score) break;
        PushRequest(static_cast<uint32_t>(i), static_cast<uint32_t>(j), kPromotion, score);
        ++j;
    }
    return loads;
}

// Two levels: the best outside pages take the second-level buffers of the worst second-level
// pages. Answers the number of exchanges.
uint32_t ZubPCOctreeCache::PlanSecondLevelExchanges() {
    const bool rejectVisited = m_mode.load() == kRejectVisited;
    const int64_t secondBegin = m_firstLevelCount;
    const int64_t secondEnd = secondBegin + m_secondLevelCount;
    uint32_t exchanges = 0;
    for (int64_t i = int64_t{m_pageCount} - 1, j = secondBegin; i >= secondEnd && j < secondEnd; --i, ++j) {
        const uint32_t score = ScoreAt(i);
        if (score == 0) break;
        const bool proceed = rejectVisited ? ScoreAt(j) == 0 : score > ScoreAt(j);
        if (!proceed) break;
        PushRequest(static_cast<uint32_t>(i), static_cast<uint32_t>(j), kSecondLevelExchange, score);
        ++exchanges;
    }
    return exchanges;
}

void ZubPCOctreeCache::PushRequest(uint32_t targetPosition, uint32_t victimPosition, uint32_t kind, uint32_t priority) {
    m_planned.push_back(
        LoadRequest{m_rows[targetPosition], m_rows[victimPosition], targetPosition, victimPosition, kind, priority});
}

void ZubPCOctreeCache::PublishRequests() {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    m_requests.swap(m_planned);
    m_planned.clear();
    std::make_heap(m_requests.begin(), m_requests.end(), RequestOrder());
    m_queued.store(m_requests.size());
}

void ZubPCOctreeCache::ClearRequests() {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    m_requests.clear();
    m_queued.store(0);
}

// ---- load steps ----

HRESULT ZubPCOctreeCache::LoadStep() {
    std::unique_lock<std::mutex> step(m_stepMutex, std::defer_lock);
    if (!LockStep(step)) return S_FALSE;
    return LoadStepLocked(false);
}

HRESULT ZubPCOctreeCache::LoadAll() {
    bool paused = false;
    return LoadQueued(nullptr, paused);
}

HRESULT ZubPCOctreeCache::LoadWhile(const std::function<bool(uint32_t, uint32_t)>& mayLoad, bool& paused) {
    return LoadQueued(&mayLoad, paused);
}

HRESULT ZubPCOctreeCache::LoadQueued(const std::function<bool(uint32_t, uint32_t)>* mayLoad, bool& paused) {
    paused = false;
    std::unique_lock<std::mutex> step(m_stepMutex, std::defer_lock);
    if (!LockStep(step) || m_queued.load() == 0) return S_FALSE;
    HRESULT last = S_OK;
    std::vector<LoadRequest> run;
    while (m_queued.load() > 0) {
        run.clear();
        {
            // The next request LoadStepLocked pops is the heap's top.
            std::lock_guard<std::mutex> lock(m_tableMutex);
            if (m_requests.empty()) break;
            const LoadRequest& next = m_requests.front();
            if (mayLoad && !(*mayLoad)(next.target.pageId, next.victim.pageId)) {
                paused = true;
                return last;
            }
            if (IsOwnLoad(next.kind)) PopOwnRun(mayLoad, run);
        }
        last = run.empty() ? LoadStepLocked(false) : LoadOwnRun(run);
        if (FAILED(last)) return last;
    }
    return last;
}

void ZubPCOctreeCache::PopOwnRun(const std::function<bool(uint32_t, uint32_t)>* mayLoad,
                                 std::vector<LoadRequest>& run) {
    while (!m_requests.empty() && run.size() < kMaxOwnRun) {
        const LoadRequest& next = m_requests.front();
        if (!IsOwnLoad(next.kind) || (mayLoad && !(*mayLoad)(next.target.pageId, next.victim.pageId))) break;
        std::pop_heap(m_requests.begin(), m_requests.end(), RequestOrder());
        run.push_back(m_requests.back());
        m_requests.pop_back();
    }
    m_queued.store(m_requests.size());
}

// Each request of the run is checked as LoadStepLocked checks it (a page a request before it in the
// run loaded no longer applies); the reads go straight into the page's own buffers, which nobody
// uses while the page is unloaded. The run answers its first failure; the others are settled.
HRESULT ZubPCOctreeCache::LoadOwnRun(const std::vector<LoadRequest>& run) {
    std::vector<const LoadRequest*> applying;
    std::vector<ZubPCPageRecords::PageRead> reads;
    std::vector<uint8_t> taken(m_pageCount, 0);
    for (const LoadRequest& request : run) {
        const uint32_t target = request.target.pageId;
        if (!RequestApplies(request) || taken[target]) continue;
        taken[target] = 1;
        applying.push_back(&request);
        reads.push_back({request.target.firstPoint, request.target.pointCount, m_secondLevel[target], S_OK});
    }
    if (applying.empty()) return S_FALSE;
    m_records->ReadPages(reads);
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(size_t{0}, applying.size(), [&](size_t i) {
            const LoadRequest& request = *applying[i];
            if (request.kind == kFirstLevelLoad && SUCCEEDED(reads[i].result))
                m_records->ColumnsToRecords(reads[i].planar, reads[i].count, m_firstLevel[request.target.pageId]);
        });
    });
    LoaderHold hold(*this, false);
    if (!hold) return S_FALSE;
    HRESULT result = S_OK;
    for (size_t i = 0; i < applying.size(); ++i) {
        if (FAILED(reads[i].result)) {
            if (SUCCEEDED(result)) result = reads[i].result;
            continue;
        }
        const uint32_t target = applying[i]->target.pageId;
        ClearWordBits(target, kSecondLevelUnloaded);
        if (applying[i]->kind == kFirstLevelLoad)
            ClearWordBits(target, kFirstLevelUnloaded | kNotInFirstLevel);
        else
            SetWordBits(target, kNotInFirstLevel);
    }
    return result;
}

// The request leaves the queue in every case. The target is read into a spare without the table;
// the exchange, and the write-back of a dirty victim, happen while the loader holds it.
HRESULT ZubPCOctreeCache::LoadStepLocked(bool onLoader) {
    LoadRequest request;
    if (!PopRequest(request)) return S_FALSE;
    if (!RequestApplies(request)) return S_FALSE;
    ZUB_RETURN_IF_FAILED(ReadTarget(request));
    return ExchangeBuffers(request, onLoader);
}

bool ZubPCOctreeCache::PopRequest(LoadRequest& request) {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    if (m_requests.empty()) return false;
    std::pop_heap(m_requests.begin(), m_requests.end(), RequestOrder());
    request = m_requests.back();
    m_requests.pop_back();
    m_queued.store(m_requests.size());
    return true;
}

// Whether the pages still stand where the request found them: a request planned beside others of
// the same pass may find its target or victim already moved, and is then dropped.
bool ZubPCOctreeCache::RequestApplies(const LoadRequest& request) const {
    const uint32_t target = request.target.pageId;
    const uint32_t victim = request.victim.pageId;
    if (target >= m_pageCount || victim >= m_pageCount) return false;
    const bool two = m_levels == 2;
    const char* targetFirst = m_firstLevel[target];
    const char* victimFirst = m_firstLevel[victim];
    const char* targetSecond = two ? m_secondLevel[target] : nullptr;
    const char* victimSecond = two ? m_secondLevel[victim] : nullptr;
    const uint32_t targetWord = GetPageWord(target);
    switch (request.kind) {
        case kSecondLevelExchange:
            return two && m_secondSpare && !targetFirst && !targetSecond && !victimFirst && victimSecond;
        case kSecondLevelLoad:
            return two && m_secondSpare && !targetFirst && targetSecond && (targetWord & kSecondLevelUnloaded);
        case kFirstLevelExchange:
            return !two && m_firstSpare && !targetFirst && victimFirst;
        case kPromotion:
            return two && m_firstSpare && !targetFirst && targetSecond && !(targetWord & kSecondLevelUnloaded) &&
                   victimFirst && victimSecond;
        case kFirstLevelLoad:
            return m_firstSpare && targetFirst && (targetWord & kFirstLevelUnloaded) &&
                   (!two || (m_secondSpare && targetSecond));
        default:
            return false;
    }
}

HRESULT ZubPCOctreeCache::ReadTarget(const LoadRequest& request) {
    const uint64_t first = request.target.firstPoint;
    const uint32_t count = request.target.pointCount;
    switch (request.kind) {
        case kSecondLevelExchange:
        case kSecondLevelLoad:
            return m_records->ReadColumns(first, count, m_secondSpare);
        case kFirstLevelExchange:
            return m_records->ReadRecords(first, count, m_firstSpare);
        case kPromotion:
            m_records->ColumnsToRecords(m_secondLevel[request.target.pageId], count, m_firstSpare);
            return S_OK;
        default:  // kFirstLevelLoad
            if (m_levels != 2) return m_records->ReadRecords(first, count, m_firstSpare);
            ZUB_RETURN_IF_FAILED(m_records->ReadColumns(first, count, m_secondSpare));
            m_records->ColumnsToRecords(m_secondSpare, count, m_firstSpare);
            return S_OK;
    }
}

HRESULT ZubPCOctreeCache::ExchangeBuffers(const LoadRequest& request, bool onLoader) {
    LoaderHold hold(*this, onLoader);
    if (!hold) return S_FALSE;
    const uint32_t target = request.target.pageId;
    const uint32_t victim = request.victim.pageId;
    switch (request.kind) {
        case kSecondLevelExchange:
            if (GetPageWord(victim) & kDirty) ZUB_RETURN_IF_FAILED(WriteBackPage(victim));
            m_secondLevel[target] = std::exchange(m_secondSpare, std::exchange(m_secondLevel[victim], nullptr));
            SetWordBits(target, kNotInFirstLevel);
            SetWordBits(victim, kNotInFirstLevel);
            ClearWordBits(target, kSecondLevelUnloaded);
            ClearWordBits(victim, kSecondLevelUnloaded);
            SwapPositions(target, victim);
            return S_OK;
        case kSecondLevelLoad:
            std::swap(m_secondLevel[target], m_secondSpare);
            ClearWordBits(target, kSecondLevelUnloaded);
            SetWordBits(target, kNotInFirstLevel);
            return S_OK;
        case kFirstLevelExchange:
            if (GetPageWord(victim) & kDirty) ZUB_RETURN_IF_FAILED(WriteBackPage(victim));
            GiveFirstLevelBuffer(target, victim);
            SwapPositions(target, victim);
            return S_OK;
        case kPromotion:
            // A demoted page keeps its edits in its second-level buffer and stays dirty.
            if ((GetPageWord(victim) & kDirty) && !(GetPageWord(victim) & kFirstLevelUnloaded))
                m_records->RecordsToColumns(m_firstLevel[victim], request.victim.pointCount, m_secondLevel[victim]);
            GiveFirstLevelBuffer(target, victim);
            SwapPositions(target, victim);
            return S_OK;
        default:  // kFirstLevelLoad
            std::swap(m_firstLevel[target], m_firstSpare);
            if (m_levels == 2) {
                std::swap(m_secondLevel[target], m_secondSpare);
                ClearWordBits(target, kSecondLevelUnloaded);
            }
            ClearWordBits(target, kFirstLevelUnloaded | kNotInFirstLevel);
            return S_OK;
    }
}

// The target takes the fresh first-level buffer; the victim's buffer becomes the spare. The victim
// keeps the delivered bit the scheduling pass gave it: a page loaded by that pass's own requests
// and evicted before any walk saw it was never delivered.
void ZubPCOctreeCache::GiveFirstLevelBuffer(uint32_t target, uint32_t victim) {
    m_firstLevel[target] = std::exchange(m_firstSpare, std::exchange(m_firstLevel[victim], nullptr));
    SetWordBits(victim, kNotInFirstLevel);
    ClearWordBits(victim, kFirstLevelUnloaded);
    ClearWordBits(target, kNotInFirstLevel);
}

void ZubPCOctreeCache::SwapPositions(uint32_t a, uint32_t b) {
    const uint32_t pa = m_positions[a];
    const uint32_t pb = m_positions[b];
    std::swap(m_rows[pa], m_rows[pb]);
    std::swap(m_priorities[pa], m_priorities[pb]);
    m_positions[a] = pb;
    m_positions[b] = pa;
}

// ---- the loader thread ----

void ZubPCOctreeCache::RequestSchedule() {
    {
        std::lock_guard<std::mutex> lock(m_loaderMutex);
        m_scheduleRequested = true;
    }
    m_loaderCond.notify_all();
}

void ZubPCOctreeCache::WakeLoader() {
    if (!m_loaderThread.joinable()) return;
    { std::lock_guard<std::mutex> lock(m_loaderMutex); }
    m_loaderCond.notify_all();
}

void ZubPCOctreeCache::StartLoader() {
    m_loaderStop.store(false);
    m_loaderThread = std::thread([this] { LoaderThread(); });
}

void ZubPCOctreeCache::StopLoader() {
    if (!m_loaderThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_loaderMutex);
        m_loaderStop.store(true);
    }
    m_loaderCond.notify_all();
    // A loader waiting for the table gives up its step.
    { std::lock_guard<std::mutex> lock(m_tableMutex); }
    m_tableCond.notify_all();
    m_loaderThread.join();
    m_loaderStop.store(false);
}

// Sleeps while no pass is asked for and nothing is queued; a pass asked for during the previous one
// runs after it. A failed step drops its request (a dirty victim keeps its edits and its dirty bit),
// so the queue always empties.
void ZubPCOctreeCache::LoaderThread() {
    for (;;) {
        bool schedule = false;
        {
            std::unique_lock<std::mutex> lock(m_loaderMutex);
            m_loaderCond.wait(lock, [&] { return m_loaderStop.load() || m_scheduleRequested || m_queued.load() > 0; });
            if (m_loaderStop.load()) return;
            schedule = std::exchange(m_scheduleRequested, false);
        }
        m_loaderRounds.fetch_add(1);
        std::lock_guard<std::mutex> step(m_stepMutex);
        if (schedule) ScheduleLocked(true);
        LoadStepLocked(true);
    }
}
