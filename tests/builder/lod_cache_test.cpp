// The LOD cache on a built cloud: entries per LOD node, their points filtered by the cloud's query
// expression on the cache's worker, invalidation by changed nodes and refreshes, abort and wait,
// and a reader beside the worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "builder/lod_cache.h"
#include "builder/lod_node_cache.h"
#include "cloud/built_cloud.h"
#include "cloud/query_test_support.h"
#include "cloud/spatial_queries.h"
#include "core/result_codes.h"
#include "host/math_vector.h"

namespace {

using Q = ZubPCIQuery;

std::vector<float> RandomPoints(uint32_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 100.0f);
    std::vector<float> xyz(3 * count);
    for (float& v : xyz) v = d(rng);
    return xyz;
}

class LodCache : public ::testing::Test {
protected:
    void SetUp() override {
        impl = built.cloud.GetImpl();
        ASSERT_NE(impl, nullptr);
        // Levels of detail of many small nodes, built again over the cloud.
        impl->GetSettings().SetMaxLODNodePoints(64);
        impl->GetSettings().SetLODPoints(3000);
        ASSERT_EQ(impl->BuildLOD(true, false), S_OK);
        lodNodes = impl->GetLODNodeCache();
        ASSERT_NE(lodNodes, nullptr);
        ASSERT_TRUE(SUCCEEDED(lodNodes->WaitUntilReady()));
        ASSERT_GT(lodNodes->GetLODCount(), 3u);
        ASSERT_EQ(impl->GetLODCache(cache), S_OK);
        ASSERT_NE(cache, nullptr);
    }
    void TearDown() override {
        if (box) {
            EXPECT_EQ(built.cloud.ClearQueries(), S_OK);
            cache->RefreshQuery();  // the filter gives its references back
            qtest::ReleaseLast(box);
        }
    }

    // Entries for the positions, made anew.
    void MakeEntries() {
        ASSERT_EQ(cache->SetMetadataList({"DEF_POSITION"}), S_OK);
        cache->SetProcessMode(ZubPCLODCache::kProcessRebuild);
        ASSERT_EQ(cache->Process(), S_OK);
        ASSERT_EQ(cache->GetPointSize(), 12u);
    }
    HRESULT LoadPass() {
        const HRESULT started = cache->StartAsync();
        if (FAILED(started)) return started;
        return cache->Wait();
    }
    // The positions of a LOD node as its companion holds them.
    std::vector<std::array<float, 3>> LODPositions(uint32_t id) const {
        uint32_t count = 0;
        std::vector<uint8_t> records;
        EXPECT_EQ(lodNodes->GetLODNodePositionAndColor(id, count, records), S_OK);
        std::vector<std::array<float, 3>> out(count);
        for (uint32_t i = 0; i < count; ++i) std::memcpy(out[i].data(), records.data() + i * 16, 12);
        return out;
    }
    std::vector<std::array<float, 3>> CachedPositions(uint32_t id, HRESULT expected = S_OK) const {
        ZubPCLODCache::Records records;
        uint32_t count = 0;
        EXPECT_EQ(cache->GetLODNodePoints(id, records, count), expected) << id;
        std::vector<std::array<float, 3>> out(count);
        if (count) {
            EXPECT_EQ(records->size(), count * 12u);
            std::memcpy(out.data(), records->data(), count * 12u);
        }
        return out;
    }
    // Every entry holds exactly the LOD points that `keeps` selects; counts those and all points.
    struct KeptCounts {
        uint64_t kept = 0;
        uint64_t all = 0;
    };
    KeptCounts ExpectEntriesKeep(const std::function<bool(const std::array<float, 3>&)>& keeps) const {
        KeptCounts counts;
        for (uint32_t id = 0; id < lodNodes->GetLODCount(); ++id) {
            std::vector<std::array<float, 3>> expected;
            const auto positions = LODPositions(id);
            for (const auto& p : positions)
                if (keeps(p)) expected.push_back(p);
            EXPECT_EQ(CachedPositions(id, positions.empty() ? S_FALSE : S_OK), expected) << id;
            counts.kept += expected.size();
            counts.all += positions.size();
        }
        return counts;
    }
    void AddBox(const float (&lo)[3], const float (&hi)[3]) {
        box = new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi);
        built.cloud.AddQuery(box);
    }

    qtest::BuiltCloud built{RandomPoints(6000, 3), 200};
    ZubPointCloudImpl* impl = nullptr;
    ZubPCLODNodeCache* lodNodes = nullptr;
    ZubPCLODCache* cache = nullptr;
    ZubPCInsideBoxQuery* box = nullptr;
};

