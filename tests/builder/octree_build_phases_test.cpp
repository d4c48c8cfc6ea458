// The phases of an octree build on real repositories: sizing, chunk sort and merge, duplicate
// removal, subdivision, metadata columns and the accelerator table.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "builder/accel_node_record.h"
#include "builder/node_cache_seam.h"
#include "builder/point_moments.h"
#include "builder/sort_workspace.h"
#include "cloud/accelerator_impl.h"
#include "cloud/point_cloud.h"
#include "core/accelerator_container.h"
#include "core/byte_io.h"
#include "core/content_manager.h"
#include "core/observers.h"
#include "core/overwrite_guard.h"
#include "core/update_iteration_cache.h"
#include "core/update_iteration_container.h"
#include "core/update_records.h"
#include "octbuild_test_support.h"

using namespace octbuild_test;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

template <typename T>
T PositionOf(const char* record, int axis) {
    T v;
    std::memcpy(&v, record + axis * sizeof(T), sizeof(T));
    return v;
}
uint32_t U32At(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
template <typename V>
V FieldAt(const char* record, size_t offset) {
    V v;
    std::memcpy(&v, record + offset, sizeof(V));
    return v;
}

void Put64(std::vector<char>& raw, size_t at, uint64_t v) { std::memcpy(raw.data() + at, &v, 8); }

// The raw records stably sorted by (code, x, y, z): what "SORTED" must hold, byte for byte.
template <typename T>
std::vector<char> StableSorted(const ZubPCOctreeBuilder<T>& b, const std::vector<char>& raw) {
    const uint32_t rs = Cloud<T>::kRecordSize;
    const uint64_t n = raw.size() / rs;
    std::vector<uint64_t> index(n), codes(n);
    std::iota(index.begin(), index.end(), 0);
    for (uint64_t i = 0; i < n; ++i) codes[i] = b.GetRecordCode(raw.data() + i * rs);
    std::stable_sort(index.begin(), index.end(), [&](uint64_t a, uint64_t c) {
        if (codes[a] != codes[c]) return codes[a] < codes[c];
        for (int axis = 0; axis < 3; ++axis) {
            const T pa = PositionOf<T>(raw.data() + a * rs, axis), pc = PositionOf<T>(raw.data() + c * rs, axis);
            if (pa != pc) return pa < pc;
        }
        return false;
    });
    std::vector<char> out(raw.size());
    for (uint64_t i = 0; i < n; ++i) std::memcpy(out.data() + i * rs, raw.data() + index[i] * rs, rs);
    return out;
}

// Points on a coarse lattice, so that many share a position (and a code) but not their id.
Cloud<float> LatticeCloud(uint64_t n, uint32_t seed, int cells) {
    Cloud<float> c;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> cell(0, cells - 1);
    for (uint64_t i = 0; i < n; ++i)
        c.Add(static_cast<float>(cell(rng)) * 0.5f, static_cast<float>(cell(rng)) * 0.25f,
              static_cast<float>(cell(rng)), static_cast<uint32_t>(rng()));
    return c;
}

TEST(BuildSizing, FollowsTheThreadRuleAndKeepsWorkspacesInTheBudget) {
    struct Case {
        uint32_t recordSize;
        uint64_t points;
        uint64_t maxBytes;
        unsigned processors;
        uint32_t threads;
        uint64_t pointsPerChunk;
        uint32_t chunkCount;
        uint64_t lastChunkPoints;
    };
    const Case cases[] = {
        // A small cloud: one chunk on one thread.
        {16, 1000, 4ull << 30, 8, 1, 1000, 1, 0},
        // 50 million 28-byte records with the default budget: every processor sorts a chunk.
        {28, 50000000, 4ull << 30, 15, 15, 3333333, 16, 5},
        // The same out of core with a quarter of the data as budget: each chunk and its workspace fit.
        {28, 50000000, 350000000, 15, 15, 416666, 121, 80},
        // A cloud of a few chunks of the smallest size that is worth a thread of its own.
        {16, 3u << 20, 4ull << 30, 15, 3, 1u << 20, 3, 0},
        // A remainder gives a short last chunk.
        {20, 1000, 20 * 250 * 2, 4, 1, 250, 4, 0},
        {20, 1001, 20 * 250 * 2, 4, 1, 250, 5, 1},
    };
    for (const auto& c : cases) {
        ZubPCBuildSizing s;
        ASSERT_EQ(ComputeBuildSizing(c.recordSize, c.points, c.maxBytes, c.processors, s), S_OK) << c.points;
        EXPECT_EQ(s.threads, c.threads) << c.points;
        EXPECT_EQ(s.pointsPerChunk, c.pointsPerChunk) << c.points;
        EXPECT_EQ(s.chunkCount, c.chunkCount) << c.points;
        EXPECT_EQ(s.lastChunkPoints, c.lastChunkPoints) << c.points;
        // Chunk buffers and workspaces in flight stay within the budget.
        EXPECT_LE(2 * s.threads * s.pointsPerChunk * c.recordSize, s.budget) << c.points;
    }
}

TEST(BuildSizing, RefusesBudgetsTooSmallToSort) {
    struct Case {
        uint32_t recordSize;
        uint64_t points;
        uint64_t maxBytes;
    };
    const Case cases[] = {
        {16, 1000, 8},     // no whole record per chunk
        {16, 1000, 64},    // 500 chunks, a merge batch of 2 records: no record per chunk
        {0, 1000, 1 << 20},
        {16, 0, 1 << 20},
    };
    for (const auto& c : cases) {
        ZubPCBuildSizing s;
        EXPECT_EQ(ComputeBuildSizing(c.recordSize, c.points, c.maxBytes, 4, s), ZUBPCBUILDER_E_CHUNKSORT) << c.maxBytes;
    }
}

// The workspace's sort of keys and its gather, on record sizes of every alignment, in pieces that
// end anywhere.
TEST(SortWorkspace, SortsRecordsOfAnySizeStablyByTheKey) {
    const morton::MortonFunctorWithSeed<uint64_t, float> functor(0, 8, 0, 8, 0, 8, 0, 0xFFFFFFFFu);
    const ZubPCRecordOrder<float> order(functor, 0);
    for (uint32_t rs : {12u, 13u, 28u, 45u}) {
        const uint64_t n = 3001;
        std::vector<char> records(n * rs, 0);
        std::mt19937 rng(rs);
        for (uint64_t i = 0; i < n; ++i) {
            const float p[3] = {static_cast<float>(rng() % 8), static_cast<float>(rng() % 2) * 0.5f, 1.0f};
            std::memcpy(records.data() + i * rs, p, sizeof(p));
            for (uint32_t b = 12; b < rs; ++b) records[i * rs + b] = static_cast<char>((i >> (8 * ((b - 12) % 4))) & 0xFF);
        }
        std::vector<uint64_t> index(n);
        std::iota(index.begin(), index.end(), 0);
        std::stable_sort(index.begin(), index.end(), [&](uint64_t a, uint64_t b) {
            const char* ra = records.data() + a * rs;
            const char* rb = records.data() + b * rs;
            return order.Before(order.Code(ra), ra, order.Code(rb), rb);
        });
        std::vector<char> expected(n * rs);
        for (uint64_t i = 0; i < n; ++i) std::memcpy(expected.data() + i * rs, records.data() + index[i] * rs, rs);
        ZubPCSortWorkspace workspace(rs, n);
        workspace.SortKeys(records.data(), n, order);
        ASSERT_EQ(workspace.Count(), n);
        std::vector<char> sorted(n * rs);
        for (uint64_t first = 0; first < n; first += 700)
            workspace.Gather(records.data(), first, std::min<uint64_t>(700, n - first), sorted.data() + first * rs);
        EXPECT_TRUE(sorted == expected) << rs;
        EXPECT_EQ(std::memcmp(workspace.SortedRecord(records.data(), n - 1), expected.data() + (n - 1) * rs, rs), 0) << rs;
    }
}

class ChunkSortAndMerge : public ::testing::Test {};

// A million records with a budget of a few MiB: many chunks, the short one last, the merge equal to
// a stable sort of the raw records whatever the thread count.
TEST_F(ChunkSortAndMerge, SortedIsTheStableOrderOfTheRawRecordsForAnyThreadCount) {
    const Cloud<float> cloud = LatticeCloud(1000003, 7, 300);
    std::vector<char> first;
    for (uint32_t threads : {1u, 8u}) {
        PhaseRun<float> run;
        ASSERT_EQ(run.Prepare(cloud, 4 * kMiB, {}), S_OK);
        ASSERT_GT(run.sizing.chunkCount, 4u);
        ASSERT_NE(run.sizing.lastChunkPoints, 0u);
        ASSERT_EQ(run.builder->SortChunks(run.sizing.chunkCount, run.sizing.pointsPerChunk, run.sizing.lastChunkPoints,
                                          threads),
                  S_OK);
        EXPECT_FALSE(run.HasTemporary("T_RAWDATA"));
        const uint32_t rs = Cloud<float>::kRecordSize;
        for (uint32_t n = 0; n < run.sizing.chunkCount; ++n) {
            const auto chunk = run.ReadStream("T_SORTED_" + std::to_string(n), true);
            const bool last = n + 1 == run.sizing.chunkCount;
            EXPECT_EQ(chunk.size(), (last ? run.sizing.lastChunkPoints : run.sizing.pointsPerChunk) * rs) << n;
            // Chunks are numbered in input order: each is the stable sort of its slice of the input.
            const uint64_t from = uint64_t{n} * run.sizing.pointsPerChunk * rs;
            const std::vector<char> slice(cloud.bytes.begin() + from, cloud.bytes.begin() + from + chunk.size());
            EXPECT_TRUE(chunk == StableSorted(*run.builder, slice)) << n;
        }
        ASSERT_EQ(run.builder->MergeChunks(run.sizing.budget, run.sizing.chunkCount, run.sizing.lastChunkPoints,
                                           run.sizing.pointsPerChunk),
                  S_OK);
        const auto sorted = run.ReadSorted();
        ASSERT_EQ(sorted.size(), cloud.bytes.size());
        EXPECT_TRUE(sorted == StableSorted(*run.builder, cloud.bytes));
        if (first.empty())
            first = sorted;
        else
            EXPECT_TRUE(first == sorted);
    }
}

// The order itself, and the stability of the sort below and above the insertion limit.
TEST_F(ChunkSortAndMerge, OrdersByCodeThenXYZAndKeepsEqualRecordsInTheirOrder) {
    for (uint64_t n : {5ull, 31ull, 32ull, 33ull, 1000ull}) {
        Cloud<double> cloud;
        std::mt19937 rng(static_cast<uint32_t>(n));
        for (uint64_t i = 0; i < n; ++i)
            cloud.Add(static_cast<double>(rng() % 4), static_cast<double>(rng() % 3) * 1e-9, 0.5, 0);
        PhaseRun<double> run;
        ASSERT_EQ(run.Prepare(cloud, 1ull << 30, {}), S_OK);
        ASSERT_EQ(run.SortAndMerge(1), S_OK);
        const auto sorted = run.ReadSorted();
        ASSERT_TRUE(sorted == StableSorted(*run.builder, cloud.bytes)) << n;
        const uint32_t rs = Cloud<double>::kRecordSize;
        for (uint64_t i = 1; i < n; ++i) {
            const char* a = sorted.data() + (i - 1) * rs;
            const char* b = sorted.data() + i * rs;
            const uint64_t ca = run.builder->GetRecordCode(a), cb = run.builder->GetRecordCode(b);
            ASSERT_LE(ca, cb);
            if (ca == cb && PositionOf<double>(a, 0) == PositionOf<double>(b, 0) &&
                PositionOf<double>(a, 1) == PositionOf<double>(b, 1)) {
                EXPECT_LT(U32At(a + 28), U32At(b + 28));  // equal records keep their input order
            }
        }
    }
}

TEST_F(ChunkSortAndMerge, OriginTransformMovesThePositionsBeforeSorting) {
    Cloud<double> cloud;
    cloud.Add(100, 200, 300, 1);
    cloud.Add(102, 204, 308, 2);
    PhaseRun<double> run;
    ZubPCBuildParameters p;
    p.transformOrigin = true;
    ASSERT_EQ(run.Prepare(cloud, 1ull << 30, p), S_OK);
    EXPECT_DOUBLE_EQ(run.builder->GetBoxMin()[0], -1);
    EXPECT_DOUBLE_EQ(run.builder->GetBoxMax()[2], 4);
    ASSERT_EQ(run.SortAndMerge(1), S_OK);
    const auto sorted = run.ReadSorted();
    ASSERT_EQ(sorted.size(), 2u * Cloud<double>::kRecordSize);
    EXPECT_DOUBLE_EQ(PositionOf<double>(sorted.data(), 0), -1);
    EXPECT_DOUBLE_EQ(PositionOf<double>(sorted.data(), 2), -4);
    EXPECT_DOUBLE_EQ(PositionOf<double>(sorted.data() + Cloud<double>::kRecordSize, 1), 2);
}

// Failures inside the pipeline stop it, are returned as they are, and leave no chunk stream.
TEST_F(ChunkSortAndMerge, PipelineFailuresStopTheSortAndLeaveNoChunkStream) {
    struct Case {
        const char* refused;  // stream that cannot be made
        const char* failing;  // stream whose writes fail
        int diskChecks;       // successful disk-space checks before the disk is full, -1 never
        HRESULT expected;
    };
    const Case cases[] = {
        {"", "T_SORTED_2", -1, ZUBPCBUILDER_E_WRITE_FAIL},
        {"", "", 3, ZUBPCREPOSITORY_E_OUTOFDISK},
        {"T_SORTED_4", "", -1, ZUBPCBUILDER_E_OPEN_FAIL},
    };
    const Cloud<float> cloud = LatticeCloud(200000, 3, 100);
    for (const auto& c : cases) {
        for (uint32_t threads : {1u, 6u}) {
            PhaseRun<float> run;
            ASSERT_EQ(run.Prepare(cloud, kMiB, {}), S_OK);
            ASSERT_GT(run.sizing.chunkCount, 5u);
            run.repository->refuseCreating = c.refused;
            run.repository->failWritesOf = c.failing;
            run.repository->failFromByte = 100;
            run.repository->diskChecksBeforeFull = c.diskChecks;
            EXPECT_EQ(run.builder->SortChunks(run.sizing.chunkCount, run.sizing.pointsPerChunk,
                                              run.sizing.lastChunkPoints, threads),
                      c.expected)
                << c.failing << threads;
            for (uint32_t n = 0; n < run.sizing.chunkCount; ++n)
                EXPECT_FALSE(run.HasTemporary("T_SORTED_" + std::to_string(n))) << n;
        }
    }
}

TEST_F(ChunkSortAndMerge, ShortRawDataAndShortChunksAreReadFailures) {
    const Cloud<float> cloud = LatticeCloud(5000, 5, 50);
    {
        PhaseRun<float> run;
        ASSERT_EQ(run.Prepare(cloud, 64 * 1024, {}), S_OK);
        run.builder->SetPointCount(run.builder->GetPointCount() + 1);  // one more than "T_RAWDATA" holds
        ComputeBuildSizing(run.builder->GetRecordSize(), run.builder->GetPointCount(), 64 * 1024, 1, run.sizing);
        EXPECT_EQ(run.builder->SortChunks(run.sizing.chunkCount, run.sizing.pointsPerChunk, run.sizing.lastChunkPoints, 2),
                  ZUBPCBUILDER_E_READ_FAIL);
        EXPECT_FALSE(run.HasTemporary("T_SORTED_0"));
    }
    {
        PhaseRun<float> run;
        ASSERT_EQ(run.Prepare(cloud, 64 * 1024, {}), S_OK);
        ASSERT_EQ(run.builder->SortChunks(run.sizing.chunkCount, run.sizing.pointsPerChunk, run.sizing.lastChunkPoints, 2),
                  S_OK);
        // Cut a chunk short behind the builder's back.
        auto chunk = run.ReadStream("T_SORTED_1", true);
        run.repository->RemoveTemporaryStream(JexUnicodeString("T_SORTED_1"));
        std::unique_ptr<ZubPCStream> out(run.repository->CreateTemporaryStream(JexUnicodeString("T_SORTED_1")));
        out->Write(chunk.data(), chunk.size() - Cloud<float>::kRecordSize);
        out.reset();
        EXPECT_EQ(run.builder->MergeChunks(run.sizing.budget, run.sizing.chunkCount, run.sizing.lastChunkPoints,
                                           run.sizing.pointsPerChunk),
                  ZUBPCBUILDER_E_READ_FAIL);
    }
}

TEST_F(ChunkSortAndMerge, InconsistentChunkingIsRefused) {
    const Cloud<float> cloud = LatticeCloud(100, 1, 10);
    PhaseRun<float> run;
    ASSERT_EQ(run.Prepare(cloud, 1ull << 30, {}), S_OK);
    EXPECT_EQ(run.builder->SortChunks(0, 100, 0, 1), ZUBPCBUILDER_E_CHUNKSORT);
    EXPECT_EQ(run.builder->SortChunks(2, 100, 0, 1), ZUBPCBUILDER_E_CHUNKSORT);
    EXPECT_EQ(run.builder->SortChunks(1, 30, 10, 1), ZUBPCBUILDER_E_CHUNKSORT);
    EXPECT_TRUE(run.HasTemporary("T_RAWDATA"));  // nothing was read
}

// ---- duplicate removal ----

TEST(RemoveDuplicatePoints, KeepsTheFirstRecordOfEachPositionAcrossBatchBorders) {
    const Cloud<float> cloud = LatticeCloud(20000, 11, 12);
    Cloud<float> signedZero;
    signedZero.Add(0.0f, 1, 1, 1);
    signedZero.Add(-0.0f, 1, 1, 2);
    signedZero.Add(1, 1, 1, 3);
    for (const Cloud<float>* c : std::vector<const Cloud<float>*>{&cloud, &signedZero}) {
        for (uint64_t batch : {7ull, 1000ull, 1ull << 20}) {
            PhaseRun<float> run;
            ASSERT_EQ(run.Prepare(*c, 1ull << 30, {}), S_OK);
            ASSERT_EQ(run.SortAndMerge(1), S_OK);
            const auto sorted = run.ReadSorted();
            // The first record of every run of equal positions, in order.
            const uint32_t rs = Cloud<float>::kRecordSize;
            std::vector<char> expected;
            for (uint64_t i = 0; i < sorted.size() / rs; ++i) {
                const char* r = sorted.data() + i * rs;
                if (i && PositionOf<float>(r, 0) == PositionOf<float>(r - rs, 0) &&
                    PositionOf<float>(r, 1) == PositionOf<float>(r - rs, 1) &&
                    PositionOf<float>(r, 2) == PositionOf<float>(r - rs, 2))
                    continue;
                expected.insert(expected.end(), r, r + rs);
            }
            ASSERT_EQ(run.RemoveDuplicates(batch), S_OK);
            EXPECT_EQ(run.builder->GetPointCount(), expected.size() / rs) << batch;
            EXPECT_TRUE(run.ReadSorted() == expected) << batch;
            EXPECT_FALSE(run.HasTemporary("SORTED_TMP"));
        }
    }
}

TEST(RemoveDuplicatePoints, AShortWriteIsARemovalFailure) {
    const Cloud<float> cloud = LatticeCloud(1000, 2, 5);
    PhaseRun<float> run;
    ASSERT_EQ(run.Prepare(cloud, 1ull << 30, {}), S_OK);
    ASSERT_EQ(run.SortAndMerge(1), S_OK);
    run.repository->failWritesOf = "SORTED_TMP";
    run.repository->failFromByte = 10;
    uint64_t kept = 0;
    EXPECT_EQ(run.builder->RemoveDuplicatePoints(100, kept), ZUBPCBUILDER_E_RMDUPLICATE);
}

// ---- subdivision ----

struct Tree {
    std::vector<ZubPCOctreeAccelNodeV5> nodes;
    std::vector<char> raw;
};

template <typename T>
Tree ReadTree(PhaseRun<T>& run) {
    Tree t;
    t.raw = run.ReadStream("DEF_OCTREE_ACCEL_WSTRICTERMORTON", false);
    zubpc::ByteReader r(t.raw.data(), t.raw.size());
    for (size_t i = 0; i < t.raw.size() / ZubPCOctreeAccelNodeV5::SIZE; ++i) {
        t.nodes.emplace_back();
        t.nodes.back().Read(r);
    }
    return t;
}

// Invariants every built tree holds: ids, parents, contiguous point runs, leaf limits, boxes.
template <typename T>
void CheckTree(PhaseRun<T>& run, const Tree& t, uint32_t maxLeaf) {
    const uint64_t n = t.nodes.size();
    ASSERT_GT(n, 0u);
    ASSERT_EQ(n, run.builder->GetNodeCount());
    const auto& root = t.nodes.back();
    EXPECT_EQ(root.depth, -1);
    EXPECT_EQ(root.parent, ZubPCOctreeAccelNodeV5::ROOT_PARENT);
    EXPECT_EQ(root.pointCount, run.builder->GetPointCount());
    const auto positions = run.ReadStream("DEF_POSITION", false);
    ASSERT_EQ(positions.size(), run.builder->GetPointCount() * 3 * sizeof(T));
    uint64_t leafPoints = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const auto& node = t.nodes[i];
        ASSERT_EQ(node.index, i);
        if (node.IsLeaf()) {
            EXPECT_LE(node.pointCount, maxLeaf) << i;
            EXPECT_GT(node.pointCount, 0u) << i;
            leafPoints += node.pointCount;
            for (uint64_t p = node.firstPoint; p < node.firstPoint + node.pointCount; ++p)
                for (int a = 0; a < 3; ++a) {
                    T v;
                    std::memcpy(&v, positions.data() + (p * 3 + a) * sizeof(T), sizeof(T));
                    EXPECT_GE(static_cast<double>(v), node.boxMin[a]);
                    EXPECT_LE(static_cast<double>(v), node.boxMax[a]);
                }
            continue;
        }
        uint64_t sum = 0, next = node.firstPoint;
        for (uint32_t c = 0; c < 8; ++c) {
            if (!node.HasChild(c)) continue;
            const auto& child = t.nodes[node.children[c]];
            EXPECT_LT(child.index, node.index);
            EXPECT_EQ(child.parent, node.index);
            EXPECT_EQ(child.depth, node.depth + 1);
            EXPECT_EQ(child.code, morton::ChildCode(node.code, node.depth, c));
            EXPECT_EQ(child.firstPoint, next);  // children's runs follow each other in octant order
            next += child.pointCount;
            sum += child.pointCount;
        }
        EXPECT_EQ(sum, node.pointCount) << i;
    }
    EXPECT_EQ(leafPoints, run.builder->GetPointCount());
}

