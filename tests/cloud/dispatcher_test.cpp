// The dispatcher and double-dispatcher interfaces: the box relation and the node-pair tests, the
// defaults clients inherit, the other side's members, and the point-lookup dispatcher.
#include "cloud/dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "cloud/box_relation.h"
#include "cloud/double_dispatcher.h"
#include "cloud/fake_octree_cloud.h"
#include "cloud/point_lookup_dispatcher.h"
#include "cloud/query_test_support.h"
#include "cloud/spatial_queries.h"
#include "cloud/traversal_engine_access.h"
#include "core/result_codes.h"

namespace {

using Q = ZubPCIQuery;
using Access = ZubPCTraversalEngineAccess;
using qtest::RefCount;

struct RelationCase {
    const char* what;
    double bmin[3], bmax[3];
    uint32_t relation;
};

// B against A = [0, 1]^3.
const RelationCase kRelations[] = {
    {"equal cell across a face", {1, 0, 0}, {2, 1, 1}, 1},
    {"equal cell along an edge", {1, 1, 0}, {2, 2, 1}, 4},
    {"equal cell at a corner", {1, 1, 1}, {2, 2, 2}, 2},
    {"apart", {1.5, 0, 0}, {2, 1, 1}, 0},
    {"within A", {0.2, 0.2, 0.2}, {0.8, 0.8, 0.8}, 0},
    {"overlapping, within A on two axes", {0.5, 0, 0}, {1.5, 1, 1}, 1},
    {"overlapping, within A on one axis", {0.5, 0.5, 0}, {1.5, 1.5, 1}, 5},
    {"overlapping, around A", {-1, -1, -1}, {2, 2, 2}, 7},
    {"across a face, within A on one axis", {1, 0, -1}, {2, 1, 2}, 5},
    {"a larger cell across a face", {1, -1, -1}, {3, 2, 2}, 7},
    {"along an edge, within A on its axis", {1, 1, 0.2}, {2, 2, 0.8}, 4},
    {"along an edge, past A on its axis", {1, 1, -1}, {2, 2, 2}, 6},
};

TEST(BoxRelation, Table) {
    const double amin[3] = {0, 0, 0}, amax[3] = {1, 1, 1};
    for (const RelationCase& c : kRelations) EXPECT_EQ(zubpc::BoxRelation(amin, amax, c.bmin, c.bmax), c.relation) << c.what;
}

// A 2 x 2 x 2 block of unit cells under one root; octant 0 is the first node of the pairs.
struct Cells {
    Cells() {
        root = cloud.AddRoot({0, 0, 0}, {2, 2, 2});
        for (uint32_t o = 0; o < 8; ++o) cells[o] = cloud.AddChild(root, o, 10);
    }
    ZubPointCloudNode Cell(uint32_t octant) const { return cloud.Node(cells[octant]); }
    qtest::FakeOctreeCloud cloud;
    uint64_t root;
    uint64_t cells[8];
};

class PairTests : public ZubPCDispatcher {
public:
    HRESULT Dispatch(Batch batch) override {
        batches.push_back(std::move(batch));
        return S_FALSE;
    }
    using ZubPCDispatcher::NodePairDistanceThreshold;
    using ZubPCDispatcher::NodePairNeighbours;
    std::vector<Batch> batches;
};

TEST(Dispatcher, NeighbourPairs) {
    Cells c;
    struct Row {
        uint32_t b;
        uint16_t mask;
        HRESULT expected;
    };
    // Octant 1 shares a face with octant 0, octant 3 an edge and octant 7 a corner.
    const Row rows[] = {
        {1, 1, S_OK}, {1, 7, S_OK}, {1, 2, S_FALSE}, {1, 4, S_FALSE}, {7, 2, S_OK}, {7, 7, S_OK},
        {7, 1, S_FALSE}, {7, 4, S_FALSE}, {3, 4, S_OK}, {3, 7, S_OK}, {3, 1, S_FALSE}, {3, 2, S_FALSE},
        {1, 0, S_FALSE}, {1, 3, ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION},
        {1, 0x10, ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION},
    };
    const double amin[3] = {0, 0, 0}, amax[3] = {1, 1, 1};
    for (const Row& r : rows) {
        EXPECT_EQ(PairTests::NodePairNeighbours(c.Cell(0), c.Cell(r.b), r.mask), r.expected) << r.b << " " << r.mask;
        EXPECT_EQ(PairTests::NodePairNeighbours(amin, amax, c.Cell(r.b), r.mask), r.expected) << r.b << " " << r.mask;
    }
    // When the first node is not loadable, mask 2 takes a face and mask 4 a face or an edge.
    c.cloud.nodes[c.cells[0]].loadable = false;
    EXPECT_EQ(PairTests::NodePairNeighbours(c.Cell(0), c.Cell(1), 2), S_OK);
    EXPECT_EQ(PairTests::NodePairNeighbours(c.Cell(0), c.Cell(1), 4), S_OK);
    EXPECT_EQ(PairTests::NodePairNeighbours(c.Cell(0), c.Cell(7), 4), S_FALSE);
    EXPECT_EQ(PairTests::NodePairNeighbours(c.Cell(0), c.Cell(7), 1), S_FALSE);
    // The box form has no loadable rule.
    EXPECT_EQ(PairTests::NodePairNeighbours(amin, amax, c.Cell(1), 2), S_FALSE);
    c.cloud.nodes[c.cells[1]].hasSpaceBox = false;
    EXPECT_EQ(PairTests::NodePairNeighbours(c.Cell(0), c.Cell(1), 1), ZUBPCOPERATOR_E_NO_NODE_SPACE_BBOX);
    EXPECT_EQ(PairTests::NodePairNeighbours(amin, amax, c.Cell(1), 1), ZUBPCOPERATOR_E_NO_NODE_SPACE_BBOX);
}

TEST(Dispatcher, DistancePairs) {
    Cells c;
    // Octant 0's points lie in [0, 0.5]^3 within its cell [0, 1]^3.
    c.cloud.SetBox(c.cells[0], {0, 0, 0}, {0.5, 0.5, 0.5});
    const ZubPointCloudNode a = c.Cell(0);
    // B: points 1.2 to 2 along x and 2 above in z.
    c.cloud.SetBox(c.cells[1], {1.2, 0, 2.5}, {2, 0.5, 3});
    const ZubPointCloudNode b = c.Cell(1);
    struct Row {
        uint16_t mask;
        float threshold;
        HRESULT expected;
    };
    const Row rows[] = {
        {0x30, 0.71f, S_OK},      // x gap 0.7 only
        {0x30, 0.69f, S_FALSE},
        {0x10, 0.71f, S_FALSE},   // the z gap of 2 counts
        {0x10, 2.12f, S_OK},      // sqrt(0.49 + 4) = 2.114
        {0x70, 0.21f, S_OK},      // a by its cell: x gap 0.2
        {0x50, 1.52f, S_OK},      // by its cell: sqrt(0.04 + 2.25) = 1.513
        {0x50, 1.5f, S_FALSE},
        {0x10, -1.0f, S_FALSE},   // a negative threshold never pairs
        {0, 5.0f, S_FALSE},
        {0x20, 5.0f, ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION},
        {0x40, 5.0f, ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION},
        {0x11, 5.0f, ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION},
    };
    for (const Row& r : rows)
        EXPECT_EQ(PairTests::NodePairDistanceThreshold(a, b, r.mask, r.threshold), r.expected)
            << std::hex << r.mask << " " << r.threshold;
    // Threshold 0 pairs boxes that touch.
    c.cloud.SetBox(c.cells[1], {0.5, 0, 0}, {1, 1, 1});
    EXPECT_EQ(PairTests::NodePairDistanceThreshold(a, c.Cell(1), 0x10, 0.0f), S_OK);

    // The box form needs the cell-box bit and measures from the given box.
    const double amin[3] = {0, 0, 0}, amax[3] = {1, 1, 1};
    c.cloud.SetBox(c.cells[1], {1.2, 0, 2.5}, {2, 0.5, 3});
    EXPECT_EQ(PairTests::NodePairDistanceThreshold(amin, amax, c.Cell(1), 0x10, 5.0f),
              ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION);
    EXPECT_EQ(PairTests::NodePairDistanceThreshold(amin, amax, c.Cell(1), 0x70, 0.21f), S_OK);
    EXPECT_EQ(PairTests::NodePairDistanceThreshold(amin, amax, c.Cell(1), 0x50, 0.21f), S_FALSE);
    EXPECT_EQ(PairTests::NodePairDistanceThreshold(amin, amax, c.Cell(1), 0x50, -0.5f), S_FALSE);
    c.cloud.nodes[c.cells[1]].hasBox = false;
    EXPECT_EQ(PairTests::NodePairDistanceThreshold(amin, amax, c.Cell(1), 0x50, 1.0f), ZUBPCOPERATOR_E_NO_NODE_BBOX);
    EXPECT_EQ(PairTests::NodePairDistanceThreshold(a, c.Cell(1), 0x10, 1.0f), ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION);
}

TEST(Dispatcher, PairIntersectionChoosesTheTest) {
    Cells c;
    PairTests d;
    EXPECT_EQ(d.NodePairIntersection(c.Cell(0), c.Cell(1), zubpc::NO_NEIGHBOURS, 1.0f), S_FALSE);
    EXPECT_EQ(d.NodePairIntersection(c.Cell(0), c.Cell(1), zubpc::FACE_NEIGHBOURS, -1.0f), S_OK);
    EXPECT_EQ(d.NodePairIntersection(c.Cell(0), c.Cell(7), zubpc::FACE_NEIGHBOURS, -1.0f), S_FALSE);
    EXPECT_EQ(d.NodePairIntersection(c.Cell(0), c.Cell(7), zubpc::eNeighbours(0x10), 0.0f), S_OK);
    EXPECT_EQ(d.NodePairIntersection(c.Cell(0), c.Cell(7), zubpc::eNeighbours(0x30), 0.0f), S_OK);
    // 0x50 is a distance mask of the pair test but not one NodePairIntersection hands to it.
    EXPECT_EQ(PairTests::NodePairDistanceThreshold(c.Cell(0), c.Cell(7), 0x50, 0.0f), S_OK);
    EXPECT_EQ(d.NodePairIntersection(c.Cell(0), c.Cell(7), zubpc::eNeighbours(0x50), 0.0f),
              ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION);
    EXPECT_EQ(d.NodePairIntersection(c.Cell(0), c.Cell(7), zubpc::eNeighbours(0x18), 0.0f),
              ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION);
}

TEST(Dispatcher, Defaults) {
    Cells c;
    PairTests d;
    char record[4] = {};
    int loadable = 0;
    EXPECT_EQ(d.OnInCoreNode(record, c.Cell(0)), ZUBPCOPERATOR_E_NOTIMPL);
    EXPECT_EQ(d.OnOutOfCoreNode(c.Cell(0)), ZUBPCOPERATOR_E_NOTIMPL);
    EXPECT_EQ(d.OnDirtyNode(record, c.Cell(0)), ZUBPCOPERATOR_E_NOTIMPL);
    EXPECT_EQ(d.OnInCoreNodeEdit(record, c.Cell(0)), ZUBPCOPERATOR_E_NOTIMPL);
    EXPECT_EQ(d.LoadableNode(c.Cell(0), loadable), ZUBPCOPERATOR_E_NOTIMPL);
    EXPECT_FALSE(d.isASampleDispatcher());
    EXPECT_FALSE(d.DispatchEmptyMainNodes());
    EXPECT_FALSE(d.GetCurrentNodeCluster().IsValid());
    EXPECT_FALSE(d.DiscardNodeCluster(ZubPCNodeCluster(c.Cell(0))));
    d.RequeueCurrentNodeCluster();

    EXPECT_EQ(d.LoadableNodeCluster(ZubPCNodeCluster(c.Cell(0)), loadable), S_OK);
    EXPECT_EQ(loadable, 1);
    loadable = 0;
    EXPECT_EQ(d.LoadableNodeCluster(ZubPCNodeCluster(c.cloud.Node(c.root)), loadable), E_FAIL);
    EXPECT_EQ(d.LoadableNodeCluster(ZubPCNodeCluster(), loadable), E_FAIL);
    EXPECT_EQ(loadable, 0);

    // ClusterDispatch hands its batch to Dispatch.
    ZubPCDispatcher::Batch batch = {{record, c.Cell(0)}, {nullptr, c.Cell(1)}};
    EXPECT_EQ(d.ClusterDispatch(ZubPCNodeCluster(c.Cell(0)), batch), S_FALSE);
    ASSERT_EQ(d.batches.size(), 1u);
    ASSERT_EQ(d.batches[0].size(), 2u);
    EXPECT_EQ(std::get<0>(d.batches[0][0]), record);
    EXPECT_EQ(std::get<1>(d.batches[0][1]).GetId(), c.cells[1]);
}

class Sampler : public ZubPCSampleDispatcher {
public:
    HRESULT Dispatch(Batch) override { return S_FALSE; }
    HRESULT OnTile(Batch, Tile) override { return S_OK; }
    HRESULT DispatchSample(Batch, Tile, Selection&) override { return S_OK; }
};

TEST(Dispatcher, SampleDispatchersDispatchEmptyMainNodes) {
    Sampler s;
    EXPECT_TRUE(s.isASampleDispatcher());
    EXPECT_TRUE(s.DispatchEmptyMainNodes());
}

class Pairs : public ZubPCDoubleDispatcher {
public:
    HRESULT ClusterDispatch(ZubPCNodeCluster&, Batch, Batch) override { return S_FALSE; }
};

TEST(DoubleDispatcher, DefaultsAndPhantomPairs) {
    Cells c;
    Pairs d;
    EXPECT_EQ(d.InitTraversal(zubpc::TraversalConfig{}), ZUBPCOPERATOR_E_NOTIMPL);
    EXPECT_EQ(d.Dispatch({{nullptr, c.Cell(0)}}), ZUBPCOPERATOR_E_NOTIMPL);
    EXPECT_EQ(d.InitDoubleDispatchTraversal(zubpc::DoubleDispatcherConfig{}, zubpc::TraversalConfig{}), S_OK);
    ZubPCNodeCluster root(c.cloud.Node(c.root)), child(c.Cell(0));
    EXPECT_EQ(d.BuildRootExtendedData(root), S_OK);
    EXPECT_EQ(d.BuildChildExtendedData(child, root), S_OK);
    d.InitializeOtherCache();
    const double pmin[3] = {2, 0, 0}, pmax[3] = {3, 1, 1};  // a phantom cell beside octant 1
    EXPECT_EQ(d.PhantomNodeIntersection(pmin, pmax), S_OK);
    struct Row {
        uint16_t mask;
        float threshold;
        HRESULT expected;
    };
    const Row rows[] = {
        {0, 1.0f, S_FALSE},
        {1, -1.0f, S_OK},  // octant 1 shares the phantom's face
        {2, -1.0f, S_FALSE},
        {0x70, 0.0f, S_OK},
        {0x10, 0.0f, ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION},
        {0x30, 0.0f, ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION},
        {0x50, 0.0f, ZUBPCOPERATOR_E_INVALID_DOUBLE_DISPATCH_OPTION},
        {3, 0.0f, ZUBPCOPERATOR_E_INVALID_DOUBLE_DISPATCH_OPTION},
    };
    for (const Row& r : rows)
        EXPECT_EQ(d.PhantomNodePairIntersection(pmin, pmax, c.Cell(1), zubpc::eNeighbours(r.mask), r.threshold),
                  r.expected)
            << std::hex << r.mask;
    EXPECT_EQ(d.PhantomOthNodePairIntersection(pmin, pmax, c.Cell(1), zubpc::eNeighbours(0x50), 0.0f), S_OK);
    EXPECT_EQ(d.PhantomOthNodePairIntersection(pmin, pmax, c.Cell(1), zubpc::eNeighbours(0x10), 0.0f),
              ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION);
    EXPECT_EQ(d.OtherNodePairIntersection(c.Cell(0), c.Cell(1), zubpc::eNeighbours(0x10), 0.0f), S_OK);
    EXPECT_EQ(d.OtherNodePairIntersection(c.Cell(0), c.Cell(1), zubpc::FACE_NEIGHBOURS, 0.0f),
              ZUBPCOPERATOR_E_INVALID_DISPATCH_OPTION);
}

TEST(DoubleDispatcher, OtherSideIsSeparate) {
    Cells c;
    const float lo[3] = {0, 0, 0}, hi[3] = {0.5f, 0.5f, 0.5f};
    auto* box = new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi);
    Pairs d;
    d.RequestData("DEF_POSITION", zubpc::STREAM_SHARED_READER);
    d.RequestOtherData("DEF_COLOR", zubpc::STREAM_SHARED_READER);
    d.RequestOtherData("DEF_COLOR", zubpc::STREAM_READ_WRITE);
    EXPECT_EQ(d.GetRequestedMetaData().size(), 1u);
    EXPECT_EQ(d.GetOtherRequestedMetaData(), (ZubPCTraverser::RequestedData{{"DEF_COLOR", zubpc::STREAM_READ_WRITE}}));
    d.SetOtherRequestedData({});
    EXPECT_TRUE(d.GetOtherRequestedMetaData().empty());

