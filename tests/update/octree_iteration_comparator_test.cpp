// The comparator's pair callback driven directly with batches: records of positions and a flag
// byte in Morton order, split into other nodes as an octree would split them.
#include "update/octree_iteration_comparator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/built_cloud.h"
#include "cloud/traversal_engine_access.h"
#include "core/metadata_info.h"
#include "core/result_codes.h"

namespace {

constexpr uint8_t kFlag = 7;
constexpr uint8_t kUntouched = 0xAB;

// Node handles whose codes the test chooses, and the Morton frame of the unit cube.
class FrameCloud : public ZubPCAcceleratorImpl {
public:
    FrameCloud() : ZubPCAcceleratorImpl(0) {}
    HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, float>& out) const override {
        if (!seeded) return ZUBPCIMPL_E_NO_MORTON_SEED;
        out = morton::MortonFunctorWithSeed<uint64_t, float>(0, 1, 0, 1, 0, 1, 0, 0xFFFFFFFFu);
        return S_OK;
    }
    HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, double>& out) const override {
        if (!seeded) return ZUBPCIMPL_E_NO_MORTON_SEED;
        out = morton::MortonFunctorWithSeed<uint64_t, double>(0, 1, 0, 1, 0, 1, 0, 0xFFFFFFFFu);
        return S_OK;
    }
    uint64_t GetCode(uint64_t id) const override {
        const auto it = codes.find(id);
        return it == codes.end() ? morton::kNullCode : it->second;
    }
    ZubPointCloudNode Node(uint64_t code, uint64_t points) {
        const uint64_t id = codes.size();
        codes[id] = code;
        return MakeNodeHandle(id, points, 0);
    }

    bool seeded = true;
    std::map<uint64_t, uint64_t> codes;
};

template <typename T>
using Point = std::array<T, 3>;

template <typename T>
uint64_t CodeOf(const Point<T>& p) {
    morton::MortonFunctorWithSeed<uint64_t, T> f(0, 1, 0, 1, 0, 1, 0, 0xFFFFFFFFu);
    return f(p[0], p[1], p[2]);
}

// Stable sort by code: the order in which a build stores a node's records.
template <typename T>
std::vector<Point<T>> InCodeOrder(std::vector<Point<T>> points) {
    std::stable_sort(points.begin(), points.end(),
                     [](const Point<T>& a, const Point<T>& b) { return CodeOf(a) < CodeOf(b); });
    return points;
}

// Main records: a pad byte, the position, the flag byte (so neither sits at offset 0). Other
// records: the position after two pad bytes.
template <typename T>
struct Side {
    uint32_t positionOffset;
    uint32_t stride;
    std::vector<char> bytes;
    size_t count = 0;

    Side(uint32_t offset, uint32_t recordSize, const std::vector<Point<T>>& points)
        : positionOffset(offset), stride(recordSize), bytes(points.size() * recordSize + 1, char(kUntouched)),
          count(points.size()) {
        for (size_t i = 0; i < points.size(); ++i)
            std::memcpy(&bytes[i * stride + positionOffset], points[i].data(), sizeof(Point<T>));
    }
    const char* data() const { return count ? bytes.data() : nullptr; }
};

template <typename T>
struct Harness {
    static constexpr uint32_t kMainPosition = 1;
    static constexpr uint32_t kMainFlag = 1 + 3 * sizeof(T);
    static constexpr uint32_t kMainStride = kMainFlag + 1;
    static constexpr uint32_t kOtherPosition = 2;
    static constexpr uint32_t kOtherStride = 2 + 3 * sizeof(T);

    FrameCloud cloud;
    ZubPCMetaDataInfo mainLayout;
    ZubPCMetaDataInfo otherLayout;
    ZubPCOctreeIterationComparator<T> comparator{cloud, JexUnicodeString("FLAG"), kFlag};

