#include "operators/oriented_sample_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "cloud/point_cloud.h"
#include "core/result_codes.h"
#include "operators/operator_test_driver.h"

namespace {

using optest::TestCloud;

struct Sample {
    double lower[2], upper[2];
    std::vector<uint64_t> nodes;
};

class SampleRecorder : public ZubPCOrientedSampleDispatcher {
public:
    using ZubPCOrientedSampleDispatcher::GetFrameMax;
    using ZubPCOrientedSampleDispatcher::GetFrameMin;
    using ZubPCOrientedSampleDispatcher::GetMortonFunctor;
    using ZubPCOrientedSampleDispatcher::GetPlane;
    using ZubPCOrientedSampleDispatcher::SetCloud;
    using ZubPCOrientedSampleDispatcher::SetFrame;

    HRESULT DispatchOrientedSample(Batch batch, const double* lower, const double* upper) override {
        Sample s{{lower[0], lower[1]}, {upper[0], upper[1]}, {}};
        for (const auto& entry : batch) s.nodes.push_back(std::get<1>(entry).GetId());
        samples.push_back(s);
        return S_FALSE;
    }
    std::vector<Sample> samples;
};

// A facade over a hand-made octree: the root [0, 4]^3 with its eight leaves.
struct EightLeafCloud {
    EightLeafCloud() {
        auto* impl = new TestCloud;
        impl->AddRoot({0, 0, 0}, {4, 4, 4});
        for (uint32_t o = 0; o < 8; ++o) impl->AddChild(0, o, 1);
        cloud.SetImpl(impl);
    }
    TestCloud& Impl() { return *static_cast<TestCloud*>(cloud.GetImpl()); }
    ZubPointCloud cloud{0};
};

TEST(OrientedSampleDispatcher, StartingOtherThanThroughRunFails) {
    SampleRecorder d;
    EXPECT_EQ(d.InitTraversal({}), ZUBPCOPERATOR_E_NO_POINTCLOUD);
    EightLeafCloud c;
    d.SetCloud(&c.cloud);
    EXPECT_EQ(d.InitTraversal({}), ZUBPCOPERATOR_E_NO_POINTCLOUD);  // no frame yet
    ZubPCDispatcher& base = d;
    EXPECT_EQ(base.Dispatch({}), ZUBPCOPERATOR_E_NOTIMPL);
    EXPECT_TRUE(base.DispatchEmptyMainNodes());
    EXPECT_FALSE(base.isASampleDispatcher());
}

TEST(OrientedSampleDispatcher, FrameSpansTheCloudAlongThePlane) {
    SampleRecorder d;
    // The cloud lies wholly on the negative side of the plane's first direction.
    const JexMathPlane plane(JexMathPoint(10, 0, 0), JexMathVector(1, 0, 0), JexMathVector(0, 1, 0));
    d.SetFrame(plane, JexMathBox(0, 4, -1, 3, 2, 5));
    EXPECT_EQ(d.GetFrameMin()[0], -10.0);
    EXPECT_EQ(d.GetFrameMax()[0], -6.0);
    EXPECT_EQ(d.GetFrameMin()[1], -1.0);
    EXPECT_EQ(d.GetFrameMax()[1], 3.0);
    EXPECT_EQ(d.GetFrameMin()[2], 2.0 - 1.0);  // one unit thicker on each side of the normal range
    EXPECT_EQ(d.GetFrameMax()[2], 5.0 + 1.0);
    EXPECT_EQ(d.GetMortonFunctor().OriginU, -10.0);
    EXPECT_DOUBLE_EQ(d.GetMortonFunctor().InvExtentU, 0.25);
    const JexMathPlane back = d.GetPlane();
    EXPECT_EQ(back.GetOrigin(), plane.GetOrigin());
    EXPECT_EQ(back.GetNormal(), plane.GetNormal());
}

TEST(OrientedSampleDispatcher, LeafQuadrantsAreDispatchedInQuadrantOrderNotSubdivided) {
    EightLeafCloud c;
    SampleRecorder d;
    const JexMathPlane plane(JexMathPoint(0, 0, 0), JexMathVector(1, 0, 0), JexMathVector(0, 1, 0));
    d.SetCloud(&c.cloud);
    d.SetFrame(plane, JexMathBox(0, 4, 0, 4, 0, 4));
    std::vector<ZubPCNodeCluster> dispatched;
    ASSERT_EQ(optest::OperatorDrivenWalk(d, {}, [](const ZubPointCloudNode&) { return nullptr; }, &dispatched),
              S_OK);
    ASSERT_EQ(d.samples.size(), 4u);
    // Quadrant 0 (low u, low v), then 1 (high v), 2 (high u), 3.
    const double lower[4][2] = {{0, 0}, {0, 2}, {2, 0}, {2, 2}};
    for (size_t q = 0; q < 4; ++q) {
        EXPECT_EQ(d.samples[q].lower[0], lower[q][0]) << q;
        EXPECT_EQ(d.samples[q].lower[1], lower[q][1]) << q;
        EXPECT_EQ(d.samples[q].upper[0], lower[q][0] + 2) << q;
        EXPECT_EQ(d.samples[q].upper[1], lower[q][1] + 2) << q;
        EXPECT_EQ(dispatched[q].GetDepth(), 0);
        // The column of a quadrant holds the two leaves above each other in z; neighbours that
        // only touch it are in it too (contact counts as intersection).
        EXPECT_GE(d.samples[q].nodes.size(), 2u);
    }
    // Octants 0 and 4 (x low, y low, z low and high) are in quadrant 0's column.
    EXPECT_EQ(d.samples[0].nodes[0], 1u);
    EXPECT_NE(std::find(d.samples[0].nodes.begin(), d.samples[0].nodes.end(), 5u), d.samples[0].nodes.end());
    EXPECT_TRUE(d.TraversalEnd());
}

TEST(OrientedSampleDispatcher, NeverDescendsBelowTheDeepestQuadrant) {
    // A chain of nodes, each the only child of the one above, shrinking towards the origin so that
    // each lies in quadrant 0 of its level only, and deeper than the quadtree goes.
    auto* impl = new TestCloud;
    constexpr int kLevels = 24;
    for (int d = -1; d < kLevels - 1; ++d) {
        qtest::FakeNode n;
        const double size = 4.0 / std::ldexp(1.0, d + 1) * (d < 0 ? 1.0 : 0.9);
        n.spaceMin = n.min = {0, 0, 0};
        n.spaceMax = n.max = {size, size, size};
        n.depth = d;
        n.points = 1;
        n.loadable = d == kLevels - 2;
        n.parent = d < 0 ? ~uint64_t{0} : impl->nodes.size() - 1;
        if (!impl->nodes.empty()) impl->nodes.back().children[0] = impl->nodes.size();
        impl->nodes.push_back(n);
    }
    ZubPointCloud cloud{0};
    cloud.SetImpl(impl);
    SampleRecorder d;
    d.SetCloud(&cloud);
    d.SetFrame(JexMathPlane(), JexMathBox(0, 4, 0, 4, 0, 4));
    std::vector<ZubPCNodeCluster> visited;
    ASSERT_EQ(optest::OperatorDrivenWalk(d, {}, [](const ZubPointCloudNode&) { return nullptr; }, nullptr, &visited),
              S_OK);
    ASSERT_FALSE(visited.empty());
    int deepest = -2;
    for (const auto& cluster : visited) deepest = std::max(deepest, cluster.GetDepth());
    EXPECT_EQ(deepest, ZubPCOrientedSampleDispatcher::kDeepestQuadrant);
    EXPECT_TRUE(d.samples.empty());  // the loadable end of the chain lies below the deepest quadrant
    EXPECT_TRUE(d.TraversalEnd());
}

TEST(OrientedSampleDispatcher, RequeuedQuadrantsComeBackOnRestart) {
    EightLeafCloud c;
    SampleRecorder d;
    d.SetCloud(&c.cloud);
    d.SetFrame(JexMathPlane(), JexMathBox(0, 4, 0, 4, 0, 4));
    ASSERT_EQ(d.InitTraversal({}), S_OK);
    ASSERT_EQ(d.DescendThroughHierarchy(), S_OK);
    d.Pop();
    const ZubPCNodeCluster first = d.GetCurrentNodeCluster();
    d.RequeueCurrentNodeCluster();
    while (!d.TraversalEnd()) d.Pop();
    d.RestartTraversal();
    EXPECT_EQ(d.GetCurrentNodeCluster().GetCode(), first.GetCode());
    EXPECT_EQ(d.GetCurrentNodeCluster().GetDepth(), first.GetDepth());
    EXPECT_EQ(d.DescendThroughHierarchy(), ZUBPCOPERATOR_E_INVALID_NODE);  // its nodes are loadable
    d.Pop();
    EXPECT_TRUE(d.TraversalEnd());
}

}  // namespace