TEST(Subdivision, ACloudWithinTheLeafLimitIsOneRootLeaf) {
    // A dense grid: its octants' boxes fill most of its box, so the volume test keeps it whole.
    Cloud<float> cloud;
    for (int i = 0; i < 1000; ++i)
        cloud.Add(static_cast<float>(i % 10), static_cast<float>(i / 10 % 10), static_cast<float>(i / 100), 0x10203040);
    PhaseRun<float> run;
    ZubPCBuildParameters p;
    p.maxLeafPoints = 1000;
    ASSERT_EQ(run.RunAll(cloud, 1ull << 30, p, 1, true), S_OK);
    const Tree t = ReadTree(run);
    ASSERT_EQ(t.nodes.size(), 1u);
    const auto& root = t.nodes[0];
    EXPECT_EQ(root.parent, 0x00000000FFFFFFFFull);
    for (uint64_t child : root.children) EXPECT_EQ(child, 0u);
    EXPECT_EQ(root.pointCount, 1000u);
    EXPECT_DOUBLE_EQ(root.boxMin[0], 0);
    EXPECT_DOUBLE_EQ(root.boxMax[1], 9);
}

TEST(Subdivision, LeavesStayWithinTheLimitForEveryCloudShape) {
    struct Case {
        const char* name;
        uint64_t points;
        uint32_t maxLeaf;
        int cells;
    };
    const Case cases[] = {
        {"limit plus one", 101, 100, 1000},
        {"random", 60000, 500, 100000},
        {"lattice", 30000, 64, 40},
    };
    for (const auto& c : cases) {
        const Cloud<float> cloud = LatticeCloud(c.points, 99, c.cells);
        PhaseRun<float> run;
        ZubPCBuildParameters p;
        p.maxLeafPoints = c.maxLeaf;
        ASSERT_EQ(run.RunAll(cloud, 256 * 1024, p, 4, true), S_OK) << c.name;
        const Tree t = ReadTree(run);
        EXPECT_GT(t.nodes.size(), 1u) << c.name;
        CheckTree(run, t, c.maxLeaf);
        EXPECT_EQ(run.builder->GetDroppedPoints(), 0u) << c.name;
    }
}