    Harness() {
        mainLayout.RegisterMetaData("PAD", 1);
        mainLayout.RegisterMetaData("DEF_POSITION", 3 * sizeof(T));
        mainLayout.RegisterMetaData("FLAG", 1);
        otherLayout.RegisterMetaData("PAD2", 2);
        otherLayout.RegisterMetaData("DEF_POSITION", 3 * sizeof(T));
        ZubPCTraversalEngineAccess::SetTraversalMetaData(comparator, &mainLayout);
        ZubPCTraversalEngineAccess::SetOtherTraversalMetaData(comparator, &otherLayout);
    }
    HRESULT Init() { return comparator.InitDoubleDispatchTraversal({}, {}); }

    // Runs one cluster: the main points (put in code order) against other nodes given as lists of
    // points (each put in code order), handed over in the order given.
    HRESULT Run(const std::vector<Point<T>>& mainPoints, const std::vector<std::vector<Point<T>>>& otherNodes,
                std::vector<uint8_t>& flags, std::vector<Point<T>>* mainOrder = nullptr) {
        const std::vector<Point<T>> sorted = InCodeOrder(mainPoints);
        if (mainOrder) *mainOrder = sorted;
        Side<T> main(kMainPosition, kMainStride, sorted);
        std::vector<Side<T>> others;
        for (const auto& node : otherNodes) others.emplace_back(kOtherPosition, kOtherStride, InCodeOrder(node));
        ZubPCDispatcher::Batch mainBatch{{main.data(), cloud.Node(sorted.empty() ? 0 : CodeOf(sorted[0]), sorted.size())}};
        ZubPCDispatcher::Batch otherBatch;
        for (size_t k = 0; k < others.size(); ++k) {
            const auto& pts = otherNodes[k];
            const uint64_t code = pts.empty() ? 0 : CodeOf(InCodeOrder(pts)[0]);
            otherBatch.emplace_back(others[k].data(), cloud.Node(code, others[k].count));
        }
        ZubPCNodeCluster cluster(std::get<1>(mainBatch[0]));
        const HRESULT hr = comparator.ClusterDispatch(cluster, mainBatch, otherBatch);
        flags.clear();
        for (size_t i = 0; i < sorted.size(); ++i) flags.push_back(static_cast<uint8_t>(main.bytes[i * kMainStride + kMainFlag]));
        // Nothing is written outside the flag bytes.
        for (size_t i = 0; i < sorted.size(); ++i) {
            Point<T> p;
            std::memcpy(p.data(), &main.bytes[i * kMainStride + kMainPosition], sizeof(p));
            EXPECT_EQ(std::memcmp(p.data(), sorted[i].data(), sizeof(p)), 0);
            EXPECT_EQ(static_cast<uint8_t>(main.bytes[i * kMainStride]), kUntouched);
        }
        EXPECT_EQ(static_cast<uint8_t>(main.bytes.back()), kUntouched);
        return hr;
    }
};

// What the comparator must answer per main record (in code order): 0 when an identical other
// point exists and no earlier main point has that position; NaN positions never match.
template <typename T>
std::vector<uint8_t> Expected(const std::vector<Point<T>>& mainInOrder, const std::vector<std::vector<Point<T>>>& other) {
    const auto nan = [](const Point<T>& p) { return std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]); };
    const auto same = [](const Point<T>& a, const Point<T>& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; };
    std::vector<uint8_t> out;
    for (size_t i = 0; i < mainInOrder.size(); ++i) {
        const Point<T>& p = mainInOrder[i];
        bool found = false;
        for (const auto& node : other)
            for (const auto& q : node) found = found || same(p, q);
        bool repeated = false;
        for (size_t k = 0; k < i; ++k) repeated = repeated || same(p, mainInOrder[k]);
        out.push_back(found && !repeated && !nan(p) ? 0 : kFlag);
    }
    return out;
}

template <typename T>
class ComparatorTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ComparatorTest, Precisions);

