// The traversal context on a small hand-made octree: the order of each algorithm, passes, the
// beginning of walks, clusters grown by pair tests, phantom clusters and slices.
#include "cloud/traversal_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/morton.h"
#include "cloud/node_cache.h"
#include "cloud/traversal_test_support.h"
#include "core/result_codes.h"

namespace {

using ttest::PairingDispatcher;
using ttest::RecordingTraverser;
using ttest::WalkCloud;

// root (0) with a child A (1) in octant 0, a leaf B (2) in octant 1 and C (3) in octant 5; A has the
// leaves A0 (4) in octant 0 and A7 (5) in octant 7; C has the leaf C2 (6) in octant 2.
struct SmallTree {
    SmallTree() {
        cloud.AddRoot({0, 0, 0}, {8, 8, 8});
        const uint64_t a = cloud.AddChild(0, 0, 0);
        cloud.AddChild(0, 1, 10);
        const uint64_t c = cloud.AddChild(0, 5, 0);
        cloud.AddChild(a, 0, 10);
        cloud.AddChild(a, 7, 10);
        cloud.AddChild(c, 2, 10);
    }
    WalkCloud cloud;
};

// A context that has begun a walk of the small tree.
struct BegunWalk {
    explicit BegunWalk(zubpc::Algorithm algorithm) {
        bool changed = false;
        context.SetTraverser(&traverser, algorithm, changed);
        EXPECT_EQ(context.Begin({}, false), S_OK);
    }
    SmallTree tree;
    ZubPCTraversalContext context{&tree.cloud, nullptr};
    RecordingTraverser traverser;
};

// Walks with the context alone: each current node is noted, then expanded.
std::vector<uint64_t> Walk(ZubPCTraversalContext& context, ZubPCTraverser& traverser, zubpc::Algorithm algorithm,
                           const zubpc::TraversalConfig& config = {}) {
    bool changed = false;
    context.SetTraverser(&traverser, algorithm, changed);
    EXPECT_TRUE(SUCCEEDED(context.Begin(config, false)));
    std::vector<uint64_t> ids;
    while (!context.IsFinished() && ids.size() < 100) {
        ids.push_back(context.GetCurrentNode().GetId());
        EXPECT_TRUE(SUCCEEDED(context.Expand(false)));
        context.Next();
    }
    return ids;
}

// An operator-driven traverser with its own stack: the last child pushed is visited next.
class StackTraverser : public RecordingTraverser {
public:
    explicit StackTraverser(const ZubPointCloudImpl& cloud) : m_cloud(cloud) {}
    HRESULT InitTraversal(const zubpc::TraversalConfig& config) override {
        m_current = m_cloud.GetRootNode();
        m_stack.clear();
        return RecordingTraverser::InitTraversal(config);
    }
    HRESULT DescendThroughHierarchy() override {
        ZubPointCloudNode children[8];
        if (m_current.GetChildren(children))
            for (const ZubPointCloudNode& child : children)
                if (child.IsValid()) m_stack.push_back(child);
        return S_OK;
    }
    void Pop() override {
        m_current = m_stack.empty() ? ZubPointCloudNode() : m_stack.back();
        if (!m_stack.empty()) m_stack.pop_back();
    }
    bool TraversalEnd() override { return !m_current.IsValid() && m_stack.empty(); }
    ZubPointCloudNode GetCurrentPointCloudNode() override { return m_current; }

private:
    const ZubPointCloudImpl& m_cloud;
    ZubPointCloudNode m_current;
    std::vector<ZubPointCloudNode> m_stack;
};

TEST(TraversalContext, EachOrderVisitsTheFixedTreeInItsSequence) {
    struct Case {
        const char* name;
        zubpc::Algorithm algorithm;
        std::vector<uint64_t> sequence;
    };
    // PLANAR_TILES: the tiles' first nodes, B covering the four cells of A's column, then C2.
    const Case cases[] = {
        {"depth first", zubpc::DEPTH_FIRST, {0, 1, 4, 5, 2, 3, 6}},
        {"breadth first", zubpc::BREADTH_FIRST, {0, 1, 2, 3, 4, 5, 6}},
        {"nearest first", zubpc::NEAREST_FIRST, {0, 3, 2, 1, 6, 5, 4}},
        {"planar tiles", zubpc::PLANAR_TILES, {2, 2, 2, 2, 6}},
        {"operator driven", zubpc::OPERATOR_DRIVEN, {0, 3, 6, 2, 1, 5, 4}},
    };
    SmallTree tree;
    zubpc::TraversalConfig config;
    // Upper x, lower y, upper z of every box on the way: the focus octant is 5 throughout.
    config.focusPoint[0] = 7.5;
    config.focusPoint[1] = 0.5;
    config.focusPoint[2] = 7.5;
    for (const Case& c : cases) {
        ZubPCTraversalContext context(&tree.cloud, nullptr);
        RecordingTraverser plain;
        StackTraverser stack(tree.cloud);
        RecordingTraverser& traverser = c.algorithm == zubpc::OPERATOR_DRIVEN ? stack : plain;
        EXPECT_EQ(Walk(context, traverser, c.algorithm, config), c.sequence) << c.name;
        EXPECT_EQ(traverser.initTraversals, c.algorithm == zubpc::PLANAR_TILES ? 0 : 1) << c.name;
        EXPECT_EQ(traverser.cacheInitialisations, 1) << c.name;
    }
}

TEST(TraversalContext, NearestFirstTakesTheChildOfTheFocusFirstAndTheOppositeLast) {
    WalkCloud cloud;
    cloud.AddRoot({0, 0, 0}, {2, 2, 2});
    for (uint32_t octant = 0; octant < 8; ++octant) cloud.AddChild(0, octant, 1);  // id = octant + 1
    ZubPCTraversalContext context(&cloud, nullptr);
    RecordingTraverser traverser;
    zubpc::TraversalConfig config;
    config.focusPoint[0] = 1.5;  // x upper: 4
    config.focusPoint[1] = 0.5;  // y lower
    config.focusPoint[2] = 1.0;  // z on the middle counts as upper: 1
    std::vector<uint64_t> octants;
    for (uint64_t id : Walk(context, traverser, zubpc::NEAREST_FIRST, config))
        if (id != 0) octants.push_back(id - 1);
    EXPECT_EQ(octants, (std::vector<uint64_t>{5, 4, 7, 6, 1, 0, 3, 2}));
}

TEST(TraversalContext, BeginningWalks) {
    SmallTree tree;
    RecordingTraverser traverser;
    bool changed = false;
    {
        ZubPCTraversalContext context(&tree.cloud, nullptr);
        EXPECT_EQ(context.Begin({}, false), ZUBPCOPERATOR_E_NO_OPERATOR);
        context.SetTraverser(&traverser, static_cast<zubpc::Algorithm>(7), changed);
        EXPECT_TRUE(changed);
        // An algorithm the context does not know still initialises the traverser's cache, once.
        EXPECT_EQ(context.Begin({}, false), ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM);
        EXPECT_EQ(traverser.cacheInitialisations, 1);
        EXPECT_TRUE(context.IsFinished());
        context.SetTraverser(&traverser, zubpc::DEPTH_FIRST, changed);
        EXPECT_FALSE(changed);
        zubpc::TraversalConfig config;
        config.reserved1 = 3;
        config.reserved2 = 4;
        EXPECT_EQ(context.Begin(config, true), S_OK);
        EXPECT_EQ(traverser.cacheInitialisations, 1);
        EXPECT_EQ(context.GetCarriedValues()[0], 3u);
        EXPECT_EQ(context.GetCarriedValues()[1], 4u);
        EXPECT_TRUE(context.IsWriting());
        EXPECT_EQ(context.GetCurrentNode().GetId(), 0u);
    }
    {
        // A cloud without root: no current cluster, the walk ends at once.
        WalkCloud empty;
        ZubPCTraversalContext context(&empty, nullptr);
        for (const zubpc::Algorithm algorithm : {zubpc::DEPTH_FIRST, zubpc::PLANAR_TILES}) {
            context.SetTraverser(&traverser, algorithm, changed);
            EXPECT_TRUE(SUCCEEDED(context.Begin({}, false)));
            EXPECT_TRUE(context.IsFinished()) << algorithm;
            EXPECT_FALSE(context.GetCurrentNode().IsValid());
        }
    }
}

TEST(TraversalContext, RequeuedNodesMakeTheNextPass) {
    BegunWalk walk(zubpc::DEPTH_FIRST);
    ZubPCTraversalContext& context = walk.context;
    std::vector<uint64_t> first, second;
    while (!context.IsFinished()) {
        const ZubPointCloudNode node = context.GetCurrentNode();
        first.push_back(node.GetId());
        if (node.IsLoadable()) context.Requeue();  // leaves wait for the next pass
        EXPECT_TRUE(SUCCEEDED(context.Expand(false)));
        context.Next();
    }
    EXPECT_EQ(context.GetRequeuedCount(), 4u);
    context.NextPass({});
    while (!context.IsFinished()) {
        second.push_back(context.GetCurrentNode().GetId());
        context.Next();
    }
    EXPECT_EQ(first, (std::vector<uint64_t>{0, 1, 4, 5, 2, 3, 6}));
    EXPECT_EQ(second, (std::vector<uint64_t>{4, 5, 2, 6}));
    context.NextPass({});
    EXPECT_TRUE(context.IsFinished());
}

TEST(TraversalContext, CallbacksOfPlanarTilesAreRefused) {
    BegunWalk walk(zubpc::PLANAR_TILES);
    ZubPCTraversalContext& context = walk.context;
    int loadable = 0;
    EXPECT_EQ(context.IsLoadable(loadable), S_FALSE);
    EXPECT_EQ(loadable, 1);  // the tile's index + 1
    EXPECT_EQ(context.OnInCore(nullptr), ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM);
    EXPECT_EQ(context.OnOutOfCore(), ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM);
    ASSERT_EQ(context.GetTiles().size(), 5u);
    EXPECT_EQ(context.GetTiles()[0].nodes.size(), 2u);  // B and A0
    const double* rect = context.GetTiles()[0].rectangle;
    EXPECT_EQ(std::vector<double>(rect, rect + 4), (std::vector<double>{0, 2, 0, 2}));
    EXPECT_TRUE(walk.traverser.inCore.empty());
    EXPECT_EQ(context.OnInCoreEdit(nullptr), S_FALSE);  // not a writing walk: nothing is called
}

// ---- clusters ----

// root (0) with the leaves L0 (1) and L1 (2) in octants 0 and 1 and the inner node I (3) in octant 2,
// whose leaves are I0 (4) and I1 (5).
struct NeighbourTree {
    NeighbourTree() {
        cloud.AddRoot({0, 0, 0}, {8, 8, 8});
        cloud.AddChild(0, 0, 5);
        cloud.AddChild(0, 1, 5);
        const uint64_t inner = cloud.AddChild(0, 2, 0);
        cloud.AddChild(inner, 0, 5);
        cloud.AddChild(inner, 1, 5);
    }
    WalkCloud cloud;
};

// The clusters queued by expanding `parent` (made current by hand), with their own-cloud lists.
std::vector<std::pair<uint64_t, std::vector<uint64_t>>> Queued(ZubPCTraversalContext& context,
                                                                const ZubPCNodeCluster& parent, HRESULT& hr) {
    context.SetCurrentCluster(parent);
    hr = context.Expand(false);
    std::vector<std::pair<uint64_t, std::vector<uint64_t>>> out;
    while (context.GetQueuedCount() > 0) {
        context.Next();
        std::vector<uint64_t> own;
        for (const ZubPointCloudNode& n : context.GetCurrentCluster().GetOwnNodes()) own.push_back(n.GetId());
        out.emplace_back(context.GetCurrentNode().GetId(), own);
    }
    return out;
}

TEST(TraversalContextClusters, ChildClustersTakeTheSiblingsThatPassThePairTest) {
    NeighbourTree tree;
    ZubPCTraversalContext context(&tree.cloud, nullptr);
    PairingDispatcher dispatcher;
    dispatcher.pair = [](const ZubPointCloudNode& a, const ZubPointCloudNode& b) {
        return a.GetId() + b.GetId() == 3 ? S_OK : S_FALSE;  // L0 and L1 pair up, nothing else
    };
    zubpc::DispatcherConfig dispatch;
    dispatch.neighbours = zubpc::FACE_NEIGHBOURS;
    context.SetDispatcher(&dispatcher, zubpc::BREADTH_FIRST);
    ASSERT_EQ(context.BeginDispatch({}, dispatch), S_OK);
    HRESULT hr = S_OK;
    const auto queued = Queued(context, ZubPCNodeCluster(tree.cloud.Node(0)), hr);
    EXPECT_EQ(hr, S_OK);
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0], (std::pair<uint64_t, std::vector<uint64_t>>{1, {2}}));
    EXPECT_EQ(queued[1], (std::pair<uint64_t, std::vector<uint64_t>>{2, {1}}));
    EXPECT_EQ(queued[2], (std::pair<uint64_t, std::vector<uint64_t>>{3, {}}));
}

