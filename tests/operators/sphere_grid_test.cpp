#include "operators/sphere_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <vector>

namespace {

template <typename T>
class SphereGridTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SphereGridTest, Precisions);

constexpr double kFifteenDegrees = 0.2617994;
constexpr double kThirtyDegrees = 0.5235988;

// The cell a direction falls in, through Insert: the only cell whose value changes.
template <typename T>
uint64_t CellOf(ZubPCSphereGrid<T>& grid, double x, double y, double z) {
    grid.Reset();
    EXPECT_TRUE(grid.Insert(static_cast<T>(x), static_cast<T>(y), static_cast<T>(z), T(1)));
    const auto& v = grid.GetValues();
    const auto hit = std::find_if(v.begin(), v.end(), [](T value) { return value != std::numeric_limits<T>::max(); });
    EXPECT_EQ(std::count(v.begin(), v.end(), T(1)), 1);
    return static_cast<uint64_t>(hit - v.begin());
}

// A unit direction from colatitude and azimuth.
void Direction(double colatitude, double azimuth, double (&d)[3]) {
    d[0] = std::sin(colatitude) * std::cos(azimuth);
    d[1] = std::sin(colatitude) * std::sin(azimuth);
    d[2] = std::cos(colatitude);
}

TYPED_TEST(SphereGridTest, FifteenDegreesGives108CellsIn11Rings) {
    using T = TypeParam;
    ZubPCSphereGrid<T> grid(static_cast<T>(kFifteenDegrees));
    ASSERT_TRUE(grid.IsValid());
    EXPECT_EQ(grid.GetNside(), 3u);
    EXPECT_EQ(grid.GetCellCount(), 108u);
    EXPECT_EQ(grid.GetRingCount(), 11u);
    const std::vector<uint64_t> pixels = {4, 8, 12, 12, 12, 12, 12, 12, 12, 8, 4};
    std::vector<uint64_t> cells;
    for (uint64_t ring = 1; ring <= 11; ++ring) {
        EXPECT_EQ(grid.PixelsInRing(ring), pixels[ring - 1]);
        for (uint64_t j = 1; j <= grid.PixelsInRing(ring); ++j) cells.push_back(grid.CellIndex(ring, j));
    }
    std::vector<uint64_t> expected(108);
    for (uint64_t c = 0; c < 108; ++c) expected[c] = c;
    EXPECT_EQ(cells, expected);  // numbered ring by ring, pixel by pixel
    EXPECT_EQ(grid.GetValues(), std::vector<T>(108, std::numeric_limits<T>::max()));
    // Rings from the north pole to the south pole, symmetric about the equator.
    for (uint64_t ring = 1; ring <= 11; ++ring) {
        EXPECT_NEAR(grid.RingColatitude(ring) + grid.RingColatitude(12 - ring), std::numbers::pi, 1e-5);
        if (ring > 1) {
            EXPECT_GT(grid.RingColatitude(ring), grid.RingColatitude(ring - 1));
        }
    }
    EXPECT_NEAR(grid.RingColatitude(6), std::numbers::pi / 2, 1e-6);
}

