#include "builder/coverage_radii.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/result_codes.h"

namespace {

// LOD-record-like layout: u64 index, T x, y, z, f32 radius.
template <typename T>
struct Records {
    static constexpr uint32_t kStride = 8 + 3 * sizeof(T) + 4;
    static constexpr uint32_t kCoord = 8;
    static constexpr uint32_t kRadius = 8 + 3 * sizeof(T);
    std::vector<uint8_t> bytes;

    explicit Records(const std::vector<std::array<T, 3>>& points) : bytes(points.size() * kStride, 0) {
        for (size_t i = 0; i < points.size(); ++i) {
            const uint64_t index = i;
            std::memcpy(&bytes[i * kStride], &index, 8);
            std::memcpy(&bytes[i * kStride + kCoord], points[i].data(), 3 * sizeof(T));
        }
    }
    size_t size() const { return bytes.size() / kStride; }
    float Radius(size_t i) const {
        float r;
        std::memcpy(&r, &bytes[i * kStride + kRadius], 4);
        return r;
    }
    uint64_t Index(size_t i) const {
        uint64_t v;
        std::memcpy(&v, &bytes[i * kStride], 8);
        return v;
    }
    HRESULT Order(ZubPCCoverageRadii& radii, uint64_t start = 0) {
        return radii.OrderPoints<T>(bytes.data(), size(), kStride, kCoord, kRadius, start);
    }
};

template <typename T>
double SquaredDistance(const std::array<T, 3>& a, const std::array<T, 3>& b) {
    const T dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    const T sum = dx * dx + dy * dy + dz * dz;
    return static_cast<double>(sum);
}

// The plain quadratic greedy farthest-point ordering: each pick is the item farthest from all
// picked before it, its radius that distance (the start gets the first pick's distance).
template <typename Distance>
std::vector<double> BruteForceGreedy(size_t n, size_t start, Distance&& d) {
    std::vector<double> nearest(n), radius(n, 0.0);
    std::vector<bool> picked(n, false);
    picked[start] = true;
    for (size_t j = 0; j < n; ++j) nearest[j] = j == start ? 0.0 : d(start, j);
    bool first = true;
    for (size_t m = 1; m < n; ++m) {
        size_t best = n;
        for (size_t j = 0; j < n; ++j)
            if (!picked[j] && (best == n || nearest[j] > nearest[best])) best = j;
        if (first) radius[start] = nearest[best];
        first = false;
        radius[best] = nearest[best];
        picked[best] = true;
        for (size_t j = 0; j < n; ++j)
            if (!picked[j]) nearest[j] = std::min(nearest[j], d(best, j));
    }
    return radius;
}

// Items whose radius differs from the brute-force one; `at` maps the brute-force items to records.
template <typename T>
size_t Mismatches(const Records<T>& records, const std::vector<double>& expected, const std::vector<size_t>& at = {}) {
    size_t count = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        if (records.Radius(at.empty() ? i : at[i]) != static_cast<float>(std::sqrt(expected[i]))) ++count;
    return count;
}

template <typename T>
std::vector<std::array<T, 3>> RandomPoints(size_t n, unsigned seed, double scale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-scale, scale);
    std::vector<std::array<T, 3>> p(n);
    for (auto& q : p) q = {static_cast<T>(u(gen)), static_cast<T>(u(gen)), static_cast<T>(u(gen))};
    return p;
}

template <typename T>
class CoverageRadiiPoints : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CoverageRadiiPoints, Precisions);