// Splits points in code order into `parts` nodes of consecutive codes (cells never shared).
template <typename T>
std::vector<std::vector<Point<T>>> SplitByCode(const std::vector<Point<T>>& points, size_t parts) {
    const std::vector<Point<T>> sorted = InCodeOrder(points);
    std::vector<std::vector<Point<T>>> nodes(parts);
    size_t k = 0;
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0 && k + 1 < parts && i >= (k + 1) * sorted.size() / parts && CodeOf(sorted[i]) != CodeOf(sorted[i - 1])) ++k;
        nodes[k].push_back(sorted[i]);
    }
    return nodes;
}

template <typename T>
std::vector<Point<T>> RandomPoints(size_t n, uint32_t seed, int grid) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> cell(0, grid - 1);
    std::vector<Point<T>> points(n);
    for (auto& p : points)
        for (auto& c : p) c = static_cast<T>(cell(rng)) / static_cast<T>(grid);
    return points;
}

TYPED_TEST(ComparatorTest, AVersionAgainstItselfFlagsNothing) {
    using T = TypeParam;
    Harness<T> h;
    ASSERT_EQ(h.Init(), S_OK);
    // Distinct points; the other side's nodes handed over in reverse code order.
    std::vector<Point<T>> points = RandomPoints<T>(3000, 1, 1 << 16);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    auto nodes = SplitByCode(points, 5);
    std::reverse(nodes.begin(), nodes.end());
    std::vector<uint8_t> flags;
    ASSERT_EQ(h.Run(points, nodes, flags), S_OK);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 0), static_cast<long>(points.size()));
}

TYPED_TEST(ComparatorTest, FlagsExactlyThePointsTheOtherSideLacks) {
    using T = TypeParam;
    Harness<T> h;
    ASSERT_EQ(h.Init(), S_OK);
    const std::vector<Point<T>> older = RandomPoints<T>(2000, 2, 1 << 12);
    const std::vector<Point<T>> added = RandomPoints<T>(300, 3, 1 << 12);
    std::vector<Point<T>> newer = older;
    newer.insert(newer.end(), added.begin(), added.end());
    const std::set<Point<T>> olderSet(older.begin(), older.end());
    std::vector<uint8_t> flags;
    std::vector<Point<T>> order;
    const auto nodes = SplitByCode(older, 4);
    ASSERT_EQ(h.Run(newer, nodes, flags, &order), S_OK);
    EXPECT_EQ(flags, Expected(order, nodes));
    // Every flagged point is new (or repeats a point of the main side); no old point is flagged
    // the first time it appears.
    std::set<Point<T>> seen;
    for (size_t i = 0; i < order.size(); ++i) {
        const bool first = seen.insert(order[i]).second;
        EXPECT_EQ(flags[i] == 0, first && olderSet.count(order[i]) == 1) << i;
    }
}

// Many duplicates on a coarse grid, many points per Morton cell, other nodes of all sizes: every
// run-size combination (1 against many, many against 1, more main than other and the reverse) is
// met; the answer must match the brute-force rule.
TYPED_TEST(ComparatorTest, RunsOfEverySizeMatchTheBruteForceRule) {
    using T = TypeParam;
    for (uint32_t seed = 10; seed < 40; ++seed) {
        Harness<T> h;
        ASSERT_EQ(h.Init(), S_OK);
        std::mt19937 rng(seed);
        const int grid = 2 + static_cast<int>(seed % 5);
        const std::vector<Point<T>> main = RandomPoints<T>(20 + seed * 7, seed, grid);
        const std::vector<Point<T>> other = RandomPoints<T>(5 + (seed % 9) * 11, seed + 1000, grid);
        const auto nodes = SplitByCode(other, 1 + seed % 4);
        std::vector<uint8_t> flags;
        std::vector<Point<T>> order;
        ASSERT_EQ(h.Run(main, nodes, flags, &order), S_OK);
        EXPECT_EQ(flags, Expected(order, nodes)) << "seed " << seed;
    }
}