TEST_F(LodCache, WithoutQueryEveryEntryKeepsTheNodesLODPoints) {
    MakeEntries();
    std::vector<uint32_t> unloaded;
    EXPECT_EQ(cache->GetUnloadedNodes(unloaded), lodNodes->GetLODCount());
    EXPECT_EQ(unloaded.size(), lodNodes->GetLODCount());
    EXPECT_EQ(cache->RefreshQuery(), S_FALSE);  // no slicing query
    ASSERT_EQ(LoadPass(), S_OK);
    EXPECT_EQ(cache->GetUnloadedNodes(unloaded), lodNodes->GetLODCount());
    for (uint32_t id = 0; id < lodNodes->GetLODCount(); ++id) {
        const auto expected = LODPositions(id);
        EXPECT_EQ(CachedPositions(id, expected.empty() ? S_FALSE : S_OK), expected) << id;
        if (!expected.empty()) {
            EXPECT_EQ(std::count(unloaded.begin(), unloaded.end(), id), 0) << id;
        }
    }
    // A second pass without invalidation keeps every count equal to the records kept.
    ASSERT_EQ(LoadPass(), S_OK);
    for (uint32_t id = 0; id < lodNodes->GetLODCount(); ++id) {
        const char* records = nullptr;
        uint32_t count = 0;
        const HRESULT hr = cache->GetLODNodePoints(id, records, count);
        ASSERT_TRUE(SUCCEEDED(hr));
        EXPECT_EQ(count, LODPositions(id).size());
        EXPECT_EQ(count == 0 || records != nullptr, true);
    }
}

// The query is wholly true, wholly false and partial for the LOD nodes: the first keeps every
// point, the second none (answered S_OK with no records), the third exactly the points inside.
TEST_F(LodCache, KeepsThePointsThatTheQuerySelects) {
    enum Kept { kAll, kNone, kSome };
    struct Case {
        const char* what;
        float lo[3];
        float hi[3];
        Kept kept;
    };
    const Case cases[] = {
        {"everything", {-1, -1, -1}, {101, 101, 101}, kAll},
        {"nothing", {200, 200, 200}, {300, 300, 300}, kNone},
        {"half", {-1, -1, -1}, {50, 101, 101}, kSome},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddBox(c.lo, c.hi);
        MakeEntries();
        EXPECT_EQ(cache->RefreshQuery(), S_FALSE);
        ASSERT_EQ(LoadPass(), S_OK);
        const KeptCounts counts =
            ExpectEntriesKeep([this](const std::array<float, 3>& p) { return box->Satisfy(p.data()); });
        EXPECT_EQ(counts.kept == counts.all, c.kept == kAll);
        EXPECT_EQ(counts.kept == 0, c.kept == kNone);
        EXPECT_EQ(built.cloud.ClearQueries(), S_OK);
        cache->RefreshQuery();
        qtest::ReleaseLast(box);
        box = nullptr;
    }
}

// A refresh filters every entry again with the new expression, from the records already read.
TEST_F(LodCache, ARefreshFiltersAgainWithTheNewExpression) {
    MakeEntries();
    ASSERT_EQ(LoadPass(), S_OK);
    const float lo[3] = {-1, -1, -1}, hi[3] = {101, 30, 101};
    AddBox(lo, hi);
    cache->RefreshQuery();
    cache->RequestRefresh();
    EXPECT_TRUE(cache->NeedsUpdate());
    cache->SetProcessMode(ZubPCLODCache::kProcessInvalidate);
    ASSERT_EQ(cache->Process(), S_OK);
    std::vector<uint32_t> unloaded;
    cache->GetUnloadedNodes(unloaded);
    EXPECT_EQ(unloaded.size(), lodNodes->GetLODCount());
    EXPECT_FALSE(cache->NeedsUpdate());
    ASSERT_EQ(LoadPass(), S_OK);
    ExpectEntriesKeep([](const std::array<float, 3>& p) { return p[1] <= 30; });
}