TYPED_TEST(CoverageRadiiPoints, MatchBruteForceGreedyOnRandomClouds) {
    using T = TypeParam;
    ZubPCCoverageRadii radii(16);  // grows past its initial capacity
    struct Case {
        size_t n;
        unsigned seed;
        double scale;
        int shape;  // 0 uniform, 1 three clusters far apart, 2 a gently curved surface, 3 an integer lattice
    };
    // The tiny scale puts float squares near and below the smallest normal number, where the
    // search's rounding margin is absolute rather than relative.
    for (const Case& c : {Case{3000, 1, 100.0, 0}, Case{2500, 2, 1e5, 0}, Case{3000, 3, 1.0, 1}, Case{4000, 4, 50.0, 2},
                          Case{2000, 6, 1e-17, 0}, Case{5000, 7, 8.0, 3}}) {
        auto points = RandomPoints<T>(c.n, c.seed, c.scale);
        for (size_t i = 0; i < points.size(); ++i) {
            // Clusters: a centre must reach across empty space.
            if (c.shape == 1) points[i][0] += static_cast<T>((i % 3) * 1000.0);
            // A terrain-like sheet: the ordering works in two dimensions of three.
            if (c.shape == 2) points[i][2] = static_cast<T>(std::sin(points[i][0] * 0.05) * 3.0);
            // A lattice: equal coordinates on every split plane, repeated points and tied distances.
            if (c.shape == 3)
                for (auto& v : points[i]) v = std::round(v);
        }
        Records<T> records(points);
        ASSERT_EQ(records.Order(radii), S_OK);
        const auto expected = BruteForceGreedy(points.size(), 0, [&](size_t i, size_t j) {
            return SquaredDistance(points[i], points[j]);
        });
        EXPECT_EQ(Mismatches(records, expected), 0u) << "n=" << c.n << " seed=" << c.seed;
    }
    EXPECT_GE(radii.GetCapacity(), 3000u);
}

TYPED_TEST(CoverageRadiiPoints, StartIndexOtherThanZero) {
    using T = TypeParam;
    auto points = RandomPoints<T>(500, 9, 10.0);
    Records<T> records(points);
    ZubPCCoverageRadii radii;
    ASSERT_EQ(records.Order(radii, 123), S_OK);
    const auto expected = BruteForceGreedy(points.size(), 123, [&](size_t i, size_t j) {
        return SquaredDistance(points[i], points[j]);
    });
    for (size_t i = 0; i < points.size(); ++i) EXPECT_EQ(records.Radius(i), static_cast<float>(std::sqrt(expected[i])));
}

TYPED_TEST(CoverageRadiiPoints, EdgeCases) {
    using T = TypeParam;
    using P = std::array<T, 3>;
    struct Case {
        const char* name;
        std::vector<P> points;
        std::vector<float> radii;
    };
    const std::vector<Case> cases = {
        {"three on a line", {P{0, 0, 0}, P{1, 0, 0}, P{3, 0, 0}}, {3, 1, 3}},
        {"five identical", std::vector<P>(5, P{2, 2, 2}), {0, 0, 0, 0, 0}},
        {"two apart", {P{0, 0, 0}, P{0, 2, 0}}, {2, 0}},
        {"one", {P{5, 5, 5}}, {0}},
        {"duplicates beside a far point", {P{0, 0, 0}, P{0, 0, 0}, P{4, 0, 0}, P{4, 0, 0}}, {4, 0, 4, 0}},
        {"collinear evenly spaced", {P{0, 0, 0}, P{1, 0, 0}, P{2, 0, 0}, P{3, 0, 0}, P{4, 0, 0}}, {4, 1, 2, 1, 4}},
    };
    ZubPCCoverageRadii radii;
    for (const Case& c : cases) {
        Records<T> records(c.points);
        ASSERT_EQ(records.Order(radii), S_OK) << c.name;
        for (size_t i = 0; i < c.points.size(); ++i) EXPECT_EQ(records.Radius(i), c.radii[i]) << c.name << " " << i;
    }
}

