// Versions on the accelerator implementation: switches and their rollback, time points, the
// removal of the last version, and the commit of edited pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "builder/lod_cache.h"
#include "builder/lod_node_cache_builder.h"
#include "cloud/accelerator_impl.h"
#include "cloud/octree_cache.h"
#include "cloud/octree_cache_test_support.h"
#include "cloud/query_test_support.h"
#include "cloud/spatial_queries.h"
#include "cloud/versioned_cloud.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "core/update_iteration_cache.h"
#include "support/child_process.h"

namespace {

std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}


ZubPCAcceleratorImpl& Accelerator(ZubPointCloudImpl* impl) {
    auto* accel = dynamic_cast<ZubPCAcceleratorImpl*>(impl);
    EXPECT_NE(accel, nullptr);
    return *accel;
}

// Switching shows each version's LOD block; switching to the shown version again reloads it.
TEST(AcceleratorIterations, SwitchesShowEachVersion) {
    qtest::ThreeVersions cloud;
    ZubPointCloudImpl& impl = *cloud.impl;
    ASSERT_EQ(impl.BuildLOD(true, false), S_OK);
    const uint64_t nodes = impl.GetNodeCount();
    for (uint64_t v : {0u, 1u, 1u, 2u, 0u}) {
        ASSERT_EQ(impl.SetUpdateIteration(v, true), S_OK) << v;
        EXPECT_EQ(impl.GetUpdateIteration(), v);
        EXPECT_EQ(qtest::ShownLODBlock(impl), v);
        EXPECT_EQ(impl.GetNodeCount(), nodes);
    }
    EXPECT_EQ(impl.SetUpdateIteration(3, true), ZUBPCITERATION_E_INVALID_INDEX);
    EXPECT_EQ(impl.GetUpdateIteration(), 0u);
}

// A page cache that was never configured stays so across a switch; a configured one is
// configured again for the new version's nodes.
TEST(AcceleratorIterations, TheSwitchKeepsThePageCacheConfiguration) {
    qtest::ThreeVersions cloud;
    ZubPCAcceleratorImpl& impl = Accelerator(cloud.impl);
    ZubPCOctreeCache* pages = impl.GetPointPageCache();
    ASSERT_NE(pages, nullptr);
    ASSERT_EQ(pages->GetConfiguredRecordSize(), 0u);
    ASSERT_EQ(impl.SetUpdateIteration(1, true), S_OK);
    EXPECT_EQ(pages->GetConfiguredRecordSize(), 0u);
    pages->GetLayout().Clear();
    ASSERT_EQ(pages->GetLayout().RegisterMetaData("DEF_POSITION", 12), S_OK);
    ASSERT_TRUE(SUCCEEDED(pages->Reconfigure(ZubPCOctreeCache::kReportOutOfCore, 1, 0, 0, 0, 1)));
    const uint32_t pageCount = pages->GetPageCount();
    ASSERT_EQ(impl.SetUpdateIteration(2, true), S_OK);
    EXPECT_EQ(pages->GetConfiguredRecordSize(), 12u);
    EXPECT_EQ(pages->GetPageCount(), pageCount);
    EXPECT_EQ(pages->GetLevels(), 1u);
}

