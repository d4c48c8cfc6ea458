/*
 * Checks point thinning on one node, plus the eigen solver zubpc::SymmetricEigen3. Most sampler
 * tests fill a WalkRecords buffer, wrap it in a OneNode and call Thin, which sets up the engine,
 * runs it and decodes the output bytes back into positions. A non-negative distance turns on
 * adaptive thinning and a positive cell size turns on uniform voxel thinning; -1.0 and 0.0 switch
 * them off. Results are compared as exact codes, since S_OK means a thinned buffer was written and
 * S_FALSE means the node stays as it is.
 */
#include "operators/node_sub_sampler.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "core/result_codes.h"
#include "operators/operator_test_driver.h"

namespace {

using optest::TestCloud;
using optest::WalkRecords;

// One node over the given box holding the records; the cloud's box is the same.
struct OneNode {
    template <typename T>
    explicit OneNode(const WalkRecords<T>& records, std::array<double, 3> lo, std::array<double, 3> hi)
        : cloudBox(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]) {
        // The root has to exist before its point count can be set, and the node is taken last,
        // once box and count are in place.
        cloud.AddRoot(lo, hi);
        cloud.nodes[0].points = records.Count();
        node = cloud.Node(0);
    }
    TestCloud cloud;
    JexMathBox cloudBox;
    ZubPointCloudNode node;
};

// Describes where a position sits in a record: its byte offset, its size (12 bytes for float, 24
// for double) and the step from one record to the next.
template <typename T>
ZubPCNodeSubSampler::Layout LayoutOf(const WalkRecords<T>& r) {
    return {r.layout.GetMetaDataOffset("DEF_POSITION"), 3 * sizeof(T), r.Stride()};
}

// Runs one engine; answers the result and the kept positions.
template <typename T>
HRESULT Thin(const WalkRecords<T>& r, const OneNode& n, double distance, double cellSize,
             std::vector<std::array<T, 3>>& kept) {
    // The last argument tells the engine whether coordinates are doubles; it is derived from T so
    // that it cannot disagree with the layout.
    ZubPCNodeSubSampler engine(n.cloudBox, nullptr, n.node, r.Data(), sizeof(T) == 8);
    engine.SetLayout(LayoutOf(r));
    engine.SetDistance(distance);
    engine.SetCellSize(cellSize);
    std::vector<uint8_t> out;
    const HRESULT hr = engine.Run(out);
    // Cleared so that a caller may pass the same vector to several runs.
    kept.clear();
    WalkRecords<T> copy;
    copy.bytes.assign(out.begin(), out.end());
    for (size_t i = 0; i < copy.Count(); ++i) kept.push_back(copy.Position(i));
    // With S_FALSE an empty kept list means that every point stays, not that none does.
    if (hr == S_FALSE) {
        EXPECT_TRUE(out.empty());
    }
    return hr;
}