TYPED_TEST(SphereGridTest, DirectionsFallInTheirCells) {
    using T = TypeParam;
    ZubPCSphereGrid<T> grid(static_cast<T>(kFifteenDegrees));
    grid.SetCentre(T(10), T(-20), T(5));
    // Straight above the centre: ring 1, pixel 1.
    EXPECT_EQ(CellOf(grid, 10, -20, 6), 0u);
    // Ring 4 (s = 0, pixel centres at multiples of pi / 6): just above azimuth 0 is the last pixel.
    const double z4 = (2.0 - 4.0 / 3.0) / 1.5;
    for (const double azimuth : {0.05, 0.2, 2 * std::numbers::pi - 0.1}) {
        const double s = std::sqrt(1 - z4 * z4);
        EXPECT_EQ(CellOf(grid, 10 + s * std::cos(azimuth), -20 + s * std::sin(azimuth), 5 + z4), grid.CellIndex(4, 12))
            << azimuth;
    }
    EXPECT_EQ(CellOf(grid, 10 + std::sqrt(1 - z4 * z4) * std::cos(0.3), -20 + std::sqrt(1 - z4 * z4) * std::sin(0.3),
                     5 + z4),
              grid.CellIndex(4, 1));
    // Every cell centre falls in its own cell; straight below is the first pixel of the last ring.
    for (uint64_t ring = 1; ring <= grid.GetRingCount(); ++ring)
        for (uint64_t j = 1; j <= grid.PixelsInRing(ring); ++j) {
            double d[3];
            Direction(grid.RingColatitude(ring), grid.PixelAzimuth(ring, j), d);
            EXPECT_EQ(CellOf(grid, 10 + d[0], -20 + d[1], 5 + d[2]), grid.CellIndex(ring, j)) << ring << " " << j;
        }
    EXPECT_EQ(CellOf(grid, 10, -20, 4), grid.CellIndex(11, 1));
}

TYPED_TEST(SphereGridTest, CellsKeepTheSmallestDistanceUntilReset) {
    using T = TypeParam;
    ZubPCSphereGrid<T> grid(static_cast<T>(kFifteenDegrees));
    grid.SetCentre(T(1), T(1), T(1));
    EXPECT_TRUE(grid.Insert(T(1), T(1), T(3), T(4)));
    EXPECT_TRUE(grid.Insert(T(1), T(1), T(2), T(1)));
    EXPECT_TRUE(grid.Insert(T(1), T(1), T(4), T(9)));
    EXPECT_EQ(grid.GetValues()[0], T(1));
    EXPECT_EQ(std::count(grid.GetValues().begin(), grid.GetValues().end(), std::numeric_limits<T>::max()), 107);
    // Without a positive finite distance or a finite direction nothing changes.
    const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
    for (const auto& [x, d2] : std::vector<std::pair<T, T>>{{T(2), T(0)}, {T(2), T(-1)}, {T(2), nan}, {T(2), inf},
                                                             {nan, T(1)}, {inf, T(1)}})
        EXPECT_FALSE(grid.Insert(x, T(1), T(1), d2));
    EXPECT_EQ(std::count(grid.GetValues().begin(), grid.GetValues().end(), std::numeric_limits<T>::max()), 107);
    grid.Reset();
    EXPECT_EQ(grid.GetValues(), std::vector<T>(108, std::numeric_limits<T>::max()));
    EXPECT_EQ(grid.GetCentre()[2], T(1));
}

// Angle between the centres of two cells, in double.
template <typename T>
double CentreAngle(const ZubPCSphereGrid<T>& grid, uint64_t r1, uint64_t p1, uint64_t r2, uint64_t p2) {
    double a[3], b[3];
    Direction(grid.RingColatitude(r1), grid.PixelAzimuth(r1, p1), a);
    Direction(grid.RingColatitude(r2), grid.PixelAzimuth(r2, p2), b);
    return std::acos(std::clamp(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0, 1.0));
}

