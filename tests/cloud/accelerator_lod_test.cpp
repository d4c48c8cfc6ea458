// Levels of detail on the accelerator implementation: the build of every version's block, the
// LOD cache it hands out, and the build that an attachment or a migration runs for a repository
// without levels of detail.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "builder/lod_cache.h"
#include "builder/lod_node_cache_builder.h"
#include "cloud/accelerator_impl.h"
#include "cloud/versioned_cloud.h"
#include "core/data_repository.h"
#include "core/lod_container.h"
#include "core/repository_migration.h"
#include "core/result_codes.h"
#include "core/stream_locks.h"
#include "core/update_iteration_cache.h"

namespace {

ZubPCUpdItrLODPayload Payload(ZubPointCloudImpl& impl, uint64_t version) {
    ZubPCUpdateIteration record;
    EXPECT_EQ(impl.GetUpdateIterationCache().GetUpdateIteration(version, record), S_OK);
    return record.GetLODPayload();
}


TEST(AcceleratorLOD, GetLODCacheHandsOutOneCacheAndNeedsLODNodes) {
    qtest::BuiltCloud built(qtest::RandomCube(2000, 1), 200);
    ZubPCLODCache* first = nullptr;
    ZubPCLODCache* second = nullptr;
    ASSERT_EQ(built.cloud.GetImpl()->GetLODCache(first), S_OK);
    ASSERT_EQ(built.cloud.GetImpl()->GetLODCache(second), S_OK);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // The abort of an idle cache stops nothing.
    EXPECT_EQ(built.cloud.GetImpl()->AbortLODCache(), S_FALSE);

    zubtest::TempDir empty;
    ZubPointCloud fresh(0);
    ASSERT_EQ(fresh.AttachLocalDataRepository(JexUnicodeString(empty.path().string())), S_FALSE);
    ZubPCLODCache* none = reinterpret_cast<ZubPCLODCache*>(1);
    EXPECT_EQ(fresh.GetImpl()->GetLODCache(none), ZUBPCLOD_E_NO_LOD_NODE_CACHE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(fresh.GetImpl()->AbortLODCache(), S_FALSE);
    // A cloud without points has nothing to build, and its repository gets no index.
    EXPECT_EQ(fresh.GetImpl()->BuildLOD(true, false), ZUBPCLOD_E_NO_OCTREE);
    EXPECT_FALSE(std::filesystem::exists(empty.path() / "index"));

    std::unique_ptr<ZubPCAcceleratorImpl> detached(CreateAcceleratorImpl(0));
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(detached->BuildLOD(true, false), ZUBPCLOD_E_NO_REPOSITORY);
    ZubPCLODContainer* out = reinterpret_cast<ZubPCLODContainer*>(1);
    EXPECT_EQ(detached->UnsafeBuildLODContainer(out, nullptr), ZUBPCLOD_E_NO_REPOSITORY);
    EXPECT_EQ(out, nullptr);
}

// Without force a cloud that has levels of detail answers S_FALSE before it locks anything; with
// force the lock of another writer is the answer.
TEST(AcceleratorLOD, AForcedBuildWaitsForNoWriterAndANormalOneLocksNothing) {
    qtest::BuiltCloud built(qtest::RandomCube(2000, 2), 200);
    ZubPointCloudImpl& impl = *built.cloud.GetImpl();
    std::atomic<int> stage{0};
    std::thread writer([&] {
        ZubPCStreamUniqueLock write(impl.GetDataRepositoryPtr(), JexUnicodeString(ZubPCIDataRepository::GLOBAL_KEYNAME),
                                    zubpc::STREAM_READ_WRITE);
        EXPECT_EQ(write.TryLock(false), S_OK);
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    EXPECT_EQ(impl.BuildLOD(false, false), S_FALSE);
    EXPECT_TRUE(FAILED(impl.BuildLOD(true, false)));
    stage = 2;
    writer.join();
    EXPECT_EQ(impl.BuildLOD(true, false), S_OK);
}

// A forced build over three versions writes their blocks one after another into the new
// container's stream, stores their payloads, and leaves the cloud showing what it showed.
TEST(AcceleratorLOD, AForcedBuildWritesOneBlockAVersionInTurn) {
    qtest::ThreeVersions cloud;
    ZubPointCloudImpl& impl = *cloud.impl;
    ASSERT_EQ(cloud.built.cloud.SetUpdateIteration(1), S_OK);
    const uint64_t nodes = impl.GetNodeCount();
    ASSERT_EQ(impl.BuildLOD(true, false), S_OK);
    EXPECT_EQ(cloud.built.cloud.GetUpdateIteration(), 1u);
    EXPECT_EQ(impl.GetNodeCount(), nodes);
    EXPECT_EQ(qtest::ShownLODBlock(impl), 1u);
    std::vector<ZubPCUpdItrLODPayload> payloads;
    for (uint64_t v = 0; v < 3; ++v) payloads.push_back(Payload(impl, v));
    EXPECT_EQ(payloads[0].offset, 0u);
    for (uint64_t v = 0; v < 3; ++v) {
        EXPECT_GT(payloads[v].endOffset, payloads[v].offset) << v;
        if (v > 0) {
            EXPECT_EQ(payloads[v].offset, payloads[v - 1].endOffset) << v;
        }
    }
    EXPECT_EQ(impl.GetUpdateIterationCache().GetStoredLODVersion(), 5);
    ASSERT_NE(impl.GetLODContainer(), nullptr);
    EXPECT_EQ(impl.GetLODContainer()->GetHeader().subVersion, 5);
    EXPECT_EQ(impl.GetLODContainer()->GetHeader().indexTableSelector, 0);
    for (uint64_t v : {0u, 2u, 1u}) {
        ASSERT_EQ(cloud.built.cloud.SetUpdateIteration(v), S_OK) << v;
        EXPECT_EQ(qtest::ShownLODBlock(impl), v);
    }
    // Another cloud of the repository reads the same blocks.
    ZubPointCloud reopened(0);
    ASSERT_EQ(reopened.AttachLocalDataRepository(JexUnicodeString(cloud.built.dir.path().string())), S_OK);
    EXPECT_EQ(reopened.GetUpdateIterationCount(), 3u);
    EXPECT_EQ(qtest::ShownLODBlock(*reopened.GetImpl()), 2u);
    for (uint64_t v = 0; v < 3; ++v) {
        EXPECT_EQ(Payload(*reopened.GetImpl(), v), payloads[v]) << v;
        ASSERT_EQ(reopened.SetUpdateIteration(v), S_OK);
        EXPECT_EQ(qtest::ShownLODBlock(*reopened.GetImpl()), v);
    }
}

// A forced build while a viewer's cache loads: the worker is stopped before the LOD nodes are
// replaced, and the cache works on the new ones afterwards.
TEST(AcceleratorLOD, AForcedBuildStopsTheLODCacheAndReleasesIt) {
    qtest::BuiltCloud built(qtest::RandomCube(4000, 3), 150);
    ZubPointCloudImpl& impl = *built.cloud.GetImpl();
    ZubPCLODCache* cache = nullptr;
    ASSERT_EQ(impl.GetLODCache(cache), S_OK);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(cache->SetMetadataList({"DEF_POSITION"}), S_OK);
        cache->SetProcessMode(ZubPCLODCache::kProcessRebuild);
        ASSERT_EQ(cache->Process(), S_OK);
        ASSERT_EQ(cache->StartAsync(), S_OK);
        ASSERT_EQ(impl.BuildLOD(true, round % 2 == 1), S_OK);
        EXPECT_FALSE(cache->IsSuspended());
        std::vector<uint32_t> unloaded;
        EXPECT_EQ(cache->GetUnloadedNodes(unloaded), 0u);  // emptied by the hand-over
        ASSERT_EQ(cache->SetMetadataList({"DEF_POSITION"}), S_OK);
        ASSERT_EQ(cache->Process(), S_OK);
        EXPECT_EQ(cache->GetUnloadedNodes(unloaded), impl.GetLODNodeCache()->GetLODCount());
        ASSERT_EQ(cache->StartAsync(), S_OK);
        EXPECT_EQ(cache->Wait(), S_OK);
        EXPECT_EQ(impl.AbortLODCache(), S_OK);  // idle: the last pass's answer
    }
}

// A build that fails on one version's node table still shows the version shown before, and the
// LOD cache it stopped is released.
TEST(AcceleratorLOD, AFailedForcedBuildLeavesTheShownVersionAndReleasesTheCache) {
    qtest::ThreeVersions cloud;
    ZubPointCloudImpl& impl = *cloud.impl;
    ASSERT_EQ(cloud.built.cloud.GetUpdateIteration(), 2u);
    const ZubPCUpdItrLODPayload before = Payload(impl, 2);
    const uint64_t block = qtest::ShownLODBlock(impl);
    ZubPCLODCache* cache = nullptr;
    ASSERT_EQ(impl.GetLODCache(cache), S_OK);
    qtest::DamageAcceleratorPayload(impl, 1, [](ZubPCUpdItrAcceleratorPayload& p) { p.endByte = p.firstByte; });
    EXPECT_TRUE(FAILED(impl.BuildLOD(true, false)));
    EXPECT_FALSE(cache->IsSuspended());
    EXPECT_EQ(cloud.built.cloud.GetUpdateIteration(), 2u);
    EXPECT_EQ(Payload(impl, 2), before);
    EXPECT_EQ(qtest::ShownLODBlock(impl), block);
    EXPECT_GT(impl.GetNodeCount(), 0u);
    EXPECT_EQ(cloud.built.cloud.SetUpdateIteration(0), S_OK);
}

// The levels of detail of a repository whose index lists none are built when a cloud attaches,
// or when the repository is migrated; the index then lists them.
TEST(AcceleratorLOD, AttachingAndMigratingBuildMissingLevelsOfDetail) {
    for (const bool migrate : {false, true}) {
        SCOPED_TRACE(migrate ? "migrate" : "attach");
        qtest::BuiltCloud built(qtest::RandomCube(3000, 4), 200);
        const std::string path = built.dir.path().string();
        {
            ZubPointCloudImpl& impl = *built.cloud.GetImpl();
            ZubPCLODNodeCache* lod = impl.GetLODNodeCache();
            ASSERT_NE(lod, nullptr);
            ASSERT_TRUE(SUCCEEDED(lod->WaitUntilReady()));
            lod->DetachContainer();
            impl.RemoveLODContainer();
            ASSERT_EQ(impl.SaveHeader(nullptr), S_OK);
            built.cloud.GetImpl()->DestroyDataRepository();
        }
        ZubPCLocalDataRepository repository(JexUnicodeString(path), false);
        EXPECT_EQ(ZubPCDataRepositoryMigration::NeedsMigration(&repository, 0), S_OK);
        if (migrate) {
            EXPECT_EQ(ZubPCDataRepositoryMigration::Migrate(&repository, 0), S_OK);
            EXPECT_EQ(ZubPCDataRepositoryMigration::NeedsMigration(&repository, 0), S_FALSE);
        }
        ZubPointCloud reopened(0);
        ASSERT_EQ(reopened.AttachLocalDataRepository(JexUnicodeString(path)), S_OK);
        ASSERT_NE(reopened.GetImpl()->GetLODNodeCache(), nullptr);
        EXPECT_EQ(qtest::ShownLODBlock(*reopened.GetImpl()), 0u);
        EXPECT_GT(reopened.GetImpl()->GetLODNodeCache()->GetLODCount(), 0u);
        EXPECT_EQ(ZubPCDataRepositoryMigration::NeedsMigration(&repository, 0), S_FALSE);
    }
}

}  // namespace