// More records in one cell than a leaf may hold: the depth-19 leaf keeps the first ones and the
// rest are dropped from every column.
TEST(Subdivision, ACrowdedCellDropsItsSurplusAtDepthNineteen) {
    const uint32_t maxLeaf = 20;
    Cloud<double> cloud;
    for (int i = 0; i < 30; ++i) cloud.Add(1000.0, 1000.0, static_cast<double>(i), 1);  // spread points first
    for (int i = 0; i < 30; ++i) cloud.Add(0.0, 1e-9 * i, 0.0, 2);  // one cell, distinct positions
    for (int i = 0; i < 5; ++i) cloud.Add(0.0, 0.0, 1000.0, 3);  // a later, distinct cell
    PhaseRun<double> run;
    ZubPCBuildParameters p;
    p.maxLeafPoints = maxLeaf;
    ASSERT_EQ(run.Prepare(cloud, 1ull << 30, p), S_OK);
    ASSERT_EQ(run.SortAndMerge(1), S_OK);
    const auto sorted = run.ReadSorted();
    ASSERT_EQ(run.BuildTree(), S_OK);
    ASSERT_EQ(run.builder->GetDroppedPoints(), 10u);
    EXPECT_EQ(run.builder->GetPointCount(), 55u);
    // The crowded cell has the lowest code: its records are "SORTED" 0..29, of which 20..29 go.
    ASSERT_EQ(run.builder->GetDroppedRanges().size(), 1u);
    EXPECT_EQ(run.builder->GetDroppedRanges()[0], (ZubPCDroppedRange{20, 30}));
    const Tree t = ReadTree(run);
    CheckTree(run, t, maxLeaf);
    bool deepLeaf = false;
    for (const auto& node : t.nodes) deepLeaf |= node.depth == 19 && node.pointCount == maxLeaf;
    EXPECT_TRUE(deepLeaf);
    // Every column is "SORTED" without the dropped range.
    const uint32_t rs = Cloud<double>::kRecordSize;
    const auto ids = run.ReadStream("ID", false);
    ASSERT_EQ(ids.size(), 55u * 4);
    for (uint64_t i = 0; i < 55; ++i) {
        const uint64_t s = i < 20 ? i : i + 10;
        EXPECT_EQ(U32At(ids.data() + i * 4), U32At(sorted.data() + s * rs + 28)) << i;
    }
}

