#include "cloud/octree_cache.h"

#include <algorithm>
#include <limits>
#include <new>

#include "cloud/accelerator_impl.h"
#include "cloud/node_cache.h"
#include "cloud/octree_cache_pages.h"
#include "cloud/octree_cache_records.h"
#include "cloud/traversal_config.h"
#include "core/chunk_codec.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"

namespace pagecache = zubpc::pagecache;

ZubPCOctreeCache::ZubPCOctreeCache(ZubPCAcceleratorImpl* owner)
    : m_owner(owner), m_pointsPerPage(owner ? owner->GetSettings().GetPointPerPage() : 0) {}

ZubPCOctreeCache::~ZubPCOctreeCache() {
    StopLoader();
    std::lock_guard<std::mutex> step(m_stepMutex);
    TableHold hold(*this);
    // Nobody is left to hear of a failure; the containers' copies write what they hold as they close.
    WriteBackDirtyPages();
}

// ---- configuration ----

HRESULT ZubPCOctreeCache::Reconfigure(uint32_t mode, uint8_t interleaved, uint8_t asynchronous, uint8_t castToFloat,
                                      uint8_t translate, uint32_t levels) {
    const uint32_t recordSize = m_layout.GetTotalMetaDataSize();
    if (recordSize == 0) return ZUBPCCACHE_E_NO_REQUESTED_METADATA;
    if (levels != 1 && levels != 2) return ZUBPCCACHE_E_INVALIDARG;
    StopLoader();
    std::lock_guard<std::mutex> step(m_stepMutex);
    TableHold hold(*this);
    ClearRequests();
    {
        std::lock_guard<std::mutex> lock(m_loaderMutex);
        m_scheduleRequested = false;
    }
    m_configuredRecordSize = 0;
    m_asynchronous = 0;  // the loader is stopped; a failure below leaves it so
    // The pages go back with the layout and options they were loaded with, whatever comes next.
    ZUB_RETURN_IF_FAILED(WriteBackDirtyPages());
    // What the old copies of the containers still hold reaches the streams, or its failure is told.
    if (m_records) ZUB_RETURN_IF_FAILED(m_records->FlushContainers(false));

    m_mode.store(mode);
    m_interleaved = interleaved;
    m_asynchronous = asynchronous;
    m_levels = levels;
    m_castToFloat = castToFloat;
    m_translate = translate;
    HRESULT hr = Configure(recordSize);
    if (SUCCEEDED(hr) && asynchronous) {
        try {
            StartLoader();
        } catch (const std::system_error&) {
            hr = ZUBPCCACHE_E_OUTOFMEMORY;
        }
    }
    if (FAILED(hr)) {
        ClearTable();
        m_buffers.clear();
        m_pageBytes = 0;
        m_asynchronous = 0;
        return hr;
    }
    if (!m_allPagesFit) return S_OK;
    if (asynchronous) {
        RequestSchedule();
        return S_OK;
    }
    if (m_queued.load() == 0) return S_FALSE;
    while (m_queued.load() > 0) ZUB_RETURN_IF_FAILED(LoadStepLocked(false));
    return S_OK;
}

HRESULT ZubPCOctreeCache::WriteBackDirtyPages() {
    for (uint32_t page = 0; page < m_pageCount; ++page)
        if (GetPageWord(page) & kDirty) ZUB_RETURN_IF_FAILED(WriteBackPage(page));
    return S_OK;
}

// Writes the page's records from the buffer that holds its latest edits. A dirty bit on a page whose
// buffers were never read has nothing to write and is dropped.
HRESULT ZubPCOctreeCache::WriteBackPage(uint32_t page) {
    const uint32_t word = GetPageWord(page);
    const uint64_t first = m_firstPoints[page];
    const uint32_t count = m_pointCounts[page];
    char* firstLevel = m_firstLevel[page];
    char* secondLevel = m_levels == 2 ? m_secondLevel[page] : nullptr;
    const bool firstLoaded = firstLevel && !(word & kFirstLevelUnloaded);
    HRESULT hr = S_FALSE;
    if (m_levels == 2) {
        if (firstLoaded && secondLevel) {
            m_records->RecordsToColumns(firstLevel, count, secondLevel);
            ClearWordBits(page, kSecondLevelUnloaded);
            hr = m_records->WriteColumns(first, count, secondLevel);
        } else if (secondLevel && !(word & kSecondLevelUnloaded)) {
            hr = m_records->WriteColumns(first, count, secondLevel);
        }
    } else if (firstLoaded) {
        hr = m_records->WriteRecords(first, count, firstLevel);
    }
    if (SUCCEEDED(hr)) ClearWordBits(page, kDirty);
    return hr;
}