    box->AddRef();
    EXPECT_EQ(d.AddOtherQuery(box), S_OK);
    EXPECT_EQ(d.AddOtherQuery(nullptr), S_FALSE);
    EXPECT_EQ(d.GetTraverserQueries(), nullptr);
    ASSERT_NE(d.GetTraverserOtherQueries(), nullptr);
    Access::PrependQueriesForNodeIntersection(d, nullptr);
    Access::PrependOtherQueriesForNodeIntersection(d, nullptr);
    EXPECT_NE(Access::GetOtherNodeIntersectionExpression(d), nullptr);
    // Own side: no queries, every node. Other side: the box.
    EXPECT_EQ(d.NodeIntersection(c.Cell(7)), S_OK);
    EXPECT_EQ(d.OtherNodeIntersection(c.Cell(0)), S_OK);
    EXPECT_EQ(d.OtherNodeIntersection(c.Cell(7)), S_FALSE);

    ZubPCMetaDataInfo layout;
    ASSERT_EQ(layout.RegisterMetaData("DEF_COLOR", 4), S_OK);
    Access::SetOtherTraversalMetaData(d, &layout);
    EXPECT_EQ(d.GetOtherMetaDataCount(), 1u);
    EXPECT_EQ(d.GetOtherMetaDataSize("DEF_COLOR"), 4u);
    EXPECT_EQ(d.GetOtherTotalMetaDataSize(), 4u);
    EXPECT_EQ(d.GetOtherMetaDataOffset("DEF_COLOR"), 0u);
    EXPECT_EQ(d.GetMetaDataCount(), 0u);