TEST(Subdivision, TheVolumeTestSplitsTwoFarClustersOnce) {
    Cloud<float> cloud;
    for (int i = 0; i < 4; ++i) cloud.Add(0.001f * i, 0, 0, 10);
    for (int i = 0; i < 4; ++i) cloud.Add(100.0f - 0.001f * i, 100, 100, 20);
    PhaseRun<float> run;
    ZubPCBuildParameters p;
    p.maxLeafPoints = 100;
    ASSERT_EQ(run.RunAll(cloud, 1ull << 30, p, 1, true), S_OK);
    const Tree t = ReadTree(run);
    ASSERT_EQ(t.nodes.size(), 3u);  // the root and two depth-0 leaves that are not tested again
    CheckTree(run, t, 100);
    EXPECT_EQ(t.nodes[0].depth, 0);
    EXPECT_EQ(t.nodes[0].code, 0u);
    EXPECT_EQ(t.nodes[1].code, uint64_t{7} << 57);
}

TEST(Subdivision, AParentsColourIsTheMeanOfItsChildrensColours) {
    Cloud<float> cloud;
    cloud.Add(0, 0, 0, 0x0A0A0A0A);  // one point of colour 10
    for (int i = 0; i < 3; ++i) cloud.Add(100 - 0.01f * i, 100, 100, 0x14141414);  // three of 20
    PhaseRun<float> run;
    ZubPCBuildParameters p;
    p.maxLeafPoints = 100;
    ASSERT_EQ(run.RunAll(cloud, 1ull << 30, p, 1, true), S_OK);
    const Tree t = ReadTree(run);
    ASSERT_EQ(t.nodes.size(), 3u);
    for (uint8_t b : t.nodes[2].colour) EXPECT_EQ(b, 15);  // not 17, the mean over the points
}

// ---- the accelerator table ----

