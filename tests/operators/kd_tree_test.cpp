#include "operators/kd_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "batch_test_support.h"

namespace {

using optest::Batch;
using optest::NodeOwner;
using optest::Read;
using optest::Records;

template <typename T>
using Points = std::vector<std::array<T, 3>>;

// The tree as the shape rules describe it, with an index list per node, searched node by node: the
// reference for every answer and its order.
template <typename T>
class ReferenceTree {
public:
    using Match = std::pair<T, uint32_t>;

    ReferenceTree(const Points<T>& points, const T (&min)[3], const T (&max)[3], uint32_t leafSize, uint32_t maxDepth)
        : m_points(points), m_leafSize(leafSize), m_maxDepth(maxDepth) {
        m_root.count = static_cast<uint32_t>(points.size());
        std::copy(min, min + 3, m_root.min);
        std::copy(max, max + 3, m_root.max);
        m_root.indices.resize(points.size());
        std::iota(m_root.indices.begin(), m_root.indices.end(), 0u);
        Split(m_root);
    }

    std::vector<Match> Radius(const std::array<T, 3>& q, T r2, bool horizontal) const {
        std::vector<Match> out;
        if (horizontal) Search2D(m_root, q, r2, out);
        else Search(m_root, q, r2, out);
        return out;
    }

private:
    struct Node {
        uint32_t count = 0, depth = 0;
        T split = 0;
        bool leaf = false;
        uint8_t axis = 0;
        std::unique_ptr<Node> child[2];
        T min[3], max[3];
        std::vector<uint32_t> indices;
    };

    void Split(Node& n) {
        T e[3];
        for (int a = 0; a < 3; ++a) e[a] = n.max[a] - n.min[a];
        if (n.count <= m_leafSize || n.depth >= m_maxDepth) {
            n.leaf = true;
            return;
        }
        uint8_t axis = 0;
        if (e[1] > e[0]) axis = 1;
        if (e[2] > e[axis]) axis = 2;
        n.axis = axis;
        n.split = (n.min[axis] + n.max[axis]) * T(0.5);
        for (int c = 0; c < 2; ++c) {
            n.child[c] = std::make_unique<Node>();
            n.child[c]->depth = n.depth + 1;
            n.child[c]->axis = axis;
            std::copy(n.min, n.min + 3, n.child[c]->min);
            std::copy(n.max, n.max + 3, n.child[c]->max);
        }
        n.child[0]->max[axis] = n.split;
        n.child[1]->min[axis] = n.split;
        for (const uint32_t k : n.indices) {
            Node& c = *n.child[m_points[k][axis] < n.split ? 0 : 1];
            c.indices.push_back(k);
            ++c.count;
        }
        for (auto& c : n.child) {
            if (c->count == 0) c.reset();
            else Split(*c);
        }
        n.indices.clear();
    }

    void Search(const Node& start, const std::array<T, 3>& q, T r2, std::vector<Match>& out) const {
        const Node* n = &start;
        while (!n->leaf) {
            const T d = q[n->axis] - n->split;
            const Node* nearChild = n->child[d < 0 ? 0 : 1].get();
            const Node* farChild = n->child[d < 0 ? 1 : 0].get();
            if (nearChild) Search(*nearChild, q, r2, out);
            if (!farChild || d * d > r2) return;
            n = farChild;
        }
        for (const uint32_t k : n->indices) {
            const auto& p = m_points[k];
            const T dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
            const T s = dx * dx + dy * dy + dz * dz;
            if (s < r2) out.emplace_back(s, k);
        }
    }

    void Search2D(const Node& start, const std::array<T, 3>& q, T r2, std::vector<Match>& out) const {
        const Node* n = &start;
        while (!n->leaf) {
            if (n->axis == 2) {
                if (n->child[1]) Search2D(*n->child[1], q, r2, out);
                if (!n->child[0]) return;
                n = n->child[0].get();
                continue;
            }
            const T d = q[n->axis] - n->split;
            const Node* nearChild = n->child[d < 0 ? 0 : 1].get();
            const Node* farChild = n->child[d < 0 ? 1 : 0].get();
            if (nearChild) Search2D(*nearChild, q, r2, out);
            if (!farChild || !(d * d <= r2)) return;
            n = farChild;
        }
        for (const uint32_t k : n->indices) {
            const auto& p = m_points[k];
            const T dy = q[1] - p[1], dx = q[0] - p[0];
            const T s = dy * dy + dx * dx;
            if (s < r2) out.emplace_back(s, k);
        }
    }