TEST(TraversalContextClusters, AClusterOfTheParentsOwnNodeIsQueuedOnlyWhenItChanges) {
    NeighbourTree tree;
    struct Case {
        const char* name;
        std::vector<uint64_t> neighbours;  // the parent cluster's own-cloud list
        uint64_t failing;                  // the node whose pair test fails (~0: none)
        bool queued;
        std::vector<uint64_t> list;        // the rebuilt cluster's list
    };
    const Case cases[] = {
        {"no neighbours", {}, ~uint64_t{0}, false, {}},
        {"leaves that pass", {2}, ~uint64_t{0}, false, {2}},
        {"a leaf that fails", {2}, 2, true, {}},
        {"an inner neighbour", {3}, ~uint64_t{0}, true, {4, 5}},
    };
    for (const Case& c : cases) {
        ZubPCTraversalContext context(&tree.cloud, nullptr);
        PairingDispatcher dispatcher;
        dispatcher.pair = [&](const ZubPointCloudNode&, const ZubPointCloudNode& b) {
            return b.GetId() == c.failing ? S_FALSE : S_OK;
        };
        zubpc::DispatcherConfig dispatch;
        dispatch.neighbours = zubpc::FACE_NEIGHBOURS;
        context.SetDispatcher(&dispatcher, zubpc::DEPTH_FIRST);
        ASSERT_EQ(context.BeginDispatch({}, dispatch), S_OK);
        ZubPCNodeCluster parent(tree.cloud.Node(1));  // the leaf L0, loadable
        for (uint64_t id : c.neighbours) parent.GetOwnNodes().push_back(tree.cloud.Node(id));
        HRESULT hr = S_OK;
        const auto queued = Queued(context, parent, hr);
        EXPECT_EQ(hr, c.queued ? S_OK : S_FALSE) << c.name;
        ASSERT_EQ(queued.size(), c.queued ? 1u : 0u) << c.name;
        if (c.queued) {
            EXPECT_EQ(queued[0], (std::pair<uint64_t, std::vector<uint64_t>>{1, c.list})) << c.name;
        }
    }
}

