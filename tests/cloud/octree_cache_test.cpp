// The point page cache on small built clouds: its page table, configuration, scores, loads and
// write-backs.
#include "cloud/octree_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cloud/node_cache.h"
#include "cloud/octree_cache_test_support.h"
#include "cloud/traversal_config.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"

namespace {

using pctest::BuiltCloud;
using pctest::CloudSpec;
using pctest::Reference;
using Cache = ZubPCOctreeCache;
using pctest::kAll;

// The largest leaf of the cloud, by walking its tree.
uint64_t LargestLeaf(const BuiltCloud& cloud) {
    uint64_t largest = 0;
    std::function<void(const ZubPointCloudNode&)> walk = [&](const ZubPointCloudNode& node) {
        ZubPointCloudNode children[8];
        if (!node.GetChildren(children)) {
            largest = std::max(largest, node.GetClusterPoints());
            return;
        }
        for (const ZubPointCloudNode& child : children)
            if (child.IsValid()) walk(child);
    };
    walk(cloud.impl().GetRootNode());
    return largest;
}

// Gives the pages scores above `base`, best last, and loads what the passes plan (with two levels a
// page reaches the first level through the second).
void LoadPages(Cache& cache, const std::vector<uint32_t>& pages, int32_t base = 1000) {
    int32_t score = base;
    for (uint32_t page : pages) cache.Touch(page, score++);
    for (int pass = 0; pass < 4 && cache.Schedule() > 0; ++pass) ASSERT_TRUE(SUCCEEDED(cache.LoadAll()));
}

bool Resident(const Cache& cache, uint32_t page) { return !(cache.GetPageWord(page) & Cache::kNotInFirstLevel); }

// Sets every value of the metadata in a resident page, in the page and in the copy.
void EditPage(Cache& cache, Reference& ref, uint32_t page, const std::string& name, uint8_t salt) {
    char* data = cache.GetPageData(page);
    ASSERT_TRUE(data);
    const ZubPCMetaDataInfo& layout = cache.GetLayout();
    const uint32_t m = layout.GetMetaDataId(name);
    const uint32_t size = layout.GetMetaDataSize(m);
    std::vector<uint8_t>& column = ref.column(name);
    const uint64_t first = cache.GetPageFirstPoint(page);
    for (uint64_t i = first; i < first + cache.GetPagePointCount(page); ++i) {
        for (uint32_t b = 0; b < size; ++b) column[i * size + b] = static_cast<uint8_t>(i * 31 + b + salt);
        std::memcpy(Reference::ValueAddress(cache, page, data, m, i), column.data() + i * size, size);
    }
    cache.MarkDirty(page);
}

class OctreeCacheTest : public ::testing::Test {
protected:
    void Configure(Cache& c, const std::vector<std::string>& names, uint8_t interleaved, uint32_t levels,
                   HRESULT expected = S_OK, uint8_t castToFloat = 0, uint8_t translate = 0) {
        pctest::SetLayout(c, cloud, names, castToFloat != 0);
        const HRESULT hr = c.Reconfigure(Cache::kReportOutOfCore, interleaved, 0, castToFloat, translate, levels);
        if (expected == S_OK)
            ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
        else
            ASSERT_EQ(hr, expected);
    }
    // A budget that gives two levels 4 and 8 pages of the given record size.
    void SetBudget(uint32_t recordSize) {
        cloud.settings().SetMaxCacheBytes(uint64_t{recordSize} * cloud.settings().GetPointPerPage() * 16);
    }