// The cloud's slicing plane is part of the selection the cache filters with: alone, and after the
// cloud's query expression (both must hold). Removing it lets every point through again.
TEST_F(LodCache, TheFilterHonoursTheSlicingPlane) {
    const float lo[3] = {-1, -1, -1}, hi[3] = {101, 30, 101};
    for (const bool withBox : {false, true}) {
        SCOPED_TRACE(withBox ? "box and plane" : "plane alone");
        if (withBox) AddBox(lo, hi);
        impl->SetSlicingPlane(JexMathVector(1, 0, 0), 50.0, 0, 0, 0);  // keeps x >= 50
        MakeEntries();
        EXPECT_EQ(cache->RefreshQuery(), S_OK);  // the plane was appended
        ASSERT_EQ(LoadPass(), S_OK);
        const KeptCounts counts = ExpectEntriesKeep(
            [withBox](const std::array<float, 3>& p) { return p[0] >= 50.0f && (!withBox || p[1] <= 30.0f); });
        EXPECT_GT(counts.kept, 0u);
        EXPECT_LT(counts.kept, counts.all);
        impl->RemoveSlicingPlane();
        if (withBox) {
            EXPECT_EQ(built.cloud.ClearQueries(), S_OK);
        }
        EXPECT_EQ(cache->RefreshQuery(), S_FALSE);  // neither plane nor query: no filter
        if (withBox) {
            qtest::ReleaseLast(box);  // the old filter gave its references back
            box = nullptr;
        }
        MakeEntries();
        ASSERT_EQ(LoadPass(), S_OK);
        ExpectEntriesKeep([](const std::array<float, 3>&) { return true; });
    }
}

// A changed octree node invalidates the LOD nodes on its path to the root and no other.
TEST_F(LodCache, AChangedNodeInvalidatesTheLODNodesOnItsPath) {
    MakeEntries();
    ASSERT_EQ(LoadPass(), S_OK);
    // The deepest LOD node stands for the changed octree node.
    uint32_t deepest = 0;
    int32_t depth = -2;
    uint64_t code = 0;
    for (uint32_t id = 0; id < lodNodes->GetLODCount(); ++id) {
        uint64_t c = 0;
        int32_t d = 0;
        ASSERT_EQ(lodNodes->GetLODNodeMortonAndDepth(id, c, d), S_OK);
        if (d > depth) {
            deepest = id;
            depth = d;
            code = c;
        }
    }
    ASSERT_GE(depth, 1);
    std::vector<uint32_t> path;
    for (int32_t d = depth; d >= -1; --d) {
        uint32_t id = 0;
        if (SUCCEEDED(lodNodes->FindLODNode(code, d, id))) path.push_back(id);
    }
    ASSERT_EQ(path.front(), deepest);
    cache->AddNode(code, depth);
    EXPECT_EQ(cache->CompareMetadataList({"DEF_POSITION"}), ZubPCLODCache::kSameListNodesPending);
    EXPECT_TRUE(cache->NeedsUpdate());
    cache->SetProcessMode(ZubPCLODCache::kProcessInvalidate);
    ASSERT_EQ(cache->Process(), S_OK);
    std::vector<uint32_t> unloaded;
    cache->GetUnloadedNodes(unloaded);
    std::vector<uint32_t> expected = path;
    for (uint32_t id = 0; id < lodNodes->GetLODCount(); ++id)
        if (LODPositions(id).empty()) expected.push_back(id);  // never loaded: no points
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(unloaded, expected);
    // The invalidated entries come back from the records they kept.
    ASSERT_EQ(LoadPass(), S_OK);
    for (uint32_t id : path) EXPECT_EQ(CachedPositions(id), LODPositions(id)) << id;
}

