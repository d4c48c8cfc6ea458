// The sub-sampling query: its grid from the arguments, and its node accelerator letting the first
// point of each voxel the node owns through.
#include "cloud/sub_sampling_query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "cloud/fake_octree_cloud.h"

namespace {

using Q = ZubPCIQuery;

struct GridCase {
    const char* what;
    float min[3];
    float max[3];
    double cell;
    bool valid;
    uint32_t counts[3];
    float end[3];
};

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const GridCase kGridCases[] = {
    // 10 / 3 + 0.5 = 3.83: three cells, ending at 9.
    {"three cells of 3 over 10", {0, 0, 0}, {10, 10, 10}, 3.0, true, {3, 3, 3}, {9, 9, 9}},
    {"rounded up past the half", {0, 0, 0}, {10, 10, 10}, 4.0, true, {3, 3, 3}, {12, 12, 12}},
    {"a flat axis keeps one cell", {0, 0, 5}, {10, 10, 5}, 2.0, true, {5, 5, 1}, {10, 10, 7}},
    {"cell size 0", {0, 0, 0}, {1, 1, 1}, 0.0, false, {}, {}},
    {"negative cell size", {0, 0, 0}, {1, 1, 1}, -1.0, false, {}, {}},
    {"NaN cell size", {0, 0, 0}, {1, 1, 1}, std::nan(""), false, {}, {}},
    {"infinite cell size", {0, 0, 0}, {1, 1, 1}, std::numeric_limits<double>::infinity(), false, {}, {}},
    {"NaN bound", {kNaN, 0, 0}, {1, 1, 1}, 0.5, false, {}, {}},
    {"infinite bound", {0, 0, 0}, {1, kInf, 1}, 0.5, false, {}, {}},
    {"max below min", {0, 0, 0}, {1, -1, 1}, 0.5, false, {}, {}},
    {"more cells than 32 bits count", {0, 0, 0}, {1e30f, 1, 1}, 1e-10, false, {}, {}},
    {"more voxels than 64-bit keys", {0, 0, 0}, {4e6f, 4e6f, 4e6f}, 1e-3, false, {}, {}},
};

TEST(SubSamplingQuery, GridFromArguments) {
    qtest::FakeOctreeCloud cloud;
    const uint64_t root = cloud.AddRoot({-1, -1, -1}, {20, 20, 20});
    for (const GridCase& c : kGridCases) {
        SCOPED_TRACE(c.what);
        auto* q = new ZubPCSubSamplingQuery(c.min, c.max, c.cell, Q::ZUBPC_AND);
        EXPECT_EQ(q->HasGrid(), c.valid);
        std::unique_ptr<Q::NodeAccelerator> accel(q->MakeNodeAccelerator(cloud.Node(root)));
        const double everywhere[2][3] = {{-1e30, -1e30, -1e30}, {1e30, 1e30, 1e30}};
        if (c.valid) {
            float lo[3], hi[3];
            uint32_t counts[3];
            q->GetGrid(lo, hi, counts);
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(counts[a], c.counts[a]) << a;
                EXPECT_EQ(hi[a], c.end[a]) << a;
            }
            EXPECT_NE(accel, nullptr);
            EXPECT_EQ(q->ClassifyNode(everywhere[0], everywhere[1]), Q::ZUBPC_CLASS_PARTIAL);
        } else {
            // A query that matches nothing: no accelerator, every node outside.
            EXPECT_EQ(accel, nullptr);
            EXPECT_EQ(q->ClassifyNode(everywhere[0], everywhere[1]), Q::ZUBPC_CLASS_OUTSIDE);
        }
        q->Release();
    }
}

// Two leaves side by side along x: [0, 5) and [5, 10), their points filling the cells.
struct TwoLeaves {
    TwoLeaves() {
        root = cloud.AddRoot({0, 0, 0}, {10, 10, 10});
        left = cloud.AddChild(root, 0, 10);
        right = cloud.AddChild(root, 1, 10);
        cloud.SetBox(left, {0, 0, 0}, {4.9, 5, 5});
        cloud.SetBox(right, {5, 0, 0}, {10, 5, 5});
    }
    qtest::FakeOctreeCloud cloud;
    uint64_t root, left, right;
};

bool Pass(ZubPCIQuery& q, Q::NodeAccelerator* accel, const double (&p)[3]) {
    const char* data[1] = {reinterpret_cast<const char*>(p)};
    const uint32_t sizes[1] = {24};
    return q.Satisfy(data, sizes, accel);
}

TEST(SubSamplingQuery, FirstPointOfEachOwnedVoxelPasses) {
    TwoLeaves t;
    const float lo[3] = {0, 0, 0}, hi[3] = {10, 10, 10};
    auto* q = new ZubPCSubSamplingWithNeighboursQuery(lo, hi, 3.0, Q::ZUBPC_AND);
    EXPECT_EQ(q->GetDescriptor(), Q::ZUBPC_SUB_SAMPLING);
    EXPECT_EQ(q->GetCost(), 1u);
    std::unique_ptr<Q::NodeAccelerator> accel(q->MakeNodeAccelerator(t.cloud.Node(t.left)));
    ASSERT_NE(accel, nullptr);
    EXPECT_FALSE(accel->IsInitialized());
    // Voxel x 0..3: only the left leaf reaches it.
    EXPECT_TRUE(Pass(*q, accel.get(), {1, 1, 1}));
    EXPECT_TRUE(accel->IsInitialized());
    EXPECT_FALSE(Pass(*q, accel.get(), {2, 2, 2}));
    // Voxel x 3..6 straddles the border; its centre 4.5 lies in the left leaf's box, so it is the
    // left leaf's and the right leaf's accelerator refuses it.
    EXPECT_TRUE(Pass(*q, accel.get(), {4, 1, 1}));
    std::unique_ptr<Q::NodeAccelerator> other(q->MakeNodeAccelerator(t.cloud.Node(t.right)));
    EXPECT_FALSE(Pass(*q, other.get(), {5.5, 1, 1}));
    EXPECT_TRUE(Pass(*q, other.get(), {7, 1, 1}));
    // Points past the grid's end (9) belong to its last voxel.
    EXPECT_FALSE(Pass(*q, other.get(), {9.9, 1, 1}));
    // The single-value form and the query's own test never pass.
    const double p[3] = {1, 8, 8};
    EXPECT_FALSE(q->Satisfy(reinterpret_cast<const char*>(p), 24u, accel.get()));
    EXPECT_FALSE(q->Satisfy(p));
    q->Release();
}

TEST(SubSamplingQuery, AcceleratorReadsOnlyPositions) {
    TwoLeaves t;
    const float lo[3] = {0, 0, 0}, hi[3] = {10, 10, 10};
    auto* q = new ZubPCSubSamplingQuery(lo, hi, 3.0, Q::ZUBPC_AND);
    std::unique_ptr<Q::NodeAccelerator> accel(q->MakeNodeAccelerator(t.cloud.Node(t.left)));
    ASSERT_EQ(accel->GetMetaNames().size(), 1u);
    EXPECT_EQ(accel->GetMetaNames()[0].str(), "DEF_POSITION");
    const float f[3] = {1, 1, 1};
    const char* data[1] = {reinterpret_cast<const char*>(f)};
    const uint32_t odd[1] = {16}, floats[1] = {12};
    EXPECT_FALSE(q->Satisfy(data, odd, accel.get()));
    EXPECT_TRUE(q->Satisfy(data, floats, accel.get()));
    EXPECT_FALSE(q->Satisfy(data, floats, accel.get()));
    q->Release();
}

}  // namespace
