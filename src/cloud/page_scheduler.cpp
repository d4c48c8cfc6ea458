#include "cloud/page_scheduler.h"

#include <algorithm>
#include <limits>

#include "cloud/octree_cache.h"
#include "cloud/traversal_config.h"
#include "core/result_codes.h"

namespace {

// Touch amounts of Plan by group: kept pages 1, second level 2, first level 4.
int32_t TouchAmount(uint8_t group) {
    static constexpr int32_t kAmounts[4] = {0, 4, 2, 1};
    return kAmounts[group & 3];
}

}  // namespace

ZubPCCacheScheduler::~ZubPCCacheScheduler() = default;

void ZubPCCacheScheduler::Resize(uint32_t count, bool exact) {
    const size_t slots = exact ? count : std::max<size_t>(count, m_slots.size());
    m_slots.resize(slots);
    m_loadedSlots = 0;
    for (Slot& slot : m_slots) {
        const uint32_t reserved = slot.reserved;
        slot = Slot();
        slot.reserved = reserved;
    }
}

HRESULT ZubPCCacheScheduler::RegisterCache(ZubPCOctreeCache* cache, uint32_t slot) {
    if (slot >= m_slots.size()) return ZUBPCCACHE_E_SCHEDULER_REGISTER_FAIL;
    m_slots[slot].reserved = 0;
    m_slots[slot].cache = cache;
    return S_OK;
}

void ZubPCCacheScheduler::UnregisterCache(uint32_t slot) {
    if (slot < m_slots.size()) {
        const uint32_t reserved = m_slots[slot].reserved;
        m_slots[slot] = Slot();
        m_slots[slot].reserved = reserved;
    }
}

void ZubPCCacheScheduler::SetReservedPages(uint32_t pages, uint32_t slot) {
    if (slot < m_slots.size()) m_slots[slot].reserved = pages;
}

void ZubPCCacheScheduler::ConfigureTraversal(uint32_t& dataLoading, uint8_t& asynchronous, uint32_t& pageLevels) {
    dataLoading = ZubPCOctreeCache::kScheduled;
    asynchronous = 0;
    pageLevels = 3;
}

void ZubPCCacheScheduler::ConfigureTraversal(zubpc::TraversalConfig& config) {
    uint32_t loading = config.dataLoading;
    ConfigureTraversal(loading, config.asynchronous, config.pageLevels);
    config.dataLoading = static_cast<zubpc::DataLoading>(loading);
}

HRESULT ZubPCCacheScheduler::Initialize(uint32_t count) {
    if (count > m_slots.size()) return ZUBPCCACHE_E_SCHEDULER_BAD_CACHE_COUNT;
    m_overflow = 0;
    m_loadedSlots = 0;  // a round left paused by an ended dispatch is not resumed
    const size_t used = count ? count : m_slots.size();
    for (size_t s = 0; s < used; ++s) {
        const Slot& slot = m_slots[s];
        if (slot.cache && slot.cache->GetFirstLevelCount() <= slot.reserved) return ZUBPCCACHE_E_SCHEDULER_OUT_OF_PAGES;
    }
    size_t prepared = 0;
    for (size_t s = 0; s < used; ++s) {
        Slot& slot = m_slots[s];
        slot.firstSet.clear();
        slot.secondSet.clear();
        slot.keepSet.clear();
        slot.firstCount = slot.secondCount = slot.keepCount = 0;
        if (!slot.cache) continue;
        PrepareSlot(slot);
        ++prepared;
    }
    return prepared == used ? S_OK : ZUBPCCACHE_E_SCHEDULER_INIT_FAIL;
}