TYPED_TEST(CoverageRadiiPoints, CollinearAndDuplicateCloudsMatchBruteForce) {
    using T = TypeParam;
    std::vector<std::array<T, 3>> points;
    std::mt19937 gen(5);
    for (int i = 0; i < 1500; ++i) {
        const T t = static_cast<T>(gen() % 400) * T(0.25);  // many exact duplicates on one line
        points.push_back({t, 2 * t, -t});
    }
    Records<T> records(points);
    ZubPCCoverageRadii radii;
    ASSERT_EQ(records.Order(radii), S_OK);
    const auto expected = BruteForceGreedy(points.size(), 0, [&](size_t i, size_t j) {
        return SquaredDistance(points[i], points[j]);
    });
    // Equal distances go to the lowest index, as in the quadratic scan, so even with ties every
    // item gets the brute-force radius.
    EXPECT_EQ(Mismatches(records, expected), 0u);
}

// Clouds of every size around the powers of two, where the tree's splits leave buckets of
// different depths and groups of a few items or none: on a lattice (repeated points, tied
// distances on every split plane) and on a line, each against the quadratic ordering.
TYPED_TEST(CoverageRadiiPoints, SizesAroundPowersOfTwoMatchBruteForce) {
    using T = TypeParam;
    std::vector<size_t> sizes = {3, 9, 17, 100};  // two items keep a radius of 0 for the second (EdgeCases)
    for (size_t p = 64; p <= 4096; p *= 2)
        for (const size_t n : {p - 1, p, p + 1, p + p / 2 + 1}) sizes.push_back(n);
    ZubPCCoverageRadii radii;
    for (const size_t n : sizes) {
        for (int shape = 0; shape < 2; ++shape) {
            auto points = RandomPoints<T>(n, static_cast<unsigned>(n) + shape, 6.0);
            for (size_t i = 0; i < n; ++i) {
                if (shape == 0)
                    for (auto& v : points[i]) v = std::round(v);
                else
                    points[i] = {points[i][0], 2 * points[i][0], T(1)};
            }
            Records<T> records(points);
            ASSERT_EQ(records.Order(radii, n / 3), S_OK);
            const auto expected = BruteForceGreedy(n, n / 3, [&](size_t i, size_t j) {
                return SquaredDistance(points[i], points[j]);
            });
            EXPECT_EQ(Mismatches(records, expected), 0u) << "n=" << n << " shape=" << shape;
        }
    }
}

// Clouds of several buckets whose coordinates take few values, most items sharing one: the median
// splits then meet ranges where the pivot is the smallest key or every key is equal.
TYPED_TEST(CoverageRadiiPoints, FewDistinctCoordinatesMatchBruteForce) {
    using T = TypeParam;
    struct Case {
        const char* name;
        T (*coordinate)(std::mt19937& gen, int axis);
    };
    const Case cases[] = {
        {"two planes across the widest axis, nine in ten on the first",
         [](std::mt19937& gen, int axis) { return axis == 0 ? T(gen() % 10 == 0 ? 100 : 0) : T(gen() % 11); }},
        {"three values on every axis",
         [](std::mt19937& gen, int) { return T(std::array<int, 3>{0, 1, 50}[gen() % 3]); }},
        {"one point repeated, a few scattered",
         [](std::mt19937& gen, int) { return gen() % 20 == 0 ? T(gen() % 1000) * T(0.125) : T(7); }},
    };
    ZubPCCoverageRadii radii;
    for (const Case& c : cases) {
        std::mt19937 gen(17);
        std::vector<std::array<T, 3>> points(3500);
        for (auto& q : points)
            for (int a = 0; a < 3; ++a) q[a] = c.coordinate(gen, a);
        Records<T> records(points);
        ASSERT_EQ(records.Order(radii, 5), S_OK) << c.name;
        const auto expected = BruteForceGreedy(points.size(), 5, [&](size_t i, size_t j) {
            return SquaredDistance(points[i], points[j]);
        });
        EXPECT_EQ(Mismatches(records, expected), 0u) << c.name;
    }
}