// A version whose LOD block cannot be read: the switch fails with the LOD node cache's answer and
// the previous version stays shown in every cache, with a LOD cache that still serves.
TEST(AcceleratorIterations, AFailedLODReloadRestoresThePreviousVersion) {
    qtest::ThreeVersions cloud;
    ZubPointCloudImpl& impl = *cloud.impl;
    ASSERT_EQ(impl.BuildLOD(true, false), S_OK);
    ASSERT_EQ(qtest::ShownLODBlock(impl), 2u);
    const uint32_t lodNodes = impl.GetLODNodeCache()->GetLODCount();
    const uint64_t nodes = impl.GetNodeCount();
    ZubPCLODCache* cache = nullptr;
    ASSERT_EQ(impl.GetLODCache(cache), S_OK);
    ZubPCUpdItrLODPayload damaged;
    damaged.offset = uint64_t{1} << 40;
    damaged.endOffset = damaged.offset + 4096;
    ASSERT_EQ(impl.GetUpdateIterationCache().SetUpdItrLODPayload(1, 5, damaged), S_OK);

    const HRESULT hr = impl.SetUpdateIteration(1, true);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(impl.GetUpdateIteration(), 2u);
    EXPECT_EQ(qtest::ShownLODBlock(impl), 2u);
    EXPECT_EQ(impl.GetLODNodeCache()->GetLODCount(), lodNodes);
    EXPECT_EQ(impl.GetNodeCount(), nodes);
    EXPECT_FALSE(cache->IsSuspended());
    ASSERT_EQ(cache->SetMetadataList({"DEF_POSITION"}), S_OK);
    cache->SetProcessMode(ZubPCLODCache::kProcessRebuild);
    ASSERT_EQ(cache->Process(), S_OK);
    ASSERT_EQ(cache->StartAsync(), S_OK);
    EXPECT_EQ(cache->Wait(), S_OK);
    // The other versions still switch.
    ASSERT_EQ(impl.SetUpdateIteration(0, true), S_OK);
    EXPECT_EQ(qtest::ShownLODBlock(impl), 0u);
}

// Three versions with their levels of detail, a query that is partial for the LOD nodes, and the
// cloud's LOD cache filtering with it.
class ViewedVersions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(impl.BuildLOD(true, false), S_OK);
        const float lo[3] = {-1, -1, -1}, hi[3] = {50, 101, 101};
        box = new ZubPCInsideBoxQuery(ZubPCIQuery::ZUBPC_AND, lo, hi);
        cloud.built.cloud.AddQuery(box);
        ASSERT_EQ(impl.GetLODCache(cache), S_OK);
    }
    void TearDown() override {
        EXPECT_EQ(cloud.built.cloud.ClearQueries(), S_OK);
        cache->RefreshQuery();  // the filter gives its references back
        qtest::ReleaseLast(box);
    }
    void StartPass(const std::string& name) {
        ASSERT_EQ(cache->SetMetadataList({name}), S_OK);
        cache->SetProcessMode(ZubPCLODCache::kProcessRebuild);
        ASSERT_EQ(cache->Process(), S_OK);
        cache->RefreshQuery();
        ASSERT_EQ(cache->StartAsync(), S_OK);
    }

    qtest::ThreeVersions cloud;
    ZubPointCloudImpl& impl = *cloud.impl;
    ZubPCInsideBoxQuery* box = nullptr;
    ZubPCLODCache* cache = nullptr;
};

// A viewer's pass that failed (a query over metadata the cache does not hold) does not hold the
// cloud on its version: the hand-over stops and empties the cache all the same.
TEST_F(ViewedVersions, AFailedViewerPassDoesNotStopASwitch) {
    StartPass("Intensity");  // not in the cloud: no positions to test
    EXPECT_TRUE(FAILED(cache->Wait()));
    EXPECT_EQ(impl.SetUpdateIteration(1, true), S_OK);
    EXPECT_EQ(qtest::ShownLODBlock(impl), 1u);
    EXPECT_FALSE(cache->IsSuspended());
}

// Switches while a viewer's pass filters: the pass is stopped before the octree and LOD nodes it
// reads are switched, and the cache is left empty and released after each switch.
TEST_F(ViewedVersions, SwitchesStopAViewerPassFirst) {
    for (uint64_t round = 0; round < 12; ++round) {
        StartPass("DEF_POSITION");
        ASSERT_EQ(impl.SetUpdateIteration(round % 3, true), S_OK);
        EXPECT_FALSE(cache->IsSuspended());
        std::vector<uint32_t> unloaded;
        EXPECT_EQ(cache->GetUnloadedNodes(unloaded), 0u);
        EXPECT_EQ(qtest::ShownLODBlock(impl), round % 3);
    }
}

