// The overlap classification of a new scan against an existing cloud: the bytes of each method on a
// fixture of planes, the plane test, the refusals, and the same bytes with one thread and with all.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>

#include "core/observers.h"
#include "core/update_records.h"
#include "host/environment.h"
#include "operators/kd_tree.h"
#include "update/update_overlap.h"
#include "update_test_support.h"

namespace {

using updtest::AddGrid;
using updtest::BuiltCloud;
using updtest::Position;

TEST(UpdOverlapPredicates, ExcludedAndBoundary) {
    const struct {
        uint8_t byte;
        bool excluded, boundary;
    } cases[] = {
        {0x00, false, false}, {0x01, true, false}, {0x05, false, false}, {0x0D, true, false}, {0x08, true, false},
        {0x03, true, false},  {0x80, false, true}, {0x81, true, true},   {0x7F, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zubpc::UpdOverlapIsExcl(c.byte), c.excluded) << int(c.byte);
        EXPECT_EQ(zubpc::UpdOverlapIsBd(c.byte), c.boundary) << int(c.byte);
    }
}

template <typename T>
class OverlapTyped : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(OverlapTyped, Precisions);

// The plane through the three nearest matches, from a tree over hand-made points.
TYPED_TEST(OverlapTyped, SquaredDistanceToTheNeighbourPlane) {
    using T = TypeParam;
    using Tree = ZubPCKdTree<T>;
    const struct {
        const char* what;
        std::vector<Position<T>> points;  // in order of increasing distance to the query
        T expected;                       // negative: no plane
    } cases[] = {
        {"plane z = 1 under the query", {{0, 0, 1}, {1, 0, 1}, {0, 2, 1}, {5, 5, 9}}, T(4)},
        {"a fourth point does not tilt it", {{0, 0, 0}, {0, 1, 0}, {1.5, 0, 0}, {0, 3, 40}}, T(9)},
        {"slanted plane x = z", {{0, 0, 0}, {1, 0, 1}, {0, 1, 0}}, T(4.5)},
        {"collinear neighbours", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {9, 9, 9}}, T(-1)},
        {"coincident neighbours", {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}}, T(-1)},
        {"two matches", {{0, 0, 0}, {1, 0, 0}}, T(-1)},
    };
    const T query[3] = {0, 0, 3};
    for (const auto& c : cases) {
        std::vector<char> records(c.points.size() * 3 * sizeof(T));
        std::memcpy(records.data(), c.points.data(), records.size());
        typename Tree::PointSet set;
        set.Count = static_cast<uint32_t>(c.points.size());
        set.RecordStride = 3 * sizeof(T);
        for (size_t i = 0; i < c.points.size(); ++i) {
            set.Points.push_back(reinterpret_cast<const T*>(records.data() + i * 3 * sizeof(T)));
            for (int a = 0; a < 3; ++a) {
                set.Min[a] = std::min(set.Min[a], c.points[i][a]);
                set.Max[a] = std::max(set.Max[a], c.points[i][a]);
            }
        }
        Tree tree;
        ASSERT_TRUE(tree.Build(std::move(set))) << c.what;
        typename Tree::RadiusResult matches;
        // The matches in reverse: the plane takes the nearest, not the first found.
        for (uint32_t i = static_cast<uint32_t>(c.points.size()); i-- > 0;) {
            const auto& p = c.points[i];
            matches.Matches.emplace_back(p[0] * p[0] + p[1] * p[1], i);
        }
        const T s = zubpc::SquaredDistanceToNeighbourPlane<T>(query, matches, tree);
        if (c.expected < 0) {
            EXPECT_LT(s, 0) << c.what;
        } else {
            EXPECT_NEAR(s, c.expected, 1e-5) << c.what;
        }
    }
}

// Distances of the fixture: resolution 0.5, horizontal proximity 1.5, vertical proximity 0.5, keep 2.
zubpc::UpdateConfig FixtureConfig(uint32_t method, uint32_t scanType = 1) {
    zubpc::UpdateConfig config(method, scanType);
    config.SetResolutionDistance(0.5);
    config.SetInitProximityDistance(1.5);
    config.SetInitVerticalProximityDistance(0.5);
    config.SetInitKeepDistance(2.0);
    return config;
}

// The existing cloud: the plane z = 0 over x 0 to 20, y 0 to 10, spacing 0.5.
template <typename T>
std::vector<Position<T>> ExistingPlane() {
    std::vector<Position<T>> points;
    AddGrid<T>(points, 0.0, 0.0, 41, 21, 0.5, 0.0);
    return points;
}

// The scan: patches of a grid offset from the existing one (no ties among the nearest neighbours),
// each with its expected byte per method.
struct Patch {
    double x0, z;
    uint8_t bytes[3];  // methods 0, 1, 2
};
constexpr Patch kPatches[] = {
    {2.0, 0.1, {0, 0, 3}},    // on the existing plane
    {8.0, 1.0, {1, 0, 3}},    // above it, nearer than the keep distance
    {14.0, 3.0, {3, 0, 3}},   // above it, farther than the keep distance
    {30.0, 0.0, {3, 1, 3}},   // beside it, beyond the horizontal proximity
};