TEST(TraversalContextClusters, FailuresOfClusterBuilding) {
    NeighbourTree tree;
    tree.cloud.nodes[2].loadable = false;  // L1: a leaf that cannot be loaded
    ZubPCTraversalContext context(&tree.cloud, nullptr);
    PairingDispatcher dispatcher;
    dispatcher.pair = [](const ZubPointCloudNode&, const ZubPointCloudNode&) { return S_OK; };
    zubpc::DispatcherConfig dispatch;
    dispatch.neighbours = zubpc::FACE_NEIGHBOURS;
    context.SetDispatcher(&dispatcher, zubpc::DEPTH_FIRST);
    ASSERT_EQ(context.BeginDispatch({}, dispatch), S_OK);
    ZubPCNodeCluster parent(tree.cloud.Node(1));
    parent.GetOwnNodes().push_back(tree.cloud.Node(2));
    HRESULT hr = S_OK;
    Queued(context, parent, hr);
    EXPECT_EQ(hr, ZUBPCOPERATOR_E_UNLOADABLE_LEAF_NODE);

    dispatcher.pair = [](const ZubPointCloudNode&, const ZubPointCloudNode&) { return ZUBPCOPERATOR_E_NO_NODE_BBOX; };
    Queued(context, ZubPCNodeCluster(tree.cloud.Node(0)), hr);
    EXPECT_EQ(hr, ZUBPCOPERATOR_E_NO_NODE_BBOX);  // the first failure of a pair test ends the expansion

    dispatcher.pair = nullptr;
    dispatcher.discard = [](const ZubPCNodeCluster& cluster) { return cluster.MainNode().GetId() == 3; };
    const auto kept = Queued(context, ZubPCNodeCluster(tree.cloud.Node(0)), hr);
    ASSERT_EQ(kept.size(), 2u);  // the discarded cluster is not queued
    EXPECT_EQ(kept[0].first, 1u);
    EXPECT_EQ(kept[1].first, 2u);
}

