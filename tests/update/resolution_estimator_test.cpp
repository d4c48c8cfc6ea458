// The update's resolution: the nearest-neighbour estimator on clouds of known spacing, its weighted
// median, the quick planar estimate, and which resolutions an update estimates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/update_records.h"
#include "host/environment.h"
#include "update/resolution_estimator.h"
#include "update/update_resolution.h"
#include "update_test_support.h"

namespace {

using updtest::AddGrid;
using updtest::BuiltCloud;
using updtest::Position;

TEST(ResolutionEstimator, WeightedMedianOfNodeMedians) {
    using Medians = std::vector<ZubPCResolutionEstimator::NodeMedian>;
    const struct {
        const char* what;
        Medians medians;
        double expected;
    } cases[] = {
        {"positions 99 and 100 in different nodes", {{100, 1.0}, {100, 4.0}}, 1.5},
        {"odd total, position 3 opens the second node", {{3, 1.0}, {4, 4.0}}, 2.0},
        {"the larger node holds the middle", {{1, 9.0}, {5, 1.0}, {1, 16.0}}, 1.0},
        {"one node", {{7, 0.25}}, 0.5},
        {"duplicates only", {{4, 0.0}}, 0.0},
    };
    for (const auto& c : cases) {
        Medians shuffled = c.medians;
        std::mt19937 random(3);
        for (int round = 0; round < 4; ++round) {
            double resolution = -1;
            ASSERT_TRUE(ZubPCResolutionEstimator::WeightedMedian(shuffled, resolution)) << c.what;
            EXPECT_DOUBLE_EQ(resolution, c.expected) << c.what << ", round " << round;
            std::shuffle(shuffled.begin(), shuffled.end(), random);
        }
    }
    double untouched = 5;
    EXPECT_FALSE(ZubPCResolutionEstimator::WeightedMedian({}, untouched));
    EXPECT_EQ(untouched, 5);
}

// Equal medians of nodes of different sizes: the answer does not depend on which was appended first.
TEST(ResolutionEstimator, EqualMediansOrderedByPointCount) {
    double a = 0, b = 0;
    ASSERT_TRUE(ZubPCResolutionEstimator::WeightedMedian({{2, 1.0}, {5, 1.0}, {4, 9.0}}, a));
    ASSERT_TRUE(ZubPCResolutionEstimator::WeightedMedian({{4, 9.0}, {5, 1.0}, {2, 1.0}}, b));
    EXPECT_EQ(a, b);
    EXPECT_DOUBLE_EQ(a, 1.0);
}

template <typename T>
class ResolutionOfACloud : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ResolutionOfACloud, Precisions);

// Clouds whose nearest-neighbour spacing is known, estimated with one thread and with all.
TYPED_TEST(ResolutionOfACloud, KnownSpacings) {
    using T = TypeParam;
    std::vector<Position<T>> grid, lattice, line;
    AddGrid<T>(grid, 100.0, -50.0, 40, 30, 0.25, 7.0);  // a plane grid, spacing 0.25
    for (int z = 0; z < 8; ++z) AddGrid<T>(lattice, 0.0, 0.0, 8, 8, 2.0, 2.0 * z);  // a cubic lattice, spacing 2
    // Three points on a line at 0, 1 and 3, in one leaf: the nearest squared distances are 1, 1 and 4.
    // A collector that took any later candidate once it held two matches would, scanning the leaf in
    // this order, give 9, 4 and 4 and an estimate of 2.
    line = {{T(0), T(0), T(0)}, {T(1), T(0), T(0)}, {T(3), T(0), T(0)}};
    // One node of two grids, searched in chunks on several threads: 3000 points 0.25 apart and
    // 3100 points 0.5 apart, so the node's median is the wider spacing by 50 points.
    std::vector<Position<T>> twoGrids;
    AddGrid<T>(twoGrids, 0.0, 0.0, 60, 50, 0.25, 0.0);
    AddGrid<T>(twoGrids, 100.0, 0.0, 62, 50, 0.5, 0.0);
    const struct {
        const char* what;
        const std::vector<Position<T>>& points;
        uint32_t leafPoints;
        double expected;
    } cases[] = {
        {"plane grid in many nodes", grid, 60, 0.25},
        {"plane grid in one node", grid, 5000, 0.25},
        {"cubic lattice", lattice, 100, 2.0},
        {"the nearest is not the first found", line, 400, 1.0},
        {"two spacings in one large node", twoGrids, 10000, 0.5},
    };
    for (const auto& c : cases) {
        BuiltCloud<T> built(c.points, c.leafPoints);
        ASSERT_TRUE(built.Ready()) << c.what;
        for (uint32_t threads : {1u, JexThreads::GetProcessorsNumber()}) {
            ZubPCResolutionEstimator estimator;
            estimator.SetThreadLimit(threads);
            double resolution = -1;
            ASSERT_EQ(estimator.Run(built.impl(), resolution), S_OK) << c.what;
            EXPECT_NEAR(resolution, c.expected, c.expected * 1e-5) << c.what << ", " << threads << " threads";
        }
    }
}