TEST(AcceleratorTable, RecordsHoldTheirFieldsAtTheirOffsets) {
    Cloud<float> cloud;
    cloud.Add(0, 0, 0, 0x01020304);
    cloud.Add(1, 2, 3, 0x01020304);
    cloud.Add(100, 100, 100, 0x05060708);
    PhaseRun<float> run;
    ZubPCBuildParameters p;
    p.maxLeafPoints = 100;
    ZubPCPointMoments moments;
    ASSERT_EQ(run.Prepare(cloud, 1ull << 30, p), S_OK);
    ASSERT_EQ(run.SortAndMerge(1), S_OK);
    ASSERT_EQ(run.BuildTree(&moments), S_OK);
    const auto raw = run.ReadStream("DEF_OCTREE_ACCEL_WSTRICTERMORTON", false);
    ASSERT_EQ(raw.size(), 3u * 160);
    struct Expected {
        uint64_t index, parent, children[8], first, count, code;
        int32_t depth;
        uint8_t colour[4];
        double min[3], max[3];
    };
    const Expected expected[] = {
        {0, 2, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 2, 0, 0, {4, 3, 2, 1}, {0, 0, 0}, {1, 2, 3}},
        {1, 2, {1, 1, 1, 1, 1, 1, 1, 1}, 2, 1, uint64_t{7} << 57, 0, {8, 7, 6, 5}, {100, 100, 100}, {100, 100, 100}},
        {2, 0xFFFFFFFF, {0, 2, 2, 2, 2, 2, 2, 1}, 0, 3, 0, -1, {6, 5, 4, 3}, {0, 0, 0}, {100, 100, 100}},
    };
    for (int i = 0; i < 3; ++i) {
        const char* r = raw.data() + i * 160;
        const Expected& e = expected[i];
        EXPECT_EQ(FieldAt<uint64_t>(r, 0), e.index) << i;
        EXPECT_EQ(FieldAt<uint64_t>(r, 8), e.parent) << i;
        for (int c = 0; c < 8; ++c) EXPECT_EQ(FieldAt<uint64_t>(r, 16 + 8 * c), e.children[c]) << i << c;
        EXPECT_EQ(FieldAt<uint64_t>(r, 80), e.first) << i;
        EXPECT_EQ(FieldAt<uint64_t>(r, 88), e.count) << i;
        EXPECT_EQ(FieldAt<uint64_t>(r, 96), e.code) << i;
        EXPECT_EQ(FieldAt<int32_t>(r, 104), e.depth) << i;
        for (int b = 0; b < 4; ++b) EXPECT_EQ(FieldAt<uint8_t>(r, 108 + b), e.colour[b]) << i << b;
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(FieldAt<double>(r, 112 + 8 * a), e.min[a]) << i << a;
            EXPECT_EQ(FieldAt<double>(r, 136 + 8 * a), e.max[a]) << i << a;
        }
    }
    // The moments gather every leaf point once.
    EXPECT_EQ(moments.count, 3u);
    EXPECT_DOUBLE_EQ(moments.sum[1], 102);
    EXPECT_DOUBLE_EQ(moments.sumSquares[2], 10009);
    EXPECT_DOUBLE_EQ(moments.sumCross[0], 10002);
}

TEST(AcceleratorTable, ARootLeafFeedsTheMomentsAndKeepsTheBuildersBox) {
    Cloud<double> cloud;
    cloud.Add(1, 2, 3, 0);
    cloud.Add(3, 2, 1, 0);
    PhaseRun<double> run;
    ZubPCPointMoments moments;
    ASSERT_EQ(run.Prepare(cloud, 1ull << 30, {}), S_OK);
    ASSERT_EQ(run.SortAndMerge(1), S_OK);
    ASSERT_EQ(run.BuildTree(&moments), S_OK);
    const Tree t = ReadTree(run);
    ASSERT_EQ(t.nodes.size(), 1u);
    EXPECT_EQ(moments.count, 2u);
    EXPECT_DOUBLE_EQ(moments.sum[0], 4);
    EXPECT_DOUBLE_EQ(t.nodes[0].boxMin[2], 1);
    EXPECT_DOUBLE_EQ(t.nodes[0].boxMax[0], 3);
}

// A node stream that does not hold what the subdivision wrote is refused before it sizes a read or
// a recursion.
TEST(AcceleratorTable, DamagedNodeRecordsAreRefused) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<char>& raw);
        HRESULT expected;
    };
    const Case cases[] = {
        {"root child after the root", [](std::vector<char>& r) { Put64(r, r.size() - 160 + 16, r.size() / 160); },
         ZUBPCBUILDER_E_REFITNODES},
        {"a leaf deeper than its parent's child level",
         [](std::vector<char>& r) { const int32_t d = -5; std::memcpy(r.data() + 104, &d, 4); }, ZUBPCBUILDER_E_REFITNODES},
        {"a leaf of more points than a leaf holds", [](std::vector<char>& r) { Put64(r, 88, uint64_t{1} << 40); },
         ZUBPCBUILDER_E_REFITNODES},
        {"a leaf past the last point", [](std::vector<char>& r) { Put64(r, 80, ~uint64_t{0} - 2); }, ZUBPCBUILDER_E_REFITNODES},
        {"a record out of place", [](std::vector<char>& r) { Put64(r, 0, 7); }, ZUBPCBUILDER_E_REFITNODES},
        {"a short node stream", [](std::vector<char>& r) { r.pop_back(); }, ZUBPCBUILDER_E_READ_FAIL},
    };
    const Cloud<float> cloud = LatticeCloud(3000, 6, 1000);
    for (const auto& c : cases) {
        PhaseRun<float> run;
        ZubPCBuildParameters p;
        p.maxLeafPoints = 100;
        ASSERT_EQ(run.Prepare(cloud, 1ull << 30, p), S_OK);
        ASSERT_EQ(run.SortAndMerge(1), S_OK);
        ASSERT_EQ(run.Subdivide(), S_OK);
        auto raw = run.ReadStream("tmp_OCTREE_NODES", true);
        ASSERT_GT(raw.size(), 3u * 160);
        c.damage(raw);
        run.repository->RemoveTemporaryStream(JexUnicodeString("tmp_OCTREE_NODES"));
        std::unique_ptr<ZubPCStream> out(run.repository->CreateTemporaryStream(JexUnicodeString("tmp_OCTREE_NODES")));
        ASSERT_EQ(out->Write(raw.data(), raw.size()), static_cast<int64_t>(raw.size()));
        out.reset();
        EXPECT_EQ(run.builder->WriteAcceleratorTable(nullptr), c.expected) << c.name;
    }
}

// The node cache side of the hand-over, recorded.
class RecordingSeam : public ZubPCBuilderNodeCacheSeam {
public:
    HRESULT ReplaceNodeCache(ZubPCAcceleratorContainer& container) override {
        calls.push_back("replace");
        given = &container;
        return replaceResult;
    }
    HRESULT LoadFirstIteration() override {
        calls.push_back("load");
        return S_OK;
    }
    std::vector<std::string> calls;
    ZubPCAcceleratorContainer* given = nullptr;
    HRESULT replaceResult = S_OK;
};