template <typename T>
std::vector<Position<T>> ScanPatches() {
    std::vector<Position<T>> points;
    for (const Patch& patch : kPatches) AddGrid<T>(points, patch.x0 + 0.13, 2.21, 9, 9, 0.4, patch.z);
    return points;
}

template <typename T>
uint8_t ExpectedByte(const Position<T>& p, uint32_t method) {
    for (const Patch& patch : kPatches)
        if (p[0] >= T(patch.x0) && p[0] < T(patch.x0 + 4.0)) return patch.bytes[method];
    ADD_FAILURE() << "a point outside the patches";
    return 0xFF;
}

class Steps : public ZubPCUpdaterObserver {
public:
    void Begin(uint64_t total, unsigned step) override {
        began.push_back(step);
        ZubPCUpdaterObserver::Begin(total, step);
    }
    void Update(uint64_t amount) override {
        updated += amount;
        ZubPCUpdaterObserver::Update(amount);
    }
    void End(HRESULT result) override {
        ended.push_back(result);
        ZubPCUpdaterObserver::End(result);
    }
    std::vector<unsigned> began;
    std::atomic<uint64_t> updated{0};
    std::vector<HRESULT> ended;
};

TYPED_TEST(OverlapTyped, BytesOfEachMethodOnPlanes) {
    using T = TypeParam;
    BuiltCloud<T> existing(ExistingPlane<T>(), 60);
    ASSERT_TRUE(existing.Ready());
    for (uint32_t method : {0u, 1u, 2u}) {
        // One node: its box, widened by the margins, takes in every existing point near it in x and y.
        BuiltCloud<T> scan(ScanPatches<T>(), 5000);
        ASSERT_TRUE(scan.Ready());
        Steps steps;
        ASSERT_EQ(zubpc::ClassifyUpdateOverlap(scan.impl(), existing.impl(), FixtureConfig(method), &steps), S_OK)
            << "method " << method;
        const auto bytes = updtest::ReadOverlap<T>(scan.impl());
        ASSERT_EQ(bytes.size(), scan.requested);
        for (const auto& [p, byte] : bytes)
            EXPECT_EQ(int(byte), int(ExpectedByte<T>(p, method)))
                << "method " << method << " at " << p[0] << " " << p[1] << " " << p[2];
        EXPECT_EQ(steps.began, std::vector<unsigned>{9u});
        EXPECT_EQ(steps.updated.load(), scan.requested);
        EXPECT_EQ(steps.ended, std::vector<HRESULT>{S_OK});
    }
}

// Byte for byte the same with one thread and with all, on a scan in many nodes over many nodes.
TEST(ClassifyUpdateOverlap, TheSameBytesWithOneThreadAndWithAll) {
    std::vector<Position<float>> existing, scan;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> xy(0.0f, 30.0f), noise(-0.4f, 0.4f);
    for (int i = 0; i < 6000; ++i) {
        const float x = xy(random), y = xy(random);
        existing.push_back({x, y, std::sin(x * 0.3f) + noise(random) * 0.1f});
    }
    for (int i = 0; i < 4500; ++i) {
        const float x = xy(random) + 15.0f, y = xy(random);
        scan.push_back({x, y, std::sin(x * 0.3f) + noise(random) * (x > 30.0f ? 5.0f : 1.0f)});
    }
    BuiltCloud<float> old(existing, 80);
    ASSERT_TRUE(old.Ready());
    // Many small nodes, and one node whose points are classified in chunks on several threads.
    for (const uint32_t leafPoints : {60u, 5000u})
    for (uint32_t method : {0u, 1u}) {
        std::map<Position<float>, uint8_t> first;
        for (uint32_t threads : {1u, JexThreads::GetProcessorsNumber()}) {
            BuiltCloud<float> fresh(scan, leafPoints);
            ASSERT_TRUE(fresh.Ready());
            std::unique_ptr<ZubPCUpdOverlapClassifier> classifier;
            if (method == 0) classifier = std::make_unique<ZubPCUpdOverlapProximityClassifier<float>>();
            else classifier = std::make_unique<ZubPCUpdOverlapHeightClassifier<float>>();
            classifier->SetThreadLimit(threads);
            const HRESULT hr =
                method == 0
                    ? static_cast<ZubPCUpdOverlapProximityClassifier<float>&>(*classifier)
                          .Run(fresh.impl(), old.impl(), FixtureConfig(method), nullptr)
                    : static_cast<ZubPCUpdOverlapHeightClassifier<float>&>(*classifier)
                          .Run(fresh.impl(), old.impl(), FixtureConfig(method), nullptr);
            ASSERT_EQ(hr, S_OK);
            const auto bytes = updtest::ReadOverlap<float>(fresh.impl());
            ASSERT_EQ(bytes.size(), scan.size());
            if (first.empty()) first = bytes;
            else EXPECT_EQ(bytes, first) << "method " << method << ", " << threads << " threads, leaves of "
                                         << leafPoints;
        }
        std::set<uint8_t> seen;
        for (const auto& entry : first) seen.insert(entry.second);
        EXPECT_GE(seen.size(), 2u) << "the fixture should give more than one byte for method " << method;
    }
}