TEST(TraversalContextClusters, ExpandSliceNeedsASplitSlice) {
    NeighbourTree tree;
    tree.cloud.slices = {false, false, false, true, false, false};  // I plays a split slice
    ZubPCTraversalContext context(&tree.cloud, nullptr);
    PairingDispatcher dispatcher;
    context.SetDispatcher(&dispatcher, zubpc::DEPTH_FIRST);
    ASSERT_EQ(context.BeginDispatch({}, {}), S_OK);
    EXPECT_EQ(context.ExpandSlice(ZubPCNodeCluster(tree.cloud.Node(1))), ZUBPCOPERATOR_E_NOT_A_SLICE);
    tree.cloud.slices[1] = true;
    EXPECT_EQ(context.ExpandSlice(ZubPCNodeCluster(tree.cloud.Node(1))), ZUBPCOPERATOR_E_SLICE_WITHOUT_CHILDREN);
    EXPECT_EQ(context.ExpandSlice(ZubPCNodeCluster(tree.cloud.Node(3))), S_OK);
    EXPECT_EQ(context.GetQueuedCount(), 0u);
    EXPECT_EQ(context.GetRequeuedCount(), 2u);  // the child slices wait for the next pass, in Morton order
    context.NextPass({});
    EXPECT_EQ(context.GetCurrentNode().GetId(), 4u);
    context.Next();
    EXPECT_EQ(context.GetCurrentNode().GetId(), 5u);
}