    BuiltCloud cloud{CloudSpec{}};
    Cache cache{&cloud.impl()};
};

TEST_F(OctreeCacheTest, PageTableFollowsTheLoadableNodesAndTheSettings) {
    SetBudget(16);
    const uint32_t loadableBefore = cloud.settings().GetLoadableNode();
    ASSERT_NO_FATAL_FAILURE(Configure(cache, {"DEF_POSITION", "DEF_COLOR"}, 1, 2));
    EXPECT_EQ(cache.GetConfiguredRecordSize(), 16u);
    EXPECT_EQ(cache.GetPointsPerPage(), 100u);
    EXPECT_EQ(cloud.settings().GetLoadableNode(), loadableBefore);
    const uint32_t pages = cache.GetPageCount();
    ASSERT_GT(pages, 12u);
    EXPECT_EQ(cache.GetFirstLevelCount(), 4u);
    EXPECT_EQ(cache.GetSecondLevelCount(), 8u);
    EXPECT_FALSE(cache.AllPagesFit());

    uint64_t next = 0;
    for (uint32_t page = 0; page < pages; ++page) {
        EXPECT_EQ(cache.GetPageFirstPoint(page), next) << page;  // a built cloud has no gap
        EXPECT_LE(cache.GetPagePointCount(page), 100u);
        next += cache.GetPagePointCount(page);
        uint32_t expected = Cache::kNotInFirstLevel;
        if (page < 4) expected |= Cache::kFirstLevelUnloaded;
        if (page < 12) expected |= Cache::kSecondLevelUnloaded;
        EXPECT_EQ(cache.GetPageWord(page), expected) << page;
    }
    EXPECT_EQ(next, cloud.pointCount());
    // Every loadable node of one page lies in a single page.
    cloud.settings().SetLoadableNode(100);
    std::vector<ZubPointCloudNode> loadable;
    ASSERT_EQ(cloud.impl().GetLoadableNodes(loadable), S_OK);
    for (const ZubPointCloudNode& node : loadable)
        EXPECT_EQ(cache.FindPage(node.GetFirstPoint()),
                  cache.FindPage(node.GetFirstPoint() + node.GetClusterPoints() - 1));

    // One level takes the limits of both levels and all the budget.
    ASSERT_NO_FATAL_FAILURE(Configure(cache, {"DEF_POSITION", "DEF_COLOR"}, 1, 1));
    EXPECT_EQ(cache.GetFirstLevelCount(), std::min<uint32_t>(16, pages));
    EXPECT_EQ(cache.GetSecondLevelCount(), 0u);
    // Buffers: the pages of the levels and a spare per level.
    // Interleaved pages move through a staging of the widest column.
    EXPECT_EQ(cache.GetBufferBytes(), (cache.GetFirstLevelCount() + 1) * 1600u + 12 * 100);
    ASSERT_NO_FATAL_FAILURE(Configure(cache, {"DEF_POSITION", "DEF_COLOR"}, 0, 2));
    EXPECT_EQ(cache.GetBufferBytes(), (8u + 2 * (4 + 1)) * 1600u);
}

TEST_F(OctreeCacheTest, FindPageClampsToTheTable) {
    EXPECT_EQ(cache.FindPage(0), -1);  // no page yet
    SetBudget(16);
    ASSERT_NO_FATAL_FAILURE(Configure(cache, {"DEF_POSITION", "DEF_COLOR"}, 1, 2));
    const int64_t last = cache.GetPageCount() - 1;
    EXPECT_EQ(cache.FindPage(0), 0);
    EXPECT_EQ(cache.FindPage(std::numeric_limits<uint64_t>::max()), last);
    for (uint32_t page = 1; page < cache.GetPageCount(); ++page) {
        EXPECT_EQ(cache.FindPage(cache.GetPageFirstPoint(page)), page);
        EXPECT_EQ(cache.FindPage(cache.GetPageFirstPoint(page) - 1), page - 1);
    }
}

TEST(OctreeCache, ALeafLargerThanAPageRaisesThePageSize) {
    BuiltCloud cloud(CloudSpec{3000, 300, 100});
    const uint64_t largest = LargestLeaf(cloud);
    ASSERT_GT(largest, 100u);
    Cache cache(&cloud.impl());
    pctest::SetLayout(cache, cloud, kAll, false);
    ASSERT_TRUE(SUCCEEDED(cache.Reconfigure(Cache::kReportOutOfCore, 1, 0, 0, 0, 2)));
    EXPECT_EQ(cache.GetPointsPerPage(), largest);
    EXPECT_EQ(cloud.settings().GetPointPerPage(), largest);
    for (uint32_t page = 0; page < cache.GetPageCount(); ++page) EXPECT_LE(cache.GetPagePointCount(page), largest);

    // A raised page that leaves no first-level page within the budget is refused, and nothing stays allocated.
    Cache tight(&cloud.impl());
    cloud.settings().SetMaxCacheBytes(4 * 18 * largest - 1);
    pctest::SetLayout(tight, cloud, kAll, false);
    EXPECT_EQ(tight.Reconfigure(Cache::kReportOutOfCore, 1, 0, 0, 0, 2), ZUBPCCACHE_E_OUTOFMEMORY);
    EXPECT_EQ(tight.GetBufferBytes(), 0u);
    EXPECT_EQ(tight.GetConfiguredRecordSize(), 0u);
    EXPECT_EQ(tight.GetPageCount(), 0u);
    EXPECT_EQ(tight.FindPage(0), -1);
    cloud.settings().SetMaxCacheBytes(4 * 18 * largest);
    EXPECT_TRUE(SUCCEEDED(tight.Reconfigure(Cache::kReportOutOfCore, 1, 0, 0, 0, 2)));
}

TEST_F(OctreeCacheTest, RefusesWhatItCannotServe) {
    cache.GetLayout().Clear();
    EXPECT_EQ(cache.Reconfigure(1, 1, 0, 0, 0, 2), ZUBPCCACHE_E_NO_REQUESTED_METADATA);
    pctest::SetLayout(cache, cloud, kAll, false);
    for (uint32_t levels : {0u, 3u}) EXPECT_EQ(cache.Reconfigure(1, 1, 0, 0, 0, levels), ZUBPCCACHE_E_INVALIDARG);
    EXPECT_EQ(cache.GetPageCount(), 0u);

    cache.GetLayout().Clear();
    ASSERT_EQ(cache.GetLayout().RegisterMetaData("Intensity", 4), S_OK);  // the column holds 2 bytes
    EXPECT_EQ(cache.Reconfigure(1, 1, 0, 0, 0, 2), ZUBPCCACHE_E_INVALIDARG);
    cache.GetLayout().Clear();
    ASSERT_EQ(cache.GetLayout().RegisterMetaData("DEF_POSITION", 24), S_OK);  // single precision: 12
    EXPECT_EQ(cache.Reconfigure(1, 1, 0, 0, 0, 2), ZUBPCCACHE_E_INVALIDARG);

    // A name without container fails when its pages are read.
    cache.GetLayout().Clear();
    ASSERT_EQ(cache.GetLayout().RegisterMetaData("Missing", 4), S_OK);
    EXPECT_EQ(cache.Reconfigure(1, 1, 0, 0, 0, 2), ZUBPCCACHE_E_METADATA_CONT_NOT_FOUND);

    // Less than a page and its spare.
    cloud.settings().SetMaxCacheBytes(2 * 18 * 100 - 1);
    pctest::SetLayout(cache, cloud, kAll, false);
    EXPECT_EQ(cache.Reconfigure(1, 1, 0, 0, 0, 1), ZUBPCCACHE_E_OUTOFMEMORY);
    EXPECT_EQ(cache.GetBufferBytes(), 0u);
    // Two levels with no second-level page cannot bring pages in.
    cloud.settings().SetMaxCacheBytes(1 << 30);
    cloud.settings().SetMaxL2CachePage(0);
    cloud.settings().SetMaxL1CachePage(2);
    EXPECT_EQ(cache.Reconfigure(1, 1, 0, 0, 0, 2), ZUBPCCACHE_E_OUTOFMEMORY);
    EXPECT_TRUE(SUCCEEDED(cache.Reconfigure(1, 1, 0, 0, 0, 1)));
}

struct FitCase {
    uint8_t interleaved;
    uint32_t levels;
};

TEST_F(OctreeCacheTest, AllPagesThatFitAreLoadedOnce) {
    Reference ref(cloud);
    for (const FitCase& c : {FitCase{1, 2}, FitCase{0, 2}, FitCase{1, 1}, FitCase{0, 1}}) {
        ASSERT_NO_FATAL_FAILURE(Configure(cache, kAll, c.interleaved, c.levels));
        ASSERT_TRUE(cache.AllPagesFit());
        EXPECT_EQ(cache.GetFirstLevelCount(), cache.GetPageCount());
        for (uint32_t page = 0; page < cache.GetPageCount(); ++page) {
            ASSERT_TRUE(Resident(cache, page)) << page;
            EXPECT_TRUE(ref.MatchesPage(cache, page, cache.GetPageData(page)));
        }
        EXPECT_EQ(cache.Schedule(), 0u);
        EXPECT_FALSE(cache.IsBusy());
    }
}

TEST_F(OctreeCacheTest, ScoresFollowTheLoadingMode) {
    SetBudget(18);
    ASSERT_NO_FATAL_FAILURE(Configure(cache, kAll, 1, 2));
    const auto score = [&](uint32_t page) { return cache.GetPageWord(page) & Cache::kScoreMask; };
    cache.Touch(3, 10);
    EXPECT_EQ(score(3), 10u);
    cache.Touch(3, -5);  // mode 1: the last amount
    EXPECT_EQ(score(3), 0u);
    cache.Touch(3, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(score(3), Cache::kScoreMask);
    EXPECT_TRUE(cache.GetPageWord(3) & Cache::kNotInFirstLevel);  // the other bits stay

    cache.SetLoadingMode(Cache::kRejectVisited);  // resets the scores
    EXPECT_EQ(score(3), 0u);
    cache.Touch(3, 10);
    cache.Touch(3, 5);
    EXPECT_EQ(score(3), 15u);
    cache.Touch(3, -100);
    EXPECT_EQ(score(3), 0u);

    cache.SetLoadingMode(2);  // not a mode of the cache: nothing changes
    EXPECT_EQ(cache.GetLoadingMode(), Cache::kRejectVisited);
    cache.SetLoadingMode(Cache::kScheduled);
    cache.Schedule();  // epoch 1
    cache.Touch(5, 3);
    EXPECT_EQ(score(5), 4u);
    cache.GetPageData(6);
    EXPECT_EQ(score(6), 1u);
    cache.ResetScores();
    for (uint32_t page = 0; page < cache.GetPageCount(); ++page) {
        EXPECT_EQ(score(page), 0u);
        EXPECT_FALSE(cache.GetPageWord(page) & Cache::kDelivered);
    }
    cache.Touch(5, 3);
    EXPECT_EQ(score(5), 3u);               // the epoch went back to 0
    cache.Touch(cache.GetPageCount(), 3);  // out of range: nothing
    EXPECT_EQ(cache.GetPageData(cache.GetPageCount()), nullptr);
}

TEST_F(OctreeCacheTest, PagesComeInByScoreAndDirtyVictimsGoBack) {
    Reference ref(cloud);
    cloud.settings().SetMaxL1CachePage(3);
    cloud.settings().SetMaxL2CachePage(4);
    for (uint32_t levels : {1u, 2u}) {
        ASSERT_NO_FATAL_FAILURE(Configure(cache, kAll, 1, levels));
        ASSERT_GT(cache.GetPageCount(), 10u);
        bool sawDemotedDirty = false;
        bool sawEvictedClean = false;
        for (uint32_t page = 0; page < cache.GetPageCount(); ++page) {
            ASSERT_NO_FATAL_FAILURE(LoadPages(cache, {page}, 1000 + static_cast<int32_t>(page)));
            ASSERT_TRUE(Resident(cache, page)) << levels << " " << page;
            ASSERT_TRUE(ref.MatchesPage(cache, page, cache.GetPageData(page)));
            ASSERT_NO_FATAL_FAILURE(EditPage(cache, ref, page, "Intensity", static_cast<uint8_t>(levels)));
            for (uint32_t other = 0; other < page; ++other) {
                const uint32_t word = cache.GetPageWord(other);
                if (!(word & Cache::kNotInFirstLevel)) continue;
                // Left the first level: written back, or kept dirty in its second-level buffer.
                if (word & Cache::kDirty) {
                    EXPECT_EQ(levels, 2u) << other;
                    EXPECT_TRUE(cache.HasLoadedSecondLevelBuffer(other)) << other;
                    sawDemotedDirty = true;
                } else {
                    sawEvictedClean = true;
                }
            }
        }
        EXPECT_TRUE(sawEvictedClean);
        EXPECT_EQ(sawDemotedDirty, levels == 2);
        ASSERT_TRUE(SUCCEEDED(cache.Flush()));
        for (uint32_t page = 0; page < cache.GetPageCount(); ++page)
            EXPECT_FALSE(cache.GetPageWord(page) & Cache::kDirty) << page;
        EXPECT_TRUE(ref.MatchesRepository());
    }
}

TEST_F(OctreeCacheTest, PositionsAreNeverWrittenBack) {
    Reference ref(cloud);
    ASSERT_NO_FATAL_FAILURE(Configure(cache, kAll, 1, 2));
    Reference edited(cloud);
    ASSERT_NO_FATAL_FAILURE(EditPage(cache, edited, 0, "DEF_POSITION", 1));
    ASSERT_NO_FATAL_FAILURE(EditPage(cache, ref, 0, "Intensity", 2));
    ASSERT_TRUE(SUCCEEDED(cache.Flush()));
    EXPECT_TRUE(ref.MatchesRepository());  // the intensities changed, the positions did not
}

struct LayoutChange {
    std::vector<std::string> before, after;
    uint8_t interleavedBefore, interleavedAfter;
    uint32_t levelsBefore, levelsAfter;
};

// The layouts of a pair have the same record size but other entries, or other sizes.
TEST_F(OctreeCacheTest, DirtyPagesGoBackWithTheLayoutTheyWereLoadedWith) {
    const std::vector<LayoutChange> changes = {
        {{"DEF_COLOR", "Intensity"}, {"Intensity", "DEF_COLOR"}, 1, 0, 1, 2},
        {{"Intensity", "DEF_COLOR"}, {"DEF_COLOR", "Intensity"}, 0, 1, 2, 1},
        {{"DEF_POSITION", "Intensity", "DEF_COLOR"}, {"Intensity"}, 1, 1, 2, 2},
        {{"Intensity"}, {"DEF_POSITION", "DEF_COLOR", "Intensity"}, 0, 0, 1, 1},
    };
    Reference ref(cloud);
    uint8_t salt = 0;
    for (const LayoutChange& c : changes) {
        ASSERT_NO_FATAL_FAILURE(Configure(cache, c.before, c.interleavedBefore, c.levelsBefore));
        for (uint32_t page = 0; page < cache.GetPageCount(); page += 2)
            for (const std::string& name : c.before) {
                if (name == "DEF_POSITION") continue;
                ASSERT_NO_FATAL_FAILURE(EditPage(cache, ref, page, name, ++salt));
            }
        ASSERT_NO_FATAL_FAILURE(Configure(cache, c.after, c.interleavedAfter, c.levelsAfter));
        EXPECT_TRUE(ref.MatchesRepository());
        for (uint32_t page = 0; page < cache.GetPageCount(); ++page)
            EXPECT_TRUE(ref.MatchesPage(cache, page, cache.GetPageData(page)));
    }
}

TEST_F(OctreeCacheTest, ReconfigureReadsEveryPageAgain) {
    Reference ref(cloud);
    SetBudget(18);
    ASSERT_NO_FATAL_FAILURE(Configure(cache, kAll, 1, 2));
    ASSERT_NO_FATAL_FAILURE(LoadPages(cache, {0, 1, 2, 3}));
    for (uint32_t page = 0; page < 4; ++page) ASSERT_NO_FATAL_FAILURE(EditPage(cache, ref, page, "DEF_COLOR", 9));
    ASSERT_NO_FATAL_FAILURE(Configure(cache, kAll, 1, 2));
    for (uint32_t page = 0; page < cache.GetPageCount(); ++page) {
        const uint32_t word = cache.GetPageWord(page);
        EXPECT_TRUE(word & Cache::kNotInFirstLevel) << page;
        EXPECT_EQ((word & Cache::kFirstLevelUnloaded) != 0, page < 4) << page;
        EXPECT_EQ((word & Cache::kSecondLevelUnloaded) != 0, page < 12) << page;
    }
    ASSERT_NO_FATAL_FAILURE(LoadPages(cache, {0, 1, 2, 3}));
    for (uint32_t page = 0; page < 4; ++page) EXPECT_TRUE(ref.MatchesPage(cache, page, cache.GetPageData(page)));
}

TEST_F(OctreeCacheTest, DestructionWritesDirtyPagesBack) {
    Reference ref(cloud);
    for (uint32_t levels : {1u, 2u}) {
        auto doomed = std::make_unique<Cache>(&cloud.impl());
        ASSERT_NO_FATAL_FAILURE(Configure(*doomed, kAll, 1, levels));
        ASSERT_NO_FATAL_FAILURE(EditPage(*doomed, ref, 1, "Intensity", static_cast<uint8_t>(levels)));
        doomed.reset();
        EXPECT_TRUE(ref.MatchesRepository()) << levels;
    }
}

struct ConversionCase {
    zubpc::CoordinateSystem system;
    uint8_t castToFloat, translate;
};

// Two caches over one cloud read the positions each with its own conversion, and the cloud's own
// positions container keeps reading what is stored.
TEST(OctreeCache, PositionConversionsStayInTheCache) {
    for (const zubpc::CoordinateSystem system : {zubpc::SINGLE_PRECISION, zubpc::DOUBLE_PRECISION}) {
        BuiltCloud cloud(CloudSpec{2000, 40, 100, system});
        Reference ref(cloud);
        std::vector<std::unique_ptr<Cache>> caches;
        for (const auto& [cast, translate] : {std::pair<uint8_t, uint8_t>{1, 1}, {0, 1}, {1, 0}, {0, 0}}) {
            caches.push_back(std::make_unique<Cache>(&cloud.impl()));
            Cache& cache = *caches.back();
            pctest::SetLayout(cache, cloud, kAll, cast != 0);
            ASSERT_TRUE(SUCCEEDED(cache.Reconfigure(Cache::kReportOutOfCore, 1, 0, cast, translate, 2)));
            ASSERT_TRUE(cache.AllPagesFit());
        }
        for (const auto& cache : caches)
            for (uint32_t page = 0; page < cache->GetPageCount(); ++page)
                EXPECT_TRUE(ref.MatchesPage(*cache, page, cache->GetPageData(page)))
                    << system << " cast " << int(cache->CastsToFloat()) << " translate " << int(cache->Translates());
        const auto* positions =
            dynamic_cast<const ZubPCStaticPositionsContainer*>(cloud.impl().GetMetaDataContainer("DEF_POSITION"));
        ASSERT_TRUE(positions);
        EXPECT_FALSE(positions->CastToFloat());
        EXPECT_FALSE(positions->Translate());
        EXPECT_EQ(cloud.ReadStored("DEF_POSITION"), ref.column("DEF_POSITION"));
    }
}

TEST_F(OctreeCacheTest, ReleasedLeavesAndLeafCounts) {
    SetBudget(18);
    ASSERT_NO_FATAL_FAILURE(Configure(cache, kAll, 1, 2));
    uint32_t leaves = 0;
    std::vector<std::pair<uint32_t, uint64_t>> pageLeaves;  // (page, leaf id)
    std::function<void(const ZubPointCloudNode&)> walk = [&](const ZubPointCloudNode& node) {
        ZubPointCloudNode children[8];
        if (!node.GetChildren(children)) {
            ++leaves;
            pageLeaves.emplace_back(static_cast<uint32_t>(cache.FindPage(node.GetFirstPoint())), node.GetId());
            return;
        }
        for (const ZubPointCloudNode& child : children)
            if (child.IsValid()) walk(child);
    };
    walk(cloud.impl().GetRootNode());
    EXPECT_EQ(cache.CountLeaves(cloud.impl().GetRootNode()), leaves);
    EXPECT_EQ(cache.CountLeaves(ZubPointCloudNode()), 0u);
    std::vector<uint64_t> ofPage0;
    for (const auto& [page, id] : pageLeaves)
        if (page == 0) ofPage0.push_back(id);
    ASSERT_FALSE(ofPage0.empty());
    for (uint64_t id : ofPage0) {
        EXPECT_FALSE(cache.IsPageReleased(0));
        cache.ReleaseLeaf(0, id);
    }
    EXPECT_TRUE(cache.IsPageReleased(0));
    EXPECT_FALSE(cache.IsPageReleased(1));
    cache.ClearReleased();
    EXPECT_FALSE(cache.IsPageReleased(0));
}

TEST_F(OctreeCacheTest, AsynchronousSwitchAndTraversalMatch) {
    EXPECT_FALSE(cache.SetAsynchronous(true, false));  // no page table yet
    EXPECT_TRUE(cache.SetAsynchronous(false, false));
    SetBudget(18);
    ASSERT_NO_FATAL_FAILURE(Configure(cache, kAll, 1, 2));
    EXPECT_TRUE(cache.SetAsynchronous(false, true));
    EXPECT_TRUE(cache.SetAsynchronous(true, false));
    EXPECT_EQ(cache.IsAsynchronous(), 1);
    EXPECT_FALSE(cache.SetAsynchronous(false, true));  // asked to keep running
    EXPECT_EQ(cache.IsAsynchronous(), 1);
    EXPECT_TRUE(cache.SetAsynchronous(false, false));
    EXPECT_EQ(cache.IsAsynchronous(), 0);

    // Stored: two levels, interleaved, neither translated nor narrowed.
    zubpc::TraversalConfig config;
    EXPECT_TRUE(cache.MatchesTraversalConfig(config));
    const std::vector<std::function<void(zubpc::TraversalConfig&)>> changes = {
        [](zubpc::TraversalConfig& c) { c.pageLevels = 2; },
        [](zubpc::TraversalConfig& c) { c.interleaved = 0; },
        [](zubpc::TraversalConfig& c) { c.translate = 1; },
        [](zubpc::TraversalConfig& c) { c.floatPositions = 1; },
    };
    for (const auto& change : changes) {
        zubpc::TraversalConfig other;
        change(other);
        EXPECT_FALSE(cache.MatchesTraversalConfig(other));
    }
    ASSERT_NO_FATAL_FAILURE(Configure(cache, kAll, 1, 1));
    config.pageLevels = 2;
    EXPECT_TRUE(cache.MatchesTraversalConfig(config));
}

TEST_F(OctreeCacheTest, TheImplementationMakesOneCache) {
    ASSERT_TRUE(cloud.impl().GetPointPageCache());
    ZubPCOctreeCache* first = cloud.impl().GetPointPageCache();
    EXPECT_EQ(cloud.impl().InstantiateCache(), S_FALSE);
    EXPECT_EQ(cloud.impl().GetPointPageCache(), first);
    EXPECT_EQ(first->GetConfiguredRecordSize(), 0u);
}

}  // namespace