TEST(NodeSubSampler, RefusesWhatItCannotRun) {
    WalkRecords<float> r;
    r.Add({0, 0, 0});
    r.Add({1, 1, 1});
    OneNode n(r, {0, 0, 0}, {1, 1, 1});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double distance, cellSize;
        HRESULT expected;
    };
    // A bad value is refused even when the other mode is valid, as with nan beside 0.5. For 1e-300
    // the box of extent 1 would need about 1e300 voxels per axis, while 64 bits name only about
    // 1.8e19.
    const Case cases[] = {
        {-1.0, 0.0, ZUBPCOPERATOR_E_INVALID_PARAMETER},   // neither mode on
        {-1.0, nan, ZUBPCOPERATOR_E_INVALID_PARAMETER},   // a cell size that is no number
        {-1.0, inf, ZUBPCOPERATOR_E_INVALID_PARAMETER},
        {nan, 0.5, ZUBPCOPERATOR_E_INVALID_PARAMETER},    // a distance that is no number
        {inf, 0.0, ZUBPCOPERATOR_E_INVALID_PARAMETER},
        {-1.0, 1e-300, ZUBPCOPERATOR_E_INVALID_PARAMETER},  // more voxels than 64-bit keys name
        {0.0, 0.0, S_FALSE},                               // adaptive on at 0: two points stay
    };
    for (const Case& c : cases) {
        std::vector<std::array<float, 3>> kept;
        EXPECT_EQ(Thin(r, n, c.distance, c.cellSize, kept), c.expected) << c.distance << " " << c.cellSize;
    }
    // The node still counts two points here, so null records are an error. A valid cell size is
    // set in this and the next engine so that the missing input, not the missing mode, decides the
    // result.
    ZubPCNodeSubSampler noRecords(n.cloudBox, nullptr, n.node, nullptr, false);
    noRecords.SetLayout(LayoutOf(r));
    noRecords.SetCellSize(0.5);
    std::vector<uint8_t> out;
    EXPECT_EQ(noRecords.Run(out), ZUBPCOPERATOR_E_INVALID_NODE);
    ZubPCNodeSubSampler noLayout(n.cloudBox, nullptr, n.node, r.Data(), false);
    noLayout.SetCellSize(0.5);
    EXPECT_EQ(noLayout.Run(out), ZUBPCOPERATOR_E_INVALID_NODE);
}

// A count of zero is a normal outcome, S_FALSE, and not an invalid node.
TEST(NodeSubSampler, NodeWithoutPointsChangesNothing) {
    WalkRecords<float> r;
    OneNode n(r, {0, 0, 0}, {1, 1, 1});
    std::vector<std::array<float, 3>> kept;
    EXPECT_EQ(Thin(r, n, 0.1, 0.5, kept), S_FALSE);
}

TEST(NodeSubSampler, UniformKeepsThePointNearestEachVoxelCentre) {
    WalkRecords<double> r;
    r.Add({0.9, 0.9, 0.9});  // voxel [0, 2)^3, centre (1, 1, 1)
    r.Add({1.05, 1, 1});     // nearer: takes the voxel over
    r.Add({1.95, 1, 1});
    r.Add({3, 3, 3});        // alone in voxel [2, 4)^3
    OneNode n(r, {0, 0, 0}, {4, 4, 4});
    std::vector<std::array<double, 3>> kept;
    // Squared distances to the centre (1, 1, 1) are 0.03, 0.0025 and 0.9025, so the second record
    // must replace the first and then survive the third.
    ASSERT_EQ(Thin(r, n, -1.0, 2.0, kept), S_OK);
    const std::vector<std::array<double, 3>> expected = {{1.05, 1, 1}, {3, 3, 3}};
    EXPECT_EQ(kept, expected);
}

TEST(NodeSubSampler, UniformOnCoincidentPointsKeepsTheFirstOfEachVoxel) {
    WalkRecords<float> r;
    // Positions within a group are identical, so the first colour byte carries the insertion order
    // and shows which record was kept.
    for (int k = 0; k < 10; ++k) r.Add({0.5f, 0.5f, 0.5f}, {uint8_t(k), 0, 0, 0});
    for (int k = 0; k < 5; ++k) r.Add({3.5f, 0.5f, 0.5f}, {uint8_t(100 + k), 0, 0, 0});
    OneNode n(r, {0, 0, 0}, {4, 1, 1});
    ZubPCNodeSubSampler engine(n.cloudBox, nullptr, n.node, r.Data(), false);
    engine.SetLayout(LayoutOf(r));
    engine.SetCellSize(1.0);
    std::vector<uint8_t> out;
    ASSERT_EQ(engine.Run(out), S_OK);
    WalkRecords<float> kept;
    kept.bytes.assign(out.begin(), out.end());
    ASSERT_EQ(kept.Count(), 2u);
    EXPECT_EQ(kept.Byte(0, "DEF_COLOR", 0), 0);    // equal distances: the first met stays
    EXPECT_EQ(kept.Byte(1, "DEF_COLOR", 0), 100);
}