HRESULT ZubPCOctreeCache::Configure(uint32_t recordSize) {
    if (!m_owner) return ZUBPCCACHE_E_METADATA_CONT_NOT_FOUND;
    if (!dynamic_cast<const ZubPCStaticPositionsContainer*>(m_owner->GetMetaDataContainer("DEF_POSITION")))
        return ZUBPCCACHE_E_METADATA_CONT_NOT_FOUND;
    ZubPCPageRecords::Options options;
    options.interleaved = m_interleaved != 0;
    options.castToFloat = m_castToFloat != 0;
    options.translate = m_translate != 0;
    ZUB_RETURN_IF_FAILED(m_owner->GetOrigin(options.origin));

    bool leafTooLarge = false;
    bool innerTooLarge = false;
    uint64_t largestLeaf = 0;
    ZUB_RETURN_IF_FAILED(BuildPageTable(leafTooLarge, largestLeaf, innerTooLarge));
    // A leaf larger than a page raises the page size (here and in the settings) to hold it.
    while (leafTooLarge && !innerTooLarge) {
        if (largestLeaf > std::numeric_limits<uint32_t>::max() || largestLeaf <= m_pointsPerPage)
            return ZUBPCCACHE_E_OUTOFMEMORY;
        m_pointsPerPage = static_cast<uint32_t>(largestLeaf);
        m_owner->GetSettings().SetPointPerPage(m_pointsPerPage);
        ZUB_RETURN_IF_FAILED(BuildPageTable(leafTooLarge, largestLeaf, innerTooLarge));
    }
    if (innerTooLarge) return ZUBPCCACHE_E_LEAF_WITH_CHILD;

    uint64_t pageBytes = 0;
    if (!zubpc::CheckedMultiply(recordSize, m_pointsPerPage, pageBytes)) return ZUBPCCACHE_E_OUTOFMEMORY;
    const ZubPointCloudSettings& settings = m_owner->GetSettings();
    const pagecache::LevelCounts counts =
        pagecache::ComputeLevelCounts(m_levels, settings.GetMaxCacheBytes(), settings.GetMaxL1CachePage(),
                                      settings.GetMaxL2CachePage(), pageBytes, m_pageCount);
    // No room for a first-level page and its spare: refusing is better than going past the budget.
    if (!pagecache::LeavesRoomForLoading(counts, m_levels, settings.GetMaxCacheBytes(), pageBytes))
        return ZUBPCCACHE_E_OUTOFMEMORY;
    ZUB_RETURN_IF_FAILED(ZubPCPageRecords::Create(*m_owner, m_layout, options, m_pointsPerPage, m_records));
    ZUB_RETURN_IF_FAILED(AllocateBuffers(pagecache::BufferCount(counts, m_levels), pageBytes));
    m_firstLevelCount = counts.first;
    m_secondLevelCount = counts.second;
    m_allPagesFit = counts.allFit;
    AssignBuffers();
    m_configuredRecordSize = recordSize;
    if (m_allPagesFit) {
        // Loaded once, from the highest position down.
        for (uint32_t p = 0; p < m_firstLevelCount; ++p)
            if (GetPageWord(m_rows[p].pageId) & kFirstLevelUnloaded) PushRequest(p, p, kFirstLevelLoad, p);
        PublishRequests();
    }
    return S_OK;
}