    const Points<T>& m_points;
    uint32_t m_leafSize, m_maxDepth;
    Node m_root;
};

// Point clouds of a few kinds, in random order.
enum class Cloud { Uniform, Planar, Clustered, Duplicated, Lattice, WithNaN };

template <typename T>
Points<T> MakeCloud(Cloud kind, size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-50.0, 50.0);
    std::normal_distribution<double> g(0.0, 1.0);
    Points<T> points(n);
    std::vector<std::array<double, 3>> centres(kind == Cloud::Duplicated ? 40 : 6);
    for (auto& c : centres) c = {u(rng), u(rng), u(rng)};
    for (size_t i = 0; i < n; ++i) {
        std::array<double, 3> p{};
        switch (kind) {
            case Cloud::Uniform:
            case Cloud::WithNaN: p = {u(rng), u(rng), u(rng)}; break;
            case Cloud::Planar: p = {u(rng), u(rng), 0.0}; p[2] = 0.25 * p[0] - 0.5 * p[1] + 0.01 * g(rng); break;
            case Cloud::Clustered: {
                const auto& c = centres[rng() % centres.size()];
                for (int a = 0; a < 3; ++a) p[a] = c[a] + 2.0 * g(rng);
                break;
            }
            case Cloud::Duplicated: p = centres[rng() % centres.size()]; break;
            case Cloud::Lattice:
                for (int a = 0; a < 3; ++a) p[a] = static_cast<double>(rng() % 12);
                break;
        }
        for (int a = 0; a < 3; ++a) points[i][a] = static_cast<T>(p[a]);
        if (kind == Cloud::WithNaN && i % 37 == 0) points[i][i % 3] = std::numeric_limits<T>::quiet_NaN();
    }
    return points;
}

template <typename T>
void BoundingBox(const Points<T>& points, T (&min)[3], T (&max)[3]) {
    std::fill(min, min + 3, std::numeric_limits<T>::max());
    std::fill(max, max + 3, std::numeric_limits<T>::lowest());
    for (const auto& p : points)
        for (int a = 0; a < 3; ++a) {
            if (p[a] < min[a]) min[a] = p[a];
            if (p[a] > max[a]) max[a] = p[a];
        }
}

// One tuple holding all the records, listed in order.
template <typename T>
struct SingleBatch {
    explicit SingleBatch(const Points<T>& points) : records(points) {
        batch.emplace_back(records.data(), owner.Node(7, points.size()));
        lists.emplace_back(points.size());
        std::iota(lists[0].begin(), lists[0].end(), 0u);
    }
    bool Build(ZubPCKdTree<T>& tree) const { return tree.Build(batch, lists, Records<T>::kStride, 0); }

    NodeOwner owner;
    Records<T> records;
    Batch batch;
    std::vector<std::vector<uint32_t>> lists;
};

template <typename T>
std::vector<std::array<T, 3>> Queries(const Points<T>& points, uint64_t seed) {
    std::vector<std::array<T, 3>> queries(points.begin(), points.begin() + std::min<size_t>(points.size(), 100));
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-60.0, 60.0);
    for (int i = 0; i < 40; ++i)
        queries.push_back({static_cast<T>(u(rng)), static_cast<T>(u(rng)), static_cast<T>(u(rng))});
    return queries;
}

// (dx^2 + dy^2) + dz^2, or without z, in T; the sum of the first two does not depend on their order.
template <typename T>
T SquaredDistance(const std::array<T, 3>& q, const std::array<T, 3>& p, bool horizontal) {
    const T dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
    return horizontal ? dx * dx + dy * dy : dx * dx + dy * dy + dz * dz;
}

// Every k with the distance formula strictly below r2, in point-number order.
template <typename T>
std::vector<std::pair<T, uint32_t>> BruteRadius(const Points<T>& points, const std::array<T, 3>& q, T r2,
                                                bool horizontal) {
    std::vector<std::pair<T, uint32_t>> out;
    for (uint32_t k = 0; k < points.size(); ++k) {
        const T s = SquaredDistance(q, points[k], horizontal);
        if (s < r2) out.emplace_back(s, k);
    }
    return out;
}