TYPED_TEST(ComparatorTest, DuplicatesFacingOneIdenticalPoint) {
    using T = TypeParam;
    const Point<T> a{T(0.25), T(0.5), T(0.75)};
    const Point<T> b{T(0.25), T(0.5), T(0.7500001)};  // same cell as a
    struct Case {
        std::vector<Point<T>> main;
        std::vector<Point<T>> other;
    };
    const std::vector<Case> cases = {
        {{a, a}, {a}},           // a > 1, b = 1
        {{a, a, a}, {a, b}},     // a >= b > 1
        {{a, a}, {b, a, b}},     // b > a > 1
        {{a}, {b, b, a}},        // a = 1
        {{a, a, b}, {a, a}},     // other duplicates count once
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        Harness<T> h;
        ASSERT_EQ(h.Init(), S_OK);
        std::vector<uint8_t> flags;
        std::vector<Point<T>> order;
        ASSERT_EQ(h.Run(cases[c].main, {cases[c].other}, flags, &order), S_OK);
        EXPECT_EQ(flags, Expected(order, {cases[c].other})) << "case " << c;
        EXPECT_EQ(std::count(flags.begin(), flags.end(), 0), 1) << "case " << c;
    }
}

TYPED_TEST(ComparatorTest, LastBitDifferencesInOneCellDoNotMatch) {
    using T = TypeParam;
    const Point<T> p{T(0.3), T(0.6), T(0.9)};
    for (int axis = 0; axis < 3; ++axis) {
        Point<T> q = p;
        q[axis] = std::nextafter(q[axis], T(2));
        ASSERT_EQ(CodeOf(p), CodeOf(q));
        Harness<T> h;
        ASSERT_EQ(h.Init(), S_OK);
        std::vector<uint8_t> flags;
        ASSERT_EQ(h.Run({p}, {{q}}, flags), S_OK);
        EXPECT_EQ(flags, std::vector<uint8_t>{kFlag}) << axis;
        ASSERT_EQ(h.Run({p, p}, {{q, q}}, flags), S_OK);
        EXPECT_EQ(flags, (std::vector<uint8_t>{kFlag, kFlag})) << axis;
    }
}

TYPED_TEST(ComparatorTest, NaNNeverMatchesAndSignedZerosDo) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const Point<T> pn{nan, T(0.5), T(0.5)};
    const Point<T> zero{T(0), T(0.5), T(0.5)};
    const Point<T> negZero{-T(0), T(0.5), T(0.5)};
    Harness<T> h;
    ASSERT_EQ(h.Init(), S_OK);
    std::vector<uint8_t> flags;
    std::vector<Point<T>> order;
    // NaN in every run shape; the zeros share a cell and match.
    ASSERT_EQ(h.Run({pn}, {{pn}}, flags), S_OK);
    EXPECT_EQ(flags, std::vector<uint8_t>{kFlag});
    ASSERT_EQ(h.Run({pn, pn, pn}, {{pn, pn}}, flags), S_OK);
    EXPECT_EQ(flags, std::vector<uint8_t>(3, kFlag));
    ASSERT_EQ(h.Run({pn, pn}, {{pn, pn, pn}}, flags), S_OK);
    EXPECT_EQ(flags, std::vector<uint8_t>(2, kFlag));
    ASSERT_EQ(h.Run({pn, pn}, {{pn}}, flags), S_OK);
    EXPECT_EQ(flags, std::vector<uint8_t>(2, kFlag));
    // Beyond the box a coordinate falls in the last cell, as a NaN does: a NaN other point shares
    // the run of real points there and must not hide them.
    const Point<T> beyond{T(2), T(0.5), T(0.5)};
    const Point<T> further{T(3), T(0.5), T(0.5)};
    ASSERT_EQ(CodeOf(beyond), CodeOf(pn));
    ASSERT_EQ(h.Run({beyond, further}, {{pn, beyond}}, flags, &order), S_OK);
    EXPECT_EQ(flags, Expected(order, {{pn, beyond}}));
    ASSERT_EQ(h.Run({beyond, further}, {{pn, beyond, further, pn}}, flags, &order), S_OK);
    EXPECT_EQ(flags, (std::vector<uint8_t>{0, 0}));
    ASSERT_EQ(h.Run({beyond, further}, {{pn, pn}}, flags), S_OK);
    EXPECT_EQ(flags, (std::vector<uint8_t>{kFlag, kFlag}));
    ASSERT_EQ(h.Run({beyond, further}, {{pn, pn, pn}}, flags), S_OK);
    EXPECT_EQ(flags, (std::vector<uint8_t>{kFlag, kFlag}));
    ASSERT_EQ(h.Run({beyond}, {{pn}}, flags), S_OK);
    EXPECT_EQ(flags, std::vector<uint8_t>{kFlag});
    ASSERT_EQ(h.Run({beyond, pn}, {{pn, pn, beyond}}, flags, &order), S_OK);
    EXPECT_EQ(flags, Expected(order, {{pn, pn, beyond}}));
    ASSERT_EQ(h.Run({negZero}, {{zero}}, flags), S_OK);
    EXPECT_EQ(flags, std::vector<uint8_t>{0});
    ASSERT_EQ(h.Run({negZero, zero, zero}, {{zero, negZero}}, flags, &order), S_OK);
    EXPECT_EQ(flags, (std::vector<uint8_t>{0, kFlag, kFlag}));
}