// Sheets and lines with repeated points, over many seeds: the shapes on which a search that prunes
// too eagerly first misses a move. Ties go to the lowest index, so radii are compared per item.
TEST(CoverageRadii, SheetsAndLinesOverManySeedsMatchBruteForce) {
    ZubPCCoverageRadii radii;
    size_t differing = 0;
    for (unsigned seed = 20; seed < 32; ++seed) {
        for (int shape = 0; shape < 2; ++shape) {
            std::mt19937 gen(seed);
            std::uniform_real_distribution<double> u(-50, 50);
            std::vector<std::array<float, 3>> points(1500);
            for (size_t i = 0; i < points.size(); ++i) {
                const float x = float(u(gen)), y = float(u(gen));
                points[i] = shape == 0 ? std::array<float, 3>{x, y, float(std::sin(x * 0.1) * 2)}
                                       : std::array<float, 3>{x, 0.5f * x, float(i % 7)};
            }
            Records<float> records(points);
            ASSERT_EQ(records.Order(radii), S_OK);
            auto expected = BruteForceGreedy(points.size(), 0, [&](size_t i, size_t j) {
                return SquaredDistance(points[i], points[j]);
            });
            if (Mismatches(records, expected) != 0) ++differing;
        }
    }
    EXPECT_EQ(differing, 0u);
}

// Points with NaN coordinates are never nearer or farther than anything: they keep radius 0 and
// the finite points are ordered as if they were not there.
TYPED_TEST(CoverageRadiiPoints, NaNCoordinatesAreLeftOut) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    auto finite = RandomPoints<T>(800, 13, 10.0);
    std::vector<std::array<T, 3>> points;
    std::vector<size_t> finiteAt;
    for (size_t i = 0; i < finite.size(); ++i) {
        if (i % 100 == 50) points.push_back({nan, T(1), T(2)});
        if (i % 100 == 70) points.push_back({nan, nan, nan});
        finiteAt.push_back(points.size());
        points.push_back(finite[i]);
    }
    Records<T> records(points);
    ZubPCCoverageRadii radii;
    ASSERT_EQ(records.Order(radii), S_OK);
    const auto expected = BruteForceGreedy(finite.size(), 0, [&](size_t i, size_t j) {
        return SquaredDistance(finite[i], finite[j]);
    });
    EXPECT_EQ(Mismatches(records, expected, finiteAt), 0u);
    for (size_t i = 0; i < points.size(); ++i)
        if (std::isnan(points[i][0])) {
            EXPECT_EQ(records.Radius(i), 0.0f) << i;
        }

    // A NaN start is far from nothing: every radius is 0.
    std::vector<std::array<T, 3>> nanFirst = {{nan, nan, nan}, {0, 0, 0}, {1, 0, 0}, {5, 5, 5}};
    Records<T> second(nanFirst);
    ASSERT_EQ(second.Order(radii), S_OK);
    for (size_t i = 0; i < nanFirst.size(); ++i) EXPECT_EQ(second.Radius(i), 0.0f) << i;
}

// Infinite and overflowing coordinates give infinite or NaN distances: the ordering still ends,
// and every radius is a number (possibly infinite), never NaN.
TYPED_TEST(CoverageRadiiPoints, InfiniteAndHugeCoordinatesEnd) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity(), huge = std::numeric_limits<T>::max() / 2;
    auto points = RandomPoints<T>(600, 17, 5.0);
    points[10] = {inf, 0, 0};
    points[20] = {-inf, 0, 0};
    points[30] = {huge, huge, 0};
    points[40] = {-huge, 0, huge};
    points[50] = {inf, inf, inf};
    Records<T> records(points);
    ZubPCCoverageRadii radii;
    ASSERT_EQ(records.Order(radii), S_OK);
    for (size_t i = 0; i < points.size(); ++i) EXPECT_FALSE(std::isnan(records.Radius(i))) << i;
}

TEST(CoverageRadii, EmptyOrStartOutsideIsAnInvalidNode) {
    ZubPCCoverageRadii radii;
    uint8_t none[1];
    EXPECT_EQ(radii.OrderPoints<float>(none, 0, 24, 8, 20, 0), ZUBPCLOD_E_INVALID_NODE);
    Records<float> two({{0, 0, 0}, {1, 1, 1}});
    EXPECT_EQ(two.Order(radii, 2), ZUBPCLOD_E_INVALID_NODE);
    EXPECT_EQ(radii.OrderLeaves(nullptr, nullptr, nullptr, 0, 0), ZUBPCLOD_E_INVALID_NODE);
}