TEST_F(LodCache, AnswersOfAnIdleCache) {
    // No worker yet.
    EXPECT_EQ(cache->Wait(), S_FALSE);
    EXPECT_EQ(cache->Abort(), S_FALSE);
    // No names: the LOD node cache's record size, and an update is due.
    EXPECT_EQ(cache->GetPointSize(), lodNodes->GetPointSize());
    EXPECT_TRUE(cache->GetPointSize() == 16 || cache->GetPointSize() == 28);
    EXPECT_TRUE(cache->NeedsUpdate());
    // Mode 0 does nothing.
    ASSERT_EQ(cache->SetMetadataList({"DEF_POSITION", "NOT_THERE"}), S_OK);
    cache->SetProcessMode(ZubPCLODCache::kProcessNothing);
    EXPECT_EQ(cache->Process(), S_FALSE);
    std::vector<uint32_t> unloaded;
    EXPECT_EQ(cache->GetUnloadedNodes(unloaded), 0u);
    // Names the cloud lacks are left out of the layout.
    cache->SetProcessMode(ZubPCLODCache::kProcessRebuild);
    ASSERT_EQ(cache->Process(), S_OK);
    EXPECT_EQ(cache->GetMetaDataInfo().GetMetaDataCount(), 1u);
    EXPECT_EQ(cache->GetPointSize(), 12u);
    EXPECT_FALSE(cache->NeedsUpdate());
    EXPECT_EQ(cache->CompareMetadataList({"DEF_POSITION", "NOT_THERE"}), ZubPCLODCache::kSameList);
    EXPECT_EQ(cache->CompareMetadataList({"DEF_POSITION"}), ZubPCLODCache::kOtherList);
    EXPECT_EQ(cache->CompareMetadataList({"NOT_THERE", "DEF_POSITION"}), ZubPCLODCache::kOtherList);
    // Before a pass: not loaded; beyond the entries: not found.
    const char* records = reinterpret_cast<const char*>(1);
    uint32_t count = 7;
    EXPECT_EQ(cache->GetLODNodePoints(0, records, count), S_FALSE);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(cache->GetLODNodePoints(lodNodes->GetLODCount(), records, count), ZUBPCLOD_E_LOD_NOT_FOUND);
    // The client lock.
    EXPECT_TRUE(cache->TryLock());
    std::thread([&] { EXPECT_FALSE(cache->TryLock()); }).join();
    cache->Unlock();
    // A reset forgets everything.
    EXPECT_EQ(cache->Reset(), S_OK);
    EXPECT_EQ(cache->GetUnloadedNodes(unloaded), 0u);
    EXPECT_EQ(cache->GetMetaDataInfo().GetMetaDataCount(), 0u);
    EXPECT_TRUE(cache->NeedsUpdate());
}

// A kept filter is not rebuilt: the entries stay filtered by the expression they had.
TEST_F(LodCache, TheThirdFlagKeepsTheFilter) {
    MakeEntries();
    const float lo[3] = {200, 200, 200}, hi[3] = {300, 300, 300};
    AddBox(lo, hi);
    cache->SetKeepFilter(true);
    EXPECT_EQ(cache->RefreshQuery(), S_FALSE);
    ASSERT_EQ(LoadPass(), S_OK);
    for (uint32_t id = 0; id < lodNodes->GetLODCount(); ++id)
        EXPECT_EQ(CachedPositions(id, LODPositions(id).empty() ? S_FALSE : S_OK), LODPositions(id)) << id;
    cache->SetKeepFilter(false);
}

// Abort stops a pass; Wait returns once the worker is idle, and a later pass loads the rest.
TEST_F(LodCache, AbortAndWait) {
    MakeEntries();
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(cache->StartAsync(), S_OK);
        const HRESULT aborted = cache->Abort();
        EXPECT_TRUE(aborted == S_OK || aborted == S_FALSE);  // S_FALSE: the pass was over already
        EXPECT_EQ(cache->Wait(), S_OK);
        EXPECT_FALSE(cache->NeedsUpdate());
        EXPECT_EQ(cache->Abort(), S_FALSE);  // idle
    }
    ASSERT_EQ(LoadPass(), S_OK);
    std::vector<uint32_t> unloaded;
    cache->GetUnloadedNodes(unloaded);
    for (uint32_t id : unloaded) EXPECT_TRUE(LODPositions(id).empty()) << id;
}