HRESULT ZubPCOctreeCache::BuildPageTable(bool& leafTooLarge, uint64_t& largestLeaf, bool& innerTooLarge) {
    ClearTable();
    // The node cache picks the loadable nodes by the settings' LoadableNode: one page for this walk.
    ZubPointCloudSettings& settings = m_owner->GetSettings();
    const ZubPointCloudSettings saved = settings;
    const bool adjust = settings.GetLoadableNode() != m_pointsPerPage;
    if (adjust) settings.SetLoadableNode(m_pointsPerPage);
    std::vector<pagecache::LoadableNode> nodes;
    if (ZubNodeCache* nodeCache = m_owner->GetNodeCache()) {
        for (const ZubNodeCache::NodeEntry* entry : nodeCache->GetLoadableNodes()) {
            const ZubPointCloudNode node = m_owner->GetNode(entry->id);
            if (!node.IsValid()) continue;
            nodes.push_back({node.GetFirstPoint(), node.GetClusterPoints(), CountLeaves(node), node.HasChildren()});
        }
    }
    // The setter clamps to the page size, which can lie below the old value: the record goes back whole.
    if (adjust) settings = saved;

    std::vector<pagecache::PageCut> cuts;
    const pagecache::CutStatus status = pagecache::CutPages(nodes, m_pointsPerPage, cuts, largestLeaf);
    leafTooLarge = status == pagecache::CutStatus::kLeafTooLarge;
    innerTooLarge = status == pagecache::CutStatus::kInnerNodeTooLarge;
    if (status != pagecache::CutStatus::kDone) return S_OK;
    if (cuts.size() >= std::numeric_limits<uint32_t>::max()) return ZUBPCCACHE_E_OUTOFMEMORY;

    const auto count = static_cast<uint32_t>(cuts.size());
    m_words.reset(new (std::nothrow) std::atomic<uint32_t>[count]);
    if (!m_words) return ZUBPCCACHE_E_OUTOFMEMORY;
    m_rows.resize(count);
    m_priorities.assign(count, 0);
    m_positions.resize(count);
    m_pointCounts.resize(count);
    std::lock_guard<std::mutex> released(m_releasedMutex);
    m_firstPoints.resize(count);
    m_leafCounts.resize(count);
    m_released.assign(count, {});
    for (uint32_t page = 0; page < count; ++page) {
        m_rows[page] = PageEntry{cuts[page].firstPoint, cuts[page].pointCount, page};
        m_positions[page] = page;
        m_firstPoints[page] = cuts[page].firstPoint;
        m_pointCounts[page] = cuts[page].pointCount;
        m_leafCounts[page] = cuts[page].leafCount;
        m_words[page].store(kNotInFirstLevel);
    }
    m_pageCount = count;
    return S_OK;
}

HRESULT ZubPCOctreeCache::AllocateBuffers(uint64_t bufferCount, uint64_t pageBytes) {
    // Every buffer gets at least one byte, so that a page of no points still has data to point at.
    const uint64_t bytes = std::max<uint64_t>(pageBytes, 1);
    // Buffers of another size are freed before new ones are made.
    if (m_pageBytes != bytes) m_buffers.clear();
    m_pageBytes = bytes;
    if (m_buffers.size() > bufferCount) m_buffers.resize(bufferCount);
    try {
        m_buffers.reserve(bufferCount);
    } catch (const std::bad_alloc&) {
        return ZUBPCCACHE_E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return ZUBPCCACHE_E_OUTOFMEMORY;
    }
    while (m_buffers.size() < bufferCount) {
        char* buffer = new (std::nothrow) char[bytes];
        if (!buffer) return ZUBPCCACHE_E_OUTOFMEMORY;
        m_buffers.emplace_back(buffer);
    }
    return S_OK;
}

// The first L1 pages (by id) get a first-level buffer and, with two levels, the first L1 + L2 pages a
// second-level buffer; none of them is read yet.
void ZubPCOctreeCache::AssignBuffers() {
    size_t next = 0;
    m_firstLevel.assign(m_pageCount, nullptr);
    m_firstSpare = m_buffers[next++].get();
    for (uint32_t page = 0; page < m_firstLevelCount; ++page) {
        m_firstLevel[page] = m_buffers[next++].get();
        SetWordBits(page, kFirstLevelUnloaded);
    }
    m_secondLevel.assign(m_levels == 2 ? m_pageCount : 0, nullptr);
    m_secondSpare = nullptr;
    if (m_levels != 2) return;
    m_secondSpare = m_buffers[next++].get();
    for (uint32_t page = 0; page < m_firstLevelCount + m_secondLevelCount; ++page) {
        m_secondLevel[page] = m_buffers[next++].get();
        SetWordBits(page, kSecondLevelUnloaded);
    }
}

void ZubPCOctreeCache::ClearTable() {
    m_pageCount = 0;
    m_firstLevelCount = 0;
    m_secondLevelCount = 0;
    m_allPagesFit = false;
    m_rows.clear();
    m_priorities.clear();
    m_positions.clear();
    m_pointCounts.clear();
    m_words.reset();
    {
        std::lock_guard<std::mutex> released(m_releasedMutex);
        m_firstPoints.clear();
        m_leafCounts.clear();
        m_released.clear();
    }
    m_firstLevel.clear();
    m_secondLevel.clear();
    m_firstSpare = nullptr;
    m_secondSpare = nullptr;
    m_records.reset();
    m_plannedExchanges.store(0);
    m_plannedLoads.store(0);
}