// Settles the cache (no load left to plan), then marks the pages already resident as usable, as
// far as the levels' budgets go.
void ZubPCCacheScheduler::PrepareSlot(Slot& slot) {
    ZubPCOctreeCache& cache = *slot.cache;
    if (!cache.AllPagesFit()) {
        // A pass after the scores were reset plans nothing, so this ends after at most two passes.
        while (cache.Schedule() > 0) {
            cache.ResetScores();
            cache.ClearRequests();
        }
    }
    slot.states.assign(cache.GetPageCount(), 0);
    int64_t freeFirst = int64_t{cache.GetFirstLevelCount()} - slot.reserved;
    int64_t freeSecond = int64_t{cache.GetSecondLevelCount()} - slot.reserved;
    for (uint32_t page = 0; page < slot.states.size(); ++page) {
        if (freeFirst > 0 && !(cache.GetPageWord(page) & ZubPCOctreeCache::kNotInFirstLevel)) {
            slot.states[page] = kResidentFirstLevel | kUsable;
            --freeFirst;
        } else if (freeSecond > 0 && cache.HasLoadedSecondLevelBuffer(page)) {
            slot.states[page] = kResidentSecondLevel | kUsable;
            --freeSecond;
        }
    }
}

HRESULT ZubPCCacheScheduler::RequestCachePages(const PageSet& pages, uint32_t index, bool primary) {
    if (index >= m_slots.size() || !m_slots[index].cache) return ZUBPCCACHE_E_SCHEDULER_INVALID_CACHE;
    Slot& slot = m_slots[index];
    const ZubPCOctreeCache& cache = *slot.cache;
    const int64_t first = cache.GetFirstLevelCount();
    const int64_t second = cache.GetSecondLevelCount();
    const int64_t reserved = slot.reserved;
    // A cluster that can never be resident at once.
    if (reserved + static_cast<int64_t>(pages.size()) > first) return ZUBPCCACHE_E_ABORT;
    slot.firstSet.clear();
    slot.secondSet.clear();
    slot.keepSet.clear();
    const auto pageCount = slot.states.size();

    // A page joins a level only while the level stays within its count.
    auto next = pages.begin();
    if (primary) {
        bool fits = true;
        for (; next != pages.end(); ++next) {
            const uint32_t page = *next;
            if (page >= pageCount) return ZUBPCCACHE_E_SCHEDULER_BAD_PAGE_ID;
            if (!(slot.states[page] & kUsable) && !cache.HasUnloadedFirstLevelBuffer(page)) {
                fits = false;
                break;
            }
            if (ClassOf(slot, page) == kFirstLevelClass) continue;
            if (slot.firstCount + reserved + static_cast<int64_t>(slot.firstSet.size()) + 1 > first) {
                fits = false;
                break;
            }
            slot.firstSet.insert(page);
        }
        if (fits) return S_OK;
    }

    const std::vector<uint32_t> wanted(slot.firstSet.begin(), slot.firstSet.end());
    size_t rest = 0;
    const auto secondRoom = [&] {
        return slot.secondCount + reserved + static_cast<int64_t>(slot.secondSet.size()) + 1 <= second;
    };
    bool fits = true;
    for (; rest < wanted.size(); ++rest) {
        if (ClassOf(slot, wanted[rest]) == kSecondLevelClass) continue;
        if (!secondRoom()) {
            fits = false;
            break;
        }
        slot.secondSet.insert(wanted[rest]);
    }
    for (; fits && next != pages.end(); ++next) {
        const uint32_t page = *next;
        if (page >= pageCount) return ZUBPCCACHE_E_SCHEDULER_BAD_PAGE_ID;
        const uint8_t cls = ClassOf(slot, page);
        if (cls == kFirstLevelClass || cls == kSecondLevelClass) continue;
        if (!secondRoom()) {
            fits = false;
            break;
        }
        slot.secondSet.insert(page);
    }
    if (fits) {
        slot.firstSet.clear();
        return S_FALSE;
    }

    // Neither level holds the cluster: keep resident what the cache can still hold this round.
    const int64_t keepBudget = first - 2 * reserved - slot.keepCount - slot.secondCount - slot.firstCount + second;
    const auto keepRoom = [&] { return static_cast<int64_t>(slot.keepSet.size()) < keepBudget; };
    for (auto it = slot.secondSet.begin(); it != slot.secondSet.end() && keepRoom(); ++it)
        if (ClassOf(slot, *it) != kKeepClass) slot.keepSet.insert(*it);
    for (; rest < wanted.size() && keepRoom(); ++rest) {
        const uint8_t cls = ClassOf(slot, wanted[rest]);
        if (cls != kSecondLevelClass && cls != kKeepClass) slot.keepSet.insert(wanted[rest]);
    }
    for (; next != pages.end() && keepRoom(); ++next) {
        if (*next >= pageCount) return ZUBPCCACHE_E_SCHEDULER_BAD_PAGE_ID;
        if (ClassOf(slot, *next) == 0) slot.keepSet.insert(*next);
    }
    slot.firstSet.clear();
    slot.secondSet.clear();
    return S_FALSE;
}