    {
        Pairs copy(d);  // clones the other side's expressions too
        EXPECT_EQ(copy.OtherNodeIntersection(c.Cell(7)), S_FALSE);
        EXPECT_EQ(RefCount(box), 5u);  // the creator's, both sides' expressions, and the copy's
    }
    EXPECT_EQ(d.ClearOtherQueries(), S_OK);
    EXPECT_EQ(d.GetTraverserOtherQueries(), nullptr);
    EXPECT_EQ(d.OtherNodeIntersection(c.Cell(7)), S_OK);
    qtest::ReleaseLast(box);
}

// A stand-in for the dispatch engine: breadth first over the nodes the dispatcher lets through,
// each loadable node handed over as a batch of its own records (16 bytes a point: a float triple and
// the node id), until the dispatcher ends the walk.
class LookupCloud : public qtest::FakeOctreeCloud {
public:
    LookupCloud() {
        EXPECT_EQ(layout.RegisterMetaData("DEF_POSITION", 12), S_OK);
        EXPECT_EQ(layout.RegisterMetaData("Tag", 4), S_OK);
    }
    HRESULT Dispatch(ZubPCDispatcher* dispatcher, const zubpc::DispatcherConfig& config, zubpc::Algorithm) override {
        configs.push_back(config);
        Access::SetTraversalMetaData(*dispatcher, &layout);
        std::deque<uint64_t> queue = {0};
        HRESULT last = S_OK;
        while (!queue.empty() && !dispatcher->TraversalEnd()) {
            const ZubPointCloudNode node = GetNode(queue.front());
            queue.pop_front();
            if (dispatcher->NodeIntersection(node) != S_OK) continue;
            visited.push_back(node.GetId());
            if (!node.IsLoadable()) {
                for (uint64_t child : nodes[node.GetId()].children)
                    if (child != ~uint64_t{0}) queue.push_back(child);
                continue;
            }
            records.emplace_back(node.GetClusterPoints() * 16);
            for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
                const uint32_t tag = static_cast<uint32_t>(node.GetId() * 100 + i);
                std::memcpy(records.back().data() + 16 * i + 12, &tag, 4);
            }
            last = dispatcher->ClusterDispatch(ZubPCNodeCluster(node), {{records.back().data(), node}});
            if (FAILED(last)) return last;
        }
        return last;
    }
    ZubPCMetaDataInfo layout;
    std::vector<uint64_t> visited;
    std::deque<std::vector<char>> records;
    std::vector<zubpc::DispatcherConfig> configs;
};