TEST(AcceleratorTable, HandOverGivesTheContainerThePayloadAndTheNodeCache) {
    const Cloud<float> cloud = LatticeCloud(3000, 4, 1000);
    PhaseRun<float> run;
    ZubPCBuildParameters p;
    p.maxLeafPoints = 100;
    ASSERT_EQ(run.RunAll(cloud, 1ull << 30, p, 1, true), S_OK);
    const uint64_t nodes = run.builder->GetNodeCount();
    ZubContentManager content;
    ZubPCUpdateIteration record;
    RecordingSeam seam;
    ASSERT_EQ(run.builder->HandOverAccelerator(content, &record, seam), S_OK);
    ZubPCAcceleratorContainer* stored = content.GetAcceleratorContainer();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->GetChunkType(), zubpc::CHUNK_ACCEL_V6);
    EXPECT_EQ(std::string(stored->GetName()), "DEF_OCTREE_ACCEL_WSTRICTERMORTON");
    EXPECT_EQ(stored->GetNodeCount(), nodes);
    EXPECT_EQ(stored->GetNodeSize(), 160u);
    EXPECT_EQ(stored->GetZubNodeType(), 5u);
    EXPECT_EQ(seam.calls, (std::vector<std::string>{"replace", "load"}));
    EXPECT_EQ(seam.given, stored);
    const auto& payload = record.GetAcceleratorPayload();
    EXPECT_EQ(payload.firstByte, 0u);
    EXPECT_EQ(payload.endByte, nodes * 160);
    EXPECT_EQ(payload.nodeCount, nodes);
    EXPECT_EQ(payload.appendedNodes, nodes);
    EXPECT_EQ(payload.addedPoints, run.builder->GetPointCount());
    // The stored records read back through the container.
    std::vector<char> last(160);
    ASSERT_EQ(stored->ReadNode(nodes - 1, last.data()), S_OK);
    EXPECT_EQ(FieldAt<int32_t>(last.data(), 104), -1);

    ZubContentManager other;
    RecordingSeam failing;
    failing.replaceResult = E_FAIL;
    EXPECT_EQ(run.builder->HandOverAccelerator(other, &record, failing), E_FAIL);
    EXPECT_NE(other.GetAcceleratorContainer(), nullptr);  // handed over before the node cache failed
    ZubContentManager third;
    EXPECT_EQ(run.builder->HandOverAccelerator(third, nullptr, seam), ZUBPCBUILDER_E_INVALID_ITERATION);
}

// The phase on a real cloud: the container joins the cloud's content and its node cache answers
// from the new table, through the iteration that the build started.
TEST(AcceleratorTable, WriteAcceleratorLoadsTheTreeIntoTheCloudsNodeCache) {
    zubtest::TempDir dir;
    ZubPointCloud cloud{0};
    ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
    auto* impl = dynamic_cast<ZubPCAcceleratorImpl*>(cloud.GetImpl());
    ASSERT_NE(impl, nullptr);
    PhaseRun<float> run(impl->GetDataRepositoryPtr());
    ZubPCBuildParameters p;
    p.maxLeafPoints = 200;
    ASSERT_EQ(run.Prepare(LatticeCloud(5000, 12, 5000), 1ull << 30, p), S_OK);
    ASSERT_EQ(run.SortAndMerge(2), S_OK);
    ASSERT_EQ(run.RemoveDuplicates(run.sizing.pointsPerChunk), S_OK);
    ASSERT_EQ(run.Subdivide(), S_OK);

    auto iterations = std::make_unique<ZubPCUpdateIterationContainer>(impl->GetDataRepositoryPtr());
    ZubPCUpdateIterationContainer::ChunkHeader header;
    header.version = 5;
    header.lodVersion = 5;
    iterations->Load(header, ZubPCUpdateIterationContainer::DEF_NAME_V5);
    ZubPCUpdateIterationCache& cache = impl->GetUpdateIterationCache();
    ASSERT_EQ(cache.AttachContainer(*iterations), S_OK);
    ASSERT_EQ(cache.Initialize(*impl), S_OK);
    ZubPCUpdateIteration* record = cache.StartNewIteration(5);
    ASSERT_NE(record, nullptr);

    EXPECT_EQ(run.builder->WriteAccelerator(nullptr, record, nullptr), ZUBPCBUILDER_E_NO_POINTCLOUD);
    ASSERT_EQ(run.builder->WriteAccelerator(impl, record, nullptr), S_OK);
    ASSERT_NE(impl->GetAcceleratorContainer(), nullptr);
    EXPECT_EQ(impl->GetAcceleratorContainer()->GetNodeCount(), run.builder->GetNodeCount());
    EXPECT_EQ(record->GetAcceleratorPayload().nodeCount, run.builder->GetNodeCount());
    EXPECT_EQ(impl->GetNodeCount(), run.builder->GetNodeCount());
    const ZubPointCloudNode root = impl->GetRootNode();
    ASSERT_TRUE(root.IsValid());
    EXPECT_EQ(root.GetClusterPoints(), run.builder->GetPointCount());
    EXPECT_EQ(impl->GetNodeDepth(root.GetId()), -1);
    cache.DiscardNewIteration();
    cache.DetachContainer();
}

// ---- the phases together ----

// The streams of a repository that a builder writes to, by the names they will have. The builder
// still holds the write lock (its lock file), and its streams are staged until an index is saved.
std::set<std::string> StreamsOf(ZubPCIDataRepository& repository) {
    std::vector<JexUnicodeString> names;
    EXPECT_EQ(repository.ListStreams(names), S_OK);
    std::set<std::string> streams;
    for (const auto& n : names) {
        const std::string name = n.CastToCharPtr();
        if (name == "DEF_ALL.lock") continue;
        const size_t prefix = std::strlen(ZubPCOverwriteGuard::kStagedPrefix);
        streams.insert(ZubPCOverwriteGuard::IsStagedName(name) ? name.substr(prefix) : name);
    }
    return streams;
}

TEST(BuildPhases, OneAndManyThreadsWriteTheSameFiles) {
    const Cloud<float> cloud = LatticeCloud(300000, 21, 2000);
    const char* persistent[] = {"DEF_POSITION", "DEF_COLOR", "ID", "DEF_OCTREE_ACCEL_WSTRICTERMORTON"};
    std::map<std::string, std::vector<char>> first;
    for (uint32_t threads : {1u, 12u}) {
        PhaseRun<float> run;
        ZubPCBuildParameters p;
        p.maxLeafPoints = 1000;
        ASSERT_EQ(run.RunAll(cloud, 2 * kMiB, p, threads, true), S_OK);
        ASSERT_GT(run.sizing.chunkCount, 2u);
        for (const char* name : persistent) {
            auto bytes = run.ReadStream(name, false);
            EXPECT_FALSE(bytes.empty()) << name;
            if (first.count(name))
                EXPECT_TRUE(first[name] == bytes) << name;
            else
                first[name] = std::move(bytes);
        }
        // Every temporary stream of the build is gone.
        EXPECT_EQ(StreamsOf(*run.repository), (std::set<std::string>(std::begin(persistent), std::end(persistent))));
    }
}