TEST(CoverageRadii, LeavesAsBalls) {
    ZubPCCoverageRadii radii;
    struct Small {
        const char* name;
        std::vector<double> centres;
        std::vector<float> spreads;
        std::vector<float> radii;
    };
    // Coincident centres still differ by their spreads: the widest ball is picked first.
    const std::vector<Small> small = {
        {"two apart", {0, 0, 0, 10, 0, 0}, {1, 2}, {12, 0}},
        {"coincident", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 3, 2}, {3, 3, 2}},
        {"one", {4, 4, 4}, {7}, {0}},
    };
    for (const Small& c : small) {
        std::vector<float> out(c.spreads.size(), -5.0f);
        ASSERT_EQ(radii.OrderLeaves(c.centres.data(), c.spreads.data(), out.data(), out.size(), 0), S_OK) << c.name;
        EXPECT_EQ(out, c.radii) << c.name;
    }
    // Random balls against the quadratic ordering with the same asymmetric distance; the lattice
    // puts ties on every split plane and repeats centres.
    for (const bool lattice : {false, true}) {
        std::mt19937 gen(11);
        std::uniform_real_distribution<double> u(-50, 50), s(0, 3);
        const size_t n = 2000;
        std::vector<double> centres(3 * n);
        std::vector<float> spreads(n), out(n);
        for (auto& c : centres) c = lattice ? std::round(u(gen) / 10) * 10 : u(gen);
        for (auto& v : spreads) v = lattice ? static_cast<float>(gen() % 3) : static_cast<float>(s(gen));
        ASSERT_EQ(radii.OrderLeaves(centres.data(), spreads.data(), out.data(), n, 0), S_OK);
        auto d = [&](size_t i, size_t j) {
            float sum = 0;
            for (int a = 0; a < 3; ++a) {
                const double diff = centres[3 * i + a] - centres[3 * j + a];
                sum += static_cast<float>(diff * diff);
            }
            return static_cast<double>(std::sqrt(sum) + spreads[j]);
        };
        const auto expected = BruteForceGreedy(n, 0, d);
        size_t mismatches = 0;
        for (size_t i = 0; i < n; ++i)
            if (out[i] != static_cast<float>(expected[i])) ++mismatches;
        EXPECT_EQ(mismatches, 0u) << (lattice ? "lattice" : "uniform");
    }
}

TEST(CoverageRadii, StableSortByRadiusDescending) {
    struct Case {
        std::vector<float> radii;
    };
    std::mt19937 gen(3);
    std::vector<float> many;
    for (int i = 0; i < 1000; ++i) many.push_back(static_cast<float>(gen() % 17));  // many ties, past 32
    // Signed zeros compare equal and keep their order; infinities and subnormals order as values.
    const std::vector<float> special{0.0f, -0.0f, std::numeric_limits<float>::infinity(), 1e-40f, 2, -0.0f, 0.0f, 1e-40f};
    for (const auto& input : {std::vector<float>{3, 5, 5, 1}, std::vector<float>{}, std::vector<float>{7}, many, special}) {
        Records<float> records(std::vector<std::array<float, 3>>(input.size(), {0, 0, 0}));
        for (size_t i = 0; i < input.size(); ++i)
            std::memcpy(&records.bytes[i * Records<float>::kStride + Records<float>::kRadius], &input[i], 4);
        ZubPCStableSortByRadius(records.bytes.data(), input.size(), Records<float>::kStride, Records<float>::kRadius);
        std::vector<size_t> order(input.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return input[a] > input[b]; });
        for (size_t i = 0; i < input.size(); ++i) {
            EXPECT_EQ(records.Index(i), order[i]);
            EXPECT_EQ(records.Radius(i), input[order[i]]);
        }
    }
}

}  // namespace
