// The page scheduler over one or two point page caches of small built clouds: slots, page classes
// per round, planning, loading and the pages it lets workers use.
#include "cloud/page_scheduler.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "cloud/octree_cache.h"
#include "cloud/octree_cache_test_support.h"
#include "cloud/traversal_config.h"
#include "core/result_codes.h"

namespace {

using pctest::BuiltCloud;
using pctest::CloudSpec;
using pctest::Reference;
using Cache = ZubPCOctreeCache;
using Scheduler = ZubPCCacheScheduler;
using Pages = Scheduler::PageSet;

// A cloud with a cache as a scheduled dispatch configures it: 4 first-level and 8 second-level pages.
struct ScheduledCloud {
    explicit ScheduledCloud(uint32_t seed)
        : cloud(CloudSpec{3000, 40, 100, zubpc::SINGLE_PRECISION, seed}), ref(cloud) {
        cloud.settings().SetMaxL1CachePage(4);
        cloud.settings().SetMaxL2CachePage(8);
        pctest::SetLayout(cache, cloud, pctest::kAll, false);
        zubpc::TraversalConfig config;
        config.asynchronous = 1;
        config.pageLevels = 2;
        Scheduler::ConfigureTraversal(config);
        EXPECT_TRUE(
            SUCCEEDED(cache.Reconfigure(config.dataLoading, config.interleaved, config.asynchronous,
                                        config.floatPositions, config.translate, config.pageLevels == 3 ? 2 : 1)));
        EXPECT_EQ(cache.GetFirstLevelCount(), 4u);
        EXPECT_EQ(cache.GetSecondLevelCount(), 8u);
        EXPECT_GT(cache.GetPageCount(), 20u);
    }
    BuiltCloud cloud;
    Reference ref;
    Cache cache{&cloud.impl()};
};

uint8_t ClassOf(const Scheduler& s, uint32_t page, uint32_t slot = 0) {
    return s.GetPageState(page, slot) & Scheduler::kClassMask;
}

// Each page is available to workers and holds its records.
void ExpectAvailable(const Scheduler& s, ScheduledCloud& c, const Pages& pages, uint32_t slot = 0) {
    for (uint32_t page : pages) {
        ASSERT_FALSE(s.IsPageUnavailable(page, slot)) << "slot " << slot << " page " << page;
        EXPECT_TRUE(c.ref.MatchesPage(c.cache, page, c.cache.GetPageData(page)));
    }
}

// Registers the caches in slots 0, 1, ... and prepares the states.
void Prepare(Scheduler& s, std::initializer_list<Cache*> caches) {
    s.Resize(static_cast<uint32_t>(caches.size()), true);
    uint32_t slot = 0;
    for (Cache* cache : caches) ASSERT_EQ(s.RegisterCache(cache, slot++), S_OK);
    ASSERT_EQ(s.Initialize(0), S_OK);
}

TEST(PageScheduler, SlotsAndInitialisation) {
    ScheduledCloud a(1), b(2);
    Scheduler s;
    EXPECT_EQ(s.RegisterCache(&a.cache, 0), ZUBPCCACHE_E_SCHEDULER_REGISTER_FAIL);
    const Pages one = {0};
    EXPECT_EQ(s.RequestPages(&one), ZUBPCCACHE_E_SCHEDULER_BAD_CACHE_COUNT);
    s.Resize(1, false);
    EXPECT_EQ(s.RequestPages(&one, &one), ZUBPCCACHE_E_SCHEDULER_BAD_CACHE_COUNT);
    s.Resize(2, false);
    EXPECT_EQ(s.GetSlotCount(), 2u);
    ASSERT_EQ(s.RegisterCache(&a.cache, 0), S_OK);
    ASSERT_EQ(s.RegisterCache(&b.cache, 1), S_OK);
    EXPECT_EQ(s.Initialize(0), S_OK);
    EXPECT_EQ(s.Initialize(3), ZUBPCCACHE_E_SCHEDULER_BAD_CACHE_COUNT);
    s.UnregisterCache(1);
    EXPECT_EQ(s.Initialize(2), ZUBPCCACHE_E_SCHEDULER_INIT_FAIL);
    EXPECT_EQ(s.Initialize(1), S_OK);
    EXPECT_EQ(s.RequestPages(&one, &one), ZUBPCCACHE_E_SCHEDULER_INVALID_CACHE);
    s.SetReservedPages(4, 0);  // every first-level page
    EXPECT_EQ(s.Initialize(1), ZUBPCCACHE_E_SCHEDULER_OUT_OF_PAGES);
    s.SetReservedPages(0, 0);
    ASSERT_EQ(s.Initialize(1), S_OK);

    const uint32_t count = a.cache.GetPageCount();
    EXPECT_TRUE(s.IsPageUnavailable(count, 0));
    EXPECT_TRUE(s.IsPageUnavailable(0, s.GetSlotCount()));
    EXPECT_TRUE(s.IsPageUnavailable(0, 1));  // an empty slot
    const Pages beyond = {count};
    EXPECT_EQ(s.RequestPages(&beyond), ZUBPCCACHE_E_SCHEDULER_BAD_PAGE_ID);

    zubpc::TraversalConfig config;
    config.dataLoading = zubpc::REJECT_VISITED;
    config.asynchronous = 1;
    config.pageLevels = 2;
    Scheduler::ConfigureTraversal(config);
    EXPECT_EQ(config.dataLoading, zubpc::SCHEDULED);
    EXPECT_EQ(config.asynchronous, 0);
    EXPECT_EQ(config.pageLevels, 3u);
}

TEST(PageScheduler, RoundsBringTheRequestedPagesToTheWorkers) {
    ScheduledCloud c(3);
    Scheduler s;
    ASSERT_NO_FATAL_FAILURE(Prepare(s, {&c.cache}));

    // Round 1: pages that own first-level buffers go there; others go to the second level.
    const Pages first = {0, 1}, second = {2}, outside = {15, 16};
    ASSERT_EQ(s.RequestPages(&first), S_OK);
    ASSERT_EQ(s.RequestPages(&second), S_OK);
    ASSERT_EQ(s.RequestPages(&outside), S_OK);
    EXPECT_EQ(s.GetOverflowCount(), 1u);
    for (uint32_t page : {0u, 1u, 2u}) EXPECT_EQ(ClassOf(s, page), Scheduler::kFirstLevelClass);
    for (uint32_t page : outside) EXPECT_EQ(ClassOf(s, page), Scheduler::kSecondLevelClass);
    EXPECT_GT(s.Plan(false), 0);
    ASSERT_EQ(s.LoadRound(), S_OK);
    EXPECT_EQ(s.GetOverflowCount(), 0u);
    ASSERT_NO_FATAL_FAILURE(ExpectAvailable(s, c, {0, 1, 2}));
    for (uint32_t page : outside) {
        EXPECT_TRUE(s.IsPageUnavailable(page, 0));  // in the second level: not for workers yet
        EXPECT_EQ(s.GetPageState(page, 0), Scheduler::kResidentSecondLevel | Scheduler::kUsable);
    }
    EXPECT_TRUE(s.IsPageUnavailable(3, 0));  // not asked for

    // Round 2: the second-level pages move up.
    ASSERT_EQ(s.RequestPages(&outside), S_OK);
    EXPECT_EQ(s.GetOverflowCount(), 0u);
    EXPECT_GT(s.Plan(false), 0);
    ASSERT_EQ(s.LoadRound(), S_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectAvailable(s, c, outside));
}

TEST(PageScheduler, AClusterLargerThanTheFirstLevelAborts) {
    ScheduledCloud c(4);
    Scheduler s;
    ASSERT_NO_FATAL_FAILURE(Prepare(s, {&c.cache}));
    const Pages five = {0, 1, 2, 3, 4};
    EXPECT_EQ(s.RequestPages(&five), ZUBPCCACHE_E_ABORT);
    for (uint32_t page = 0; page < c.cache.GetPageCount(); ++page) EXPECT_EQ(s.GetPageState(page, 0), 0) << page;
    s.SetReservedPages(1, 0);
    const Pages four = {0, 1, 2, 3};
    EXPECT_EQ(s.RequestPages(&four), ZUBPCCACHE_E_ABORT);  // with one page reserved
}

TEST(PageScheduler, AFirstLevelRequestWinsOverALaterSecondLevelOne) {
    ScheduledCloud c(5), other(6);
    Scheduler s;
    ASSERT_NO_FATAL_FAILURE(Prepare(s, {&c.cache, &other.cache}));
    const Pages page0 = {0}, later = {0, 9}, outside = {20};
    ASSERT_EQ(s.RequestPages(&page0), S_OK);
    ASSERT_EQ(s.RequestPages(&later), S_OK);  // page 9 cannot reach the first level this round
    EXPECT_EQ(ClassOf(s, 0), Scheduler::kFirstLevelClass);
    EXPECT_EQ(ClassOf(s, 9), Scheduler::kSecondLevelClass);
    // Requested again for the second level as the other cloud overflows: still first level.
    ASSERT_EQ(s.RequestPages(&page0, &outside), S_OK);
    EXPECT_EQ(ClassOf(s, 0), Scheduler::kFirstLevelClass);
    EXPECT_EQ(ClassOf(s, 20, 1), Scheduler::kSecondLevelClass);
}

TEST(PageScheduler, TwoCachesGoToTheSecondLevelTogether) {
    ScheduledCloud a(7), b(8);
    Scheduler s;
    ASSERT_NO_FATAL_FAILURE(Prepare(s, {&a.cache, &b.cache}));

    // The second cloud's page cannot reach its first level: both clouds' pages go to the second.
    const Pages mine = {0, 1}, theirs = {7};
    ASSERT_EQ(s.RequestPages(&mine, &theirs), S_OK);
    EXPECT_EQ(s.GetOverflowCount(), 1u);
    for (uint32_t page : mine) EXPECT_EQ(ClassOf(s, page, 0), Scheduler::kSecondLevelClass);
    EXPECT_EQ(ClassOf(s, 7, 1), Scheduler::kSecondLevelClass);
    EXPECT_GT(s.Plan(false), 0);
    ASSERT_EQ(s.LoadRound(), S_OK);
    // Second-level residence; pages that own a first-level buffer were read into it on the way.
    for (uint32_t page : mine) EXPECT_TRUE(s.GetPageState(page, 0) & Scheduler::kResidentSecondLevel);
    EXPECT_EQ(s.GetPageState(7, 1), Scheduler::kResidentSecondLevel | Scheduler::kUsable);
    EXPECT_TRUE(s.IsPageUnavailable(7, 1));

    // Next round both fit their first levels.
    ASSERT_EQ(s.RequestPages(&mine, &theirs), S_OK);
    EXPECT_EQ(s.GetOverflowCount(), 0u);
    for (uint32_t page : mine) EXPECT_EQ(ClassOf(s, page, 0), Scheduler::kFirstLevelClass);
    EXPECT_GT(s.Plan(false), 0);
    ASSERT_EQ(s.LoadRound(), S_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectAvailable(s, a, mine, 0));
    ASSERT_NO_FATAL_FAILURE(ExpectAvailable(s, b, theirs, 1));

    // A null set leaves its slot alone.
    ASSERT_EQ(s.RequestPages(nullptr, &theirs), S_OK);
    EXPECT_EQ(ClassOf(s, 0, 0), 0);
    EXPECT_EQ(ClassOf(s, 7, 1), Scheduler::kFirstLevelClass);
}

TEST(PageScheduler, PlanAnswersMinusOneWhenAnOverflowPlansNothing) {
    ScheduledCloud c(9);
    Scheduler s;
    ASSERT_NO_FATAL_FAILURE(Prepare(s, {&c.cache}));
    const Pages firstLevel = {0, 1, 2, 3}, nine = {9};
    // Round 1 puts pages 0-3 in the first level and page 9 in the second.
    ASSERT_EQ(s.RequestPages(&firstLevel), S_OK);
    ASSERT_EQ(s.RequestPages(&nine), S_OK);
    EXPECT_GT(s.Plan(false), 0);
    ASSERT_EQ(s.LoadRound(), S_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectAvailable(s, c, firstLevel));
    // Round 2 wants all of them in the first level, which holds four: page 9 stays in the second
    // level, where it already is, and nothing is left to load.
    ASSERT_EQ(s.RequestPages(&firstLevel), S_OK);
    ASSERT_EQ(s.RequestPages(&nine), S_OK);
    EXPECT_EQ(s.GetOverflowCount(), 1u);
    EXPECT_EQ(ClassOf(s, 9), Scheduler::kSecondLevelClass);
    EXPECT_EQ(s.Plan(false), -1);
    ASSERT_EQ(s.LoadRound(), S_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectAvailable(s, c, firstLevel));
    EXPECT_EQ(s.GetPageState(9, 0), Scheduler::kResidentSecondLevel | Scheduler::kUsable);
}

}  // namespace