TYPED_TEST(ComparatorTest, OtherNodesThatStartBelowAtOrAboveTheFirstMainCode) {
    using T = TypeParam;
    const Point<T> low{T(0.1), T(0.1), T(0.1)};
    const Point<T> mid{T(0.5), T(0.5), T(0.5)};
    const Point<T> high{T(0.9), T(0.9), T(0.9)};
    ASSERT_LT(CodeOf(low), CodeOf(mid));
    ASSERT_LT(CodeOf(mid), CodeOf(high));
    struct Case {
        std::vector<Point<T>> main;
        std::vector<std::vector<Point<T>>> other;
        std::vector<uint8_t> flags;  // in code order of main
    };
    const std::vector<Case> cases = {
        // A single record at the first main code is not passed over.
        {{mid, high}, {{mid}}, {0, kFlag}},
        // ... nor one above it.
        {{mid, high}, {{high}}, {kFlag, 0}},
        // A node wholly below is passed over; the next one is used.
        {{mid, high}, {{low}, {high}}, {kFlag, 0}},
        // Every other node below: every main byte is the flag.
        {{mid, high}, {{low}, {low, low}}, {kFlag, kFlag}},
        // The other side ends before the main node does.
        {{low, mid, high}, {{low}}, {0, kFlag, kFlag}},
        // No other node at all.
        {{low, mid}, {}, {kFlag, kFlag}},
        // Nodes left without records (a filtered batch) are skipped wherever they are.
        {{low, mid, high}, {{}, {mid}, {}, {high}, {}}, {kFlag, 0, 0}},
        {{low, mid}, {{}, {}}, {kFlag, kFlag}},
        // A run that spans two other nodes.
        {{mid, mid}, {{low, mid}, {mid, high}}, {0, kFlag}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        Harness<T> h;
        ASSERT_EQ(h.Init(), S_OK);
        std::vector<uint8_t> flags;
        ASSERT_EQ(h.Run(cases[c].main, cases[c].other, flags), S_OK);
        EXPECT_EQ(flags, cases[c].flags) << "case " << c;
    }
}

TYPED_TEST(ComparatorTest, ClusterShapesAndMissingFrame) {
    using T = TypeParam;
    Harness<T> h;
    ASSERT_EQ(h.Init(), S_OK);
    const Point<T> p{T(0.5), T(0.5), T(0.5)};
    Side<T> main(Harness<T>::kMainPosition, Harness<T>::kMainStride, {p});
    ZubPCNodeCluster cluster;
    const ZubPointCloudNode node = h.cloud.Node(CodeOf(p), 1);
    const ZubPointCloudNode empty = h.cloud.Node(CodeOf(p), 0);
    EXPECT_EQ(h.comparator.ClusterDispatch(cluster, {}, {}), E_UNEXPECTED);
    EXPECT_EQ(h.comparator.ClusterDispatch(cluster, {{main.data(), node}, {main.data(), node}}, {}), E_UNEXPECTED);
    EXPECT_EQ(h.comparator.ClusterDispatch(cluster, {{main.data(), empty}}, {}), S_FALSE);
    EXPECT_EQ(static_cast<uint8_t>(main.bytes[Harness<T>::kMainFlag]), kUntouched);
    h.cloud.seeded = false;
    EXPECT_EQ(h.comparator.ClusterDispatch(cluster, {{main.data(), node}}, {}), ZUBPCIMPL_E_NO_MORTON_SEED);
    EXPECT_EQ(static_cast<uint8_t>(main.bytes[Harness<T>::kMainFlag]), kUntouched);
}

// Layouts that would make the flag byte land in another column or record are refused, at the
// start of the dispatch and again by every cluster.
TYPED_TEST(ComparatorTest, RefusesLayoutsItCannotWriteSafely) {
    using T = TypeParam;
    using Other = std::conditional_t<std::is_same_v<T, float>, double, float>;
    const Point<T> p{T(0.5), T(0.5), T(0.5)};
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, uint32_t>> main;
        std::vector<std::pair<const char*, uint32_t>> other;
        bool init;
        HRESULT expected;
    };
    const uint32_t pos = 3 * sizeof(T);
    const uint32_t wrong = 3 * sizeof(Other);
    const std::vector<Case> cases = {
        {"flag not requested", {{"DEF_POSITION", pos}}, {{"DEF_POSITION", pos}}, true, ZUBPCOPERATOR_E_NO_REQUESTED_METADATA},
        {"main positions of the other precision", {{"DEF_POSITION", wrong}, {"FLAG", 1}}, {{"DEF_POSITION", pos}}, true,
         ZUBPCOPERATOR_E_BAD_METADATA_SIZE},
        {"other positions of the other precision", {{"DEF_POSITION", pos}, {"FLAG", 1}}, {{"DEF_POSITION", wrong}}, true,
         ZUBPCOPERATOR_E_BAD_METADATA_SIZE},
        {"no other positions", {{"DEF_POSITION", pos}, {"FLAG", 1}}, {{"PAD", 4}}, true, ZUBPCOPERATOR_E_BAD_METADATA_SIZE},
        {"never initialised", {{"DEF_POSITION", pos}, {"FLAG", 1}}, {{"DEF_POSITION", pos}}, false,
         ZUBPCOPERATOR_E_NO_REQUESTED_METADATA},
    };
    for (const Case& c : cases) {
        FrameCloud cloud;
        ZubPCMetaDataInfo mainLayout;
        ZubPCMetaDataInfo otherLayout;
        for (const auto& [name, size] : c.main) mainLayout.RegisterMetaData(name, size);
        for (const auto& [name, size] : c.other) otherLayout.RegisterMetaData(name, size);
        ZubPCOctreeIterationComparator<T> comparator(cloud, JexUnicodeString("FLAG"), kFlag);
        ZubPCTraversalEngineAccess::SetTraversalMetaData(comparator, &mainLayout);
        ZubPCTraversalEngineAccess::SetOtherTraversalMetaData(comparator, &otherLayout);
        if (c.init) {
            EXPECT_EQ(comparator.InitDoubleDispatchTraversal({}, {}), c.expected) << c.what;
        }
        // Room for a whole position of T wherever the layout puts it, so that every record fits.
        std::vector<char> records(mainLayout.GetTotalMetaDataSize() + sizeof(p) + 8, char(kUntouched));
        std::memcpy(records.data() + mainLayout.GetMetaDataOffset("DEF_POSITION"), p.data(), sizeof(p));
        ZubPCNodeCluster cluster;
        const std::vector<char> before = records;
        EXPECT_EQ(comparator.ClusterDispatch(cluster, {{records.data(), cloud.Node(CodeOf(p), 1)}}, {}), c.expected)
            << c.what;
        EXPECT_EQ(records, before) << c.what;
    }
}

