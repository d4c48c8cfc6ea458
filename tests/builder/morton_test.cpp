#include "builder/morton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>
#include <random>

namespace {

TEST(Morton, EncodeBitLayout) {
    struct Case {
        uint32_t x, y, z;
        uint64_t code;
    };
    const Case cases[] = {
        {1, 0, 0, 4},
        {0, 1, 0, 2},
        {0, 0, 1, 1},
        {0xFFFFF, 0xFFFFF, 0xFFFFF, 0x0FFFFFFFFFFFFFFFull},
        {0x1FFFFF, 0x1FFFFF, 0x1FFFFF, 0x7FFFFFFFFFFFFFFFull},
        {0xFFFFFFFF, 0, 0, 0x4924924924924924ull},  // only 21 bits of each axis count
        {0x80000, 0, 0, uint64_t{4} << 57},
    };
    for (const auto& c : cases) EXPECT_EQ(morton::Encode(c.x, c.y, c.z), c.code) << c.x << " " << c.y << " " << c.z;
    const auto& t = morton::detail::GetTables();
    EXPECT_EQ(t.encode[0][255], 0x924924u);
    EXPECT_EQ(t.encode[1][255], 0x492492u);
    EXPECT_EQ(t.encode[2][255], 0x249249u);
}

TEST(Morton, DecodeInvertsEncode) {
    uint32_t x = 9, y = 9, z = 9;
    morton::Decode(morton::kNullCode, &x, &y, &z);
    EXPECT_EQ(x + y + z, 0u);
    std::mt19937 gen(7);
    for (int i = 0; i < 100000; ++i) {
        const uint32_t a = gen() & 0x1FFFFF, b = gen() & 0x1FFFFF, c = gen() & 0x1FFFFF;
        morton::Decode(morton::Encode(a, b, c), &x, &y, &z);
        ASSERT_EQ(x, a);
        ASSERT_EQ(y, b);
        ASSERT_EQ(z, c);
    }
}

TEST(Morton, NodeArithmetic) {
    for (uint32_t c = 0; c < 8; ++c) {
        EXPECT_EQ(morton::ChildCode(0, -1, c), uint64_t{c} << 57);
        EXPECT_EQ(morton::Octant(uint64_t{c} << 57, 0), c);
        EXPECT_EQ(morton::ChildCode(0x40, 18, c) ^ 0x40, c);  // a depth-18 node's children differ in bits 0-2
    }
    const uint64_t node = uint64_t{3} << 57;
    EXPECT_TRUE(morton::NodeContains(node, 0, node));
    EXPECT_TRUE(morton::NodeContains(node, 0, node + morton::CodeSpan(0) - 1));
    EXPECT_FALSE(morton::NodeContains(node, 0, node + morton::CodeSpan(0)));
    EXPECT_FALSE(morton::NodeContains(node, 0, node - 1));
    EXPECT_TRUE(morton::NodeContains(0, -1, 0x0FFFFFFFFFFFFFFFull));
    EXPECT_FALSE(morton::NodeContains(0, -1, morton::kNullCode));
    EXPECT_EQ(morton::AncestorCode(0x0FFFFFFFFFFFFFFFull, 0), uint64_t{7} << 57);
}

TEST(Morton, QuantiserOfAFirstBuild) {
    double lo[3], hi[3];
    const double pmin[3] = {10, 20, 30}, pmax[3] = {11, 22, 34};
    ASSERT_TRUE(morton::FitBoxToGrid(pmin, pmax, lo, hi));
    const morton::MortonFunctorWithSeed<uint64_t, double> f(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2], 0, 0xFFFFFFFFu);
    EXPECT_EQ(f.GetCellsPerAxis(), 0x100000u);
    uint32_t x, y, z;
    morton::Decode(f(10, 20, 30), &x, &y, &z);
    EXPECT_EQ(x + y + z, 0u);  // the origin is cell 0 (= the seed)
    morton::Decode(f(pmax), &x, &y, &z);
    EXPECT_LE(x, 0xFFFFFu);
    EXPECT_LE(y, 0xFFFFFu);
    EXPECT_LE(z, 0xFFFFFu);
    EXPECT_GT(x, 0xFFFF0u);  // the highest point lands in the top cells, not wrapped
    // Beyond the maximum, below the origin and non-finite all end at the top cell.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double cases[][3] = {{1e9, 21, 31}, {9.5, 21, 31}, {nan, 21, 31}};
    for (const auto& p : cases) {
        morton::Decode(f(p), &x, &y, &z);
        EXPECT_EQ(x, 0xFFFFFu) << p[0];
        EXPECT_LT(y, 0xFFFFFu);
    }
    // The root box spans the fitted box; a depth-19 node is one cell.
    double bmin[3], bmax[3];
    f.GetCellBoundingBox(0, 0xFFFFFFFFu, bmin, bmax);
    for (int a = 0; a < 3; ++a) {
        EXPECT_DOUBLE_EQ(bmin[a], lo[a]);
        EXPECT_NEAR(bmax[a], hi[a], 1e-9 * (hi[a] - lo[a]));
    }
    f.GetCellBoundingBox(morton::Encode(5, 6, 7), 19, bmin, bmax);
    EXPECT_NEAR(bmax[0] - bmin[0], (hi[0] - lo[0]) / 0x100000, 1e-12);
    EXPECT_NEAR(bmin[1], lo[1] + 6 * (hi[1] - lo[1]) / 0x100000, 1e-9);
}

