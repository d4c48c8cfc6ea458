#include "builder/lod_builder.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "builder/lod_node_cache_builder.h"
#include "core/byte_io.h"
#include "core/metadata_containers.h"
#include "core/observers.h"
#include "core/point_cloud_settings.h"
#include "core/result_codes.h"
#include "lod_builder_test_support.h"

namespace {

using zubtest::LodTestCloud;

// Counts what a build reports; Update arrives from several threads during the per-leaf stage.
class CountingObserver : public ZubPCBuilderObserver {
public:
    void Begin(uint64_t total, Step step) override {
        steps.push_back(step);
        totals[step] = total;
        ZubPCBuilderObserver::Begin(total, step);
    }
    void Update(uint64_t amount) override {
        updates[GetCurrentStep() == kLODLeafRadii ? 0 : 1] += amount;
        ZubPCBuilderObserver::Update(amount);
    }
    std::vector<uint32_t> steps;
    std::map<uint32_t, uint64_t> totals;
    std::atomic<uint64_t> updates[2] = {0, 0};
};

struct BuiltBlock {
    ZubPCUpdItrLODPayload payload;
    ZubPCLODBlockHead head;
    std::vector<ZubPCLODPointEntry> entries;
};

BuiltBlock ReadBlock(LodTestCloud& cloud, const ZubPCUpdItrLODPayload& payload) {
    BuiltBlock b;
    b.payload = payload;
    const auto bytes = zubtest::ReadWholeStream(cloud.Repo(), "DEF_OCTREE_LOD_V5");
    zubpc::ByteReader r(bytes.data() + payload.offset, payload.endOffset - payload.offset);
    b.head.header.Read(r);
    r.Skip(b.head.header.extendedSize);
    b.head.chunk.Read(r);
    r.U64(b.head.streamNumber);
    b.entries.resize(b.head.header.pointCount);
    for (auto& e : b.entries) e.Read(r);
    EXPECT_FALSE(r.failed());
    return b;
}

// Every stored column value of the LOD points equals the source value of its point.
void ExpectColumnsMatch(LodTestCloud& cloud, const ZubPCLODNodeCacheImpl& cache, const BuiltBlock& block,
                        const std::string& name, uint32_t size, uint8_t seed) {
    const auto lod = zubtest::ReadWholeStream(cloud.Repo(), name + "_LOD_" + std::to_string(block.head.streamNumber));
    ASSERT_GE(lod.size(), uint64_t{size} * block.entries.size()) << name;
    size_t wrong = 0;
    for (const auto& e : block.entries) {
        uint64_t first = 0;
        uint32_t count = 0;
        ASSERT_EQ(cache.GetLODNodePointRange(e.nodeId, first, count), S_OK);
        const uint64_t at = (first + e.rank) * size;
        for (uint32_t b = 0; b < size; ++b)
            if (lod[at + b] != LodTestCloud::ColumnByte(seed, e.sourceIndex, b)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << name;
}

void ExpectPositionsMatch(LodTestCloud& cloud, const ZubPCLODNodeCacheImpl& cache, const BuiltBlock& block,
                          bool doubles) {
    const auto lod = zubtest::ReadWholeStream(cloud.Repo(), "DEF_POSITION_LOD_" + std::to_string(block.head.streamNumber));
    const uint32_t size = doubles ? 24 : 12;
    ASSERT_EQ(lod.size(), uint64_t{size} * block.entries.size());
    size_t wrong = 0;
    for (const auto& e : block.entries) {
        uint64_t first = 0;
        uint32_t count = 0;
        ASSERT_EQ(cache.GetLODNodePointRange(e.nodeId, first, count), S_OK);
        for (int a = 0; a < 3; ++a) {
            double v;
            if (doubles) {
                std::memcpy(&v, &lod[(first + e.rank) * size + 8 * a], 8);
            } else {
                float f;
                std::memcpy(&f, &lod[(first + e.rank) * size + 4 * a], 4);
                v = f;
            }
            if (v != cloud.Positions()[3 * e.sourceIndex + a]) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// The structure every finished block has: entries by strictly ascending source, ranks counting up
// per node, nodes in breadth-first order with consistent children and runs.
void ExpectWellFormed(const ZubPCLODNodeCacheImpl& cache, const BuiltBlock& block, uint32_t cap, int32_t splitLimit) {
    const uint32_t nodes = cache.GetLODCount();
    std::vector<uint32_t> nextRank(nodes, 0);
    for (size_t i = 0; i < block.entries.size(); ++i) {
        const auto& e = block.entries[i];
        if (i) {
            EXPECT_LT(block.entries[i - 1].sourceIndex, e.sourceIndex);
        }
        ASSERT_LT(e.nodeId, nodes);
        EXPECT_EQ(e.rank, nextRank[e.nodeId]++);
    }
    uint64_t first = 0;
    int32_t lastDepth = -2;
    uint64_t lastCode = 0;
    for (uint32_t id = 0; id < nodes; ++id) {
        uint64_t f = 0, code = 0;
        uint32_t count = 0;
        int32_t depth = 0;
        ASSERT_EQ(cache.GetLODNodePointRange(id, f, count), S_OK);
        ASSERT_EQ(cache.GetLODNodeMortonAndDepth(id, code, depth), S_OK);
        EXPECT_EQ(f, first);
        EXPECT_EQ(count, nextRank[id]);
        EXPECT_LE(count, cap);
        EXPECT_LE(depth, std::max(splitLimit, -1));
        EXPECT_TRUE(depth > lastDepth || (depth == lastDepth && code > lastCode)) << id;
        uint32_t found = 0;
        EXPECT_EQ(cache.FindLODNode(code, depth, found), S_OK);
        EXPECT_EQ(found, id);
        first += count;
        lastDepth = depth;
        lastCode = code;
    }
    EXPECT_EQ(first, block.entries.size());
}

struct BuildCase {
    const char* name;
    zubpc::CoordinateSystem system;
    uint64_t points;
    uint64_t leafPoints;
    uint32_t nodeCap;
    uint64_t maxBuilderBytes;  // 0: the default
};

class LodBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(LodBuild, BlockColumnsAndTreeAreConsistent) {
    const BuildCase& c = GetParam();
    zubtest::TempDir dir;
    LodTestCloud cloud(dir.path(), c.system, c.points, c.leafPoints);
    cloud.AddColumn("DEF_COLOR", 4, 3);
    cloud.AddColumn("NORMALS", 12, 9);
    cloud.GetSettings().SetMaxLODNodePoints(c.nodeCap);
    if (c.maxBuilderBytes) cloud.GetSettings().SetMaxBuilderBytes(c.maxBuilderBytes);
    CountingObserver observer;
    ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
    ZubPCUpdItrLODPayload payload;
    ASSERT_EQ(cache.BuildIteration(0, payload, &observer), S_OK);
    const uint64_t budget = ZubPCLODBuilder::ComputeBudget(cloud.GetSettings(), c.points);
    EXPECT_EQ(cache.GetPointCount(), budget);
    EXPECT_EQ(payload.offset, 0u);
    EXPECT_EQ(payload.endOffset, 66u + 16 * budget);
    const BuiltBlock block = ReadBlock(cloud, payload);
    EXPECT_EQ(block.head.header, cache.GetHeader());
    EXPECT_EQ(block.head.header.pointSize, c.system == zubpc::DOUBLE_PRECISION ? 28u : 16u);
    EXPECT_GT(block.head.chunk.spacing, 0.0);
    EXPECT_EQ(block.head.chunk.origin[0], 50.0);
    ExpectWellFormed(cache, block, ZubPCLODBuilder::NodePointCap(cloud.GetSettings()), ZubPCLODBuilder::SplitDepthLimit(cloud.GetSettings()));
    ExpectPositionsMatch(cloud, cache, block, c.system == zubpc::DOUBLE_PRECISION);
    ExpectColumnsMatch(cloud, cache, block, "DEF_COLOR", 4, 3);
    ExpectColumnsMatch(cloud, cache, block, "NORMALS", 12, 9);

    // Coarse before fine: no point of a deeper node covers more than the root's points do.
    double rootSmall = 0, rootLarge = 0;
    ASSERT_EQ(cache.GetLODNodeCoverageRadii(0, rootSmall, rootLarge), S_OK);
    for (uint32_t id = 1; id < cache.GetLODCount(); ++id) {
        double small = 0, large = 0;
        ASSERT_EQ(cache.GetLODNodeCoverageRadii(id, small, large), S_OK);
        EXPECT_LE(large, rootSmall) << id;
    }
    // The scratch streams are gone.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("DEF_T_COV_RADII"), std::string::npos);
    // What the observer saw.
    const std::vector<uint32_t> steps = {30, 31, 31, 33, 34, 35, 36};
    EXPECT_EQ(observer.steps, steps);
    EXPECT_EQ(observer.totals[30], c.points);
    EXPECT_EQ(observer.totals[33], budget);
    EXPECT_EQ(observer.updates[0].load(), c.points);

    // A fresh cache reads the same tree back.
    ZubPCLODNodeCacheImpl reader(cloud, cloud.Repo(), &cloud.Lod());
    ASSERT_EQ(reader.LoadIteration(payload, true), S_OK);
    ASSERT_EQ(reader.WaitUntilReady(), S_OK);
    ASSERT_EQ(reader.GetLODCount(), cache.GetLODCount());
    for (uint32_t id = 0; id < cache.GetLODCount(); ++id) {
        double a[3], b[3], c2[3], d[3];
        ASSERT_EQ(reader.GetLODNodeBoundingBox(id, a, b), S_OK);
        ASSERT_EQ(cache.GetLODNodeBoundingBox(id, c2, d), S_OK);
        EXPECT_EQ(std::vector<double>(a, a + 3), std::vector<double>(c2, c2 + 3));
        EXPECT_EQ(std::vector<double>(b, b + 3), std::vector<double>(d, d + 3));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LodBuild,
    ::testing::Values(BuildCase{"single_float", zubpc::SINGLE_PRECISION, 20000, 1000, 700, 0},
                      BuildCase{"double_many_leaves", zubpc::DOUBLE_PRECISION, 30000, 300, 900, 0},
                      // 64 KiB of budget: cursors of a few records, columns in batches.
                      BuildCase{"batch_mode_small_budget", zubpc::SINGLE_PRECISION, 70000, 2000, 5000, 0x10000},
                      BuildCase{"one_leaf_root_only", zubpc::DOUBLE_PRECISION, 5000, 5000, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One worker and several build the same block, nodes and columns, on trees that split, leaves that
// finish at the depth limit, buffers of a few records and a selection stopped by the radius.
struct WorkerCase {
    const char* name;
    zubpc::CoordinateSystem system;
    uint32_t nodeCap;
    uint64_t maxBuilderBytes;  // 0: the default
    uint32_t maxLODLevel;      // 0: the default
    float coverageRadius;
    double grid = 0.0;  // above 0: points snapped to a grid, many radii equal across leaves
};

class LodWorkers : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(LodWorkers, OneWorkerAndManyBuildTheSameStreams) {
    const WorkerCase& c = GetParam();
    std::map<std::string, std::vector<uint8_t>> streams[2];
    uint32_t nodes[2] = {0, 0};
    const int workers[2] = {1, 6};
    for (int run = 0; run < 2; ++run) {
        zubtest::TempDir dir;
        LodTestCloud cloud(dir.path(), c.system, 60000, 400, 11, c.grid);
        cloud.AddColumn("DEF_COLOR", 4, 3);
        cloud.GetSettings().SetMaxLODNodePoints(c.nodeCap);
        if (c.maxBuilderBytes) cloud.GetSettings().SetMaxBuilderBytes(c.maxBuilderBytes);
        if (c.maxLODLevel) cloud.GetSettings().SetMaxLODLevel(c.maxLODLevel);
        cloud.GetSettings().SetLODCoverageRadius(c.coverageRadius);
        ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
        ZubPCUpdItrLODPayload payload;
        tbb::task_arena arena(workers[run]);
        HRESULT hr = E_FAIL;
        arena.execute([&] { hr = cache.BuildIteration(0, payload, nullptr); });
        ASSERT_EQ(hr, S_OK);
        nodes[run] = cache.GetLODCount();
        for (const char* name : {"DEF_OCTREE_LOD_V5", "DEF_OCTREE_LOD_NODES_0", "DEF_POSITION_LOD_0", "DEF_COLOR_LOD_0"})
            streams[run][name] = zubtest::ReadWholeStream(cloud.Repo(), name);
    }
    EXPECT_GT(nodes[0], 9u);  // deeper than the root's children
    EXPECT_EQ(nodes[0], nodes[1]);
    for (const auto& [name, bytes] : streams[0]) {
        EXPECT_FALSE(bytes.empty()) << name;
        EXPECT_TRUE(bytes == streams[1][name]) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LodWorkers,
    ::testing::Values(WorkerCase{"deep_tree", zubpc::SINGLE_PRECISION, 300, 0, 0, -1.0f},
                      WorkerCase{"leaves_finish_at_the_depth_limit", zubpc::SINGLE_PRECISION, 40, 0, 4, -1.0f},
                      // 64 KiB: records in streams, cursors and buffers of a few records.
                      WorkerCase{"small_budget", zubpc::SINGLE_PRECISION, 300, 0x10000, 0, -1.0f},
                      WorkerCase{"double_stopped_by_radius", zubpc::DOUBLE_PRECISION, 300, 0, 0, 1.5f},
                      // Equal radii in many leaves: the order between leaves decides the ties.
                      WorkerCase{"equal_radii_on_a_grid", zubpc::SINGLE_PRECISION, 300, 0, 0, -1.0f, 2.5}),
    [](const auto& info) { return std::string(info.param.name); });

// The columns are gathered from the entries kept in memory or, past a quarter of the budget, from
// the block read back; the budget decides only that and the batches' sizes, never a stored byte.
TEST(LodBuilder, KeptOrReadBackEntriesBuildTheSameStreams) {
    const uint64_t budgets[] = {
        0,        // the default: the entries are kept, a batch for each share of the threads
        2 << 20,  // above a quarter of it: the entries are read back, batches as large as the default's
        1 << 20,  // read back, batches cut by their share of the budget
        0x10000,  // read back, batches of one entry
    };
    std::map<std::string, std::vector<uint8_t>> first;
    for (const uint64_t budget : budgets) {
        zubtest::TempDir dir;
        LodTestCloud cloud(dir.path(), zubpc::SINGLE_PRECISION, 60000, 400, 11);
        cloud.AddColumn("DEF_COLOR", 4, 3);
        cloud.GetSettings().SetMaxLODNodePoints(300);
        if (budget) cloud.GetSettings().SetMaxBuilderBytes(budget);
        ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
        ZubPCUpdItrLODPayload payload;
        tbb::task_arena arena(6);
        HRESULT hr = E_FAIL;
        arena.execute([&] { hr = cache.BuildIteration(0, payload, nullptr); });
        ASSERT_EQ(hr, S_OK) << budget;
        std::map<std::string, std::vector<uint8_t>> streams;
        for (const char* name : {"DEF_OCTREE_LOD_V5", "DEF_OCTREE_LOD_NODES_0", "DEF_POSITION_LOD_0", "DEF_COLOR_LOD_0"})
            streams[name] = zubtest::ReadWholeStream(cloud.Repo(), name);
        if (first.empty()) {
            first = streams;
            ExpectColumnsMatch(cloud, cache, ReadBlock(cloud, payload), "DEF_COLOR", 4, 3);
            continue;
        }
        for (const auto& [name, bytes] : first) EXPECT_TRUE(bytes == streams[name]) << name << " at " << budget;
    }
}

// The merge's cursors read held records where they lie and records in temporary streams chunk by
// chunk; with one worker (a single merge) or several (groups of leaves merged ahead of the tree)
// both ways select the very same points, on points snapped to a grid whose equal radii in many
// leaves leave the order to the leaves.
TEST(LodBuilder, RecordsReadInPlaceOrFromStreamsBuildTheSameStreams) {
    struct Run {
        uint64_t maxBuilderBytes;  // 0: the default, which holds the records; 1 MiB: streams
        int workers;
    };
    const Run runs[] = {{0, 1}, {0, 2}, {0, 6}, {1 << 20, 1}, {1 << 20, 6}};
    for (const zubpc::CoordinateSystem system : {zubpc::SINGLE_PRECISION, zubpc::DOUBLE_PRECISION}) {
        std::map<std::string, std::vector<uint8_t>> first;
        for (const Run& run : runs) {
            SCOPED_TRACE(::testing::Message() << "system " << system << ", budget " << run.maxBuilderBytes << ", "
                                              << run.workers << " workers");
            zubtest::TempDir dir;
            LodTestCloud cloud(dir.path(), system, 60000, 400, 12, 2.5);
            cloud.AddColumn("DEF_COLOR", 4, 3);
            cloud.GetSettings().SetMaxLODNodePoints(300);
            if (run.maxBuilderBytes) cloud.GetSettings().SetMaxBuilderBytes(run.maxBuilderBytes);
            ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
            ZubPCLODBuilder builder(cloud, cache);
            ZubPCUpdItrLODPayload payload;
            tbb::task_arena arena(run.workers);
            HRESULT hr = E_FAIL;
            arena.execute([&] { hr = builder.Run(0, payload, nullptr); });
            ASSERT_EQ(hr, S_OK);
            // A single merge over held records buffers none of them.
            if (run.workers == 1) {
                EXPECT_EQ(builder.GetPeakCursorBytes() == 0, run.maxBuilderBytes == 0);
            }
            std::map<std::string, std::vector<uint8_t>> streams;
            for (const char* name : {"DEF_OCTREE_LOD_V5", "DEF_OCTREE_LOD_NODES_0", "DEF_POSITION_LOD_0", "DEF_COLOR_LOD_0"})
                streams[name] = zubtest::ReadWholeStream(cloud.Repo(), name);
            if (first.empty()) {
                EXPECT_GT(cache.GetLODCount(), 9u);  // deeper than the root's children
                ExpectColumnsMatch(cloud, cache, ReadBlock(cloud, payload), "DEF_COLOR", 4, 3);
                first = streams;
                continue;
            }
            for (const auto& [name, bytes] : first) {
                EXPECT_FALSE(bytes.empty()) << name;
                EXPECT_TRUE(bytes == streams[name]) << name;
            }
        }
    }
}

TEST(LodBuilder, BudgetsAsComputed) {
    struct Case {
        uint32_t lodPoints, percentage, maxLODPoints;
        uint64_t n, expected;
    };
    const Case cases[] = {
        {0, 10, 0, 100000, 65536},       // at least a page
        {0, 10, 0, 10000000, 1000000},   // a tenth
        {0, 10, 500000, 10000000, 500000},
        {0, 10, 0, 30000, 30000},        // a cloud smaller than a page: all of it
        {0, 0, 0, 10000000, 500000},     // 5 % when no percentage is set
        {70000, 10, 0, 50000, 50000},    // a fixed count, never above the cloud
        {70000, 10, 0, 900000, 70000},
        {0, 100, 0, 1ull << 33, (0xFFFFFFFFull - 66) / 16},  // a block stays readable
    };
    for (const Case& c : cases) {
        ZubPointCloudSettings s;
        s.SetLODPoints(c.lodPoints);
        s.SetLODPercentage(c.percentage);
        s.SetMaxLODPoints(c.maxLODPoints);
        EXPECT_EQ(ZubPCLODBuilder::ComputeBudget(s, c.n), c.expected) << c.n;
    }
    ZubPointCloudSettings s;
    EXPECT_EQ(ZubPCLODBuilder::NodePointCap(s), 131072u);
    s.SetMaxLODNodePoints(9);
    EXPECT_EQ(ZubPCLODBuilder::NodePointCap(s), 9u);
    EXPECT_EQ(ZubPCLODBuilder::SplitDepthLimit(s), 8);
    s.SetMaxLODLevel(40);
    EXPECT_EQ(ZubPCLODBuilder::SplitDepthLimit(s), 9);  // deeper codes do not fit the prefix
    s.SetMaxLODLevel(-1);
    EXPECT_EQ(ZubPCLODBuilder::SplitDepthLimit(s), 9);
}

TEST(LodBuilder, MemoryBoundsOfTheMergeAndTheWriter) {
    EXPECT_EQ(ZubPCLODBuilder::CursorChunk(2400, 24, 9), 10u);
    EXPECT_EQ(ZubPCLODBuilder::CursorChunk(10, 24, 9), 1u);
    EXPECT_EQ(ZubPCLODBuilder::EntryChunk(1000, 200), 1u);   // not above 8 P
    EXPECT_EQ(ZubPCLODBuilder::EntryChunk(1600, 100), 50u);  // (1600 - 800) / 16
    EXPECT_EQ(ZubPCLODBuilder::EntryChunk(1u << 30, 100), 100u);

    zubtest::TempDir dir;
    LodTestCloud cloud(dir.path(), zubpc::SINGLE_PRECISION, 40000, 500, 3);
    const uint64_t budgetBytes = 1u << 20;
    cloud.GetSettings().SetMaxBuilderBytes(budgetBytes);
    cloud.GetSettings().SetMaxLODNodePoints(2000);
    ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
    ZubPCLODBuilder builder(cloud, cache);
    ZubPCUpdItrLODPayload payload;
    ASSERT_EQ(builder.Run(0, payload, nullptr), S_OK);
    // The cursors share a quarter of the budget, at least one record each.
    EXPECT_LE(builder.GetPeakCursorBytes(), budgetBytes / 4 + 24 * 500);
    EXPECT_LE(builder.GetPeakEntryBytes() + 8 * cache.GetPointCount(), budgetBytes);
    EXPECT_EQ(builder.GetTemporaryBytes(), 40000u * 24);

    // Cursors that reread their leaves chunk by chunk select what cursors holding a whole leaf do.
    zubtest::TempDir wideDir;
    LodTestCloud wide(wideDir.path(), zubpc::SINGLE_PRECISION, 40000, 500, 3);
    wide.GetSettings().SetMaxLODNodePoints(2000);
    ZubPCLODNodeCacheBuilder wideCache(wide, wide.Repo(), &wide.Lod());
    ZubPCLODBuilder wideBuilder(wide, wideCache);
    ZubPCUpdItrLODPayload widePayload;
    ASSERT_EQ(wideBuilder.Run(0, widePayload, nullptr), S_OK);
    ASSERT_EQ(wideCache.GetLODCount(), cache.GetLODCount());
    ASSERT_EQ(wideCache.GetPointCount(), cache.GetPointCount());
    for (uint32_t id = 0; id < cache.GetLODCount(); ++id) {
        uint64_t first[2], code[2];
        uint32_t count[2];
        int32_t depth[2];
        std::vector<uint8_t> values[2];
        const ZubPCLODNodeCacheBuilder* caches[2] = {&cache, &wideCache};
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(caches[k]->GetLODNodePointRange(id, first[k], count[k]), S_OK);
            ASSERT_EQ(caches[k]->GetLODNodeMortonAndDepth(id, code[k], depth[k]), S_OK);
            uint32_t n = 0;
            ASSERT_EQ(caches[k]->GetLODNodePositionAndColor(id, n, values[k]), S_OK);
        }
        EXPECT_EQ(first[0], first[1]) << id;
        EXPECT_EQ(count[0], count[1]) << id;
        EXPECT_EQ(code[0], code[1]) << id;
        EXPECT_EQ(depth[0], depth[1]) << id;
        EXPECT_EQ(values[0], values[1]) << id;
    }
}

TEST(LodBuilder, SpacingIsTheTenthRadiusAtHalfThePoints) {
    using S = ZubPCLODBuilder::LeafStatistic;
    EXPECT_EQ(ZubPCLODBuilder::ComputeSpacing({{10, 3.0f}, {10, 1.0f}, {10, 2.0f}}, 30), 2.0);
    EXPECT_EQ(ZubPCLODBuilder::ComputeSpacing({{100, 5.0f}, {1, 1.0f}}, 101), 5.0);
    EXPECT_EQ(ZubPCLODBuilder::ComputeSpacing(std::vector<S>{}, 10), 0.0);
}

TEST(LodBuilder, NodesAtTheDepthLimitNeverSplit) {
    zubtest::TempDir dir;
    LodTestCloud cloud(dir.path(), zubpc::SINGLE_PRECISION, 20000, 1000, 4);
    cloud.GetSettings().SetMaxLODNodePoints(50);
    cloud.GetSettings().SetMaxLODLevel(3);  // splits stop at depth 1
    ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
    ZubPCUpdItrLODPayload payload;
    ASSERT_EQ(cache.BuildIteration(0, payload, nullptr), S_OK);
    EXPECT_EQ(cache.GetDepth(), 3);
    EXPECT_LE(cache.GetLODCount(), 1u + 8 + 64);
    // A leaf whose record meets a full node at the limit stops contributing: far fewer points
    // than the budget, and no node past its cap or below depth 1.
    EXPECT_LE(cache.GetPointCount(), 73u * 50);
    EXPECT_LT(cache.GetPointCount(), ZubPCLODBuilder::ComputeBudget(cloud.GetSettings(), 20000));
    for (uint32_t id = 0; id < cache.GetLODCount(); ++id) {
        uint64_t code = 0, first = 0;
        int32_t depth = 0;
        uint32_t count = 0;
        ASSERT_EQ(cache.GetLODNodeMortonAndDepth(id, code, depth), S_OK);
        ASSERT_EQ(cache.GetLODNodePointRange(id, first, count), S_OK);
        EXPECT_LE(depth, 1);
        EXPECT_LE(count, 50u);
        if (depth < 1) {  // a node splits only once it is full
            EXPECT_EQ(count, 50u);
        }
    }
}

TEST(LodBuilder, PositiveCoverageRadiusStopsTheSelection) {
    zubtest::TempDir dir;
    LodTestCloud cloud(dir.path(), zubpc::DOUBLE_PRECISION, 20000, 1000, 5);
    cloud.GetSettings().SetLODCoverageRadius(2.0f);
    ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
    ZubPCUpdItrLODPayload payload;
    ASSERT_EQ(cache.BuildIteration(0, payload, nullptr), S_OK);
    EXPECT_LT(cache.GetPointCount(), 20000u);
    EXPECT_GT(cache.GetPointCount(), 0u);
    double small = 0, large = 0;
    ASSERT_EQ(cache.GetLODNodeCoverageRadii(0, small, large), S_OK);
    EXPECT_LE(small, 2.0);  // the first record at or below the threshold is still taken
    // ... and only that one: without the threshold one more point would have been chosen.
    zubtest::TempDir dir2;
    LodTestCloud again(dir2.path(), zubpc::DOUBLE_PRECISION, 20000, 1000, 5);
    again.GetSettings().SetLODPoints(cache.GetPointCount() + 1);
    ZubPCLODNodeCacheBuilder more(again, again.Repo(), &again.Lod());
    ASSERT_EQ(more.BuildIteration(0, payload, nullptr), S_OK);
    double small2 = 0, large2 = 0;
    ASSERT_EQ(more.GetLODNodeCoverageRadii(0, small2, large2), S_OK);
    EXPECT_LT(small2, small);
    EXPECT_LE(small2, 2.0);
}

TEST(LodBuilder, FailuresOfARun) {
    zubtest::TempDir dir;
    {
        LodTestCloud cloud(dir.path(), zubpc::SINGLE_PRECISION, 1000, 100, 6);
        cloud.leaves.clear();
        ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
        ZubPCUpdItrLODPayload payload;
        EXPECT_EQ(cache.BuildIteration(0, payload, nullptr), E_UNEXPECTED);
    }
    {
        LodTestCloud cloud(dir.path(), zubpc::SINGLE_PRECISION, 1000, 100, 6);
        cloud.leaves.push_back({1000, 0});  // an empty leaf
        ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
        ZubPCUpdItrLODPayload payload;
        EXPECT_EQ(cache.BuildIteration(0, payload, nullptr), ZUBPCLOD_E_INVALID_NODE);
    }
    {
        LodTestCloud cloud(dir.path(), zubpc::SINGLE_PRECISION, 1000, 100, 6);
        ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), nullptr);
        ZubPCUpdItrLODPayload payload;
        EXPECT_EQ(cache.BuildIteration(0, payload, nullptr), ZUBPCLOD_E_FILE_NOT_FOUND);
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("DEF_T_COV_RADII"), std::string::npos);
}

TEST(LodNodeCacheBuilder, FillFailsForAMissingCompanionAndSkipsAMissingSource) {
    zubtest::TempDir dir;
    LodTestCloud cloud(dir.path(), zubpc::SINGLE_PRECISION, 3000, 500, 7);
    ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
    ZubPCUpdItrLODPayload payload;
    ASSERT_EQ(cache.BuildIteration(0, payload, nullptr), S_OK);
    EXPECT_EQ(cache.UpdateIteration(payload, {"NOT_THERE"}), ZUBPCLOD_E_FILE_NOT_FOUND);
    EXPECT_EQ(cache.UpdateIteration(payload, {"DEF_POSITION"}), S_OK);
    ASSERT_EQ(cloud.RemoveMetaDataContainer("DEF_POSITION"), S_OK);
    EXPECT_EQ(cache.UpdateIteration(payload, {"DEF_POSITION"}), S_OK);  // its companion stays, unwritten
}

TEST(LodNodeCacheBuilder, RegisterMetadataFillsTheCurrentIterationsCompanion) {
    zubtest::TempDir dir;
    LodTestCloud cloud(dir.path(), zubpc::SINGLE_PRECISION, 3000, 500, 8);
    ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
    EXPECT_EQ(cache.RegisterMetadata("X", nullptr), S_FALSE);  // nothing built yet
    ZubPCUpdItrLODPayload payload;
    ASSERT_EQ(cache.BuildIteration(0, payload, nullptr), S_OK);
    cloud.AddColumn("LATE", 2, 1);
    // Without versions there is nothing to fill.
    EXPECT_EQ(cache.RegisterMetadata("LATE", "\x05\x06"), S_OK);
    ZubPCMetaDataContainer* companion = nullptr;
    EXPECT_EQ(cache.GetLODMetaDataContainer("LATE", companion), ZUBPCLOD_E_INVALID_LOD_METADATA_CONTAINER);
}

}  // namespace

namespace {

// A column that counts the reads made through it and every clone of it.
class CountingColumn : public ZubPCStaticMetaDataContainer {
public:
    CountingColumn(ZubPCIDataRepository* repo, std::shared_ptr<std::atomic<int>> reads)
        : ZubPCStaticMetaDataContainer(repo), m_reads(std::move(reads)) {}
    ZubPCContainer* Clone() const override { return new CountingColumn(*this); }
    HRESULT Read(void* destination, uint64_t count) override {
        ++*m_reads;
        return ZubPCStaticMetaDataContainer::Read(destination, count);
    }

private:
    CountingColumn(const CountingColumn& other) = default;
    std::shared_ptr<std::atomic<int>> m_reads;
};

struct ReadCase {
    const char* name;
    uint64_t points;
    uint32_t lodPoints;
    int expectedReads;
};

class LodColumnReads : public ::testing::TestWithParam<ReadCase> {};

// Runs of close source indices are read at once; short runs value by value.
TEST_P(LodColumnReads, RunsDecideTheReads) {
    const ReadCase& c = GetParam();
    zubtest::TempDir dir;
    LodTestCloud cloud(dir.path(), zubpc::SINGLE_PRECISION, c.points, 500, 31);
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto column = std::make_unique<CountingColumn>(&cloud.Repo(), reads);
    ZubPCStaticMetaDataContainerChunkHeader h;
    h.dataSize = 4;
    h.nameLength = 5;
    column->Load(h, "COUNT", nullptr);
    std::vector<uint32_t> values(c.points);
    for (uint64_t i = 0; i < c.points; ++i) values[i] = static_cast<uint32_t>(i * 3 + 1);
    column->Seek(0);
    ASSERT_EQ(column->Write(values.data(), c.points), S_OK);
    ASSERT_EQ(column->Flush(), S_OK);
    ASSERT_EQ(cloud.AddMetaDataContainer(std::move(column), true), S_OK);
    cloud.GetSettings().SetLODPoints(c.lodPoints);
    ZubPCLODNodeCacheBuilder cache(cloud, cloud.Repo(), &cloud.Lod());
    ZubPCUpdItrLODPayload payload;
    ASSERT_EQ(cache.BuildIteration(0, payload, nullptr), S_OK);
    *reads = 0;
    ASSERT_EQ(cache.UpdateIteration(payload, {"COUNT"}), S_OK);
    EXPECT_EQ(reads->load(), c.expectedReads) << c.name;
    const auto lod = zubtest::ReadWholeStream(cloud.Repo(), "COUNT_LOD_0");
    const BuiltBlock block = ReadBlock(cloud, payload);
    for (const auto& e : block.entries) {
        uint64_t first = 0;
        uint32_t count = 0;
        ASSERT_EQ(cache.GetLODNodePointRange(e.nodeId, first, count), S_OK);
        uint32_t v;
        std::memcpy(&v, &lod[(first + e.rank) * 4], 4);
        EXPECT_EQ(v, values[e.sourceIndex]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LodColumnReads,
    ::testing::Values(ReadCase{"every_point_one_run", 1000, 0, 1},      // sources 0 .. 999: one read
                      ReadCase{"five_points_one_by_one", 100000, 5, 5}),  // a run of 5 is read value by value
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