TYPED_TEST(ResolutionOfACloud, ACloudWithoutTwoPointsInANodeHasNoEstimate) {
    using T = TypeParam;
    BuiltCloud<T> built({{T(1), T(2), T(3)}});
    ASSERT_TRUE(built.Ready());
    ZubPCResolutionEstimator estimator;
    double resolution = -1;
    EXPECT_EQ(estimator.Run(built.impl(), resolution), ZUBPCOPERATOR_E_NO_LOADABLE_NODE);
    EXPECT_EQ(resolution, -1);
}

// The quick estimate: the square root of the squared diagonal per point.
TEST(PlanarResolution, QuickEstimateFromTheBox) {
    std::vector<Position<float>> points;
    for (int i = 0; i < 100; ++i) points.push_back({float(i) * 6.0f / 99.0f, float(i) * 8.0f / 99.0f, 0.0f});
    BuiltCloud<float> built(points);
    ASSERT_TRUE(built.Ready());
    double resolution = 0;
    ASSERT_EQ(built.impl().EstimatePlanarResolution(resolution, true), S_OK);
    EXPECT_NEAR(resolution, 1.0, 1e-6);  // diagonal 10, 100 points
}

// An update estimates every resolution that is not a positive number and keeps the others.
TEST(UpdateResolution, WhichResolutionsAreEstimated) {
    std::vector<Position<float>> points;
    AddGrid<float>(points, 0.0, 0.0, 30, 30, 0.5, 1.0);
    BuiltCloud<float> built(points, 200);
    ASSERT_TRUE(built.Ready());
    double planar = 0, nearest = 0;
    ASSERT_EQ(built.impl().EstimatePlanarResolution(planar, false), S_OK);
    ZubPCResolutionEstimator estimator;
    ASSERT_EQ(estimator.Run(built.impl(), nearest), S_OK);
    const double nan = std::nan("");
    const struct {
        double given;
        uint32_t scanType;
        HRESULT answer;
        double kept;
    } cases[] = {
        {0.0, 1, S_OK, planar},       {-2.0, 1, S_OK, planar},     {nan, 1, S_OK, planar},
        {0.0, 2, S_OK, nearest},      {nan, 3, S_OK, nearest},     {0.7, 1, S_FALSE, 0.7},
        {0.7, 2, S_FALSE, 0.7},       {INFINITY, 1, ZUBPCUPDATER_E_BAD_RESOLUTION, INFINITY},
    };
    for (const auto& c : cases) {
        zubpc::UpdateConfig config(0, c.scanType);
        config.SetResolutionDistance(c.given);
        EXPECT_EQ(zubpc::EstimateUpdateResolution(built.impl(), config), c.answer) << c.given << " " << c.scanType;
        EXPECT_EQ(config.GetResolutionDistance(), c.kept) << c.given << " " << c.scanType;
    }
}

}  // namespace