// The cell of a coordinate is the floor of its scaled offset (plus the seed, limited to the top
// cell); positions on, just beside and far from cell edges, below the box, huge and non-finite.
template <typename T>
void ExpectCellsAreFloors(uint64_t seedCode, uint32_t depth) {
    const morton::MortonFunctorWithSeed<uint64_t, T> f(0, 3, -2, 2, 1000, 1001, seedCode, depth);
    uint32_t seed[3];
    morton::Decode(seedCode, &seed[0], &seed[1], &seed[2]);
    auto reference = [&](T p, int a) {
        const T v = (p - f.GetOrigin()[a]) * f.GetInvExtent()[a] * static_cast<T>(f.GetCellsPerAxis());
        const T floor = std::floor(v);
        uint32_t fi = 0x80000000u;
        if (std::isfinite(floor) && floor >= T(-2147483648.0) && floor < T(2147483648.0))
            fi = static_cast<uint32_t>(static_cast<int32_t>(floor));
        return std::min<uint32_t>(fi + seed[a], morton::kMaxCell);
    };
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> spread(-1.5, 2.5);
    std::vector<T> values = {T(0), T(-0.0), std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                             -std::numeric_limits<T>::infinity(), std::numeric_limits<T>::max(),
                             std::numeric_limits<T>::lowest(), T(1e12), T(-1e12)};
    for (int i = 0; i < 20000; ++i) {
        const T unit = static_cast<T>(spread(gen));
        values.push_back(unit);
        values.push_back(std::nextafter(unit, T(-10)));
        values.push_back(std::floor(unit * T(64)) / T(64));  // on an edge of cells
    }
    for (const T u : values) {
        const T p[3] = {u * T(3), u * T(4) - T(2), u + T(1000)};
        uint32_t x, y, z;
        morton::Decode(f(p), &x, &y, &z);
        ASSERT_EQ(x, reference(p[0], 0)) << u;
        ASSERT_EQ(y, reference(p[1], 1)) << u;
        ASSERT_EQ(z, reference(p[2], 2)) << u;
    }
}

TEST(Morton, QuantisedCellsAreTheFloorsOfTheScaledPositions) {
    ExpectCellsAreFloors<float>(0, 0xFFFFFFFFu);
    ExpectCellsAreFloors<double>(0, 0xFFFFFFFFu);
    ExpectCellsAreFloors<float>(morton::Encode(0x40000, 0, 0x20000), 2);
    ExpectCellsAreFloors<double>(morton::Encode(0x40000, 0, 0x20000), 2);
}

TEST(Morton, QuantiserWithASeedPlacement) {
    // A box placed at depth 2 of the enclosing grid, lowest cell (0x40000, 0, 0x20000).
    const uint64_t seed = morton::Encode(0x40000, 0, 0x20000);
    const morton::MortonFunctorWithSeed<uint64_t, float> f(0, 1, 0, 1, 0, 1, seed, 2);
    EXPECT_EQ(f.GetCellsPerAxis(), 0x100000u >> 3);
    uint32_t x, y, z;
    morton::Decode(f(0.f, 0.f, 0.f), &x, &y, &z);
    EXPECT_EQ(x, 0x40000u);
    EXPECT_EQ(y, 0u);
    EXPECT_EQ(z, 0x20000u);
    float bmin[3], bmax[3];
    f.GetCellBoundingBox(0, 0xFFFFFFFFu, bmin, bmax);  // the root starts seed cells below the origin
    EXPECT_FLOAT_EQ(bmin[0], -0x40000 / float(0x20000));
    EXPECT_FLOAT_EQ(bmax[0] - bmin[0], 8.0f);
}

TEST(Morton, FitBoxToGrid) {
    double lo[3], hi[3];
    const double one[3] = {1, 2, 3};
    ASSERT_TRUE(morton::FitBoxToGrid(one, one, lo, hi));
    for (int a = 0; a < 3; ++a) {
        EXPECT_DOUBLE_EQ(lo[a], one[a] - 0.5);
        EXPECT_NEAR(hi[a], one[a] + 0.5, 1e-12);
    }
    const float fmin[3] = {0, 0, 5}, fmax[3] = {8, 4, 5};
    ASSERT_TRUE(morton::FitBoxToGrid(fmin, fmax, lo, hi));
    EXPECT_DOUBLE_EQ(lo[2], 4.0);  // a quarter of the smaller non-zero extent on each side
    EXPECT_NEAR(hi[2], 6.0, 1e-5);
    EXPECT_GT(hi[0], 8.0);  // the top is nudged past the highest point
    const double big = std::numeric_limits<double>::max();
    const double huge[3] = {-big, 0, 0}, huge2[3] = {big, 1, 1};
    EXPECT_FALSE(morton::FitBoxToGrid(huge, huge2, lo, hi));
}

}  // namespace