TEST(NodeSubSampler, UniformGridCoversTheWholeCloud) {
    // Extent 10 in cells of 3: four voxels, [9, 12) included, so 9.5 and 10 do not fall into the
    // voxel of 7.5 (its centre); 10 is the nearer to the centre of theirs.
    WalkRecords<float> r;
    r.Add({0, 0, 0});
    r.Add({7.5f, 0, 0});
    r.Add({9.5f, 0, 0});
    r.Add({10, 0, 0});
    OneNode n(r, {0, 0, 0}, {10, 0, 0});
    std::vector<std::array<float, 3>> kept;
    // The centre of [9, 12) is 10.5, which puts 10 at 0.5 and 9.5 at 1.0. The box has no extent in
    // y and z, so this also covers axes of zero length.
    EXPECT_EQ(Thin(r, n, -1.0, 3.0, kept), S_OK);
    const std::vector<std::array<float, 3>> expected = {{0, 0, 0}, {7.5f, 0, 0}, {10, 0, 0}};
    EXPECT_EQ(kept, expected);
}

TEST(NodeSubSampler, UniformWhereEveryPointIsAloneChangesNothing) {
    WalkRecords<float> r;
    for (int k = 0; k < 4; ++k) r.Add({float(k) + 0.5f, 0.5f, 0.5f});
    OneNode n(r, {0, 0, 0}, {4, 1, 1});
    std::vector<std::array<float, 3>> kept;
    EXPECT_EQ(Thin(r, n, -1.0, 1.0, kept), S_FALSE);
}

TEST(NodeSubSampler, AdaptiveEndsOnCoincidentPoints) {
    // Coincident points can never be separated by splitting, so the recursion must stop by itself,
    // even at distance 0.
    for (double distance : {0.0, 0.25}) {
        WalkRecords<double> r;
        for (int k = 0; k < 1000; ++k) r.Add({2, 2, 2});
        OneNode n(r, {0, 0, 0}, {4, 4, 4});
        std::vector<std::array<double, 3>> kept;
        ASSERT_EQ(Thin(r, n, distance, 0.0, kept), S_OK) << distance;
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0], (std::array<double, 3>{{2, 2, 2}}));
    }
    // Four coincident points at each of 64 places: every split that cannot divide a cell ends
    // there, with one point of the place.
    WalkRecords<double> r;
    for (int k = 0; k < 64; ++k)
        for (int copy = 0; copy < 4; ++copy) r.Add({double(k % 4), double(k / 4 % 4), double(k / 16)});
    OneNode n(r, {0, 0, 0}, {3, 3, 3});
    std::vector<std::array<double, 3>> kept;
    ASSERT_EQ(Thin(r, n, 0.0, 0.0, kept), S_OK);
    const std::set<std::array<double, 3>> places(kept.begin(), kept.end());
    EXPECT_EQ(places.size(), 64u);  // every place kept
    EXPECT_EQ(kept.size(), 64u);    // once
}

TEST(NodeSubSampler, AdaptiveKeepsSmallCellsAndThinsFlatPatches) {
    WalkRecords<float> three;
    three.Add({0, 0, 0});
    three.Add({1, 5, 0});
    three.Add({2, 0, 9});
    OneNode n3(three, {0, 0, 0}, {2, 5, 9});
    std::vector<std::array<float, 3>> kept;
    // Three points always lie in one plane, so flatness alone would not spare them; a cell this
    // small is kept whole.
    EXPECT_EQ(Thin(three, n3, 0.001, 0.0, kept), S_FALSE);  // three points stay

    // A flat 5 x 5 patch, 0.01 out of plane at most: one cell, the point nearest its centroid.
    WalkRecords<float> patch;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) patch.Add({float(i), float(j), (i + j) % 2 ? 0.01f : -0.01f});
    OneNode np(patch, {0, 0, -0.01}, {4, 4, 0.01});
    ASSERT_EQ(Thin(patch, np, 0.1, 0.0, kept), S_OK);
    ASSERT_EQ(kept.size(), 1u);
    // Row and column indices 0 to 4 average to 2, so the centroid lies almost on the point (2, 2).
    // Small integers are exact in float, which allows an exact comparison.
    EXPECT_EQ(kept[0][0], 2.0f);
    EXPECT_EQ(kept[0][1], 2.0f);

    // Two parallel patches far apart are not flat together: each keeps its own point.
    WalkRecords<double> two;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            two.Add({double(i), double(j), 0});
            two.Add({double(i), double(j), 20});
        }
    OneNode n2(two, {0, 0, 0}, {4, 4, 20});
    std::vector<std::array<double, 3>> both;
    ASSERT_EQ(Thin(two, n2, 0.1, 0.0, both), S_OK);
    // Only the surviving heights and an upper bound are checked, so the number of points kept per
    // patch is left open.
    std::set<double> heights;
    for (const auto& p : both) heights.insert(p[2]);
    EXPECT_EQ(heights, (std::set<double>{{0, 20}}));
    EXPECT_LT(both.size(), 50u);
}