HRESULT ZubPCCacheScheduler::RequestPages(const PageSet* pages) {
    if (m_slots.empty()) return ZUBPCCACHE_E_SCHEDULER_BAD_CACHE_COUNT;
    if (pages) {
        const HRESULT hr = RequestCachePages(*pages, 0, true);
        if (FAILED(hr)) {
            ClearRequestSets();
            return hr;
        }
        if (hr == S_FALSE) ++m_overflow;
    }
    return CommitRequests();
}

HRESULT ZubPCCacheScheduler::RequestPages(const PageSet* first, const PageSet* second) {
    if (m_slots.size() < 2) return ZUBPCCACHE_E_SCHEDULER_BAD_CACHE_COUNT;
    const PageSet* sets[2] = {first, second};
    uint32_t overflowed = 2;
    for (uint32_t s = 0; s < 2 && overflowed == 2; ++s) {
        if (!sets[s]) continue;
        const HRESULT hr = RequestCachePages(*sets[s], s, true);
        if (FAILED(hr)) {
            ClearRequestSets();
            return hr;
        }
        if (hr == S_FALSE) overflowed = s;
    }
    if (overflowed != 2) {
        // One cloud's pages go to the second level: the other's go with them for this round.
        ++m_overflow;
        for (uint32_t s = 0; s < 2; ++s) {
            if (s == overflowed || !sets[s]) continue;
            const HRESULT hr = RequestCachePages(*sets[s], s, false);
            if (FAILED(hr)) {
                ClearRequestSets();
                return hr;
            }
            if (hr != S_FALSE) break;
        }
    }
    return CommitRequests();
}

HRESULT ZubPCCacheScheduler::CommitRequests() {
    HRESULT result = S_OK;
    for (Slot& slot : m_slots) {
        if (!slot.cache) continue;
        const auto setClass = [&](uint32_t page, uint8_t cls) {
            slot.states[page] = static_cast<uint8_t>((slot.states[page] & ~kClassMask) | cls);
        };
        for (uint32_t page : slot.firstSet) {
            const uint8_t cls = ClassOf(slot, page);
            if (cls == kFirstLevelClass) continue;
            if (cls == kSecondLevelClass) --slot.secondCount;
            if (cls == kKeepClass) --slot.keepCount;
            setClass(page, kFirstLevelClass);
            ++slot.firstCount;
        }
        for (uint32_t page : slot.secondSet) {
            const uint8_t cls = ClassOf(slot, page);
            if (cls == kFirstLevelClass || cls == kSecondLevelClass) continue;
            if (cls == kKeepClass) --slot.keepCount;
            setClass(page, kSecondLevelClass);
            ++slot.secondCount;
        }
        for (uint32_t page : slot.keepSet) {
            if (ClassOf(slot, page) != 0) continue;
            setClass(page, kKeepClass);
            ++slot.keepCount;
        }
        slot.firstSet.clear();
        slot.secondSet.clear();
        slot.keepSet.clear();
        if (slot.firstCount + slot.reserved > slot.cache->GetFirstLevelCount() ||
            slot.secondCount + slot.reserved > slot.cache->GetSecondLevelCount())
            result = ZUBPCCACHE_E_SCHEDULER_OUT_OF_PAGES;
    }
    return result;
}

void ZubPCCacheScheduler::ClearRequestSets() {
    for (Slot& slot : m_slots) {
        slot.firstSet.clear();
        slot.secondSet.clear();
        slot.keepSet.clear();
    }
}