TYPED_TEST(ComparatorTest, CopiesCompareAlike) {
    using T = TypeParam;
    Harness<T> h;
    ASSERT_EQ(h.Init(), S_OK);
    ZubPCOctreeIterationComparator<T> copy(h.comparator);
    const Point<T> p{T(0.5), T(0.5), T(0.5)};
    const Point<T> q{T(0.25), T(0.5), T(0.5)};
    Side<T> main(Harness<T>::kMainPosition, Harness<T>::kMainStride, InCodeOrder<T>({p, q}));
    Side<T> other(Harness<T>::kOtherPosition, Harness<T>::kOtherStride, {p});
    ZubPCNodeCluster cluster;
    ASSERT_EQ(copy.ClusterDispatch(cluster, {{main.data(), h.cloud.Node(0, 2)}}, {{other.data(), h.cloud.Node(0, 1)}}),
              S_OK);
    const auto sorted = InCodeOrder<T>({p, q});
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(static_cast<uint8_t>(main.bytes[i * Harness<T>::kMainStride + Harness<T>::kMainFlag]),
                  sorted[i] == p ? 0 : kFlag);
}

}  // namespace

// ---- end to end: a double dispatch of two built clouds in one Morton frame ----

namespace {

constexpr const char* kFlagName = "CMP_FLAG";

// The positions whose flag byte is not 0, read back by a walk.
class FlagReader : public ZubPCTraverser {
public:
    FlagReader() {
        RequestData("DEF_POSITION", zubpc::STREAM_SHARED_READER);
        RequestData(kFlagName, zubpc::STREAM_SHARED_READER);
    }
    HRESULT OnInCoreNode(const char* data, const ZubPointCloudNode& node) override {
        const uint32_t stride = GetTotalMetaDataSize();
        const uint32_t position = GetMetaDataOffset("DEF_POSITION");
        const uint32_t flag = GetMetaDataOffset(kFlagName);
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
            Point<float> p;
            std::memcpy(p.data(), data + i * stride + position, sizeof(p));
            const auto value = static_cast<uint8_t>(data[i * stride + flag]);
            (value == 0 ? matched : flagged).push_back(p);
            if (value != 0 && value != kFlag) ++others;
        }
        return S_OK;
    }
    std::vector<Point<float>> flagged;
    std::vector<Point<float>> matched;
    int others = 0;
};