TEST(NodeSubSampler, BothModesKeepTheUnionOfTheirSelections) {
    WalkRecords<float> r;
    // The fixed seed repeats the same generator sequence on each run, and all three runs below
    // share the one set of records.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0, 8);
    for (int k = 0; k < 400; ++k) r.Add({u(rng), u(rng), u(rng) / 8});
    OneNode n(r, {0, 0, 0}, {8, 8, 1});
    std::vector<std::array<float, 3>> uniform, adaptive, both;
    ASSERT_EQ(Thin(r, n, -1.0, 2.0, uniform), S_OK);
    ASSERT_EQ(Thin(r, n, 0.2, 0.0, adaptive), S_OK);
    ASSERT_EQ(Thin(r, n, 0.2, 2.0, both), S_OK);
    std::set<std::array<float, 3>> expected(uniform.begin(), uniform.end());
    expected.insert(adaptive.begin(), adaptive.end());
    const std::set<std::array<float, 3>> got(both.begin(), both.end());
    EXPECT_EQ(got, expected);
    // The sets hide repeats, so the size comparison is what shows that a point chosen by both
    // modes is written once.
    EXPECT_EQ(both.size(), expected.size());
}

TEST(SymmetricEigen3, DecomposesSymmetricMatrices) {
    // Each row packs the lower triangle as xx, xy, yy, xz, yz, zz; the matrix a below unfolds it.
    const double cases[][6] = {
        {3, 0, 2, 0, 0, 1},           // diagonal
        {2, 1, 2, 0, 0, 5},           // one rotation
        {4, 1, 3, 0.5, -2, 6},        // full
        {1, 0, 1, 0, 0, 1},           // all equal
        {1e-9, 1e-10, 2e-9, 0, 0, 3e-9},
    };
    for (const auto& m : cases) {
        double values[3], vectors[3][3];
        zubpc::SymmetricEigen3(m, values, vectors);
        const double a[3][3] = {{m[0], m[1], m[3]}, {m[1], m[2], m[4]}, {m[3], m[4], m[5]}};
        // The tolerance follows the largest entry. For the last case it is 3e-18, whereas a fixed
        // 1e-9 would accept almost any answer for entries that small.
        double scale = 0;
        for (const auto& row : a)
            for (double x : row) scale = std::max(scale, std::fabs(x));
        // Row k of vectors belongs to values[k]: a times v must equal the value times v, and v
        // must have unit length, which rules out the zero vector. No order of the values is
        // required.
        for (int k = 0; k < 3; ++k) {
            double length = 0;
            for (int i = 0; i < 3; ++i) {
                double av = 0;
                for (int j = 0; j < 3; ++j) av += a[i][j] * vectors[k][j];
                EXPECT_NEAR(av, values[k] * vectors[k][i], 1e-9 * scale);
                length += vectors[k][i] * vectors[k][i];
            }
            EXPECT_NEAR(length, 1.0, 1e-12);
        }
    }
}

}  // namespace