// Records held in memory and records through "T_RAWDATA" and "SORTED" give the same columns, the
// same node table and the same dropped ranges: with repeated positions removed or kept, with more
// records in one cell than a leaf holds, with the origin moved, in both precisions.
// Answers the points dropped.
template <typename T>
uint64_t ExpectHeldAndStreamedBuildsAlike(const Cloud<T>& cloud, uint32_t maxLeaf, bool removeDuplicates,
                                          bool transform) {
    const char* persistent[] = {"DEF_POSITION", "DEF_COLOR", "ID", "DEF_OCTREE_ACCEL_WSTRICTERMORTON"};
    ZubPCBuildParameters p;
    p.maxLeafPoints = maxLeaf;
    p.transformOrigin = transform;
    PhaseRun<T> streamed, held;
    held.HoldInMemory(1ull << 30);
    EXPECT_EQ(streamed.RunAll(cloud, 256 * 1024, p, 4, removeDuplicates), S_OK);
    EXPECT_EQ(held.RunAll(cloud, 256 * 1024, p, 4, removeDuplicates), S_OK);
    EXPECT_TRUE(held.builder->BuildsInMemory());
    EXPECT_FALSE(streamed.builder->BuildsInMemory());
    EXPECT_GT(streamed.sizing.chunkCount, 2u);  // the streams merge several sorted chunks
    EXPECT_EQ(held.builder->GetPointCount(), streamed.builder->GetPointCount());
    EXPECT_EQ(held.builder->GetDroppedRanges(), streamed.builder->GetDroppedRanges());
    for (const char* name : persistent) EXPECT_TRUE(held.ReadStream(name, false) == streamed.ReadStream(name, false)) << name;
    // No temporary stream was written.
    EXPECT_EQ(StreamsOf(*held.repository), (std::set<std::string>(std::begin(persistent), std::end(persistent))));
    return held.builder->GetDroppedPoints();
}

TEST(BuildPhases, RecordsHeldInMemoryBuildWhatTheStreamsBuild) {
    const Cloud<float> lattice = LatticeCloud(40000, 31, 300);
    ExpectHeldAndStreamedBuildsAlike(lattice, 500, true, false);
    ExpectHeldAndStreamedBuildsAlike(lattice, 500, false, true);
    Cloud<double> crowded;
    std::mt19937 rng(4);
    for (int i = 0; i < 30000; ++i) crowded.Add(rng() % 1000 * 0.5, rng() % 1000 * 0.25, rng() % 7, rng());
    for (int i = 0; i < 3000; ++i) crowded.Add(17.0, 1e-9 * (i % 700), 3.0, i);  // one cell, 700 positions
    EXPECT_EQ(ExpectHeldAndStreamedBuildsAlike(crowded, 200, true, false), 500u);
    EXPECT_EQ(ExpectHeldAndStreamedBuildsAlike(crowded, 200, false, true), 2800u);
}

// Records past a small budget go to a raw dump of several parts, written in turn on threads of
// their own while the records arrive batch by batch: the build reads them back in arrival order and
// writes what the records held in memory write, on one thread and on eight, and leaves no part.
TEST(BuildPhases, RawDumpInPartsBuildsWhatHeldRecordsBuild) {
    const char* persistent[] = {"DEF_POSITION", "DEF_COLOR", "ID", "DEF_OCTREE_ACCEL_WSTRICTERMORTON"};
    Cloud<float> cloud = LatticeCloud(300000, 5, 300);
    for (int i = 0; i < 5000; ++i) cloud.Add(1.0f, 2.0f, 3.0f, i);  // repeats across the parts
    ZubPCBuildParameters p;
    p.maxLeafPoints = 500;
    PhaseRun<float> held;
    held.HoldInMemory(1ull << 30);
    ASSERT_EQ(held.RunAll(cloud, 256 * 1024, p, 4, true), S_OK);
    ASSERT_TRUE(held.builder->BuildsInMemory());
    for (const int threads : {1, 8}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        PhaseRun<float> parted;
        parted.HoldInMemory(2 * kMiB);  // 1 MiB write-outs, after the first records spill
        parted.appendBatchRecords = 4099;
        ASSERT_EQ(parted.AppendAll(cloud), S_OK);
        for (const char* part : {"T_RAWDATA", "T_RAWDATA_1", "T_RAWDATA_2", "T_RAWDATA_3"})
            EXPECT_TRUE(parted.HasTemporary(part)) << part;
        parted.appendBatchRecords = 0;
        ASSERT_EQ(parted.builder->PrepareBuild(p), S_OK);
        ASSERT_EQ(parted.builder->RefitMorton(), S_OK);
        ASSERT_EQ(ComputeBuildSizing(parted.builder->GetRecordSize(), parted.builder->GetPointCount(), 256 * 1024, 1,
                                     parted.sizing),
                  S_OK);
        ASSERT_FALSE(parted.builder->BuildsInMemory());
        ASSERT_EQ(parted.SortAndMerge(4), S_OK);
        ASSERT_EQ(parted.RemoveDuplicates(parted.sizing.pointsPerChunk), S_OK);
        ASSERT_EQ(parted.BuildTree(), S_OK);
        EXPECT_EQ(parted.builder->GetPointCount(), held.builder->GetPointCount()) << threads;
        for (const char* name : persistent)
            EXPECT_TRUE(held.ReadStream(name, false) == parted.ReadStream(name, false)) << name << threads;
        for (const char* part : {"T_RAWDATA", "T_RAWDATA_1", "T_RAWDATA_2", "T_RAWDATA_3"})
            EXPECT_FALSE(parted.HasTemporary(part)) << part;
    }
}

// A part of the raw dump whose write fails on its own thread fails the intake, and the builder
// leaves none of the dump's parts behind.
TEST(BuildPhases, FailedWriteOfARawDumpPartFailsTheIntake) {
    const Cloud<float> cloud = LatticeCloud(300000, 6, 300);
    for (const char* failing : {"T_RAWDATA", "T_RAWDATA_2"}) {
        PhaseRun<float> run;
        run.HoldInMemory(2 * kMiB);
        run.appendBatchRecords = 4099;
        run.repository->failWritesOf = failing;
        run.repository->failFromByte = 100;
        EXPECT_EQ(run.AppendAll(cloud), ZUBPCBUILDER_E_WRITE_FAIL) << failing;
        run.builder.reset();
        for (const char* part : {"T_RAWDATA", "T_RAWDATA_1", "T_RAWDATA_2", "T_RAWDATA_3"})
            EXPECT_FALSE(run.HasTemporary(part)) << failing << " " << part;
    }
}

// The column split of records held in memory makes the leaves' boxes from the positions it writes;
// they are the boxes that a read of each leaf's positions gives, to the sign of a zero (the first
// of equal values stays), for leaves cut across many batches, behind dropped records, on one
// thread and on eight.
TEST(BuildPhases, LeafBoxesOfTheColumnSplitAreThoseOfTheLeavesPositions) {
    Cloud<float> cloud;
    for (int i = 0; i < 12000; ++i) {
        const float x = i % 5 == 0 ? 0.0f : i % 5 == 1 ? -0.0f : static_cast<float>(i % 97);
        cloud.Add(x, static_cast<float>(i % 113) * 0.5f, i % 7 < 3 ? -0.0f : 0.0f, static_cast<uint32_t>(i));
    }
    for (int i = 0; i < 3000; ++i) cloud.Add(17.0f, 1e-9f * static_cast<float>(i % 700), i % 2 ? -0.0f : 0.0f, i);
    ZubPCBuildParameters p;
    p.maxLeafPoints = 500;
    PhaseRun<float> streamed;  // its refit reads the positions back
    ASSERT_EQ(streamed.RunAll(cloud, 256 * 1024, p, 4, false), S_OK);
    ASSERT_GT(streamed.builder->GetDroppedPoints(), 0u);
    const std::vector<char> table = streamed.ReadStream("DEF_OCTREE_ACCEL_WSTRICTERMORTON", false);
    ASSERT_FALSE(table.empty());
    // Both signs of zero are among the leaves' box values, so the order of the fold shows.
    std::set<bool> signs;
    for (size_t r = 0; r < table.size(); r += 160)
        for (size_t at : {112, 128, 136, 152})
            if (FieldAt<double>(table.data() + r, at) == 0.0) signs.insert(std::signbit(FieldAt<double>(table.data() + r, at)));
    EXPECT_EQ(signs.size(), 2u);
    for (const int threads : {1, 8}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        PhaseRun<float> held;
        held.HoldInMemory(1ull << 30);
        ASSERT_EQ(held.RunAll(cloud, 256 * 1024, p, 4, false), S_OK);
        ASSERT_TRUE(held.builder->BuildsInMemory());
        EXPECT_TRUE(held.ReadStream("DEF_POSITION", false) == streamed.ReadStream("DEF_POSITION", false)) << threads;
        EXPECT_TRUE(held.ReadStream("DEF_OCTREE_ACCEL_WSTRICTERMORTON", false) == table) << threads;
    }
}