// `count` random points in the cube [1, 99]^3 and the cube's two corners, so that clouds made of
// different points share one bounding box and with it one Morton frame.
std::vector<float> FramedPoints(uint32_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(1.0f, 99.0f);
    std::vector<float> xyz = {0, 0, 0, 100, 100, 100};
    for (uint32_t i = 0; i < 3 * count; ++i) xyz.push_back(d(rng));
    return xyz;
}

void ExpectSameFrame(ZubPCAcceleratorImpl& a, ZubPCAcceleratorImpl& b) {
    morton::MortonFunctorWithSeed<uint64_t, float> fa, fb;
    ASSERT_EQ(a.GetMortonFunctor(fa), S_OK);
    ASSERT_EQ(b.GetMortonFunctor(fb), S_OK);
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(fa.GetOrigin()[k], fb.GetOrigin()[k]);
        ASSERT_EQ(fa.GetInvExtent()[k], fb.GetInvExtent()[k]);
        ASSERT_EQ(fa.GetSeed()[k], fb.GetSeed()[k]);
    }
    ASSERT_EQ(fa.GetCellsPerAxis(), fb.GetCellsPerAxis());
}

// Marks `main` against `other` and reads the flags back.
HRESULT Compare(ZubPointCloud& main, ZubPointCloud& other, FlagReader& reader) {
    auto* impl = dynamic_cast<ZubPCAcceleratorImpl*>(main.GetImpl());
    if (!impl) return E_FAIL;
    const HRESULT registered = main.RegisterVolatileMetaData(kFlagName, 1, nullptr);
    if (FAILED(registered)) return registered;
    ZubPCOctreeIterationComparator<float> comparator(*impl, JexUnicodeString(kFlagName), kFlag);
    comparator.RequestData("DEF_POSITION", zubpc::STREAM_SHARED_READER);
    comparator.RequestData(kFlagName, zubpc::STREAM_READ_WRITE);
    comparator.RequestOtherData("DEF_POSITION", zubpc::STREAM_SHARED_READER);
    zubpc::DoubleDispatcherConfig config;
    config.threadLimit = 4;
    config.otherNeighbours = static_cast<uint16_t>(zubpc::DISTANCE_THRESHOLD | zubpc::SPACE_BOX);
    config.otherDistanceThreshold = 0.0f;
    const HRESULT hr = main.DoubleDispatch(other, &comparator, config, zubpc::DEPTH_FIRST);
    if (FAILED(hr)) return hr;
    zubpc::TraversalConfig walk;
    walk.dataLoading = zubpc::REJECT_VISITED;
    return main.Traverse(&reader, walk, zubpc::BREADTH_FIRST);
}