bool ZubPCOctreeCache::SetAsynchronous(bool asynchronous, bool keepRunning) {
    const bool current = m_asynchronous != 0;
    if (asynchronous == current || m_pageCount == 0) return asynchronous == current;
    if (asynchronous) {
        StopLoader();
        try {
            StartLoader();
        } catch (const std::system_error&) {
            return false;
        }
        m_asynchronous = 1;
        return true;
    }
    if (keepRunning) return false;
    StopLoader();
    m_asynchronous = 0;
    return true;
}

void ZubPCOctreeCache::SetLoadingMode(uint32_t mode) {
    if (mode != kRejectVisited && mode != kReportOutOfCore && mode != kScheduled) return;
    TableHold hold(*this);
    m_mode.store(mode);
    ResetScores();
}

bool ZubPCOctreeCache::MatchesTraversalConfig(uint32_t pageLevels, uint8_t interleaved, uint8_t translate,
                                              uint8_t floatPositions) const {
    const bool levels = pageLevels == 2 ? m_levels == 1 : m_levels == 2;
    return levels && (m_interleaved != 0) == (interleaved != 0) && (m_translate != 0) == (translate != 0) &&
           (m_castToFloat != 0) == (floatPositions != 0);
}

bool ZubPCOctreeCache::MatchesTraversalConfig(const zubpc::TraversalConfig& config) const {
    return MatchesTraversalConfig(config.pageLevels, config.interleaved, config.translate, config.floatPositions);
}

// ---- page access ----

uint64_t ZubPCOctreeCache::GetPageFirstPoint(uint32_t page) const {
    return page < m_pageCount ? m_firstPoints[page] : 0;
}

uint32_t ZubPCOctreeCache::GetPagePointCount(uint32_t page) const {
    return page < m_pageCount ? m_pointCounts[page] : 0;
}

int64_t ZubPCOctreeCache::FindPage(uint64_t pointIndex) const {
    if (m_firstPoints.empty()) return -1;
    const auto after = std::upper_bound(m_firstPoints.begin(), m_firstPoints.end(), pointIndex);
    return after == m_firstPoints.begin() ? 0 : (after - m_firstPoints.begin()) - 1;
}

char* ZubPCOctreeCache::GetPageData(uint32_t page) {
    if (page >= m_pageCount) return nullptr;
    if (m_mode.load(std::memory_order_relaxed) == kScheduled) StoreScore(page, m_epoch.load());
    return m_firstLevel[page];
}

void ZubPCOctreeCache::StoreScore(uint32_t page, int64_t score) {
    const auto clamped = static_cast<uint32_t>(std::clamp<int64_t>(score, 0, kScoreMask));
    uint32_t word = m_words[page].load();
    while (!m_words[page].compare_exchange_weak(word, (word & ~kScoreMask) | clamped)) {
    }
}

void ZubPCOctreeCache::Touch(uint32_t page, int32_t amount) {
    if (page >= m_pageCount) return;
    const uint32_t mode = m_mode.load(std::memory_order_relaxed);
    uint32_t word = m_words[page].load();
    for (;;) {
        int64_t score = word & kScoreMask;
        if (mode == kReportOutOfCore)
            score = amount;
        else if (mode == kScheduled)
            score = int64_t{m_epoch.load()} + amount;
        else
            score += amount;
        const auto clamped = static_cast<uint32_t>(std::clamp<int64_t>(score, 0, kScoreMask));
        if (m_words[page].compare_exchange_weak(word, (word & ~kScoreMask) | clamped)) return;
    }
}

uint32_t ZubPCOctreeCache::GetPageWord(uint32_t page) const { return page < m_pageCount ? m_words[page].load() : 0; }

void ZubPCOctreeCache::MarkDirty(uint32_t page) {
    if (page < m_pageCount) SetWordBits(page, kDirty);
}

bool ZubPCOctreeCache::HasUnloadedFirstLevelBuffer(uint32_t page) const {
    return page < m_pageCount && m_firstLevel[page] && (GetPageWord(page) & kFirstLevelUnloaded);
}

bool ZubPCOctreeCache::HasLoadedSecondLevelBuffer(uint32_t page) const {
    return page < m_secondLevel.size() && page < m_pageCount && m_secondLevel[page] &&
           !(GetPageWord(page) & kSecondLevelUnloaded);
}