template <typename T>
class KdTreeTest : public ::testing::Test {};
using Coordinates = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KdTreeTest, Coordinates);

struct SearchCase {
    Cloud cloud;
    size_t points;
    uint32_t leafSize, maxDepth;
    std::vector<double> radii;
};

const std::vector<SearchCase> kSearchCases = {
    {Cloud::Uniform, 4000, 500, 16, {0.0, 1.0, 4.0, 12.0, 200.0}},
    {Cloud::Uniform, 3000, 16, 16, {2.0, 6.0}},
    {Cloud::Planar, 4000, 500, 16, {0.5, 3.0, 10.0}},
    {Cloud::Planar, 3000, 8, 16, {1.0, 4.0}},
    {Cloud::Clustered, 5000, 500, 16, {0.3, 1.0, 5.0}},
    {Cloud::Clustered, 5000, 20, 6, {0.5, 2.0}},
    {Cloud::Duplicated, 3000, 500, 16, {1e-3, 5.0, 30.0}},
    {Cloud::Duplicated, 3000, 10, 16, {1e-3, 8.0}},
    {Cloud::Lattice, 3000, 30, 16, {1.0, 1.5, 2.0}},
    {Cloud::WithNaN, 3000, 40, 16, {3.0, 9.0}},
    // Leaves of more than a thousand points, as the depth limit makes them.
    {Cloud::Uniform, 5000, 500, 2, {3.0, 15.0}},
    {Cloud::Duplicated, 5000, 500, 2, {1e-3, 20.0}},
};

// The matches, their order and their distances are those of the node-by-node search, and the same
// set as a brute-force scan; a point at exactly the radius is never found.
TYPED_TEST(KdTreeTest, RadiusSearchesEqualTheReferenceAndBruteForce) {
    using T = TypeParam;
    for (const auto& c : kSearchCases) {
        const Points<T> points = MakeCloud<T>(c.cloud, c.points, 11 + c.points + c.leafSize);
        SingleBatch<T> input(points);
        ZubPCKdTree<T> tree({c.leafSize, c.maxDepth});
        ASSERT_TRUE(input.Build(tree));
        T min[3], max[3];
        BoundingBox(points, min, max);
        const ReferenceTree<T> reference(points, min, max, c.leafSize, c.maxDepth);
        for (const bool horizontal : {false, true})
            for (const double radius : c.radii) {
                typename ZubPCKdTree<T>::RadiusResult result;
                result.SquaredRadius = static_cast<T>(radius) * static_cast<T>(radius);
                for (const auto& q : Queries(points, c.points)) {
                    result.Matches.clear();
                    if (horizontal) tree.RadiusSearch2D(tree.GetRoot(), q.data(), result);
                    else tree.RadiusSearch(tree.GetRoot(), q.data(), result);
                    SCOPED_TRACE("cloud " + std::to_string(static_cast<int>(c.cloud)) + ", leaf size " +
                                 std::to_string(c.leafSize) + ", radius " + std::to_string(radius) +
                                 (horizontal ? ", 2-D" : ", 3-D"));
                    ASSERT_EQ(result.Matches, reference.Radius(q, result.SquaredRadius, horizontal));
                    auto sorted = result.Matches;
                    std::sort(sorted.begin(), sorted.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; });
                    ASSERT_EQ(sorted, BruteRadius(points, q, result.SquaredRadius, horizontal));
                }
            }
    }
}

TYPED_TEST(KdTreeTest, PointsAtExactlyTheRadiusAreNotFound) {
    using T = TypeParam;
    // Around the origin: 1 at distance 1, 2 at distance 2, the others well within or beyond.
    const Points<T> points = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, T(0.5)}, {3, 0, 0}, {0, 0, -1}};
    SingleBatch<T> input(points);
    ZubPCKdTree<T> tree;
    ASSERT_TRUE(input.Build(tree));
    typename ZubPCKdTree<T>::RadiusResult result;
    result.SquaredRadius = 1;
    const T q[3] = {0, 0, 0};
    tree.RadiusSearch(tree.GetRoot(), q, result);
    const std::vector<std::pair<T, uint32_t>> expected = {{0, 0}, {T(0.25), 3}};
    EXPECT_EQ(result.Matches, expected);  // the query point itself at distance 0; 1 and 5 at the radius
    result.Matches.clear();
    result.SquaredRadius = 4;
    tree.RadiusSearch2D(tree.GetRoot(), q, result);
    const std::vector<std::pair<T, uint32_t>> horizontal = {{0, 0}, {1, 1}, {0, 3}, {0, 5}};
    EXPECT_EQ(result.Matches, horizontal);  // 2 lies at exactly 2 horizontally
}