// A busy cache refuses what would change its entries; it is refused, not waited for.
TEST_F(LodCache, ABusyCacheRefusesChanges) {
    MakeEntries();
    const float lo[3] = {-1, -1, -1}, hi[3] = {50, 101, 101};
    AddBox(lo, hi);
    cache->RefreshQuery();
    bool seenBusy = false;
    for (int round = 0; round < 50 && !seenBusy; ++round) {
        cache->RequestRefresh();
        cache->SetProcessMode(ZubPCLODCache::kProcessInvalidate);
        ASSERT_EQ(cache->Process(), S_OK);
        ASSERT_EQ(cache->StartAsync(), S_OK);
        const HRESULT again = cache->StartAsync();
        const HRESULT process = cache->Process();
        const HRESULT reset = cache->Reset();
        if (again == ZUBPCLOD_E_ASYNC_LOD_BUILD_IN_PROGRESS) {
            seenBusy = true;
            EXPECT_TRUE(process == ZUBPCLOD_E_ASYNC_LOD_BUILD_IN_PROGRESS || process == S_OK);
        }
        EXPECT_TRUE(SUCCEEDED(cache->Wait()));
        if (reset == S_OK) MakeEntries();  // the pass ended before the reset
    }
    EXPECT_TRUE(seenBusy);
}

// Readers on other threads take records while the worker loads and the entries are invalidated
// between passes: every answer is whole (records and count agree) and stays readable.
TEST_F(LodCache, ReadersBesideTheWorker) {
    MakeEntries();
    const float lo[3] = {-1, -1, -1}, hi[3] = {60, 101, 101};
    AddBox(lo, hi);
    cache->RefreshQuery();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    const uint32_t entries = lodNodes->GetLODCount();
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&, t] {
            uint32_t id = static_cast<uint32_t>(t);
            while (!done.load()) {
                ZubPCLODCache::Records records;
                uint32_t count = 0;
                const HRESULT hr = cache->GetLODNodePoints(id % entries, records, count);
                EXPECT_TRUE(SUCCEEDED(hr));
                if (hr == S_OK && count) {
                    EXPECT_EQ(records->size(), count * 12u);
                    float first[3];
                    std::memcpy(first, records->data(), 12);
                    EXPECT_LE(first[0], 60.0f);
                }
                cache->NeedsUpdate();
                ++id;
                reads.fetch_add(1);
            }
        });
    for (int round = 0; round < 30; ++round) {
        ASSERT_EQ(cache->StartAsync(), S_OK);
        ASSERT_EQ(cache->Wait(), S_OK);
        cache->RequestRefresh();
        cache->SetProcessMode(ZubPCLODCache::kProcessInvalidate);
        ASSERT_EQ(cache->Process(), S_OK);
    }
    const uint64_t seen = reads.load();
    while (reads.load() < seen + 10) std::this_thread::yield();
    done = true;
    for (std::thread& r : readers) r.join();
}

// The cloud deletes its LOD cache while the worker loads: the pass is stopped and joined.
TEST(LodCacheLifetime, ACloudGoesWhileItsCacheLoads) {
    for (int round = 0; round < 3; ++round) {
        qtest::BuiltCloud built(RandomPoints(3000, 9 + round), 100);
        ZubPCLODCache* cache = nullptr;
        ASSERT_EQ(built.cloud.GetImpl()->GetLODCache(cache), S_OK);
        ASSERT_EQ(cache->SetMetadataList({"DEF_POSITION"}), S_OK);
        cache->SetProcessMode(ZubPCLODCache::kProcessRebuild);
        ASSERT_EQ(cache->Process(), S_OK);
        ASSERT_EQ(cache->StartAsync(), S_OK);
        built.cloud.GetImpl()->DestroyDataRepository();
    }
}

}  // namespace
