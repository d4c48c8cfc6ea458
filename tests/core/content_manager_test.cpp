#include <gtest/gtest.h>

#include <filesystem>

#include "core/content_index.h"
#include "core/content_manager.h"
#include "core/repository_migration.h"
#include "core/string_repository_container.h"
#include "core/update_iteration_container.h"
#include "index_test_util.h"
#include "support/test_support.h"

namespace {

using zubtest::Bytes;
namespace fs = std::filesystem;

using Repo = zubtest::TempRepository;

TEST(ContentManager, SingleContainersAreTakenOnceAndOwnedOnFailure) {
    Repo r;
    ZubContentManager m;
    ASSERT_EQ(m.AddAcceleratorContainer(zubtest::MakeAccelerator(r.repo.get())), S_OK);
    ZubPCAcceleratorContainer* first = m.GetAcceleratorContainer();
    EXPECT_EQ(m.AddAcceleratorContainer(zubtest::MakeAccelerator(r.repo.get())), ZUBPCIMPL_E_DUPLICATE_ACCEL_CONT);
    EXPECT_EQ(m.GetAcceleratorContainer(), first);
    EXPECT_EQ(m.AddAcceleratorContainer(nullptr), ZUBPCIMPL_E_MISSING_CONT);
    ASSERT_EQ(m.AddLODContainer(zubtest::MakeLOD(r.repo.get())), S_OK);
    EXPECT_EQ(m.AddLODContainer(zubtest::MakeLOD(r.repo.get())), ZUBPCIMPL_E_DUPLICATE_LOD_CONT);
    ASSERT_EQ(m.AddUpdateIterationContainer(zubtest::MakeIterations(r.repo.get())), S_OK);
    EXPECT_EQ(m.AddUpdateIterationContainer(zubtest::MakeIterations(r.repo.get())), ZUBPCIMPL_E_DUPLICATE_ITER_CONT);
    ASSERT_EQ(m.AddStringRepositoryContainer(std::make_unique<ZubPCStringRepositoryContainer>(r.repo.get())), S_OK);
    EXPECT_EQ(m.AddStringRepositoryContainer(std::make_unique<ZubPCStringRepositoryContainer>(r.repo.get())),
              ZUBPCIMPL_E_DUPLICATE_STRING_REPOSITORY);
    m.RemoveLODContainer();
    EXPECT_EQ(m.GetLODContainer(), nullptr);
}

TEST(ContentManager, MetadataContainersAndTheRecordLayout) {
    Repo r;
    ZubContentManager m;
    ZubPCIDataRepository* repo = r.repo.get();
    struct Case {
        const char* what;
        std::unique_ptr<ZubPCMetaDataContainer> c;
        bool allowReserved;
        HRESULT expected;
    };
    Case cases[] = {
        {"null", nullptr, false, ZUBPCIMPL_E_MISSING_CONT},
        {"empty name", zubtest::MakeColumn(repo, ""), false, ZUBPCCONTAINER_E_BAD_METADATA_NAME},
        {"no data", zubtest::MakeColumn(repo, "Zero", 0), false, ZUBPCCONTAINER_E_BAD_METADATA_SIZE},
        {"reserved", zubtest::MakeColumn(repo, "DEF_COLOR", 3), false, ZUBPCCONTAINER_E_RESERVED_NAME},
        {"reserved by the library", zubtest::MakeColumn(repo, "DEF_COLOR", 3), true, S_OK},
        {"Intensity", zubtest::MakeColumn(repo, "Intensity", 2), false, S_OK},
        {"Amplitude", zubtest::MakeColumn(repo, "Amplitude", 4), false, S_OK},
        {"positions", zubtest::MakePositions(repo), true, S_OK},
        {"formula", zubtest::MakeColumn(repo, "Formula", 8, zubpc::CHUNK_DYNAMIC_METADATA), false, S_OK},
        {"same name, other type", zubtest::MakeColumn(repo, "Intensity", 2, zubpc::CHUNK_DYNAMIC_METADATA), false,
         ZUBPCCONTAINER_E_ALREADY_USED_NAME},
    };
    for (Case& c : cases) EXPECT_EQ(m.AddMetaDataContainer(std::move(c.c), c.allowReserved), c.expected) << c.what;
    EXPECT_EQ(m.GetMetaDataNames(),
              (std::vector<std::string>{"Amplitude", "DEF_COLOR", "Intensity", "DEF_POSITION", "Formula"}));
    EXPECT_EQ(m.GetMetaDataCount(), 5u);
    EXPECT_EQ(m.GetMetaDataSize(), 3u + 2 + 4 + 24 + 8);
    EXPECT_EQ(m.GetMetaDataSize("Intensity"), 2u);
    EXPECT_EQ(m.GetMetaDataSize("Nothing"), 0u);

    EXPECT_EQ(m.RemoveMetaDataContainer("Nothing"), ZUBPCCONTAINER_E_METADATA_NOT_FOUND);
    ASSERT_EQ(m.RemoveMetaDataContainer("Intensity"), S_OK);
    EXPECT_EQ(m.GetMetaDataContainer("Intensity"), nullptr);
    EXPECT_TRUE(m.IsRegisteredMetaData("Intensity"));  // the layout only grows
    ASSERT_EQ(m.AddMetaDataContainer(zubtest::MakeColumn(repo, "Intensity", 6), false), S_OK);
    EXPECT_EQ(m.GetMetaDataSize("Intensity"), 2u);
    EXPECT_EQ(m.GetMetaDataContainer("Intensity")->GetDataSize(), 6u);
}

TEST(ContentManager, SeedUuidAndReset) {
    Repo r;
    ZubContentManager m;
    double seed[6];
    EXPECT_EQ(m.GetMortonSeed(seed), ZUBPCIMPL_E_NO_MORTON_SEED);
    const double given[6] = {1, 2, 3, 4, 5, 6};
    m.SetMortonSeed(given);
    ASSERT_EQ(m.GetMortonSeed(seed), S_OK);
    EXPECT_EQ(seed[5], 6);
    m.UnsetMortonSeed();
    EXPECT_EQ(m.GetMortonSeed(seed), ZUBPCIMPL_E_NO_MORTON_SEED);
    JexUuid uuid;
    EXPECT_EQ(m.GetUuid(uuid), ZUBPCIMPL_E_NO_UUID);
    const JexUuid set;
    m.DoSetUuid(set);
    ASSERT_EQ(m.GetUuid(uuid), S_OK);
    EXPECT_EQ(uuid, set);

    zubtest::FillManager(m, r.repo);
    m.Reset();
    EXPECT_EQ(m.GetAcceleratorContainer(), nullptr);
    EXPECT_EQ(m.GetMetaDataCount(), 0u);
    EXPECT_FALSE(m.IsRegisteredMetaData("Intensity"));
    EXPECT_FALSE(m.HasUuid());
    EXPECT_EQ(m.GetIndexHeader().pointCount, 0u);
    EXPECT_EQ(m.GetDataRepository(), r.repo);  // the repository stays
}

TEST(ContentManager, LoadFromIndexRefusesAnExtraHeaderFirst) {
    Repo r;
    ZubContentIndex index;
    index.header.extraLength = 3;
    index.selection.accelerator = zubtest::MakeAccelerator(r.repo.get());
    index.selection.positions = zubtest::MakePositions(r.repo.get());
    ZubContentManager m;
    EXPECT_EQ(m.LoadFromIndex(std::move(index)), ZUBPCIMPL_E_BAD_SIGNATURE);
    EXPECT_EQ(m.GetAcceleratorContainer(), nullptr);
    EXPECT_NE(index.selection.accelerator, nullptr);  // nothing was moved
}

TEST(ContentManager, SaveNeedsARepositoryAndAnAccelerator) {
    Repo r;
    ZubContentManager m;
    EXPECT_EQ(m.SaveHeader(nullptr), ZUBPCIMPL_E_NO_REPOSITORY);
    m.SetDataRepository(r.repo);
    EXPECT_EQ(m.SaveHeader(nullptr), ZUBPCIMPL_E_NO_ACCEL_CONT);
    EXPECT_FALSE(fs::exists(r.dir / "index"));
    EXPECT_FALSE(fs::exists(r.dir / "index_tmp"));
}

TEST(ContentManager, UpgradeGuardKeepsOnlyTheStreamsOfACompletedUpgrade) {
    Repo r;
    for (const char* name : {"NEW_A", "NEW_B", "OLD_A", "UNRELATED"}) zubtest::WriteBytes(r.dir / name, {1});
    {
        ZubContentManager::UpgradeGuard guard(*r.repo);
        guard.AddNewStream2Commit("NEW_A");
        guard.AddOldStream2Cleanup("OLD_A");
        ZubContentManager::UpgradeGuard moved(std::move(guard));
        EXPECT_FALSE(guard.IsBound());
        EXPECT_EQ(guard.Release(), ZUBPCIMPL_E_NO_REPOSITORY);
    }  // destroyed while bound: the upgrade did not complete
    EXPECT_FALSE(fs::exists(r.dir / "NEW_A"));
    EXPECT_TRUE(fs::exists(r.dir / "OLD_A"));
    {
        ZubContentManager::UpgradeGuard guard;
        guard.Reset(*r.repo);
        guard.AddNewStream2Commit("NEW_B");
        guard.AddOldStream2Cleanup("OLD_A");
        guard.upgraded = true;
        EXPECT_EQ(guard.Release(), S_OK);
    }
    EXPECT_TRUE(fs::exists(r.dir / "NEW_B"));
    EXPECT_FALSE(fs::exists(r.dir / "OLD_A"));
    EXPECT_TRUE(fs::exists(r.dir / "UNRELATED"));
    ZubContentManager::UpgradeGuard failing(*r.repo);
    failing.AddOldStream2Cleanup("MISSING");
    EXPECT_TRUE(FAILED(failing.Release()));
}

// ---------------------------------------------------------------------------------------------
// Migration

// Without a cloud to attach, migration converts only the legacy layout (the point-cloud layer
// installs the attachment; its tests cover the migration that runs through a cloud).
class CoreMigration : public ::testing::Test {
protected:
    void SetUp() override { ZubPCDataRepositoryMigration::SetAttacher(nullptr); }
};

TEST_F(CoreMigration, NeedsMigration) {
    struct Case {
        const char* what;
        uint32_t accelerator;
        bool lod;
        int16_t lodVersion;
        int16_t iterationLODVersion;
        HRESULT expected;
    };
    const Case cases[] = {
        {"current", 0x60000, true, 5, 5, S_FALSE},
        {"LOD older than the iterations expect", 0x60000, true, 5, 6, ZUBPCLOD_E_ABORT},
        {"no LOD", 0x60000, false, 0, 5, S_OK},
        {"oldest accelerator", 0x10000, true, 5, 5, S_OK},
        {"versioned legacy accelerator", 0x20000, true, 5, 6, S_OK},
        {"legacy accelerator that opens as it is", 0x40000, true, 5, 5, S_FALSE},
    };
    for (const Case& c : cases) {
        Repo r;
        ZubContentManager m;
        m.SetDataRepository(r.repo);
        ASSERT_EQ(m.AddAcceleratorContainer(zubtest::MakeAccelerator(r.repo.get(), c.accelerator)), S_OK);
        ASSERT_EQ(m.AddMetaDataContainer(zubtest::MakePositions(r.repo.get()), true), S_OK);
        if (c.lod) {
            ASSERT_EQ(m.AddLODContainer(zubtest::MakeLOD(r.repo.get(), c.lodVersion)), S_OK);
        }
        ASSERT_EQ(m.AddUpdateIterationContainer(zubtest::MakeIterations(r.repo.get(), c.iterationLODVersion)), S_OK);
        ASSERT_EQ(m.SaveHeader(nullptr), S_OK);
        EXPECT_EQ(ZubPCDataRepositoryMigration::NeedsMigration(r.repo.get(), 0), c.expected) << c.what;
        const HRESULT migrated = ZubPCDataRepositoryMigration::Migrate(r.repo.get(), 0);
        EXPECT_EQ(migrated, c.expected == S_FALSE ? S_OK : ZUBPCIMPL_E_NO_POINTCLOUD_IMPL) << c.what;
    }
}

TEST_F(CoreMigration, LegacyLayoutAndEmptyRepositories) {
    Repo r;
    EXPECT_EQ(ZubPCDataRepositoryMigration::NeedsMigration(nullptr, 0), ZUBPCIMPL_E_NO_REPOSITORY);
    EXPECT_EQ(ZubPCDataRepositoryMigration::NeedsMigration(r.repo.get(), 0), ZUBPCIMPL_E_NO_REPOSITORY);
    EXPECT_EQ(ZubPCDataRepositoryMigration::Migrate(r.repo.get(), 0), ZUBPCIMPL_E_NO_REPOSITORY);

    // A legacy index is not even parsed: garbage in "index.mrlx" still needs migration.
    zubtest::WriteBytes(r.dir / "index.mrlx", {'x'});
    EXPECT_EQ(ZubPCDataRepositoryMigration::NeedsMigration(r.repo.get(), 0), S_OK);
    EXPECT_TRUE(fs::exists(r.dir / "index.mrlx"));

    // Migrating converts the layout; the current content then needs nothing more.
    ZubContentManager m;
    zubtest::FillManager(m, r.repo);
    ASSERT_EQ(m.SaveHeader(nullptr), S_OK);
    fs::rename(r.dir / "index", r.dir / "index.mrlx");
    zubtest::WriteBytes(r.dir / "DEF_POSITION.wmtnq", {1, 2});
    EXPECT_EQ(ZubPCDataRepositoryMigration::Migrate(r.repo.get(), 0), S_OK);
    EXPECT_TRUE(fs::exists(r.dir / "index"));
    EXPECT_TRUE(fs::exists(r.dir / "DEF_POSITION"));
    EXPECT_EQ(ZubPCDataRepositoryMigration::NeedsMigration(r.repo.get(), 0), S_FALSE);
    EXPECT_FALSE(fs::exists(r.dir / "DEF_ALL.lock"));
}

}  // namespace