TYPED_TEST(KdTreeTest, SearchesAppendWithoutClearing) {
    using T = TypeParam;
    const Points<T> points = MakeCloud<T>(Cloud::Uniform, 1000, 5);
    SingleBatch<T> input(points);
    ZubPCKdTree<T> tree;
    ASSERT_TRUE(input.Build(tree));
    typename ZubPCKdTree<T>::RadiusResult result;
    result.SquaredRadius = 400;
    tree.RadiusSearch(tree.GetRoot(), points[0].data(), result);
    const size_t first = result.Matches.size();
    ASSERT_GT(first, 0u);
    tree.RadiusSearch(tree.GetRoot(), points[1].data(), result);
    EXPECT_EQ(result.Matches.size(), first + BruteRadius(points, points[1], result.SquaredRadius, false).size());
}

// The K smallest (squared distance, point number) pairs, ascending, within the limit.
template <typename T>
std::vector<std::pair<T, uint32_t>> BruteNearest(const Points<T>& points, const std::array<T, 3>& q, uint32_t k,
                                                 T limit) {
    std::vector<std::pair<T, uint32_t>> all;
    for (uint32_t i = 0; i < points.size(); ++i) {
        const T s = SquaredDistance(q, points[i], false);
        if (s <= limit) all.emplace_back(s, i);  // NaN never
    }
    const size_t kept = std::min<size_t>(all.size(), k);
    std::partial_sort(all.begin(), all.begin() + kept, all.end());
    all.resize(kept);
    return all;
}

// Calls check(points, tree) for a tree over every kind of cloud with every leaf size.
template <typename T, typename Check>
void ForEachCloudTree(std::initializer_list<uint32_t> leafSizes, uint32_t maxDepth, size_t count, uint64_t seed,
                      Check&& check) {
    for (const Cloud cloud : {Cloud::Uniform, Cloud::Clustered, Cloud::Duplicated, Cloud::Lattice, Cloud::WithNaN})
        for (const uint32_t leafSize : leafSizes) {
            SCOPED_TRACE("cloud " + std::to_string(static_cast<int>(cloud)) + ", leaf size " +
                         std::to_string(leafSize));
            const Points<T> points = MakeCloud<T>(cloud, count, seed + leafSize);
            SingleBatch<T> input(points);
            ZubPCKdTree<T> tree({leafSize, maxDepth});
            ASSERT_TRUE(input.Build(tree));
            check(points, tree);
        }
}

TYPED_TEST(KdTreeTest, NearestSearchKeepsTheKNearestWhateverTheWalk) {
    using T = TypeParam;
    ForEachCloudTree<T>({512, 12}, 10, 3000, 3, [](const Points<T>& points, const ZubPCKdTree<T>& tree) {
        for (const auto& q : Queries(points, tree.Limits().LeafSize)) {
            const auto nearest = BruteNearest(points, q, 40, std::numeric_limits<T>::max());
            for (const uint32_t k : {1u, 2u, 5u, 40u}) {
                typename ZubPCKdTree<T>::NearestResult result;
                result.K = k;
                tree.NearestSearch(tree.GetRoot(), q.data(), result);
                // A query with a NaN coordinate has no neighbour.
                const size_t expected = std::min<size_t>(k, nearest.size());
                ASSERT_EQ(result.Matches, decltype(nearest)(nearest.begin(), nearest.begin() + expected)) << "K " << k;
                if (result.Matches.size() == k) {
                    EXPECT_EQ(result.WorstSquaredDistance, result.Matches.back().first);
                }
            }
        }
    });
}