int32_t ZubPCCacheScheduler::Plan(bool byResidence) {
    int64_t planned = 0;
    for (Slot& slot : m_slots) {
        if (!slot.cache) continue;
        for (uint32_t page = 0; page < slot.states.size(); ++page) {
            const uint8_t state = slot.states[page];
            uint8_t group = state & kClassMask;
            if (byResidence)
                group = static_cast<uint8_t>(((state & kResidentFirstLevel) ? 1 : 0) |
                                             ((state & kResidentSecondLevel) ? 2 : 0));
            if (group != 0) slot.cache->Touch(page, TouchAmount(group));
        }
        planned += slot.cache->Schedule();
    }
    if (planned > 0) return static_cast<int32_t>(std::min<int64_t>(planned, std::numeric_limits<int32_t>::max()));
    return m_overflow > 0 ? -1 : 0;
}

HRESULT ZubPCCacheScheduler::LoadRound() {
    bool paused = false;
    return LoadRound([](uint32_t, uint32_t) { return true; }, paused);
}

HRESULT ZubPCCacheScheduler::LoadRound(const std::function<bool(uint32_t, uint32_t)>& mayLoad, bool& paused) {
    paused = false;
    HRESULT result = S_OK;
    for (; m_loadedSlots < m_slots.size(); ++m_loadedSlots) {
        Slot& slot = m_slots[m_loadedSlots];
        if (!slot.cache) continue;
        const auto index = static_cast<uint32_t>(m_loadedSlots);
        result = slot.cache->LoadWhile(
            [&](uint32_t target, uint32_t victim) { return mayLoad(index, target) && mayLoad(index, victim); },
            paused);
        if (FAILED(result)) break;
        if (paused) return S_OK;
        result = RefreshSlot(slot);
        if (FAILED(result)) break;
    }
    m_loadedSlots = 0;
    m_overflow = 0;
    return result;
}

HRESULT ZubPCCacheScheduler::RefreshSlot(Slot& slot) {
    ZubPCOctreeCache& cache = *slot.cache;
    int64_t usable = 0;
    const auto pages = std::min<size_t>(slot.states.size(), cache.GetPageCount());
    for (uint32_t page = 0; page < pages; ++page) {
        uint8_t state = slot.states[page];
        const uint8_t cls = state & kClassMask;
        const bool wantsFirst = cls == kFirstLevelClass || cls == kKeepClass;
        const bool wantsSecond = cls == kSecondLevelClass || cls == kKeepClass;
        if (wantsFirst && !(cache.GetPageWord(page) & ZubPCOctreeCache::kNotInFirstLevel))
            state = static_cast<uint8_t>((state & ~kResidentSecondLevel) | kResidentFirstLevel | kUsable);
        else if (wantsSecond && cache.HasLoadedSecondLevelBuffer(page))
            state = static_cast<uint8_t>((state & ~kResidentFirstLevel) | kResidentSecondLevel | kUsable);
        else
            state = static_cast<uint8_t>(state & ~kUsable);
        state = static_cast<uint8_t>(state & ~kClassMask);
        slot.states[page] = state;
        if (state & kUsable) ++usable;
    }
    slot.firstCount = slot.secondCount = slot.keepCount = 0;
    const int64_t capacity =
        int64_t{cache.GetFirstLevelCount()} - 2 * int64_t{slot.reserved} + int64_t{cache.GetSecondLevelCount()};
    return usable > capacity ? ZUBPCCACHE_E_SCHEDULER_OUT_OF_PAGES : S_OK;
}

bool ZubPCCacheScheduler::IsPageUnavailable(uint32_t page, uint32_t slot) const {
    if (slot >= m_slots.size() || !m_slots[slot].cache) return true;
    const Slot& s = m_slots[slot];
    if (page >= s.states.size() || page >= s.cache->GetPageCount()) return true;
    if (s.cache->GetPageWord(page) & ZubPCOctreeCache::kNotInFirstLevel) return true;
    return !(s.states[page] & kUsable);
}

uint8_t ZubPCCacheScheduler::GetPageState(uint32_t page, uint32_t slot) const {
    if (slot >= m_slots.size() || page >= m_slots[slot].states.size()) return 0;
    return m_slots[slot].states[page];
}