// ---- phantoms of a double dispatch ----

class PhantomDispatcher : public ZubPCDoubleDispatcher {
public:
    HRESULT ClusterDispatch(ZubPCNodeCluster&, Batch, Batch) override { return S_FALSE; }
    HRESULT PhantomNodeIntersection(const double (&min)[3], const double (&max)[3]) override {
        boxes.push_back({min[0], min[1], min[2], max[0], max[1], max[2]});
        return S_OK;
    }
    HRESULT PhantomOthNodePairIntersection(const double (&)[3], const double (&)[3], const ZubPointCloudNode&,
                                           zubpc::eNeighbours, float) override {
        return S_OK;
    }
    HRESULT OtherNodePairIntersection(const ZubPointCloudNode&, const ZubPointCloudNode&, zubpc::eNeighbours,
                                      float) override {
        return S_OK;
    }
    std::vector<std::vector<double>> boxes;
};

// The Morton grid of an 8 m cube at the seed's top level.
class CubeGrid : public ZubNodeCacheHost {
public:
    HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, float>& out) const override {
        out = morton::MortonFunctorWithSeed<uint64_t, float>(0, 8, 0, 8, 0, 8, 0, 0xFFFFFFFFu);
        return S_OK;
    }
    HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, double>& out) const override {
        out = morton::MortonFunctorWithSeed<uint64_t, double>(0, 8, 0, 8, 0, 8, 0, 0xFFFFFFFFu);
        return S_OK;
    }
    HRESULT GetCoordinateSystem(zubpc::CoordinateSystem& system) const override {
        system = zubpc::DOUBLE_PRECISION;
        return S_OK;
    }
};