TYPED_TEST(KdTreeTest, NearestSearchNeverDropsANearerMatchForAFartherOne) {
    using T = TypeParam;
    // One leaf visited in point order: the query point, its nearest neighbour, then a farther point
    // and a tie of the nearest at a higher number.
    const Points<T> points = {{0, 0, 0}, {1, 0, 0}, {5, 0, 0}, {0, 1, 0}, {0, 0, 3}};
    SingleBatch<T> input(points);
    ZubPCKdTree<T> tree({512, 10});
    ASSERT_TRUE(input.Build(tree));
    typename ZubPCKdTree<T>::NearestResult result;
    result.K = 2;
    tree.NearestSearch(tree.GetRoot(), points[0].data(), result);
    const std::vector<std::pair<T, uint32_t>> expected = {{0, 0}, {1, 1}};
    EXPECT_EQ(result.Matches, expected);
    EXPECT_EQ(result.WorstSquaredDistance, T(1));
}

TYPED_TEST(KdTreeTest, NearestSearchLimitsAndEmptyCollectors) {
    using T = TypeParam;
    const Points<T> points = MakeCloud<T>(Cloud::Uniform, 2000, 9);
    SingleBatch<T> input(points);
    ZubPCKdTree<T> tree;
    ASSERT_TRUE(input.Build(tree));
    const T q[3] = {1, 2, 3};
    typename ZubPCKdTree<T>::NearestResult none;  // K = 0
    tree.NearestSearch(tree.GetRoot(), q, none);
    EXPECT_TRUE(none.Matches.empty());
    typename ZubPCKdTree<T>::NearestResult limited;
    limited.K = 50;
    limited.WorstSquaredDistance = 30;
    tree.NearestSearch(tree.GetRoot(), q, limited);
    EXPECT_EQ(limited.Matches, BruteNearest(points, {1, 2, 3}, 50, T(30)));
    ZubPCKdTree<T> empty;
    typename ZubPCKdTree<T>::NearestResult nothing;
    nothing.K = 3;
    empty.NearestSearch(empty.GetRoot(), q, nothing);
    EXPECT_TRUE(nothing.Matches.empty());
}

// Walks the whole tree and checks the shape rules at every node; answers the leaves' point numbers.
template <typename T>
std::vector<uint32_t> CheckShape(const ZubPCKdTree<T>& tree, const Points<T>& points) {
    std::vector<uint32_t> all;
    std::vector<const typename ZubPCKdTree<T>::Node*> pending{&tree.GetRoot()};
    while (!pending.empty()) {
        const auto& n = *pending.back();
        pending.pop_back();
        EXPECT_LE(n.Depth, tree.Limits().MaxDepth);
        EXPECT_EQ(bool(n.Leaf), n.Count <= tree.Limits().LeafSize || n.Depth >= tree.Limits().MaxDepth);
        if (n.Leaf) {
            const auto indices = tree.GetLeafIndices(n);
            EXPECT_EQ(indices.size(), n.Count);
            EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
            for (const uint32_t k : indices)
                for (int a = 0; a < 3; ++a)  // inside the cell; NaN coordinates are nowhere
                    if (!std::isnan(points[k][a])) {
                        EXPECT_LE(n.Min[a], points[k][a]);
                        EXPECT_GE(n.Max[a], points[k][a]);
                    }
            all.insert(all.end(), indices.begin(), indices.end());
            continue;
        }
        uint32_t sum = 0;
        int children = 0;
        for (int c = 0; c < 2; ++c) {
            const auto* child = tree.GetChild(n, c);
            if (!child) continue;
            ++children;
            EXPECT_GT(child->Count, 0u);  // an empty child is never kept
            EXPECT_EQ(child->Depth, n.Depth + 1);
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(child->Min[a], a == n.Axis && c == 1 ? n.Split : n.Min[a]);
                EXPECT_EQ(child->Max[a], a == n.Axis && c == 0 ? n.Split : n.Max[a]);
            }
            sum += child->Count;
            pending.push_back(child);
        }
        EXPECT_GE(children, 1);
        EXPECT_EQ(sum, n.Count);
        EXPECT_EQ(n.Split, (n.Min[n.Axis] + n.Max[n.Axis]) * T(0.5));
    }
    std::sort(all.begin(), all.end());
    return all;
}

