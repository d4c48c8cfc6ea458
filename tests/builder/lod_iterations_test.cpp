// Levels of detail across versions and processes: several iterations' blocks in one stream,
// late metadata, the build's LOD step and a reopened cloud.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "builder/lod_node_cache_builder.h"
#include "builder/octree_builder.h"
#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/local_storage.h"
#include "core/streams.h"
#include "importers/importer.h"
#include "host/math_box.h"
#include "core/data_repository.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "core/update_iteration_cache.h"
#include "lod_builder_test_support.h"
#include "support/child_process.h"

namespace {

using zubtest::LodTestCloud;

// Builds the blocks of `count` iterations one after another and records their payloads.
std::vector<ZubPCUpdItrLODPayload> BuildIterations(LodTestCloud& cloud, ZubPCLODNodeCacheBuilder& cache,
                                                   uint64_t count) {
    std::vector<ZubPCUpdItrLODPayload> payloads;
    ZubPCUpdItrLODPayload payload;
    for (uint64_t i = 0; i < count; ++i) {
        cloud.GetSettings().SetLODPoints(static_cast<uint32_t>(1000 + 500 * i));  // blocks of different sizes
        payload.offset = payload.endOffset;
        EXPECT_EQ(cache.BuildIteration(i, payload, nullptr), S_OK);
        EXPECT_EQ(cloud.GetUpdateIterationCache().SetUpdItrLODPayload(i, 5, payload), S_OK);
        payloads.push_back(payload);
    }
    return payloads;
}

TEST(LodIterations, BlocksFollowOneAnotherAndEachLoads) {
    zubtest::TempDir dir;
    LodTestCloud cloud(dir.path(), zubpc::SINGLE_PRECISION, 8000, 500, 21);
    cloud.AddIterations(3);
    ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
    const auto payloads = BuildIterations(cloud, cache, 3);
    EXPECT_EQ(payloads[0].offset, 0u);
    for (size_t i = 1; i < payloads.size(); ++i) EXPECT_EQ(payloads[i].offset, payloads[i - 1].endOffset);
    for (uint64_t i = 0; i < 3; ++i) {
        ZubPCLODNodeCacheImpl reader(cloud, cloud.Repo(), &cloud.Lod());
        ASSERT_EQ(reader.LoadIteration(payloads[i], false), S_OK);
        EXPECT_EQ(reader.GetLODStreamNumber(), i);
        EXPECT_EQ(reader.GetPointCount(), 1000 + 500 * i);
        ZubPCMetaDataContainer* companion = nullptr;
        ASSERT_EQ(reader.GetLODMetaDataContainer("DEF_POSITION", companion), S_OK);
        EXPECT_EQ(companion->GetNameString(), "DEF_POSITION_LOD_" + std::to_string(i));
    }
}

TEST(LodIterations, RegisterMetadataMakesOneCompanionPerIteration) {
    zubtest::TempDir dir;
    LodTestCloud cloud(dir.path(), zubpc::SINGLE_PRECISION, 8000, 500, 22);
    cloud.AddIterations(3);
    ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
    BuildIterations(cloud, cache, 3);
    ASSERT_EQ(cache.GetLODStreamNumber(), 2u);
    cloud.AddColumn("LATE", 2, 0);
    ASSERT_EQ(cache.RegisterMetadata("LATE", "\x05\x06"), S_OK);
    for (uint64_t i = 0; i < 3; ++i) {
        const auto bytes = zubtest::ReadWholeStream(cloud.Repo(), "LATE_LOD_" + std::to_string(i));
        ASSERT_EQ(bytes.size(), 2 * (1000 + 500 * i)) << i;
        for (size_t b = 0; b < bytes.size(); ++b) ASSERT_EQ(bytes[b], b % 2 ? 6 : 5);
    }
    ZubPCMetaDataContainer* companion = nullptr;
    ASSERT_EQ(cache.GetLODMetaDataContainer("LATE", companion), S_OK);
    EXPECT_EQ(companion->GetNameString(), "LATE_LOD_2");
    // A damaged point count in a block head is refused before anything is written.
    auto bytes = zubtest::ReadWholeStream(cloud.Repo(), "DEF_OCTREE_LOD_V5");
    const uint32_t huge = 0x7FFFFFFF;
    std::memcpy(&bytes[6], &huge, 4);
    {
        std::unique_ptr<ZubPCStream> out(cloud.Repo().CreateStream(JexUnicodeString("DEF_OCTREE_LOD_V5")));
        ASSERT_EQ(out->Write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
        ASSERT_EQ(out->Flush(), S_OK);
    }
    EXPECT_EQ(cache.RegisterMetadata("LATE", nullptr), ZUBPCLOD_E_INVALID_NODE_CACHE_SIZE);
    EXPECT_EQ(cloud.RemoveMetaDataContainer("LATE"), S_OK);
    EXPECT_EQ(cache.RegisterMetadata("LATE", nullptr), ZUBPCLOD_E_INVALID_METADATA_CONTAINER);
}

// The levels-of-detail step of a build: a new LOD container that the cloud owns, the payload in
// the new iteration's record, and the cloud's own LOD node cache showing it.
TEST(LodIterations, BuildStepHandsTheLevelsOfDetailToTheCloud) {
    zubtest::TempDir dir;
    LodTestCloud cloud(dir.path(), zubpc::DOUBLE_PRECISION, 6000, 400, 23);
    cloud.AddIterations(0);
    cloud.RemoveLODContainer();  // the build makes its own
    ZubPCUpdateIteration* record = cloud.GetUpdateIterationCache().StartNewIteration(5);
    ASSERT_NE(record, nullptr);
    std::unique_ptr<ZubPCIOctreeBuilder> builder(ZubPCIOctreeBuilder::Create(
        const_cast<ZubPCMetaDataInfo*>(&cloud.GetMetaDataInfo()), &cloud.Repo(), 20, zubpc::DOUBLE_PRECISION));
    ASSERT_NE(builder, nullptr);
    EXPECT_EQ(builder->BuildLOD(nullptr), ZUBPCBUILDER_E_NO_POINTCLOUD);
    ASSERT_EQ(builder->BuildLOD(&cloud), S_OK);
    ASSERT_NE(cloud.GetLODContainer(), nullptr);
    EXPECT_EQ(cloud.GetLODContainer()->GetNameString(), "DEF_OCTREE_LOD_V5");
    EXPECT_EQ(cloud.GetLODContainer()->GetHeader().subVersion, 5);
    ZubPCLODNodeCache* lod = cloud.GetLODNodeCache();
    ASSERT_NE(lod, nullptr);
    EXPECT_TRUE(lod->IsReady());
    EXPECT_EQ(lod->GetPointCount(), 6000u);
    EXPECT_EQ(record->GetLODPayload().offset, 0u);
    EXPECT_EQ(record->GetLODPayload().endOffset, 66u + 16 * 6000);
    // A second instantiation keeps the cache and re-attaches it.
    EXPECT_EQ(cloud.InstantiateLODNodeCache(*cloud.GetLODContainer()), S_FALSE);
    EXPECT_EQ(cloud.GetLODNodeCache(), lod);
}

TEST(LodIterations, BuildStepWithoutANewIterationFails) {
    zubtest::TempDir dir;
    LodTestCloud cloud(dir.path(), zubpc::SINGLE_PRECISION, 3000, 400, 24);
    cloud.RemoveLODContainer();
    std::unique_ptr<ZubPCIOctreeBuilder> builder(ZubPCIOctreeBuilder::Create(
        const_cast<ZubPCMetaDataInfo*>(&cloud.GetMetaDataInfo()), &cloud.Repo(), 20, zubpc::SINGLE_PRECISION));
    EXPECT_EQ(builder->BuildLOD(&cloud), ZUBPCBUILDER_E_INVALID_ITERATION);
}

std::string Dump(const ZubPCLODNodeCache& cache) {
    std::ostringstream out;
    cache.HumanReadableDump(out);
    return out.str();
}

// Pushes 8000 points of a 20 x 20 x 20 grid.
class GridImporter : public ZubPCImporter {
public:
    HRESULT GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) override {
        name = "grid";
        extensions = "txt";
        return S_OK;
    }
    HRESULT GetStreamBoundingBox(ZubPCInputStream*, JexMathBox&, int) override { return E_NOTIMPL; }
    HRESULT Import(ZubPCInputStream*, ZubPCInputBuffer* buffer, ZubPCImportObserver*) override {
        ZubPointCloudImpl& cloud = *GetPointCloud();
        ZUB_RETURN_IF_FAILED(cloud.RegisterPosition(zubpc::SINGLE_PRECISION));
        ZUB_RETURN_IF_FAILED(cloud.RegisterColor());
        std::vector<char> raw;
        for (int i = 0; i < 8000; ++i) {
            const float xyz[3] = {float(i % 20), float((i / 20) % 20), float(i / 400)};
            const uint8_t rgba[4] = {uint8_t(i), 7, 7, 255};
            raw.insert(raw.end(), reinterpret_cast<const char*>(xyz), reinterpret_cast<const char*>(xyz) + 12);
            raw.insert(raw.end(), reinterpret_cast<const char*>(rgba), reinterpret_cast<const char*>(rgba) + 4);
        }
        ZUB_RETURN_IF_FAILED(buffer->Fill(raw.data(), {"DEF_POSITION", "DEF_COLOR"}, 8000));
        return buffer->Append();
    }
};

// Attaches the repository in a child process (the test binary run again) and answers the dump of
// the LOD node cache that the attachment loaded there.
std::string DumpInAnotherProcess(const std::filesystem::path& repository) {
    const std::string out = (repository.parent_path() / (repository.filename().string() + "_dump.txt")).string();
    const zubtest::ChildExit end =
        zubtest::ChildProcess::RunTest("LodIterations.DISABLED_ChildDumpsTheReopenedCloud",
                                       {"ZUBPC_LOD_CHILD_DIR=" + repository.string(), "ZUBPC_LOD_CHILD_OUT=" + out})
            .Wait();
    if (!end.Succeeded()) return "<child failed>";
    std::ifstream in(out);
    std::stringstream got;
    got << in.rdbuf();
    std::filesystem::remove(out);
    return got.str();
}

// Run in a child process: attaches the cloud named by the environment and writes the dump of the
// LOD node cache that the attachment loaded.
TEST(LodIterations, DISABLED_ChildDumpsTheReopenedCloud) {
    const char* dir = std::getenv("ZUBPC_LOD_CHILD_DIR");
    const char* out = std::getenv("ZUBPC_LOD_CHILD_OUT");
    ASSERT_TRUE(dir && out);
    ZubPointCloud cloud(0);
    ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir)), S_OK);
    ZubPCLODNodeCache* cache = cloud.GetImpl() ? cloud.GetImpl()->GetLODNodeCache() : nullptr;
    ASSERT_NE(cache, nullptr);
    ASSERT_TRUE(SUCCEEDED(cache->WaitUntilReady()));
    std::ofstream(out) << Dump(*cache);
}