TEST(TraversalContextClusters, PhantomClustersStandForTheCellsWhereOnlyTheOtherCloudHasPoints) {
    WalkCloud mine, other;
    mine.AddRoot({0, 0, 0}, {8, 8, 8});
    mine.AddChild(0, 0, 5);  // the only child: octant 0
    other.AddRoot({0, 0, 0}, {8, 8, 8});
    CubeGrid grid;
    ZubPCTraversalContext context(&mine, &grid);
    PhantomDispatcher dispatcher;
    zubpc::DoubleDispatcherConfig config;
    config.phantomOtherNeighbours = zubpc::FACE_NEIGHBOURS;
    config.otherNeighbours = zubpc::FACE_NEIGHBOURS;
    EXPECT_EQ(context.BeginDoubleDispatch(config, {}), ZUBPCOPERATOR_E_NO_OPERATOR);
    context.SetDoubleDispatcher(&other, &dispatcher, zubpc::DEPTH_FIRST);
    ASSERT_EQ(context.BeginDoubleDispatch(config, {}), S_OK);
    ASSERT_EQ(context.GetCurrentCluster().GetOtherNodes().size(), 1u);  // the other cloud's root
    ASSERT_EQ(context.Expand(false), S_OK);
    ASSERT_EQ(context.GetQueuedCount(), 8u);
    for (uint32_t octant = 0; octant < 8; ++octant) {
        context.Next();
        const ZubPCNodeCluster& cluster = context.GetCurrentCluster();
        EXPECT_EQ(cluster.GetCode(), morton::ChildCode(0, -1, octant)) << octant;
        EXPECT_EQ(cluster.GetDepth(), 0);
        EXPECT_EQ(cluster.MainNode().IsValid(), octant == 0) << octant;
        ASSERT_EQ(cluster.GetOtherNodes().size(), 1u) << octant;
        EXPECT_EQ(cluster.GetOtherNodes()[0].GetId(), 0u);
    }
    // The phantom of octant 7 (upper x, y and z) is the cell [4, 8]^3.
    ASSERT_EQ(dispatcher.boxes.size(), 7u);
    EXPECT_EQ(dispatcher.boxes[0], (std::vector<double>{4, 4, 4, 8, 8, 8}));
    // Either cloud without root: no current cluster.
    WalkCloud empty;
    context.SetDoubleDispatcher(&empty, &dispatcher, zubpc::DEPTH_FIRST);
    EXPECT_TRUE(SUCCEEDED(context.BeginDoubleDispatch(config, {})));
    EXPECT_TRUE(context.IsFinished());
    context.SetDoubleDispatcher(&other, &dispatcher, zubpc::PLANAR_TILES);
    EXPECT_EQ(context.BeginDoubleDispatch(config, {}), ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM);
}

}  // namespace