// Entry c holds every cell whose centre lies within the disc angle of c's centre and no other,
// each once; near the boundary either answer is allowed.
TYPED_TEST(SphereGridTest, NeighbourTableListsTheCellsWithinTheDisc) {
    using T = TypeParam;
    for (const double cellAngle : {kFifteenDegrees, 0.1, 1.0}) {
        ZubPCSphereGrid<T> grid(static_cast<T>(cellAngle));
        for (const double disc : {kThirtyDegrees, 0.05, 1.2}) {
            std::vector<std::vector<uint64_t>> table{{1, 2, 3}};
            grid.BuildNeighbourTable(static_cast<T>(disc), table);
            ASSERT_EQ(table.size(), grid.GetCellCount());
            for (uint64_t r1 = 1; r1 <= grid.GetRingCount(); ++r1)
                for (uint64_t p1 = 1; p1 <= grid.PixelsInRing(r1); ++p1) {
                    const auto& entry = table[grid.CellIndex(r1, p1)];
                    const std::set<uint64_t> listed(entry.begin(), entry.end());
                    EXPECT_EQ(listed.size(), entry.size()) << "duplicates";
                    EXPECT_TRUE(listed.count(grid.CellIndex(r1, p1)));
                    for (uint64_t r2 = 1; r2 <= grid.GetRingCount(); ++r2)
                        for (uint64_t p2 = 1; p2 <= grid.PixelsInRing(r2); ++p2) {
                            const double angle = CentreAngle(grid, r1, p1, r2, p2);
                            if (std::abs(angle - disc) < 1e-4) continue;
                            EXPECT_EQ(listed.count(grid.CellIndex(r2, p2)) == 1, angle < disc)
                                << "cell angle " << cellAngle << ", disc " << disc << ", from " << r1 << "/" << p1
                                << " to " << r2 << "/" << p2;
                        }
                }
        }
    }
}

TYPED_TEST(SphereGridTest, ADiscOverThePoleTakesItsRingsWhole) {
    using T = TypeParam;
    ZubPCSphereGrid<T> grid(static_cast<T>(kFifteenDegrees));
    std::vector<std::pair<uint64_t, uint64_t>> visited;
    grid.QueryDisc(T(0.1), T(1), T(0.6), [&](uint64_t ring, uint64_t pixel) { visited.emplace_back(ring, pixel); });
    // Ring 1 (colatitude 0.27) lies inside the disc: its four pixels in order.
    ASSERT_GE(visited.size(), 4u);
    for (uint64_t j = 1; j <= 4; ++j) EXPECT_EQ(visited[j - 1], std::make_pair(uint64_t{1}, j));
    // Around the north pole, nearly to the south pole: every ring whole, each cell once, in order.
    visited.clear();
    grid.QueryDisc(T(0), T(2), T(3.1), [&](uint64_t ring, uint64_t pixel) { visited.emplace_back(ring, pixel); });
    ASSERT_EQ(visited.size(), 108u);
    for (size_t k = 0; k < visited.size(); ++k) EXPECT_EQ(grid.CellIndex(visited[k].first, visited[k].second), k);
    // The south pole as well.
    visited.clear();
    grid.QueryDisc(static_cast<T>(std::numbers::pi), T(0), T(0.4),
                   [&](uint64_t ring, uint64_t pixel) { visited.emplace_back(ring, pixel); });
    ASSERT_EQ(visited.size(), 4u);
    for (const auto& [ring, pixel] : visited) EXPECT_EQ(ring, 11u);
}

TYPED_TEST(SphereGridTest, AngleWithoutAUsableGridMakesNoCells) {
    using T = TypeParam;
    for (const T angle : {T(0), T(-0.2), std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                          T(1e-5)}) {
        ZubPCSphereGrid<T> grid(angle);
        EXPECT_FALSE(grid.IsValid());
        EXPECT_EQ(grid.GetCellCount(), 0u);
        EXPECT_EQ(grid.GetRingCount(), 0u);
        EXPECT_FALSE(grid.Insert(T(1), T(0), T(0), T(1)));
        std::vector<std::vector<uint64_t>> table{{4}};
        grid.BuildNeighbourTable(T(0.5), table);
        EXPECT_TRUE(table.empty());
        bool called = false;
        grid.QueryDisc(T(1), T(1), T(1), [&](uint64_t, uint64_t) { called = true; });
        EXPECT_FALSE(called);
    }
    ZubPCSphereGrid<T> coarse(T(2));  // wider than a quarter turn: one cell per base pixel
    EXPECT_EQ(coarse.GetCellCount(), 12u);
}

}  // namespace