// A cloud whose levels of detail were built and whose index was saved is opened by another
// process: its LOD node cache, loaded on attach for the last version, holds the same nodes.
TEST(LodIterations, ReopenedInAnotherProcessShowsTheSameNodes) {
    zubtest::TempDir dir, src;
    std::string expected;
    {
        // A real cloud built through the import road, with its octree and levels of detail.
        ZubPointCloud cloud(0);
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
        cloud.GetSettings().SetSkipPointSize(true);
        cloud.GetSettings().SetMaxBuilderLeafPoints(500);
        cloud.GetSettings().SetMaxLODNodePoints(200);
        { std::ofstream(src.path() / "points.txt") << "x\n"; }
        GridImporter importer;
        ZubPCLocalStorage storage(JexUnicodeString(src.path().string()));
        importer.AddInputStream(storage.CreateInputStream(JexUnicodeString("points.txt")));
        ASSERT_EQ(cloud.Import(importer, nullptr, nullptr), S_OK);
        ZubPCLODNodeCache* cache = cloud.GetImpl()->GetLODNodeCache();
        ASSERT_NE(cache, nullptr);
        ASSERT_TRUE(SUCCEEDED(cache->WaitUntilReady()));
        expected = Dump(*cache);
    }
    EXPECT_EQ(DumpInAnotherProcess(dir.path()), expected);
    EXPECT_NE(expected.find("lod id: 1\n"), std::string::npos);
}

}  // namespace