TEST(PointLookupDispatcher, VisitsOnlyTheTargetAndItsAncestors) {
    LookupCloud cloud;
    const uint64_t root = cloud.AddRoot({0, 0, 0}, {8, 8, 8});
    const uint64_t branch = cloud.AddChild(root, 5, 0);
    const uint64_t side = cloud.AddChild(root, 2, 4);
    const uint64_t target = cloud.AddChild(branch, 3, 6);
    const uint64_t before = cloud.AddChild(branch, 1, 2);
    const uint64_t after = cloud.AddChild(branch, 6, 2);
    uint32_t value = 0;
    ZubPCPointLookupDispatcher lookup(cloud.Node(target), 4, "Tag", reinterpret_cast<char*>(&value), sizeof(value));
    EXPECT_EQ(lookup.GetRequestedMetaData(), (ZubPCTraverser::RequestedData{{"Tag", zubpc::STREAM_SHARED_READER}}));
    EXPECT_EQ(lookup.Run(cloud), S_FALSE);
    EXPECT_TRUE(lookup.Found());
    EXPECT_EQ(value, target * 100 + 4);
    EXPECT_EQ(cloud.visited, (std::vector<uint64_t>{root, branch, target}));
    ASSERT_EQ(cloud.configs.size(), 1u);
    EXPECT_EQ(cloud.configs[0].reserved, 1u);
    EXPECT_EQ(cloud.configs[0].neighbours, 0);
    EXPECT_EQ(cloud.configs[0].distanceThreshold, -1.0f);
    EXPECT_EQ(cloud.configs[0].keepLayout, 1);
    // The node tests on their own: another branch, a deeper node and a later sibling are skipped.
    EXPECT_EQ(lookup.NodeIntersection(cloud.Node(side)), S_FALSE);
    EXPECT_EQ(lookup.NodeIntersection(cloud.Node(before)), S_FALSE);
    EXPECT_EQ(lookup.NodeIntersection(cloud.Node(after)), S_FALSE);
    EXPECT_EQ(lookup.NodeIntersection(cloud.Node(branch)), S_OK);
    // A batch of another node, or a point past the node's points, is refused.
    char records[16 * 6] = {};
    EXPECT_EQ(lookup.Dispatch({{records, cloud.Node(side)}}), ZUBPCOPERATOR_E_INVALID_NODE);
    ZubPCPointLookupDispatcher past(cloud.Node(target), 6, "Tag", reinterpret_cast<char*>(&value), sizeof(value));
    Access::SetTraversalMetaData(past, &cloud.layout);
    EXPECT_EQ(past.Dispatch({{records, cloud.Node(target)}}), ZUBPCOPERATOR_E_INVALID_NODE);
    EXPECT_EQ(past.Dispatch({}), ZUBPCOPERATOR_E_INVALID_NODE);
}

TEST(PointLookupDispatcher, PointNeverDeliveredIsAnInvalidNode) {
    qtest::FakeOctreeCloud cloud;  // whose Dispatch runs nothing
    const uint64_t root = cloud.AddRoot({0, 0, 0}, {8, 8, 8});
    const uint64_t leaf = cloud.AddChild(root, 0, 3);
    uint32_t value = 7;
    ZubPCPointLookupDispatcher lookup(cloud.Node(leaf), 1, "Tag", reinterpret_cast<char*>(&value), sizeof(value));
    EXPECT_EQ(lookup.Run(cloud), ZUBPCOPERATOR_E_INVALID_NODE);
    EXPECT_FALSE(lookup.Found());
    EXPECT_EQ(value, 7u);
}

}  // namespace