TYPED_TEST(KdTreeTest, ShapeFollowsTheSplitRules) {
    using T = TypeParam;
    ForEachCloudTree<T>({500, 7}, 16, 4000, 77, [](const Points<T>& points, const ZubPCKdTree<T>& tree) {
        EXPECT_EQ(tree.PointCount(), points.size());
        std::vector<uint32_t> expected(points.size());
        std::iota(expected.begin(), expected.end(), 0u);
        EXPECT_EQ(CheckShape(tree, points), expected);
    });
}

TYPED_TEST(KdTreeTest, LeafSizesAndTheDepthLimit) {
    using T = TypeParam;
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(0.0, 10.0);
    auto spread = [&](size_t n) {
        Points<T> points(n);
        for (auto& p : points) p = {static_cast<T>(u(rng)), static_cast<T>(u(rng)), static_cast<T>(u(rng))};
        return points;
    };
    struct Case {
        Points<T> points;
        typename ZubPCKdTree<T>::SplitLimits limits;
        bool leafRoot;
    };
    const std::vector<Case> cases = {{spread(500), {}, true},
                                     {spread(501), {}, false},
                                     {spread(512), {512, 10}, true},
                                     {spread(513), {512, 10}, false}};
    for (const auto& c : cases) {
        SingleBatch<T> input(c.points);
        ZubPCKdTree<T> tree(c.limits);
        ASSERT_TRUE(input.Build(tree));
        EXPECT_EQ(bool(tree.GetRoot().Leaf), c.leafRoot) << c.points.size() << " points";
        EXPECT_EQ(tree.GetNodeCount() == 1, c.leafRoot);
    }
    // Coincident points: every point goes to the second child, down to a leaf at the depth limit.
    for (const auto& limits : {typename ZubPCKdTree<T>::SplitLimits{}, typename ZubPCKdTree<T>::SplitLimits{512, 10}}) {
        const Points<T> same(limits.LeafSize + 100, {T(1.5), T(-2), T(7)});
        SingleBatch<T> input(same);
        ZubPCKdTree<T> tree(limits);
        ASSERT_TRUE(input.Build(tree));
        EXPECT_EQ(tree.GetNodeCount(), limits.MaxDepth + 1);
        const auto* n = &tree.GetRoot();
        while (!n->Leaf) {
            EXPECT_EQ(tree.GetChild(*n, 0), nullptr);
            ASSERT_NE(tree.GetChild(*n, 1), nullptr);
            n = tree.GetChild(*n, 1);
        }
        EXPECT_EQ(n->Depth, limits.MaxDepth);
        EXPECT_EQ(n->Count, same.size());
        typename ZubPCKdTree<T>::RadiusResult result;
        result.SquaredRadius = T(1e-6);
        tree.RadiusSearch(tree.GetRoot(), same[0].data(), result);
        ASSERT_EQ(result.Matches.size(), same.size());
        for (uint32_t k = 0; k < same.size(); ++k) EXPECT_EQ(result.Matches[k], std::make_pair(T(0), k));
    }
}

TYPED_TEST(KdTreeTest, SplitAxisTiesGoToTheLowerAxisAndTheSplitValueToTheSecondChild) {
    using T = TypeParam;
    // 501 points: the corners of the box and one point on the split plane.
    struct Case {
        std::array<T, 3> extent;
        uint8_t axis;
    };
    for (const Case& c : {Case{{10, 10, 1}, 0}, Case{{1, 10, 10}, 1}, Case{{4, 4, 4}, 0}, Case{{1, 2, 3}, 2}}) {
        Points<T> points;
        for (int i = 0; i < 500; ++i) points.push_back(i % 2 ? c.extent : std::array<T, 3>{0, 0, 0});
        std::array<T, 3> onSplit{0, 0, 0};
        onSplit[c.axis] = c.extent[c.axis] / 2;
        points.push_back(onSplit);
        SingleBatch<T> input(points);
        ZubPCKdTree<T> tree;
        ASSERT_TRUE(input.Build(tree));
        const auto& root = tree.GetRoot();
        EXPECT_EQ(root.Axis, c.axis);
        EXPECT_EQ(root.Split, c.extent[c.axis] / 2);
        const auto* second = tree.GetChild(root, 1);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->Count, 251u);
        const auto indices = tree.GetLeafIndices(*second);
        EXPECT_TRUE(std::binary_search(indices.begin(), indices.end(), 500u));
    }
}