// Exactly collinear neighbours give no plane: the byte is 0, decided without one; the same point
// over a plane of neighbours at the same height is unmatched. The neighbours lie exactly the
// vertical proximity below the point, which does not match it.
TEST(ClassifyUpdateOverlap, NeighboursThatSpanNoPlaneGiveByteZero) {
    std::vector<Position<float>> line, plane;
    for (int i = 0; i < 20; ++i) line.push_back({0.1f * float(i), 0.0f, 0.5f});
    AddGrid<float>(plane, 0.0, -0.5, 20, 11, 0.1, 0.5);
    const struct {
        const char* what;
        const std::vector<Position<float>>& existing;
        uint8_t expected;
    } cases[] = {{"a line", line, 0}, {"a plane", plane, 1}};
    for (const auto& c : cases) {
        BuiltCloud<float> old(c.existing);
        BuiltCloud<float> scan({{1.03f, 0.0f, 1.0f}});
        ASSERT_TRUE(old.Ready());
        ASSERT_TRUE(scan.Ready());
        ASSERT_EQ(zubpc::ClassifyUpdateOverlap(scan.impl(), old.impl(), FixtureConfig(0), nullptr), S_OK) << c.what;
        const auto bytes = updtest::ReadOverlap<float>(scan.impl());
        ASSERT_EQ(bytes.size(), 1u);
        EXPECT_EQ(int(bytes.begin()->second), int(c.expected)) << c.what;
    }
}

// Far more than 1024 existing points within the proximity of a new point: the one that matches it
// in height is found among them wherever the search meets it. The scan's second point, far away,
// makes its node tall enough to gather them all.
TEST(ClassifyUpdateOverlap, MatchesAreNotCappedAt1024) {
    std::vector<Position<float>> dense;
    AddGrid<float>(dense, -0.5, -0.5, 70, 70, 1.0 / 70, 6.0);
    dense.push_back({0.003f, 0.002f, -0.05f});
    BuiltCloud<float> old(dense, 10000);
    BuiltCloud<float> scan({{0.0f, 0.0f, 0.0f}, {100.0f, 100.0f, 10.0f}}, 10000);
    ASSERT_TRUE(old.Ready());
    ASSERT_TRUE(scan.Ready());
    for (uint32_t method : {0u, 1u}) {
        ASSERT_EQ(zubpc::ClassifyUpdateOverlap(scan.impl(), old.impl(), FixtureConfig(method), nullptr), S_OK);
        const auto bytes = updtest::ReadOverlap<float>(scan.impl());
        ASSERT_EQ(bytes.size(), 2u);
        // Method 0: the low point is within the vertical proximity; method 1: it lies below.
        EXPECT_EQ(int(bytes.at({0.0f, 0.0f, 0.0f})), 0) << method;
        EXPECT_EQ(int(bytes.at({100.0f, 100.0f, 10.0f})), method == 0 ? 3 : 1) << method;
    }
}

TEST(ClassifyUpdateOverlap, Refusals) {
    std::vector<Position<float>> points;
    AddGrid<float>(points, 0.0, 0.0, 5, 5, 1.0, 0.0);
    std::vector<Position<double>> doubles;
    AddGrid<double>(doubles, 0.0, 0.0, 5, 5, 1.0, 0.0);
    BuiltCloud<float> old(points), scan(points);
    BuiltCloud<double> wide(doubles);
    ASSERT_TRUE(old.Ready());
    ASSERT_TRUE(scan.Ready());
    ASSERT_TRUE(wide.Ready());
    zubpc::UpdateConfig noResolution = FixtureConfig(0);
    noResolution.SetResolutionDistance(std::nan(""));
    const struct {
        const char* what;
        ZubPointCloudImpl& existing;
        zubpc::UpdateConfig config;
        HRESULT answer;
    } cases[] = {
        {"scan type 2", old.impl(), FixtureConfig(0, 2), S_FALSE},
        {"scan type 3", old.impl(), FixtureConfig(1, 3), S_FALSE},
        {"scan type 4", old.impl(), FixtureConfig(0, 4), ZUBPCUPDATER_E_NOTIMPL},
        {"method 3", old.impl(), FixtureConfig(3), ZUBPCUPDATER_E_NOTIMPL},
        {"a double cloud", wide.impl(), FixtureConfig(0), ZUBPCUPDATER_E_INCOMPATIBLE_COORD_SYSTEM},
        {"no resolution", old.impl(), noResolution, ZUBPCUPDATER_E_BAD_RESOLUTION},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zubpc::ClassifyUpdateOverlap(scan.impl(), c.existing, c.config, nullptr), c.answer) << c.what;
        EXPECT_EQ(scan.impl().GetMetaDataContainer(zubpc::kUpdOverlapName), nullptr) << c.what;
    }
}

}  // namespace