void ZubPCOctreeCache::ReleaseLeaf(uint32_t page, uint64_t nodeId) {
    std::lock_guard<std::mutex> lock(m_releasedMutex);
    if (page < m_released.size()) m_released[page].insert(nodeId);
}

void ZubPCOctreeCache::ReleaseLeafAt(uint64_t firstPoint, uint64_t nodeId) {
    // Selection changes release leaves from any thread while a walk may rebuild the page table: the
    // lookup runs under the mutex that every rebuild of the page table holds.
    std::lock_guard<std::mutex> lock(m_releasedMutex);
    const int64_t page = FindPage(firstPoint);
    if (page >= 0 && static_cast<uint64_t>(page) < m_released.size()) m_released[page].insert(nodeId);
}

bool ZubPCOctreeCache::IsPageReleased(uint32_t page) const {
    std::lock_guard<std::mutex> lock(m_releasedMutex);
    return page < m_released.size() && m_released[page].size() == m_leafCounts[page];
}

void ZubPCOctreeCache::ClearReleased() {
    std::lock_guard<std::mutex> lock(m_releasedMutex);
    for (std::set<uint64_t>& released : m_released) released.clear();
}

uint32_t ZubPCOctreeCache::CountLeaves(const ZubPointCloudNode& node) const {
    if (!node.IsValid()) return 0;
    ZubPointCloudNode children[8];
    if (!node.GetChildren(children)) return 1;
    uint32_t leaves = 0;
    for (const ZubPointCloudNode& child : children) leaves += CountLeaves(child);
    return leaves;
}

void ZubPCOctreeCache::ResetScores() {
    if (m_mode.load() == kScheduled) m_epoch.store(0);
    for (uint32_t page = 0; page < m_pageCount; ++page) ClearWordBits(page, kScoreMask | kDelivered);
}

bool ZubPCOctreeCache::IsBusy() const {
    return m_queued.load() > 0 || m_plannedExchanges.load() > 0 || m_plannedLoads.load() > 0;
}

HRESULT ZubPCOctreeCache::Flush() {
    TableHold hold(*this);
    if (!m_records) return S_FALSE;
    HRESULT result = S_OK;
    for (const PageEntry& row : m_rows) {
        if (!(GetPageWord(row.pageId) & kDirty)) continue;
        result = WriteBackPage(row.pageId);
        if (FAILED(result)) break;
    }
    const HRESULT flushed = m_records->FlushContainers(true);
    return FAILED(result) ? result : flushed;
}

uint64_t ZubPCOctreeCache::GetBufferBytes() const {
    return m_buffers.size() * m_pageBytes + (m_records ? m_records->GetStagingBytes() : 0);
}

// ---- the hand-over ----

void ZubPCOctreeCache::ClientLock() {
    std::unique_lock<std::mutex> lock(m_tableMutex);
    const std::thread::id self = std::this_thread::get_id();
    if (m_tableBusy && m_tableHolder == self) {
        ++m_holdDepth;
        return;
    }
    ++m_pauseRequests;
    m_tableCond.wait(lock, [&] { return !m_tableBusy; });
    --m_pauseRequests;
    m_tableBusy = true;
    m_tableHolder = self;
    m_holdDepth = 1;
}

void ZubPCOctreeCache::ClientUnlock() { LoaderUnlock(); }

bool ZubPCOctreeCache::LoaderLock(bool abortable) {
    std::unique_lock<std::mutex> lock(m_tableMutex);
    const std::thread::id self = std::this_thread::get_id();
    if (m_tableBusy && m_tableHolder == self) {
        ++m_holdDepth;
        return true;
    }
    const auto stopping = [&] { return abortable && m_loaderStop.load(); };
    m_tableCond.wait(lock, [&] { return stopping() || (!m_tableBusy && m_pauseRequests == 0); });
    if (stopping()) return false;
    m_tableBusy = true;
    m_tableHolder = self;
    m_holdDepth = 1;
    return true;
}

void ZubPCOctreeCache::LoaderUnlock() {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    if (!m_tableBusy || m_tableHolder != std::this_thread::get_id()) return;  // not this thread's hold
    if (--m_holdDepth > 0) return;
    m_tableBusy = false;
    m_tableHolder = std::thread::id();
    m_tableCond.notify_all();
}

bool ZubPCOctreeCache::HoldsTable() const {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    return m_tableBusy && m_tableHolder == std::this_thread::get_id();
}