TYPED_TEST(KdTreeTest, BuildRefusesInconsistentInput) {
    using T = TypeParam;
    const Points<T> points = MakeCloud<T>(Cloud::Uniform, 100, 1);
    SingleBatch<T> input(points);
    ZubPCKdTree<T> tree;
    ASSERT_TRUE(input.Build(tree));
    ASSERT_EQ(tree.PointCount(), 100u);
    auto expectEmpty = [&] {
        EXPECT_EQ(tree.PointCount(), 0u);
        EXPECT_EQ(tree.GetNodeCount(), 0u);
        EXPECT_TRUE(tree.GetPoints().empty());
        EXPECT_EQ(tree.GetRoot().Count, 0u);
        typename ZubPCKdTree<T>::RadiusResult result;
        result.SquaredRadius = 1e6;
        tree.RadiusSearch(tree.GetRoot(), points[0].data(), result);
        EXPECT_TRUE(result.Matches.empty());
    };
    const uint32_t stride = Records<T>::kStride;
    EXPECT_FALSE(tree.Build(input.batch, {}, stride, 0));  // one list short
    expectEmpty();
    EXPECT_FALSE(tree.Build(input.batch, {{0, 1, 100}}, stride, 0));  // record 100 of 100
    expectEmpty();
    Batch noBuffer{{nullptr, input.owner.Node(3, 5)}};
    EXPECT_FALSE(tree.Build(noBuffer, {{0}}, stride, 0));
    expectEmpty();
    Batch invalid{{input.records.data(), ZubPointCloudNode()}};
    EXPECT_FALSE(tree.Build(invalid, {{0}}, stride, 0));  // an invalid node has no records
    expectEmpty();
    EXPECT_TRUE(tree.Build(invalid, {{}}, stride, 0));
    expectEmpty();
}

// Lists in batch order, each in its own order, give the point numbers; pointers address the records.
TYPED_TEST(KdTreeTest, BuildFromListsAndGroupsNumbersPointsInTheirOrder) {
    using T = TypeParam;
    const Points<T> a = MakeCloud<T>(Cloud::Uniform, 300, 2), b = MakeCloud<T>(Cloud::Clustered, 700, 3);
    const Records<T> ra(a), rb(b);
    NodeOwner owner;
    const Batch batch{{ra.data(), owner.Node(1, a.size())},
                      {nullptr, ZubPointCloudNode()},
                      {rb.data(), owner.Node(2, b.size())}};
    const std::vector<uint32_t> la = {5, 3, 299, 0}, lb1 = {10, 11}, lb2 = {600, 2, 1};
    std::vector<uint32_t> lb = lb1;
    lb.insert(lb.end(), lb2.begin(), lb2.end());
    ZubPCKdTree<T> fromLists, fromGroups;
    ASSERT_TRUE(fromLists.Build(batch, {la, {}, lb}, Records<T>::kStride, 0));
    ASSERT_TRUE(fromGroups.BuildFromGroups(batch, {{la}, {}, {lb1, {}, lb2}}, Records<T>::kStride, 0));
    std::vector<const char*> expected;
    for (const uint32_t j : la) expected.push_back(ra.data() + j * Records<T>::kStride);
    for (const uint32_t j : lb) expected.push_back(rb.data() + j * Records<T>::kStride);
    for (const auto* tree : {&fromLists, &fromGroups}) {
        ASSERT_EQ(tree->PointCount(), expected.size());
        EXPECT_EQ(tree->RecordStride(), Records<T>::kStride);
        EXPECT_EQ(tree->PositionOffset(), 0u);
        for (uint32_t k = 0; k < expected.size(); ++k)
            EXPECT_EQ(reinterpret_cast<const char*>(tree->GetPoint(k)), expected[k]);
    }
    EXPECT_FALSE(fromGroups.BuildFromGroups(batch, {{la}, {}}, Records<T>::kStride, 0));
    EXPECT_EQ(fromGroups.PointCount(), 0u);
}

