#include "operators/point_size_oper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/observers.h"
#include "core/result_codes.h"
#include "operators/brute_spacing.h"
#include "operators/operator_test_driver.h"

namespace {

using optest::BruteSpacing;
using optest::TestCloud;
using optest::WalkRecords;

class DrivenPointSizeOper : public ZubPCPointSizeOper {
public:
    using ZubPCPointSizeOper::PrepareDispatch;
    using ZubPCPointSizeOper::ZubPCPointSizeOper;
};

// A root [0, 4]^3 with its eight children; each child's points are random in its cell, or in a
// few tight clusters.
template <typename T>
struct EightLeaves {
    EightLeaves(int pointsPerLeaf, bool clustered, std::vector<std::string> extra = {}) {
        cloud.AddRoot({0, 0, 0}, {4, 4, 4});
        cloud.firstPoints.push_back(0);
        std::mt19937 rng(11);
        for (uint32_t o = 0; o < 8; ++o) {
            const uint64_t id = cloud.AddChild(0, o, pointsPerLeaf);
            cloud.firstPoints.push_back(o * pointsPerLeaf);
            records.emplace_back(extra);
            const FakeNodeBox box{cloud.nodes[id].spaceMin, cloud.nodes[id].spaceMax};
            std::uniform_real_distribution<double> u(0, 1);
            std::array<double, 3> centre{};
            for (int k = 0; k < pointsPerLeaf; ++k) {
                if (!clustered || k % 25 == 0)
                    for (int a = 0; a < 3; ++a) centre[a] = box.lo[a] + u(rng) * (box.hi[a] - box.lo[a]);
                std::array<T, 3> p;
                for (int a = 0; a < 3; ++a) {
                    const double c = clustered ? centre[a] + (u(rng) - 0.5) * 0.05 : centre[a];
                    p[a] = static_cast<T>(std::clamp(c, box.lo[a], box.hi[a]));
                }
                records.back().Add(p);
            }
        }
    }
    struct FakeNodeBox {
        std::array<double, 3> lo, hi;
    };
    // Leaf `main` first, then every other leaf.
    ZubPCDispatcher::Batch Batch(size_t main) const {
        ZubPCDispatcher::Batch batch{{records[main].Data(), cloud.Node(main + 1)}};
        for (size_t k = 0; k < 8; ++k)
            if (k != main) batch.emplace_back(records[k].Data(), cloud.Node(k + 1));
        return batch;
    }
    std::vector<std::array<T, 3>> AllPositions() const {
        std::vector<std::array<T, 3>> all;
        for (const auto& r : records)
            for (size_t i = 0; i < r.Count(); ++i) all.push_back(r.Position(i));
        return all;
    }
    TestCloud cloud;
    std::vector<WalkRecords<T>> records;
    JexMathBox box{0, 4, 0, 4, 0, 4};
};

template <typename T>
void CheckAgainstBruteForce(bool clustered) {
    const double radius = 0.6;
    EightLeaves<T> leaves(150, clustered);
    DrivenPointSizeOper oper(radius);
    const auto system = sizeof(T) == 8 ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION;
    optest::BeginWalk(oper, leaves.records[0].layout, leaves.box, system);
    oper.PrepareDispatch(system);
    ASSERT_EQ(oper.InitTraversal({}), S_OK);
    const auto all = leaves.AllPositions();
    for (size_t main = 0; main < 8; ++main) ASSERT_EQ(oper.Dispatch(leaves.Batch(main)), S_OK);
    size_t zero = 0;
    for (const auto& r : leaves.records) {
        for (size_t i = 0; i < r.Count(); ++i) {
            const T s = BruteSpacing(r.Position(i), all, radius);
            const auto expected = static_cast<uint8_t>(std::min(static_cast<double>(s) / radius * 255.0, 255.0));
            ASSERT_EQ(r.Byte(i, "DEF_COLOR", 3), expected) << i;
            EXPECT_EQ(r.Byte(i, "DEF_COLOR", 0), 10);  // only the alpha byte is written
            zero += expected == 0;
        }
    }
    EXPECT_LT(zero, all.size() / 2);  // the radius finds neighbours for most points
}

TEST(PointSizeOper, AlphaEqualsBruteForce) {
    CheckAgainstBruteForce<float>(false);
    CheckAgainstBruteForce<double>(false);
    CheckAgainstBruteForce<float>(true);
    CheckAgainstBruteForce<double>(true);
}

TEST(PointSizeOper, FloatTargetGetsTheAbsoluteSpacing) {
    const double radius = 0.6;
    EightLeaves<double> leaves(60, false, {"Spacing"});
    DrivenPointSizeOper oper(radius);
    oper.SetMetadataName("Spacing");
    optest::BeginWalk(oper, leaves.records[0].layout, leaves.box, zubpc::DOUBLE_PRECISION);
    oper.PrepareDispatch(zubpc::DOUBLE_PRECISION);
    ASSERT_EQ(oper.InitTraversal({}), S_OK);
    ASSERT_EQ(oper.Dispatch(leaves.Batch(3)), S_OK);
    const auto all = leaves.AllPositions();
    const auto& r = leaves.records[3];
    for (size_t i = 0; i < r.Count(); ++i) {
        EXPECT_FLOAT_EQ(r.Float(i, "Spacing"), static_cast<float>(BruteSpacing(r.Position(i), all, radius)));
        EXPECT_EQ(r.Byte(i, "DEF_COLOR", 3), 40);  // the colour is left alone
    }
}

TEST(PointSizeOper, LonePointsAndDuplicatesGetNoSize) {
    TestCloud cloud;
    cloud.AddRoot({0, 0, 0}, {10, 10, 10});
    cloud.nodes[0].points = 4;
    WalkRecords<float> r;
    r.Add({1, 1, 1});
    r.Add({1, 1, 1});  // a duplicate: no direction, no size
    r.Add({9, 9, 9});  // alone within the radius
    r.Add({9, 9, 9.5f});
    DrivenPointSizeOper oper(1.0);
    optest::BeginWalk(oper, r.layout, JexMathBox(0, 10, 0, 10, 0, 10), zubpc::SINGLE_PRECISION);
    oper.PrepareDispatch(zubpc::SINGLE_PRECISION);
    ASSERT_EQ(oper.InitTraversal({}), S_OK);
    ASSERT_EQ(oper.Dispatch({{r.Data(), cloud.Node(0)}}), S_OK);
    EXPECT_EQ(r.Byte(0, "DEF_COLOR", 3), 0);
    EXPECT_EQ(r.Byte(1, "DEF_COLOR", 3), 0);
    // One neighbour 0.5 away: spacing 0.5 of a radius of 1.
    EXPECT_EQ(r.Byte(2, "DEF_COLOR", 3), 127);
    EXPECT_EQ(r.Byte(3, "DEF_COLOR", 3), 127);
}

TEST(PointSizeOper, RefusesBatchesItCannotSize) {
    TestCloud cloud;
    cloud.AddRoot({0, 0, 0}, {1, 1, 1});
    cloud.nodes[0].points = 1;
    cloud.nodes[0].hasBox = false;
    WalkRecords<double> r;
    r.Add({0.5, 0.5, 0.5});
    DrivenPointSizeOper oper(0.5);
    optest::BeginWalk(oper, r.layout, JexMathBox(0, 1, 0, 1, 0, 1), zubpc::DOUBLE_PRECISION);
    ASSERT_EQ(oper.InitTraversal({}), S_OK);
    oper.PrepareDispatch(static_cast<zubpc::CoordinateSystem>(2));
    EXPECT_EQ(oper.Dispatch({{r.Data(), cloud.Node(0)}}), ZUBPCOPERATOR_E_UNSUPPORTED_FLOAT);
    oper.PrepareDispatch(zubpc::DOUBLE_PRECISION);
    EXPECT_EQ(oper.Dispatch({}), ZUBPCOPERATOR_E_INVALID_NODE);
    EXPECT_EQ(oper.Dispatch({{nullptr, cloud.Node(0)}}), ZUBPCOPERATOR_E_INVALID_NODE);
    EXPECT_EQ(oper.Dispatch({{r.Data(), cloud.Node(0)}}), ZUBPCOPERATOR_E_NO_NODE_BBOX);
}

TEST(PointSizeOper, InitTraversalNeedsItsTargetInTheLayout) {
    struct Case {
        const char* metadata;  // empty: the alpha byte
        uint32_t colorSize;
        HRESULT expected;
    };
    const Case cases[] = {
        {"", 4, S_OK},
        {"", 3, ZUBPCOPERATOR_E_BAD_METADATA_SIZE},  // RGB only: no alpha byte to write
        {"", 0, ZUBPCOPERATOR_E_UNREGISTERED_METADATA},
        {"Spacing", 4, ZUBPCOPERATOR_E_UNREGISTERED_METADATA},
    };
    for (const Case& c : cases) {
        ZubPCMetaDataInfo layout;
        layout.RegisterMetaData("DEF_POSITION", 12);
        if (c.colorSize) layout.RegisterMetaData("DEF_COLOR", c.colorSize);
        ZubPCPointSizeOper oper(1.0);
        if (*c.metadata) oper.SetMetadataName(c.metadata);
        optest::BeginWalk(oper, layout, JexMathBox(0, 1, 0, 1, 0, 1), zubpc::SINGLE_PRECISION);
        EXPECT_EQ(oper.InitTraversal({}), c.expected) << c.metadata << " " << c.colorSize;
    }
}

TEST(PointSizeOper, DiscardsOnlyLeavesBeforeTheFirstPointToProcess) {
    TestCloud cloud;
    cloud.AddRoot({0, 0, 0}, {2, 2, 2});
    cloud.AddChild(0, 0, 10);  // points 0 .. 9
    cloud.AddChild(0, 1, 10);  // points 10 .. 19
    cloud.AddChild(0, 2, 10);  // points 20 .. 29
    cloud.firstPoints = {0, 0, 10, 20};
    struct Case {
        uint64_t first;
        std::array<bool, 4> discarded;  // root, then the leaves
    };
    const Case cases[] = {
        {0, {false, false, false, false}},
        {10, {false, true, false, false}},
        {15, {false, true, false, false}},  // a leaf that holds new points is sized again
        {20, {false, true, true, false}},
        {30, {false, true, true, true}},
    };
    for (const Case& c : cases) {
        ZubPCPointSizeOper oper(1.0);
        oper.SetFirstPointToProcess(c.first);
        for (uint64_t id = 0; id < 4; ++id)
            EXPECT_EQ(oper.DiscardNodeCluster(ZubPCNodeCluster(cloud.Node(id))), c.discarded[id]) << c.first << " " << id;
    }
    ZubPCPointSizeOper oper(1.0);
    EXPECT_TRUE(oper.DiscardNodeCluster(ZubPCNodeCluster()));
}

class StepObserver : public ZubPCBuilderObserver {
public:
    void Begin(uint64_t total, unsigned step) override {
        begins.emplace_back(total, step);
        ZubPCBuilderObserver::Begin(total, step);
    }
    void End(HRESULT result) override { ends.push_back(result); }
    std::vector<std::pair<uint64_t, unsigned>> begins;
    std::vector<HRESULT> ends;
};

TEST(PointSizeOper, RunLeavesTheCloudAloneWhenThereIsNothingToDo) {
    struct Case {
        const char* what;
        double radius;
        bool skip;
        HRESULT expected;
    };
    const Case cases[] = {
        {"skip setting", 1.0, true, S_FALSE},
        {"zero radius", 0.0, false, S_FALSE},
        {"negative radius", -2.0, false, S_FALSE},
        {"radius no number", std::numeric_limits<double>::quiet_NaN(), false, ZUBPCOPERATOR_E_INVALID_PARAMETER},
        {"infinite radius", std::numeric_limits<double>::infinity(), false, ZUBPCOPERATOR_E_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        TestCloud cloud;
        cloud.GetSettings().SetSkipPointSize(c.skip);
        ZubPCPointSizeOper oper(c.radius);
        oper.SetMetadataName("Spacing");
        StepObserver observer;
        EXPECT_EQ(oper.Run(cloud, &observer), c.expected) << c.what;
        EXPECT_FALSE(cloud.GetMetaDataInfo().IsRegistered("Spacing")) << c.what;
        EXPECT_TRUE(oper.GetRequestedMetaData().empty()) << c.what;
        ASSERT_EQ(observer.begins.size(), 1u) << c.what;
        EXPECT_EQ(observer.begins[0].second, 16u);
        EXPECT_EQ(observer.ends, std::vector<HRESULT>{c.expected}) << c.what;
    }
}

}  // namespace
