#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/content_diff.h"
#include "core/content_index.h"
#include "core/content_manager.h"
#include "core/stream_locks.h"
#include "core/string_repository_container.h"
#include "core/update_iteration_cache.h"
#include "core/update_iteration_container.h"
#include "index_test_util.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Diff = ZubContentDiff;

using Repo = zubtest::TempRepository;

// The index another process would have written: the loaded content's own containers, cloned.
ZubContentIndex IndexOf(const ZubContentManager& m) {
    ZubContentIndex index;
    index.header = m.GetIndexHeader();
    index.repositoryInformation = m.GetDataRepository()->MakeInformation();
    auto clone = [](auto* c) {
        using T = std::remove_pointer_t<decltype(c)>;
        return std::unique_ptr<T>(c ? static_cast<T*>(c->Clone()) : nullptr);
    };
    index.selection.accelerator = clone(m.GetAcceleratorContainer());
    index.selection.iterations = clone(m.GetUpdateIterationContainer());
    index.selection.lod = clone(m.GetLODContainer());
    index.selection.stringRepository = clone(m.GetStringRepositoryContainer());
    index.selection.positions = zubtest::MakePositions(m.GetDataRepository().get());
    for (const std::string& name : m.GetMetaDataNames()) {
        const ZubPCMetaDataContainer* c = m.GetMetaDataContainer(name);
        if (c->GetChunkType() != zubpc::CHUNK_STATIC_METADATA) continue;
        std::vector<uint8_t> bytes(c->GetChunkSize());
        c->SaveToChunk(bytes.data(), static_cast<uint32_t>(bytes.size()));
        index.selection.metadataChunks.emplace_back(1, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    return index;
}

ZubIndexChunk ColumnChunk(ZubPCIDataRepository* repo, const std::string& name, uint16_t size = 4) {
    auto c = zubtest::MakeColumn(repo, name, size);
    std::vector<uint8_t> bytes(c->GetChunkSize());
    c->SaveToChunk(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return ZubIndexChunk(1, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

TEST(IndexSync, NothingNewStillReloadsTheStrings) {
    Repo r;
    ZubContentManager m;
    zubtest::FillManager(m, r.repo);
    ZubPCStringRepositoryContainer* strings = m.GetStringRepositoryContainer();
    Diff diff;
    ASSERT_EQ(m.PreviewSyncWithIndex(IndexOf(m), diff), S_OK);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(diff.accelerator));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(diff.iterations));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(diff.lod));
    EXPECT_TRUE(diff.metadata.empty());
    const auto* replacement = std::get_if<Diff::replacement_type>(&diff.stringRepository);
    ASSERT_NE(replacement, nullptr);
    EXPECT_EQ(replacement->loaded, strings);
    ASSERT_EQ(m.CommitSyncWithSelection(std::move(diff)), S_OK);
    EXPECT_NE(m.GetStringRepositoryContainer(), strings);
    EXPECT_STREQ(m.GetStringRepositoryContainer()->GetName(), "DEF_STRING_REPOSITORY");
}

TEST(IndexSync, HeaderAndSeedChecksComeFirst) {
    Repo r;
    ZubContentManager m;
    zubtest::FillManager(m, r.repo);
    struct Case {
        const char* what;
        void (*change)(ZubContentIndex&);
        HRESULT expected;
    };
    const Case cases[] = {
        {"fewer points", [](ZubContentIndex& i) { i.header.pointCount = 999; i.selection.accelerator.reset(); },
         ZUBPCIMPL_E_INVALIDATED_REPOSITORY},
        {"another box", [](ZubContentIndex& i) { i.header.center[1] = -0.0; }, ZUBPCIMPL_E_BAD_SIGNATURE},
        {"an extra header", [](ZubContentIndex& i) { i.header.extraLength = 1; }, ZUBPCIMPL_E_BAD_SIGNATURE},
        {"another seed", [](ZubContentIndex& i) { i.selection.mortonSeed[0] = 9; }, ZUBPCIMPL_E_BAD_MORTON_SEED},
        {"another storage kind", [](ZubContentIndex& i) { i.repositoryInformation = {1, 2, 1, 4096}; },
         ZUBPCREPOSITORY_E_BAD_ENVIRONMENT},
        {"no accelerator", [](ZubContentIndex& i) { i.selection.accelerator.reset(); }, ZUBPCIMPL_E_NO_ACCEL_CONT},
        {"no positions", [](ZubContentIndex& i) { i.selection.positions.reset(); }, ZUBPCIMPL_E_NO_POS_CONT},
        {"no iterations", [](ZubContentIndex& i) { i.selection.iterations.reset(); }, ZUBPCIMPL_E_NO_ITER_CONT},
        {"no LOD", [](ZubContentIndex& i) { i.selection.lod.reset(); }, ZUBPCIMPL_E_NO_LOD_CONT},
        {"no strings", [](ZubContentIndex& i) { i.selection.stringRepository.reset(); },
         ZUBPCIMPL_E_NO_STRING_REPOSITORY},
        {"formula column", [](ZubContentIndex& i) { i.selection.metadataChunks[0].type = 0x200; },
         ZUBPCIMPL_E_UNMANAGED_CONT_TYPE},
        {"fewer iterations", [](ZubContentIndex& i) {
             ZubPCUpdateIterationContainer::ChunkHeader h = i.selection.iterations->GetHeader();
             h.recordSize = 1;
             i.selection.iterations->Load(h, i.selection.iterations->GetName());
         }, ZUBPCITERATION_E_ABORT},
    };
    const double seed[6] = {1, 2, 3, 4, 5, 6};
    m.SetMortonSeed(seed);
    for (const Case& c : cases) {
        ZubContentIndex index = IndexOf(m);
        std::memcpy(index.selection.mortonSeed, seed, sizeof(seed));
        c.change(index);
        Diff diff;
        EXPECT_EQ(m.PreviewSyncWithIndex(std::move(index), diff), c.expected) << c.what;
    }
    // The preview changed nothing.
    EXPECT_EQ(m.GetMetaDataCount(), 2u);
    EXPECT_NE(m.GetLODContainer(), nullptr);
}

TEST(IndexSync, ASeedFromTheIndexIsTakenAtCommit) {
    Repo r;
    ZubContentManager m;
    zubtest::FillManager(m, r.repo);
    ZubContentIndex index = IndexOf(m);
    const double seed[6] = {-1, 1, -1, 1, -1, 1};
    std::memcpy(index.selection.mortonSeed, seed, sizeof(seed));
    index.selection.uuid[3] = 7;
    index.header.pointCount = 1234;
    Diff diff;
    ASSERT_EQ(m.PreviewSyncWithIndex(std::move(index), diff), S_OK);
    EXPECT_FALSE(m.HasMortonSeed());
    ASSERT_EQ(m.CommitSyncWithSelection(std::move(diff)), S_OK);
    double got[6];
    ASSERT_EQ(m.GetMortonSeed(got), S_OK);
    EXPECT_EQ(got[1], 1);
    JexUuid uuid;
    ASSERT_EQ(m.GetUuid(uuid), S_OK);
    EXPECT_EQ(uuid.bytes()[3], 7);
    EXPECT_EQ(m.GetIndexHeader().pointCount, 1234u);
}

TEST(IndexSync, MetadataAdditionsRemovalsAndReservedNames) {
    Repo r;
    ZubContentManager m;
    zubtest::FillManager(m, r.repo);
    ASSERT_EQ(m.AddMetaDataContainer(zubtest::MakeColumn(r.repo.get(), "Scratch", 4, zubpc::CHUNK_VOLATILE_METADATA),
                                     false),
              S_OK);
    ZubContentIndex index = IndexOf(m);
    index.selection.metadataChunks.clear();  // another process removed "Intensity"
    index.selection.metadataChunks.push_back(ColumnChunk(r.repo.get(), "Amplitude"));
    index.selection.metadataChunks.push_back(ColumnChunk(r.repo.get(), "DEF_SECRET"));
    Diff diff;
    ASSERT_EQ(m.PreviewSyncWithIndex(std::move(index), diff), S_OK);
    ASSERT_EQ(diff.metadata.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<Diff::addition_type>(diff.metadata[0]));
    EXPECT_TRUE(std::holds_alternative<Diff::addition_type>(diff.metadata[1]));
    const auto* removal = std::get_if<Diff::removal_type>(&diff.metadata[2]);
    ASSERT_NE(removal, nullptr);
    EXPECT_EQ(removal->loaded, m.GetMetaDataContainer("Intensity"));
    EXPECT_EQ(m.CommitSyncWithSelection(std::move(diff)), ZUBPCCONTAINER_E_RESERVED_NAME);
    EXPECT_NE(m.GetMetaDataContainer("Amplitude"), nullptr);  // steps before the failure stay applied
    EXPECT_EQ(m.GetMetaDataContainer("DEF_SECRET"), nullptr);
    EXPECT_NE(m.GetMetaDataContainer("Scratch"), nullptr);     // a volatile column never leaves

    // A name the layout already knows cannot come back as an addition.
    ZubContentIndex again = IndexOf(m);
    again.selection.metadataChunks.push_back(ColumnChunk(r.repo.get(), "Intensity"));
    ASSERT_EQ(m.RemoveMetaDataContainer("Intensity"), S_OK);
    Diff second;
    EXPECT_EQ(m.PreviewSyncWithIndex(std::move(again), second), ZUBPCIMPL_E_DUPLICATE_CONT);
}

TEST(IndexSync, LegacyAcceleratorsReplaceOnlyByTheirOrder) {
    struct Case {
        uint32_t loaded, onDisk;
        bool replaced;
    };
    const Case cases[] = {
        {0x20000, 0x30000, false}, {0x20000, 0x40000, true}, {0x10000, 0x30000, true},
        {0x30000, 0x20000, true},  {0x40000, 0x20000, false},
    };
    for (const Case& c : cases) {
        Repo r;
        ZubContentManager m;
        m.SetDataRepository(r.repo);
        ASSERT_EQ(m.AddAcceleratorContainer(zubtest::MakeAccelerator(r.repo.get(), c.loaded)), S_OK);
        ASSERT_EQ(m.AddMetaDataContainer(zubtest::MakePositions(r.repo.get()), true), S_OK);
        ZubContentIndex index = IndexOf(m);
        index.selection.accelerator = zubtest::MakeAccelerator(r.repo.get(), c.onDisk);
        Diff diff;
        ASSERT_EQ(m.PreviewSyncWithIndex(std::move(index), diff), S_OK);
        EXPECT_EQ(std::holds_alternative<Diff::replacement_type>(diff.accelerator), c.replaced) << c.loaded;
        ASSERT_EQ(m.CommitSyncWithSelection(std::move(diff)), S_OK);
        EXPECT_EQ(m.GetAcceleratorContainer()->GetChunkType(), c.replaced ? c.onDisk : c.loaded);
    }
}

TEST(IndexSync, ExtendedTablesAreUpdatesAndShorterOnesAreRefused) {
    Repo r;
    ZubContentManager m;
    zubtest::FillManager(m, r.repo);
    ZubContentIndex index = IndexOf(m);
    index.selection.accelerator = zubtest::MakeAccelerator(r.repo.get(), 0x60000, 25);
    Diff diff;
    ASSERT_EQ(m.PreviewSyncWithIndex(std::move(index), diff), S_OK);
    EXPECT_TRUE(std::holds_alternative<Diff::update_type>(diff.accelerator));
    ASSERT_EQ(m.CommitSyncWithSelection(std::move(diff)), S_OK);
    EXPECT_EQ(m.GetAcceleratorContainer()->GetNodeCount(), 25u);

    ZubContentIndex shorter = IndexOf(m);
    shorter.selection.accelerator = zubtest::MakeAccelerator(r.repo.get(), 0x60000, 5);
    Diff refused;
    EXPECT_EQ(m.PreviewSyncWithIndex(std::move(shorter), refused), ZUBPCIMPL_E_ABORT);
    ZubContentIndex otherKind = IndexOf(m);
    otherKind.selection.accelerator = zubtest::MakeAccelerator(r.repo.get(), 0x50000, 30);
    EXPECT_EQ(m.PreviewSyncWithIndex(std::move(otherKind), refused), ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT);
}

// ---------------------------------------------------------------------------------------------
// Two processes over one repository

// Under the write lock: parse the index on disk, bring the content up to date, change it, save.
template <typename Change>
HRESULT WriteAfterSync(ZubContentManager& m, Change change) {
    ZubPCStreamUniqueLock lock(m.GetDataRepository().get(), "DEF_ALL", zubpc::STREAM_READ_WRITE);
    ZUB_RETURN_IF_FAILED(lock.TryLock(true));
    ZubContentIndex index;
    ZUB_RETURN_IF_FAILED(index.ParseContentIndex(*m.GetDataRepository(), 0));
    const std::vector<ZubIndexChunk> extra = index.selection.unmanagedChunks;
    Diff diff;
    ZUB_RETURN_IF_FAILED(m.PreviewSyncWithIndex(std::move(index), diff));
    ZUB_RETURN_IF_FAILED(m.CommitSyncWithSelection(std::move(diff)));
    ZUB_RETURN_IF_FAILED(change());
    return m.SaveHeader(&extra);
}

HRESULT Load(ZubContentManager& m, std::shared_ptr<ZubPCIDataRepository> repo) {
    m.SetDataRepository(repo);
    ZubContentIndex index;
    ZUB_RETURN_IF_FAILED(index.ParseContentIndex(*repo, 0));
    return m.LoadFromIndex(std::move(index));
}

std::vector<uint64_t> TimePoints(ZubContentManager& m) {
    ZubPCUpdateIterationCache cache;
    cache.AttachContainer(*m.GetUpdateIterationContainer());
    cache.Initialize(m);
    std::vector<uint64_t> times;
    if (cache.GetUpdateIterationCount() > 0) cache.GetUpdItrTimePoint(0, cache.GetUpdateIterationCount(), times);
    return times;
}

void Signal(int fd) {
    const char c = 1;
    EXPECT_EQ(::write(fd, &c, 1), 1);
}
bool Await(int fd) {
    char c;
    return ::read(fd, &c, 1) == 1;
}

// The child's half: load, wait for the parent's record, sync, append its own and remove "Intensity".
int ChildWriter(const fs::path& dir, int ready, int go) {
    std::shared_ptr<ZubPCIDataRepository> repo = zubtest::OpenRepository(dir);
    ZubContentManager m;
    if (FAILED(Load(m, repo))) return 10;
    Signal(ready);
    if (!Await(go)) return 11;
    const HRESULT hr = WriteAfterSync(m, [&] {
        if (TimePoints(m) != std::vector<uint64_t>{0, 10}) return E_FAIL;  // the parent's record arrived
        ZUB_RETURN_IF_FAILED(m.GetUpdateIterationContainer()->AppendUpdateIteration(zubtest::MakeIteration(20)));
        ZUB_RETURN_IF_FAILED(m.RemoveMetaDataContainer("Intensity"));
        ZUB_RETURN_IF_FAILED(m.AddMetaDataContainer(zubtest::MakeColumn(repo.get(), "Amplitude"), false));
        m.GetIndexHeader().pointCount = 1500;
        return S_OK;
    });
    return FAILED(hr) ? 12 : 0;
}

TEST(IndexSync, TwoProcessesExchangeAppendedRecords) {
    Repo r;
    ZubContentManager m;
    zubtest::FillManager(m, r.repo);
    ASSERT_EQ(m.GetUpdateIterationContainer()->AppendUpdateIteration(zubtest::MakeIteration(0)), S_OK);
    ASSERT_EQ(m.SaveHeader(nullptr), S_OK);

    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    zubtest::ChildProcess child =
        zubtest::ChildProcess::Fork([&] { return ChildWriter(r.dir.path(), ready[1], go[0]); });
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(Await(ready[0]));
    ASSERT_EQ(WriteAfterSync(m, [&] {
                  return m.GetUpdateIterationContainer()->AppendUpdateIteration(zubtest::MakeIteration(10));
              }),
              S_OK);
    Signal(go[1]);
    ASSERT_TRUE(child.Wait().Succeeded());

    // This process picks up what the child wrote: its record, its new column and its removal.
    ZubContentIndex index;
    ASSERT_EQ(index.ParseContentIndex(*r.repo, 0), S_OK);
    Diff diff;
    ASSERT_EQ(m.PreviewSyncWithIndex(std::move(index), diff), S_OK);
    EXPECT_TRUE(std::holds_alternative<Diff::update_type>(diff.iterations));
    bool sawRemoval = false;
    for (const auto& record : diff.metadata) {
        if (const auto* removal = std::get_if<Diff::removal_type>(&record)) {
            sawRemoval = removal->loaded == m.GetMetaDataContainer("Intensity");
        }
    }
    EXPECT_TRUE(sawRemoval);
    ASSERT_EQ(m.CommitSyncWithSelection(std::move(diff)), S_OK);
    EXPECT_EQ(TimePoints(m), (std::vector<uint64_t>{0, 10, 20}));
    EXPECT_EQ(m.GetMetaDataContainer("Intensity"), nullptr);
    EXPECT_NE(m.GetMetaDataContainer("Amplitude"), nullptr);
    EXPECT_EQ(m.GetIndexHeader().pointCount, 1500u);
    EXPECT_FALSE(fs::exists(r.dir / "DEF_ALL.lock"));
}

}  // namespace
