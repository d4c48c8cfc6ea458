/*
 * Checks two oriented-box operators: one counts the points outside a box and keeps the farthest,
 * the other measures a cloud's range along three axes. Two of the tests call Run on a cloud that
 * it must refuse. The others stand in for the engine: BeginWalk hands over layout and cloud facts,
 * PrepareDispatch the box or axes, Dispatch one batch per node, and Combine must come last, before
 * results are read. The records and the hand-made nodes are separate objects, so point counts and
 * first indices have to be kept in step by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/result_codes.h"
#include "host/math_obb.h"
#include "operators/inside_obb_checker.h"
#include "operators/obb_extent_computer.h"
#include "operators/operator_test_driver.h"

namespace {

using optest::TestCloud;
using optest::WalkRecords;

// The using declarations make both steps public here, so a test can place its own Dispatch calls
// between them instead of walking a cloud through Run.
class DrivenChecker : public ZubPCInsideOBBChecker {
public:
    using ZubPCInsideOBBChecker::Combine;
    using ZubPCInsideOBBChecker::PrepareDispatch;
};

class DrivenExtent : public ZubPCOBBExtentComputer {
public:
    using ZubPCOBBExtentComputer::Combine;
    using ZubPCOBBExtentComputer::PrepareDispatch;
};

// A rotation's three axes: about z by a, then about x by b.
void RotatedAxes(double a, double b, JexMathVector (&axes)[3]) {
    const JexMathVector u(std::cos(a), std::sin(a), 0);
    const JexMathVector v0(-std::sin(a), std::cos(a), 0);
    const JexMathVector z(0, 0, 1);
    // The first axis is turned within the x-y plane, so it is perpendicular to both v0 and z and
    // to whatever is mixed from them below.
    axes[0] = u;
    axes[1] = std::cos(b) * v0 + std::sin(b) * z;
    // The cross product of two perpendicular unit vectors is again a unit vector, which completes
    // a right-handed orthonormal frame.
    axes[2] = axes[0].Cross(axes[1]);
}

// `leaves` nodes of `perLeaf` random points in [-3, 3]^3, first points numbered on.
template <typename T>
struct RandomLeaves {
    RandomLeaves(int leaves, int perLeaf, uint32_t seed) {
        // Node 0 is only a filler: leaf l becomes node l + 1, as Batch and the NodeId check
        // expect. Its entry in firstPoints keeps that vector aligned with the nodes.
        cloud.AddRoot({-3, -3, -3}, {3, 3, 3});
        cloud.firstPoints.push_back(0);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-3, 3);
        for (int l = 0; l < leaves; ++l) {
            cloud.AddRoot({-3, -3, -3}, {3, 3, 3});
            cloud.nodes.back().points = perLeaf;
            // Widened before multiplying; with 200 points per leaf, leaf 2 starts at index 400.
            cloud.firstPoints.push_back(uint64_t(l) * perLeaf);
            records.emplace_back();
            for (int k = 0; k < perLeaf; ++k)
                records.back().Add({static_cast<T>(u(rng)), static_cast<T>(u(rng)), static_cast<T>(u(rng))});
        }
    }
    // The entry points into the leaf's own bytes, so this object must outlive the Dispatch call.
    ZubPCDispatcher::Batch Batch(size_t leaf) const { return {{records[leaf].Data(), cloud.Node(leaf + 1)}}; }
    TestCloud cloud;
    std::vector<WalkRecords<T>> records;
};

template <typename T>
void CheckOutsideAgainstBruteForce() {
    RandomLeaves<T> leaves(5, 200, 3);
    JexMathVector axes[3];
    RotatedAxes(0.4, 0.9, axes);
    // The box has a volume of 4 * 3 * 2 = 24 against the cube's 216, so about nine points in ten
    // are expected outside.
    const JexMathOBB box(axes, JexMathVector(2, 1.5, 1), JexMathPoint(0.2, -0.1, 0.3));
    DrivenChecker checker;
    const auto system = sizeof(T) == 8 ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION;
    // The layout of leaf 0 serves all leaves, since their records are constructed alike.
    optest::BeginWalk(checker, leaves.records[0].layout, JexMathBox(-3, 3, -3, 3, -3, 3), system);
    ASSERT_EQ(checker.InitTraversal({}), S_OK);
    checker.PrepareDispatch(&box, system);
    for (size_t l = 0; l < leaves.records.size(); ++l) ASSERT_EQ(checker.Dispatch(leaves.Batch(l)), S_FALSE);
    checker.Combine();

    uint64_t outside = 0;
    double max2 = 0;
    std::vector<std::pair<double, uint64_t>> far;  // squared distance, point index
    for (size_t l = 0; l < leaves.records.size(); ++l) {
        for (size_t i = 0; i < leaves.records[l].Count(); ++i) {
            // Read back in the precision T of the record, so the reference sees the same rounded
            // coordinates as the checker.
            const auto c = leaves.records[l].Position(i);
            const JexMathPoint p(c[0], c[1], c[2]);
            // Brute force: outside when the offset along some axis exceeds its half extent.
            const JexMathVector d = p - box.GetCenter();
            double d2 = 0;
            for (int k = 0; k < 3; ++k) {
                // For half extents 2, 1.5, 1 and offsets 3, 1, 1.5 the excesses are 1, 0 and 0.5,
                // giving a squared distance of 1.25.
                const double e = std::max(0.0, std::fabs(d.Dot(box.GetAxis(k))) - box.GetHalfExtents()[k]);
                d2 += e * e;
            }
            if (d2 == 0) continue;
            ++outside;
            max2 = std::max(max2, d2);
            // The factor 200 must equal perLeaf above, or the indices no longer match the nodes'
            // first points.
            far.emplace_back(d2, l * 200 + i);
        }
    }
    // Fatal, because the loop below reads far[0] to far[9].
    ASSERT_GT(outside, 10u);
    EXPECT_EQ(checker.GetOutsidePointCount(), outside);
    EXPECT_NEAR(checker.GetMaxDistance(), std::sqrt(max2), 1e-9);
    // One thread took part: its ten farthest points.
    std::sort(far.rbegin(), far.rend());
    std::vector<uint64_t> expected, got;
    for (size_t k = 0; k < 10; ++k) expected.push_back(far[k].second);
    for (const auto& info : checker.GetPointInfo()) {
        got.push_back(info.PointIndex);
        // Undoes the numbering of the leaves: index 399 belongs to node 2, index 400 to node 3.
        EXPECT_EQ(info.NodeId, info.PointIndex / 200 + 1);
    }
    // Both lists are put in index order, so the order in which the checker reports its points does
    // not matter.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
}

TEST(InsideOBBChecker, OutsideCountsEqualBruteForce) {
    CheckOutsideAgainstBruteForce<float>();
    CheckOutsideAgainstBruteForce<double>();
}

TEST(InsideOBBChecker, CloudInsideTheBoxHasNoOutsidePoint) {
    RandomLeaves<double> leaves(2, 50, 5);
    const JexMathOBB box = JexMathOBB::FromBox(JexMathBox(-3, 3, -3, 3, -3, 3));  // surface points are inside
    DrivenChecker checker;
    optest::BeginWalk(checker, leaves.records[0].layout, JexMathBox(-3, 3, -3, 3, -3, 3), zubpc::DOUBLE_PRECISION);
    ASSERT_EQ(checker.InitTraversal({}), S_OK);
    checker.PrepareDispatch(&box, zubpc::DOUBLE_PRECISION);
    for (size_t l = 0; l < 2; ++l) ASSERT_EQ(checker.Dispatch(leaves.Batch(l)), S_FALSE);
    checker.Combine();
    EXPECT_EQ(checker.GetOutsidePointCount(), 0u);
    EXPECT_EQ(checker.GetMaxDistance(), 0.0);
    EXPECT_TRUE(checker.GetPointInfo().empty());
}

TEST(InsideOBBChecker, AnEqualDistanceDoesNotReplaceTheNearestKept) {
    TestCloud cloud;
    cloud.AddRoot({0, 0, 0}, {20, 1, 1});
    // Must equal the number of records added below: ten, one and one. With firstPoints left empty
    // the node starts at index 0, so a PointIndex is simply the record's place.
    cloud.nodes[0].points = 12;
    WalkRecords<double> r;
    for (int k = 0; k < 10; ++k) r.Add({2.0 + k, 0, 0});  // distances 1 .. 10 from the unit box
    r.Add({2.0, 0, 0});                                   // as near as the nearest kept: stays out
    r.Add({12.5, 0, 0});                                  // farther: replaces it
    const JexMathOBB box = JexMathOBB::FromBox(JexMathBox(-1, 1, -1, 1, -1, 1));
    DrivenChecker checker;
    optest::BeginWalk(checker, r.layout, JexMathBox(0, 20, 0, 1, 0, 1), zubpc::DOUBLE_PRECISION);
    ASSERT_EQ(checker.InitTraversal({}), S_OK);
    checker.PrepareDispatch(&box, zubpc::DOUBLE_PRECISION);
    ASSERT_EQ(checker.Dispatch({{r.Data(), cloud.Node(0)}}), S_FALSE);
    checker.Combine();
    // Points that were not kept still count as outside.
    EXPECT_EQ(checker.GetOutsidePointCount(), 12u);
    std::vector<uint64_t> kept;
    for (const auto& info : checker.GetPointInfo()) kept.push_back(info.PointIndex);
    std::sort(kept.begin(), kept.end());
    // Point 0 at distance 1 gave way to point 11 at 11.5, while point 10, which only ties with
    // point 0, never got in.
    EXPECT_EQ(kept, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 11}));
    EXPECT_DOUBLE_EQ(checker.GetMaxDistance(), 11.5);

    // An unknown coordinate system is answered by Dispatch with an error code.
    checker.PrepareDispatch(&box, static_cast<zubpc::CoordinateSystem>(3));
    EXPECT_EQ(checker.Dispatch({{r.Data(), cloud.Node(0)}}), E_UNEXPECTED);
}

TEST(InsideOBBChecker, CloudWithoutPointsKeepsThePreviousResults) {
    TestCloud empty;
    DrivenChecker checker;
    const JexMathOBB box;
    // The checker is fresh, so the results to keep are its initial ones, and the refused run must
    // not leave requested columns behind either.
    EXPECT_EQ(checker.Run(empty, box), E_INVALIDARG);
    EXPECT_EQ(checker.GetOutsidePointCount(), 0u);
    EXPECT_TRUE(checker.GetRequestedMetaData().empty());
}

template <typename T>
void CheckRotatedBoxExtent() {
    JexMathVector axes[3];
    RotatedAxes(0.7, -0.3, axes);
    const JexMathPoint centre(1, 2, -0.5);
    const double half[3] = {3, 1, 0.25};
    TestCloud cloud;
    cloud.AddRoot({-10, -10, -10}, {10, 10, 10});
    cloud.nodes[0].points = 8 + 100;
    WalkRecords<T> r;
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < 8 + 100; ++i) {
        JexMathPoint p = centre;
        for (int k = 0; k < 3; ++k) {
            // Bit k of i picks the side along axis k: i = 5 has bits 0 and 2 set and gives the
            // corner +3, -1, +0.25. The corners pin the extent, the random points cannot widen it.
            const double s = i < 8 ? ((i >> k) & 1 ? 1.0 : -1.0) : u(rng);  // the corners, then inside
            p += s * half[k] * axes[k];
        }
        r.Add({static_cast<T>(p.x), static_cast<T>(p.y), static_cast<T>(p.z)});
    }
    DrivenExtent extent;
    const auto system = sizeof(T) == 8 ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION;
    optest::BeginWalk(extent, r.layout, JexMathBox(-10, 10, -10, 10, -10, 10), system);
    extent.PrepareDispatch(axes, system);
    EXPECT_FALSE(extent.Combine());  // no range yet
    ASSERT_EQ(extent.Dispatch({{r.Data(), cloud.Node(0)}}), S_FALSE);
    ASSERT_TRUE(extent.Combine());
    double e[3], c[3];
    extent.GetExtent(e);
    extent.GetCenter(c);
    // Float coordinates between 4 and 8 are rounded by up to about 2.4e-7, which projection and
    // summing carry into the results.
    const double tolerance = sizeof(T) == 8 ? 1e-12 : 1e-5;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(e[k], half[k], tolerance) << k;
    EXPECT_NEAR(c[0], centre.x, tolerance);
    EXPECT_NEAR(c[1], centre.y, tolerance);
    EXPECT_NEAR(c[2], centre.z, tolerance);

    // A new run forgets the ranges of the last one.
    WalkRecords<T> one;
    one.Add({static_cast<T>(centre.x), static_cast<T>(centre.y), static_cast<T>(centre.z)});
    // The buffer now holds a single record, so the count carried by the node has to drop from 108
    // with it.
    cloud.nodes[0].points = 1;
    extent.PrepareDispatch(axes, system);
    ASSERT_EQ(extent.Dispatch({{one.Data(), cloud.Node(0)}}), S_FALSE);
    ASSERT_TRUE(extent.Combine());
    extent.GetExtent(e);
    // One point has equal minimum and maximum on each axis; ranges left from the first run would
    // still show 3, 1 and 0.25.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(e[k], 0.0, tolerance);
}

TEST(OBBExtentComputer, ExtentOfARotatedBox) {
    CheckRotatedBoxExtent<float>();
    CheckRotatedBoxExtent<double>();
}

TEST(OBBExtentComputer, NonOrthonormalAxesCombineTheMidValues) {
    TestCloud cloud;
    cloud.AddRoot({0, 0, 0}, {4, 4, 4});
    cloud.nodes[0].points = 2;
    WalkRecords<double> r;
    r.Add({0, 0, 0});
    r.Add({2, 4, 0});
    // The first axis has length 2 and is not normalised: point (2, 4, 0) projects to 4, 4 and 0,
    // and the centre is 2 * (2, 0, 0) + 2 * (0, 1, 0) = (4, 2, 0).
    const JexMathVector axes[3] = {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    DrivenExtent extent;
    optest::BeginWalk(extent, r.layout, JexMathBox(0, 4, 0, 4, 0, 4), zubpc::DOUBLE_PRECISION);
    extent.PrepareDispatch(axes, zubpc::DOUBLE_PRECISION);
    ASSERT_EQ(extent.Dispatch({{r.Data(), cloud.Node(0)}}), S_FALSE);
    ASSERT_TRUE(extent.Combine());
    double e[3], c[3];
    extent.GetExtent(e);
    extent.GetCenter(c);
    EXPECT_DOUBLE_EQ(e[0], 2.0);  // projections 0 and 4 on (2, 0, 0)
    EXPECT_DOUBLE_EQ(c[0], 4.0);  // mid-value 2 times the axis
    EXPECT_DOUBLE_EQ(c[1], 2.0);
}

TEST(OBBExtentComputer, RunAnswersTheFailuresOfItsQueries) {
    TestCloud cloud;  // no positions registered: the precision query fails
    DrivenExtent extent;
    const JexMathVector axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const HRESULT hr = extent.Run(cloud, axes);
    EXPECT_TRUE(FAILED(hr));
    // The code of the failing query has to come through, not a general failure.
    EXPECT_NE(hr, E_FAIL);
}

}  // namespace