std::multiset<Point<float>> AsSet(const std::vector<float>& xyz, size_t from) {
    std::multiset<Point<float>> out;
    for (size_t i = from; i + 2 < xyz.size(); i += 3) out.insert({xyz[i], xyz[i + 1], xyz[i + 2]});
    return out;
}

TEST(ComparatorOnClouds, AVersionAgainstItselfFlagsNothing) {
    const std::vector<float> xyz = FramedPoints(3000, 11);
    qtest::BuiltCloud a(xyz, 150);
    qtest::BuiltCloud b(xyz, 150);
    ExpectSameFrame(*dynamic_cast<ZubPCAcceleratorImpl*>(a.cloud.GetImpl()),
                    *dynamic_cast<ZubPCAcceleratorImpl*>(b.cloud.GetImpl()));
    FlagReader reader;
    ASSERT_TRUE(SUCCEEDED(Compare(a.cloud, b.cloud, reader)));
    EXPECT_TRUE(reader.flagged.empty()) << reader.flagged.size();
    EXPECT_EQ(reader.matched.size(), xyz.size() / 3);
}

// A newer scan holds the older one's points and some more: exactly the added points are flagged,
// whatever order the records come in.
TEST(ComparatorOnClouds, FlagsExactlyTheAddedPoints) {
    const std::vector<float> older = FramedPoints(3000, 12);
    std::vector<float> newer = older;
    const std::vector<float> added = FramedPoints(400, 13);
    newer.insert(newer.end(), added.begin() + 6, added.end());  // the corners are there already
    qtest::BuiltCloud before(older, 150);
    qtest::BuiltCloud after(newer, 150);
    ExpectSameFrame(*dynamic_cast<ZubPCAcceleratorImpl*>(before.cloud.GetImpl()),
                    *dynamic_cast<ZubPCAcceleratorImpl*>(after.cloud.GetImpl()));
    FlagReader reader;
    ASSERT_TRUE(SUCCEEDED(Compare(after.cloud, before.cloud, reader)));
    EXPECT_EQ(std::multiset<Point<float>>(reader.flagged.begin(), reader.flagged.end()), AsSet(added, 6));
    EXPECT_EQ(std::multiset<Point<float>>(reader.matched.begin(), reader.matched.end()), AsSet(older, 0));
    EXPECT_EQ(reader.others, 0);
    // The other way round nothing is missing.
    FlagReader back;
    ASSERT_TRUE(SUCCEEDED(Compare(before.cloud, after.cloud, back)));
    EXPECT_TRUE(back.flagged.empty());
}

}  // namespace