TEST(AcceleratorIterations, PopTheLastVersion) {
    struct Case {
        const char* what;
        uint64_t shown;
        HRESULT result;
        uint64_t shownAfter;
    };
    const Case cases[] = {
        {"the last shown", 2, S_FALSE, 1},
        {"the first shown", 0, S_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qtest::ThreeVersions cloud;
        ZubPointCloudImpl& impl = *cloud.impl;
        ASSERT_EQ(impl.BuildLOD(true, false), S_OK);
        ASSERT_EQ(impl.SetUpdateIteration(c.shown, true), S_OK);
        const uint64_t points = impl.GetIndexHeader().pointCount;
        EXPECT_EQ(cloud.built.cloud.PopLastUpdateIteration(), c.result);
        EXPECT_EQ(impl.GetUpdateIterationCount(), 2u);
        EXPECT_EQ(impl.GetUpdateIteration(), c.shownAfter);
        EXPECT_EQ(qtest::ShownLODBlock(impl), c.shownAfter);
        EXPECT_EQ(impl.GetIndexHeader().pointCount, points - qtest::ThreeVersions::kAddedPoints);
        ZubPointCloud reopened(0);
        ASSERT_EQ(reopened.AttachLocalDataRepository(JexUnicodeString(cloud.built.dir.path().string())), S_OK);
        EXPECT_EQ(reopened.GetUpdateIterationCount(), 2u);
        EXPECT_EQ(reopened.GetImpl()->GetIndexHeader().pointCount, points - qtest::ThreeVersions::kAddedPoints);
        EXPECT_EQ(qtest::ShownLODBlock(*reopened.GetImpl()), 1u);
    }
}

// A removal that fails after the switch shows the last version again.
TEST(AcceleratorIterations, AFailedPopShowsTheLastVersionAgain) {
    qtest::ThreeVersions cloud;
    ZubPointCloudImpl& impl = *cloud.impl;
    ASSERT_EQ(impl.BuildLOD(true, false), S_OK);
    // More appended node records than the table holds: the table cannot be cut back.
    qtest::DamageAcceleratorPayload(impl, 2, [](ZubPCUpdItrAcceleratorPayload& p) { p.appendedNodes = 1u << 30; });
    ASSERT_EQ(impl.SetUpdateIteration(2, true), S_OK);
    const std::string index = ReadBytes(cloud.built.dir.path() / "index");
    EXPECT_TRUE(FAILED(cloud.built.cloud.PopLastUpdateIteration()));
    EXPECT_EQ(impl.GetUpdateIterationCount(), 3u);
    EXPECT_EQ(impl.GetUpdateIteration(), 2u);
    EXPECT_EQ(qtest::ShownLODBlock(impl), 2u);
    EXPECT_EQ(ReadBytes(cloud.built.dir.path() / "index"), index);
}

// The only version is never removed, and nothing of the repository changes.
TEST(AcceleratorIterations, TheOnlyVersionStays) {
    qtest::BuiltCloud built(qtest::RandomCube(2000, 6), 200);
    const std::string index = ReadBytes(built.dir.path() / "index");
    EXPECT_EQ(built.cloud.PopLastUpdateIteration(), ZUBPCITERATION_E_REMOVE_FIRST_ITER);
    EXPECT_EQ(built.cloud.GetUpdateIterationCount(), 1u);
    EXPECT_EQ(built.cloud.GetUpdateIteration(), 0u);
    EXPECT_EQ(ReadBytes(built.dir.path() / "index"), index);
    EXPECT_GT(built.cloud.GetPointCount(), 0u);
}

TEST(AcceleratorIterations, TimePointsAreStoredAndReadBack) {
    qtest::ThreeVersions cloud;
    ZubPointCloudImpl& impl = *cloud.impl;
    EXPECT_EQ(cloud.built.cloud.SetTimePoint(1, 777), S_OK);
    EXPECT_EQ(cloud.built.cloud.SetTimePoint(1, 777), S_FALSE);  // already so
    EXPECT_EQ(cloud.built.cloud.SetTimePoint(3, 1), ZUBPCITERATION_E_INVALID_INDEX);
    EXPECT_EQ(impl.GetUpdateIteration(), 2u);  // the shown version stays
    ZubPointCloud reopened(0);
    ASSERT_EQ(reopened.AttachLocalDataRepository(JexUnicodeString(cloud.built.dir.path().string())), S_OK);
    std::vector<uint64_t> points;
    ASSERT_EQ(reopened.GetTimePoints(0, 3, points), S_OK);
    EXPECT_EQ(points, (std::vector<uint64_t>{0, 777, 101}));

    std::unique_ptr<ZubPCAcceleratorImpl> detached(CreateAcceleratorImpl(0));
    EXPECT_EQ(detached->SetTimePoint(0, 1), ZUBPCIMPL_E_NO_REPOSITORY);
    EXPECT_EQ(detached->PopLastUpdateIteration(), ZUBPCIMPL_E_NO_REPOSITORY);
    EXPECT_EQ(detached->Commit(), S_OK);
}

// ---- commit ----

const char* kCommitDir = "ZUBPC_TEST_COMMIT_DIR";
const char* kCommitFirst = "ZUBPC_TEST_COMMIT_FIRST";
const char* kCommitCount = "ZUBPC_TEST_COMMIT_COUNT";

uint16_t EditedIntensity(uint64_t point) { return static_cast<uint16_t>(point * 31 + 7); }

// Edited intensities of one page reach the repository on Commit, where another process reads them.
TEST(AcceleratorCommit, AnotherProcessSeesCommittedEdits) {
    pctest::CloudSpec spec;
    spec.points = 3000;
    pctest::BuiltCloud built(spec);
    ZubPCAcceleratorImpl& impl = built.impl();
    ZubPCOctreeCache& pages = *impl.GetPointPageCache();
    ASSERT_EQ(built.StoredSize("Intensity"), 2u);
    pages.GetLayout().Clear();
    ASSERT_EQ(pages.GetLayout().RegisterMetaData("Intensity", 2), S_OK);
    ASSERT_TRUE(SUCCEEDED(pages.Reconfigure(ZubPCOctreeCache::kReportOutOfCore, 1, 0, 0, 0, 1)));
    ASSERT_GT(pages.GetPageCount(), 0u);
    const uint32_t page = pages.GetPageCount() - 1;
    pages.Touch(page, 1000);
    for (int pass = 0; pass < 4 && pages.Schedule() > 0; ++pass) ASSERT_TRUE(SUCCEEDED(pages.LoadAll()));
    char* data = pages.GetPageData(page);
    ASSERT_NE(data, nullptr);
    const uint64_t first = pages.GetPageFirstPoint(page);
    const uint32_t count = pages.GetPagePointCount(page);
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t value = EditedIntensity(first + i);
        std::memcpy(data + i * 2, &value, 2);
    }
    pages.MarkDirty(page);
    ASSERT_EQ(impl.Commit(), S_OK);
    zubtest::ChildProcess child = zubtest::ChildProcess::RunTest(
        "AcceleratorCommit.DISABLED_ChildReadsTheEdits",
        {std::string(kCommitDir) + "=" + built.dir().string(), std::string(kCommitFirst) + "=" + std::to_string(first),
         std::string(kCommitCount) + "=" + std::to_string(count)});
    EXPECT_TRUE(child.Wait().Succeeded());
}

TEST(AcceleratorCommit, DISABLED_ChildReadsTheEdits) {
    const char* dir = std::getenv(kCommitDir);
    ASSERT_NE(dir, nullptr);
    const uint64_t first = std::strtoull(std::getenv(kCommitFirst), nullptr, 10);
    const uint64_t count = std::strtoull(std::getenv(kCommitCount), nullptr, 10);
    ZubPointCloud cloud(0);
    ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir)), S_OK);
    ZubPCMetaDataContainer* column = cloud.GetImpl()->GetMetaDataContainer("Intensity");
    ASSERT_NE(column, nullptr);
    std::unique_ptr<ZubPCContainer> copy(column->Clone());
    auto* reader = dynamic_cast<ZubPCMetaDataContainer*>(copy.get());
    ASSERT_NE(reader, nullptr);
    std::vector<uint16_t> values(count);
    reader->Seek(first);
    ASSERT_EQ(reader->Read(values.data(), count), S_OK);
    for (uint64_t i = 0; i < count; ++i) EXPECT_EQ(values[i], EditedIntensity(first + i)) << i;
}

}  // namespace
