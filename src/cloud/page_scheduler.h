#pragma once
// Plans the pages of one or two point page caches for a dispatch that works in rounds: the dispatch
// asks for the pages each cluster of a round reads (RequestPages), lets the scheduler turn the
// requests into page scores and load requests (Plan), loads them (LoadRound), and then hands to its
// workers only clusters whose pages are usable (IsPageUnavailable). A plain dispatch registers the
// cloud's cache in slot 0; a double dispatch the other cloud's cache in slot 1 as well.
//
// Per round every page of a slot has a class: 1 wanted in the first level, 2 wanted in the second
// level, 3 kept where it is. A cluster's pages go to the first level when they fit there; otherwise
// to the second level, and when that is full too they are kept resident as far as the cache allows.
// The level budgets are counted in signed 64 bits.
//
// Threads: every operation runs on the dispatching thread between rounds; the workers only call
// IsPageUnavailable, which reads states that do not change while a round is processed. The caches
// are synchronous in this use (ConfigureTraversal).
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "host/hresult.h"

class ZubPCOctreeCache;
namespace zubpc {
struct TraversalConfig;
}

class ZubPCCacheScheduler {
public:
    using PageSet = std::set<uint32_t>;

    // Page state bits: the class of the round in bits 0-1, then residence and usability.
    static constexpr uint8_t kClassMask = 3;
    static constexpr uint8_t kFirstLevelClass = 1;
    static constexpr uint8_t kSecondLevelClass = 2;
    static constexpr uint8_t kKeepClass = 3;
    static constexpr uint8_t kResidentFirstLevel = 4;
    static constexpr uint8_t kResidentSecondLevel = 8;
    static constexpr uint8_t kUsable = 16;

    ZubPCCacheScheduler() = default;
    ZubPCCacheScheduler(const ZubPCCacheScheduler&) = delete;
    ZubPCCacheScheduler& operator=(const ZubPCCacheScheduler&) = delete;
    // Empties the slots; the caches are not deleted.
    virtual ~ZubPCCacheScheduler();

    // count slots when exact, else at least count; every slot is emptied.
    void Resize(uint32_t count, bool exact);
    HRESULT RegisterCache(ZubPCOctreeCache* cache, uint32_t slot);
    void UnregisterCache(uint32_t slot);
    // Pages of each level of the slot's cache kept out of the rounds' budget.
    void SetReservedPages(uint32_t pages, uint32_t slot);
    // The loading a walk must take for scheduled rounds: data loading 4 (scheduled), synchronous,
    // page levels 3 (two levels).
    static void ConfigureTraversal(uint32_t& dataLoading, uint8_t& asynchronous, uint32_t& pageLevels);
    static void ConfigureTraversal(zubpc::TraversalConfig& config);
    // Ties the states to the caches' current page tables (after every reconfiguration); count 0
    // prepares every slot.
    HRESULT Initialize(uint32_t count);
    // The pages one cluster reads, in one cache or in two (a null set skips its slot).
    HRESULT RequestPages(const PageSet* pages);
    HRESULT RequestPages(const PageSet* first, const PageSet* second);
    // Scores the pages of the round and schedules every cache: the number of loads planned, -1 when
    // none was planned although a request of the round overflowed the first level, else 0.
    int32_t Plan(bool byResidence);
    // Carries out the planned loads and refreshes the states.
    HRESULT LoadRound();
    // The same round, cache by cache in slot order, stopping before the first load whose target or
    // victim page `mayLoad` (slot, page) refuses: `paused` is then true and the next call goes on
    // where this one stopped. The states of a cache are refreshed once its loads are done, so a
    // round carried out in several calls ends as one LoadRound would.
    HRESULT LoadRound(const std::function<bool(uint32_t slot, uint32_t page)>& mayLoad, bool& paused);
    bool IsPageUnavailable(uint32_t page, uint32_t slot) const;

    uint32_t GetSlotCount() const { return static_cast<uint32_t>(m_slots.size()); }
    uint32_t GetOverflowCount() const { return m_overflow; }
    uint8_t GetPageState(uint32_t page, uint32_t slot) const;

private:
    struct Slot {
        ZubPCOctreeCache* cache = nullptr;  // not owned
        uint32_t reserved = 0;
        int64_t firstCount = 0;                // pages of the round in class 1
        int64_t secondCount = 0;               // class 2
        int64_t keepCount = 0;                 // class 3
        PageSet firstSet, secondSet, keepSet;  // the request being made
        std::vector<uint8_t> states;           // by page id
    };

    // 0 when the pages fit the first level, 1 when they went to the second level or are kept,
    // failures otherwise.
    HRESULT RequestCachePages(const PageSet& pages, uint32_t slot, bool primary);
    HRESULT CommitRequests();
    void ClearRequestSets();
    void PrepareSlot(Slot& slot);
    // The states after the loads of a round; a failure when more pages are usable than the cache holds.
    HRESULT RefreshSlot(Slot& slot);
    uint8_t ClassOf(const Slot& slot, uint32_t page) const { return slot.states[page] & kClassMask; }

    std::vector<Slot> m_slots;
    uint32_t m_overflow = 0;  // requests of the round that did not fit in the first level
    size_t m_loadedSlots = 0;  // slots whose loads of the round are done (a round in several calls)
};
