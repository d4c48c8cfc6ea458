// The voxel grid: keys of positions, and which voxels each terminal node owns, on hand-made trees
// and across the leaves of a built cloud.
#include "cloud/voxel_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "cloud/built_cloud.h"
#include "cloud/fake_octree_cloud.h"
#include "cloud/sub_sampling_query.h"
#include "core/result_codes.h"

namespace {

TEST(VoxelGrid, KeysOfPositions) {
    qtest::FakeOctreeCloud cloud;
    const ZubPointCloudNode root = cloud.Node(cloud.AddRoot({0, 0, 0}, {10, 10, 10}));
    const double lo[3] = {0, 0, 0}, hi[3] = {10, 10, 10};
    const uint32_t counts[3] = {5, 4, 2};
    const VoxelGrid grid(root, lo, hi, counts);
    struct Case {
        double p[3];
        uint64_t key;
    };
    const Case cases[] = {
        {{0, 0, 0}, 0},
        {{2.5, 0, 0}, 1},
        {{0, 2.5, 0}, 5},
        {{0, 0, 5}, 20},
        {{10, 10, 10}, (1 * 4 + 3) * 5 + 4},  // the upper faces belong to the last voxels
        {{-3, 99, 4.99}, (0 * 4 + 3) * 5 + 0},  // outside the box: clamped to the border voxels
        {{NAN, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(grid.GetKey(c.p), c.key) << c.p[0] << " " << c.p[1] << " " << c.p[2];
        const float f[3] = {static_cast<float>(c.p[0]), static_cast<float>(c.p[1]), static_cast<float>(c.p[2])};
        EXPECT_EQ(grid.GetKey(f), c.key);
        EXPECT_EQ(grid.GetKey(JexMathPoint(c.p[0], c.p[1], c.p[2])), c.key);
    }
    EXPECT_EQ(grid.GetKey(static_cast<const double*>(nullptr)), VoxelGrid::kNullKey);
    EXPECT_EQ(grid.GetKey(static_cast<const float*>(nullptr)), VoxelGrid::kNullKey);
}

TEST(VoxelGrid, LoneNodeOwnsEveryVoxel) {
    qtest::FakeOctreeCloud cloud;
    const uint64_t root = cloud.AddRoot({0, 0, 0}, {10, 10, 10});
    const uint64_t leaf = cloud.AddChild(root, 0, 5);
    const ZubPointCloudNode node = cloud.Node(leaf);
    const float lo[3] = {0, 0, 0}, hi[3] = {10, 10, 10};
    const uint32_t counts[3] = {4, 4, 4};
    VoxelGrid grid(node, lo, hi, counts);
    EXPECT_EQ(grid.Initialize(), S_OK);
    EXPECT_TRUE(grid.GetForeignKeys().empty());
    for (uint64_t key = 0; key < 64; ++key) EXPECT_TRUE(grid.ContainKey(key));
    const double p[3] = {9, 9, 9};
    EXPECT_TRUE(grid.ContainPoint(p));
}

// Leaves side by side along x in one parent, with the given x extents of their point boxes.
struct Row {
    explicit Row(std::vector<std::pair<double, double>> extents) {
        root = cloud.AddRoot({0, 0, 0}, {16, 16, 16});
        const uint64_t half = cloud.AddChild(root, 0, 0);  // [0, 8]^3
        uint32_t octant = 0;
        for (const auto& [lo, hi] : extents) {
            const uint64_t id = octant < 2 ? cloud.AddChild(half, octant, 1) : cloud.AddChild(root, 1, 1);
            cloud.SetBox(id, {lo, 0, 0}, {hi, 1, 1});
            leaves.push_back(id);
            ++octant;
        }
        cloud.SetBox(half, {0, 0, 0}, {8, 8, 8});
    }
    VoxelGrid Grid(uint64_t leaf, const double (&lo)[3], const double (&hi)[3], const uint32_t (&n)[3]) {
        nodes.push_back(std::make_unique<ZubPointCloudNode>(cloud.Node(leaf)));
        VoxelGrid grid(*nodes.back(), lo, hi, n);
        EXPECT_EQ(grid.Initialize(), S_OK);
        return grid;
    }
    qtest::FakeOctreeCloud cloud;
    uint64_t root;
    std::vector<uint64_t> leaves;
    std::vector<std::unique_ptr<ZubPointCloudNode>> nodes;
};

TEST(VoxelGrid, VoxelAcrossABorderBelongsToTheBoxHoldingItsCentre) {
    // Voxels of size 2 along x: [2, 4) straddles the leaves [0, 3.5] and [3.6, 6]; its centre 3 is
    // in the first leaf's box.
    Row row({{0, 3.5}, {3.6, 6}});
    const double lo[3] = {0, 0, 0}, hi[3] = {8, 1, 1};
    const uint32_t n[3] = {4, 1, 1};
    const VoxelGrid first = row.Grid(row.leaves[0], lo, hi, n);
    const VoxelGrid second = row.Grid(row.leaves[1], lo, hi, n);
    EXPECT_TRUE(first.ContainKey(1));
    EXPECT_FALSE(second.ContainKey(1));
    EXPECT_EQ(second.GetForeignKeys().count(1), 1u);
    EXPECT_EQ(first.GetForeignKeys().count(1), 0u);
    // Voxel [4, 6) lies beyond the first leaf's voxels: only the second one reaches it.
    EXPECT_TRUE(second.ContainKey(2));
}

TEST(VoxelGrid, VoxelInAGapGoesToTheNearerBoxAndTiesToOneNode) {
    const double lo[3] = {0, 0, 0}, hi[3] = {6, 1, 1};
    const uint32_t n[3] = {3, 1, 1};
    {
        // Voxel [2, 4) with centre 3 lies between [0, 2.2] and [3.5, 6]: nearer the second box.
        Row row({{0, 2.2}, {3.5, 6}});
        const VoxelGrid first = row.Grid(row.leaves[0], lo, hi, n);
        const VoxelGrid second = row.Grid(row.leaves[1], lo, hi, n);
        EXPECT_FALSE(first.ContainKey(1));
        EXPECT_TRUE(second.ContainKey(1));
    }
    {
        // [0, 2.5] and [3.5, 6]: both boxes lie 0.5 from the centre; exactly one node keeps it.
        Row row({{0, 2.5}, {3.5, 6}});
        const VoxelGrid first = row.Grid(row.leaves[0], lo, hi, n);
        const VoxelGrid second = row.Grid(row.leaves[1], lo, hi, n);
        EXPECT_NE(first.ContainKey(1), second.ContainKey(1));
        EXPECT_TRUE(first.ContainKey(1));  // the lower node id
    }
}

TEST(VoxelGrid, NeighboursFoundBeyondTheParent) {
    // The third leaf sits under another branch of the root; the first leaf's envelope reaches it.
    // The second leaf's box ends on its cell's face at 8, so its voxels reach into [8, 12], whose
    // centre 10 lies in the third box.
    Row row({{0, 3.9}, {4.2, 8}, {8.1, 12}});
    const double lo[3] = {0, 0, 0}, hi[3] = {12, 1, 1};
    const uint32_t n[3] = {3, 1, 1};  // voxels of 4: [0, 4), [4, 8) and [8, 12]
    const VoxelGrid second = row.Grid(row.leaves[1], lo, hi, n);
    const VoxelGrid third = row.Grid(row.leaves[2], lo, hi, n);
    EXPECT_FALSE(second.ContainKey(2));
    EXPECT_TRUE(third.ContainKey(2));
    EXPECT_TRUE(second.ContainKey(1));
}

TEST(VoxelGrid, CloserToCentre) {
    Row row({{0, 3.5}, {3.6, 6}});
    const double lo[3] = {0, 0, 0}, hi[3] = {8, 1, 1};
    const uint32_t n[3] = {4, 1, 1};  // voxel 0 is [0, 2) x [0, 1] x [0, 1], centre (1, 0.5, 0.5)
    const VoxelGrid grid = row.Grid(row.leaves[1], lo, hi, n);
    const double p[3] = {1, 0.5, 1}, q[3] = {1, 1, 0.5}, r[3] = {1, 0.5, 0.75};
    EXPECT_EQ(grid.IsPtClosedToCenterVoxel(0, p, q), S_OK);  // equal distances: the first wins
    EXPECT_EQ(grid.IsPtClosedToCenterVoxel(0, p, r), S_FALSE);
    const float pf[3] = {1, 0.5f, 1}, rf[3] = {1, 0.5f, 0.75f};
    EXPECT_EQ(grid.IsPtClosedToCenterVoxel(0, rf, pf), S_OK);
    EXPECT_EQ(grid.IsPtClosedToCenterVoxel(0, static_cast<const double*>(nullptr), q), ZUBPCOPERATOR_E_UNEXPECTED);
    EXPECT_EQ(grid.IsPtClosedToCenterVoxel(0, pf, static_cast<const float*>(nullptr)), ZUBPCOPERATOR_E_UNEXPECTED);
    EXPECT_EQ(grid.IsPtClosedToCenterVoxel(1, p, q), ZUBPCOPERATOR_E_UNEXPECTED);  // the first leaf's voxel
}

// The leaves of a built cloud below `node`.
void CollectLeaves(const ZubPointCloudNode& node, std::vector<ZubPointCloudNode>& out) {
    ZubPointCloudNode children[8];
    if (!node.HasChildren() || !node.GetChildren(children)) {
        out.push_back(node);
        return;
    }
    for (const ZubPointCloudNode& child : children)
        if (child.IsValid()) CollectLeaves(child, out);
}

// Voxel index range of a box, as the grid takes it: truncation, clamped to the grid.
void Envelope(const double (&b)[3], const double (&B)[3], const float (&lo)[3], const float (&hi)[3],
              const uint32_t (&n)[3], int64_t (&first)[3], int64_t (&last)[3]) {
    for (int a = 0; a < 3; ++a) {
        const double extent = static_cast<double>(hi[a]) - lo[a];
        first[a] = std::max<int64_t>(0, static_cast<int64_t>((b[a] - lo[a]) / extent * n[a]));
        last[a] = std::min<int64_t>(n[a] - 1, static_cast<int64_t>((B[a] - lo[a]) / extent * n[a]));
    }
}

TEST(VoxelGrid, EveryVoxelOfABuiltCloudHasExactlyOneOwner) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0, 100), cluster(40, 45);
    std::vector<float> xyz;
    for (int i = 0; i < 20000; ++i)
        for (int a = 0; a < 3; ++a) xyz.push_back(i % 4 == 0 ? cluster(rng) : u(rng));
    qtest::BuiltCloud built(xyz, 300);
    ZubPointCloudImpl& impl = *built.cloud.GetImpl();
    std::vector<ZubPointCloudNode> leaves;
    CollectLeaves(impl.GetRootNode(), leaves);
    ASSERT_GT(leaves.size(), 30u);

    JexMathBox box;
    ASSERT_EQ(impl.GetBoundingBox(box), S_OK);
    const float lo[3] = {static_cast<float>(box.GetMin().x), static_cast<float>(box.GetMin().y),
                         static_cast<float>(box.GetMin().z)};
    const float hiBox[3] = {static_cast<float>(box.GetMax().x), static_cast<float>(box.GetMax().y),
                            static_cast<float>(box.GetMax().z)};
    for (double cell : {7.3, 2.9}) {
        SCOPED_TRACE(cell);
        auto* query = new ZubPCSubSamplingQuery(lo, hiBox, cell, ZubPCIQuery::ZUBPC_AND);
        float gridLo[3], hi[3];
        uint32_t n[3];
        query->GetGrid(gridLo, hi, n);
        // Owners of each voxel among the leaves whose envelope holds it.
        std::map<uint64_t, int> owners;
        std::map<uint64_t, int> sampled;
        for (const ZubPointCloudNode& leaf : leaves) {
            VoxelGrid grid(leaf, gridLo, hi, n);
            ASSERT_EQ(grid.Initialize(), S_OK);
            double b[3], B[3];
            ASSERT_TRUE(leaf.GetBoundingBox(b, B));
            int64_t first[3], last[3];
            Envelope(b, B, gridLo, hi, n, first, last);
            for (int64_t ix = first[0]; ix <= last[0]; ++ix)
                for (int64_t iy = first[1]; iy <= last[1]; ++iy)
                    for (int64_t iz = first[2]; iz <= last[2]; ++iz) {
                        const uint64_t key = (uint64_t(iz) * n[1] + uint64_t(iy)) * n[0] + uint64_t(ix);
                        owners[key] += grid.ContainKey(key) ? 1 : 0;
                    }
            // The query's accelerator lets through at most one point per voxel over the whole cloud.
            std::unique_ptr<ZubPCIQuery::NodeAccelerator> accel(query->MakeNodeAccelerator(leaf));
            for (const auto& p : built.Points(leaf)) {
                EXPECT_TRUE(p[0] >= b[0] && p[0] <= B[0] && p[2] >= b[2] && p[2] <= B[2]);
                const char* data[1] = {reinterpret_cast<const char*>(p.data())};
                const uint32_t sizes[1] = {12};
                if (query->Satisfy(data, sizes, accel.get())) ++sampled[grid.GetKey(p.data())];
            }
        }
        for (const auto& [key, count] : owners) ASSERT_EQ(count, 1) << "voxel " << key;
        for (const auto& [key, count] : sampled) ASSERT_EQ(count, 1) << "voxel " << key;
        EXPECT_FALSE(sampled.empty());
        query->Release();
    }
}

}  // namespace