// The subdivision planned window by window on every thread writes what the single pass over
// "SORTED" writes, on one thread and on eight: with cells of the finest depth cut off at the leaf
// limit, with windows of a few leaves (read again and again) and of the whole cloud, and with a tree
// past its share of the budget, for which the single pass runs instead.
TEST(BuildPhases, PlannedSubdivisionWritesWhatTheSinglePassWrites) {
    const char* persistent[] = {"DEF_POSITION", "DEF_COLOR", "ID", "DEF_OCTREE_ACCEL_WSTRICTERMORTON"};
    Cloud<double> crowded;
    std::mt19937 rng(9);
    for (int i = 0; i < 30000; ++i) crowded.Add(rng() % 1000 * 0.5, rng() % 1000 * 0.25, rng() % 7, rng());
    Cloud<double> sparse;
    for (int i = 0; i < 200; ++i) sparse.Add(rng() % 1000 * 0.5, rng() % 1000 * 0.25, rng() % 7, rng());
    for (Cloud<double>* cloud : {&crowded, &sparse})
        for (int i = 0; i < 6000; ++i) cloud->Add(17.0, 1e-9 * (i % 3000), 3.0, i);  // one cell, 3000 positions
    struct Case {
        const char* name;
        const Cloud<double>& cloud;
        uint32_t maxLeaf;
        uint64_t windowLeaves;  // the plan's window, in leaves
        bool planned;
    };
    const Case cases[] = {
        {"windows_of_three_leaves", crowded, 2500, 3, true},
        {"windows_of_six_leaves", crowded, 1000, 6, true},
        {"whole_cloud_in_one_window", crowded, 200, 1000, true},
        {"cut_off_cell_across_windows", sparse, 700, 2, true},
        {"tree_past_its_share", crowded, 3, 2, false},
    };
    for (const Case& c : cases) {
        ZubPCBuildParameters p;
        p.maxLeafPoints = c.maxLeaf;
        PhaseRun<double> single;
        ASSERT_EQ(single.RunAll(c.cloud, 256 * 1024, p, 4, true), S_OK);
        ASSERT_FALSE(single.builder->SubdivisionPlanned());
        for (const int threads : {1, 8}) {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            PhaseRun<double> planned;
            planned.nodesBudget = 4 * c.windowLeaves * (c.maxLeaf + 1) * (single.builder->GetRecordSize() + 8);
            ASSERT_EQ(planned.RunAll(c.cloud, 256 * 1024, p, 4, true), S_OK) << c.name;
            EXPECT_EQ(planned.builder->SubdivisionPlanned(), c.planned) << c.name;
            EXPECT_FALSE(planned.builder->BuildsInMemory());
            EXPECT_EQ(planned.builder->GetPointCount(), single.builder->GetPointCount()) << c.name;
            EXPECT_EQ(planned.builder->GetDroppedRanges(), single.builder->GetDroppedRanges()) << c.name;
            for (const char* name : persistent)
                EXPECT_TRUE(planned.ReadStream(name, false) == single.ReadStream(name, false)) << c.name << " " << name;
        }
        EXPECT_GT(single.builder->GetDroppedPoints(), 0u) << c.name;  // the crowded cell passes every leaf limit
    }
}

// A full disk during the column split ends it with the repository's code, for records held in
// memory as for records read from "SORTED".
TEST(BuildPhases, AFullDiskEndsTheColumnSplit) {
    const Cloud<float> cloud = LatticeCloud(50000, 13, 500);
    for (const bool inMemory : {false, true}) {
        PhaseRun<float> run;
        if (inMemory) run.HoldInMemory(1ull << 30);
        ZubPCBuildParameters p;
        p.maxLeafPoints = 1000;
        ASSERT_EQ(run.Prepare(cloud, 1ull << 30, p), S_OK);
        ASSERT_EQ(run.SortAndMerge(2), S_OK);
        ASSERT_EQ(run.builder->BuildNodes(), S_OK);
        run.builder->ReleaseSubdivisionStreams();
        run.repository->diskChecksBeforeFull = 0;
        EXPECT_EQ(run.builder->WriteMetaDataColumns(run.sizing.budget), ZUBPCREPOSITORY_E_OUTOFDISK) << inMemory;
    }
}

TEST(BuildPhases, ObserverSeesTheSortedBytesAndEveryPointOfTheSubdivision) {
    class Counting : public ZubPCBuilderObserver {
    public:
        void Begin(uint64_t total, Step step) override { steps.push_back(step); }
        void Update(uint64_t amount) override { sum += amount; }
        std::atomic<uint64_t> sum{0};
        std::vector<uint32_t> steps;
    };
    const Cloud<float> cloud = LatticeCloud(50000, 8, 3000);
    PhaseRun<float> run;
    Counting observer;
    ZubPCBuildParameters p;
    p.observer = &observer;
    p.maxLeafPoints = 300;
    ASSERT_EQ(run.Prepare(cloud, 256 * 1024, p), S_OK);
    ASSERT_EQ(run.builder->SortChunks(run.sizing.chunkCount, run.sizing.pointsPerChunk, run.sizing.lastChunkPoints, 4),
              S_OK);
    EXPECT_EQ(observer.sum.load(), cloud.bytes.size());  // Update calls from several workers
    EXPECT_EQ(observer.steps, (std::vector<uint32_t>{ZubPCBuilderObserver::kChunkSort}));
    observer.sum = 0;
    ASSERT_EQ(run.builder->MergeChunks(run.sizing.budget, run.sizing.chunkCount, run.sizing.lastChunkPoints,
                                       run.sizing.pointsPerChunk),
              S_OK);
    EXPECT_EQ(observer.sum.load(), cloud.bytes.size());
    observer.sum = 0;
    ASSERT_EQ(run.builder->BuildNodes(), S_OK);
    EXPECT_EQ(observer.sum.load(), cloud.Count());  // leaf totals of every group
}

TEST(BuildPhases, BadParametersAreRefused) {
    ZubPCMetaDataInfo tooSmall;
    tooSmall.RegisterMetaData("DEF_POSITION", 8);  // cannot hold three floats
    ZubPCOctreeBuilder<float> b(&tooSmall, nullptr);
    EXPECT_EQ(b.PrepareBuild({}), ZUBPCBUILDER_E_INVALIDARG);
    PhaseRun<float> run;
    ZubPCBuildParameters p;
    p.maxLeafPoints = 0;
    EXPECT_EQ(run.builder->PrepareBuild(p), ZUBPCBUILDER_E_INVALIDARG);
    ZubPCOctreeBuilder<float> noRepository(&run.layout, nullptr);
    EXPECT_EQ(noRepository.SortChunks(1, 1, 0, 1), ZUBPCBUILDER_E_CHUNKSORT);  // no point appended
}

}  // namespace