TYPED_TEST(KdTreeTest, BuildFromAPointSetUsesItsBoxAsTheRootCell) {
    using T = TypeParam;
    const Points<T> points = MakeCloud<T>(Cloud::Planar, 2000, 8);
    const Records<T> records(points);
    typename ZubPCKdTree<T>::PointSet set;
    const T min[3] = {-100, -80, -60}, max[3] = {100, 80, 60};
    std::copy(min, min + 3, set.Min);
    std::copy(max, max + 3, set.Max);
    set.Count = static_cast<uint32_t>(points.size());
    set.RecordStride = Records<T>::kStride;
    set.PositionOffset = 0;
    for (size_t i = 0; i < points.size(); ++i)
        set.Points.push_back(reinterpret_cast<const T*>(records.data() + i * Records<T>::kStride));
    const auto pointers = set.Points;
    ZubPCKdTree<T> tree({64, 16});
    ASSERT_TRUE(tree.Build(std::move(set)));
    EXPECT_EQ(tree.GetPoints(), pointers);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(tree.GetRoot().Min[a], min[a]);
        EXPECT_EQ(tree.GetRoot().Max[a], max[a]);
    }
    EXPECT_EQ(tree.GetRoot().Axis, 0);
    EXPECT_EQ(tree.GetRoot().Split, T(0));
    const ReferenceTree<T> reference(points, min, max, 64, 16);
    typename ZubPCKdTree<T>::RadiusResult result;
    result.SquaredRadius = 9;
    for (const auto& q : Queries(points, 1)) {
        result.Matches.clear();
        tree.RadiusSearch(tree.GetRoot(), q.data(), result);
        ASSERT_EQ(result.Matches, reference.Radius(q, result.SquaredRadius, false));
    }
    EXPECT_EQ(CheckShape(tree, points).size(), points.size());

    typename ZubPCKdTree<T>::PointSet wrongCount;
    wrongCount.Count = 2;
    wrongCount.Points = {pointers[0]};
    EXPECT_FALSE(tree.Build(std::move(wrongCount)));
    EXPECT_EQ(tree.PointCount(), 0u);
    typename ZubPCKdTree<T>::PointSet nullPoint;
    nullPoint.Count = 2;
    nullPoint.Points = {pointers[0], nullptr};
    EXPECT_FALSE(tree.Build(std::move(nullPoint)));
    EXPECT_EQ(tree.GetNodeCount(), 0u);
}

TYPED_TEST(KdTreeTest, SearchesFromInnerNodesAndForeignNodes) {
    using T = TypeParam;
    const Points<T> points = MakeCloud<T>(Cloud::Uniform, 3000, 21);
    SingleBatch<T> input(points);
    ZubPCKdTree<T> tree({100, 16}), other({100, 16});
    ASSERT_TRUE(input.Build(tree));
    ASSERT_TRUE(input.Build(other));
    const auto* inner = tree.GetChild(tree.GetRoot(), 0);
    ASSERT_NE(inner, nullptr);
    typename ZubPCKdTree<T>::RadiusResult result;
    result.SquaredRadius = 1e9;  // everything below the start node
    tree.RadiusSearch(*inner, points[0].data(), result);
    EXPECT_EQ(result.Matches.size(), inner->Count);
    result.Matches.clear();
    other.RadiusSearch(*inner, points[0].data(), result);
    EXPECT_TRUE(result.Matches.empty());
    EXPECT_EQ(other.GetChild(*inner, 0), nullptr);
    EXPECT_TRUE(other.GetLeafIndices(*inner).empty());
}

TYPED_TEST(KdTreeTest, MovedTreesKeepTheirAnswers) {
    using T = TypeParam;
    const Points<T> points = MakeCloud<T>(Cloud::Clustered, 2000, 31);
    SingleBatch<T> input(points);
    ZubPCKdTree<T> tree;
    ASSERT_TRUE(input.Build(tree));
    typename ZubPCKdTree<T>::RadiusResult before, after;
    before.SquaredRadius = after.SquaredRadius = 4;
    tree.RadiusSearch(tree.GetRoot(), points[3].data(), before);
    ZubPCKdTree<T> moved(std::move(tree));
    moved.RadiusSearch(moved.GetRoot(), points[3].data(), after);
    EXPECT_EQ(before.Matches, after.Matches);
    EXPECT_EQ(tree.PointCount(), 0u);
    EXPECT_EQ(tree.GetNodeCount(), 0u);
    ASSERT_TRUE(input.Build(tree));  // a moved-from tree builds again
    EXPECT_EQ(tree.PointCount(), points.size());
}

}  // namespace
