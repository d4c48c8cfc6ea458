// The traverser interface as clients derive it: requests, queries and the node-intersection
// expression, defaults, copies, and the configuration records' defaults.
#include "cloud/traverser.h"

#include <gtest/gtest.h>

#include "cloud/boolean_expression.h"
#include "cloud/fake_octree_cloud.h"
#include "cloud/point_cloud.h"
#include "cloud/query_expression.h"
#include "cloud/query_test_support.h"
#include "cloud/spatial_queries.h"
#include "cloud/traversal_engine_access.h"
#include "core/result_codes.h"

namespace {

using Q = ZubPCIQuery;
using Access = ZubPCTraversalEngineAccess;
using qtest::ProbeQuery;
using qtest::ChosenExpression;
using qtest::RefCount;

class Visitor : public ZubPCTraverser {
public:
    HRESULT OnInCoreNode(const char*, const ZubPointCloudNode&) override { return S_OK; }
    using ZubPCTraverser::GetCoordinateSystem;
    using ZubPCTraverser::GetMetadataInfo;
    using ZubPCTraverser::GetPointCloudBoundingBox;
};

TEST(Traverser, RequestsKeepOneEntryPerName) {
    Visitor v;
    EXPECT_EQ(v.RequestData("DEF_POSITION", zubpc::STREAM_SHARED_READER), S_OK);
    EXPECT_EQ(v.RequestData("DEF_COLOR", zubpc::STREAM_SHARED_READER), S_OK);
    EXPECT_EQ(v.RequestData("DEF_POSITION", zubpc::STREAM_READ_WRITE), S_OK);
    EXPECT_EQ(v.RequestData("DEF_POS", zubpc::STREAM_SHARED_READER), S_OK);  // a prefix is another name
    EXPECT_EQ(v.RequestData(nullptr, zubpc::STREAM_SHARED_READER), ZUBPCOPERATOR_E_INVALID_PARAMETER);
    const ZubPCTraverser::RequestedData expected = {{"DEF_POSITION", zubpc::STREAM_READ_WRITE},
                                                    {"DEF_COLOR", zubpc::STREAM_SHARED_READER},
                                                    {"DEF_POS", zubpc::STREAM_SHARED_READER}};
    EXPECT_EQ(v.GetRequestedMetaData(), expected);
    v.SetRequestedData(v.GetRequestedMetaData());  // its own list: nothing changes
    EXPECT_EQ(v.GetRequestedMetaData(), expected);
    v.SetRequestedData({{"A", zubpc::STREAM_READ}});
    EXPECT_EQ(v.GetRequestedMetaData().size(), 1u);
}

TEST(Traverser, LayoutAnswersBeforeAndDuringAWalk) {
    Visitor v;
    EXPECT_EQ(v.GetMetaDataCount(), 0u);
    EXPECT_EQ(v.GetTotalMetaDataSize(), 0u);
    EXPECT_EQ(v.GetMetaDataOffset("DEF_POSITION"), 0u);
    EXPECT_TRUE(v.GetMetaData().empty());
    EXPECT_EQ(v.GetMetadataInfo(), nullptr);
    EXPECT_TRUE(v.GetPointCloudBoundingBox().IsEmpty());
    EXPECT_EQ(v.GetCoordinateSystem(), zubpc::SINGLE_PRECISION);

    ZubPCMetaDataInfo layout;
    ASSERT_EQ(layout.RegisterMetaData("DEF_POSITION", 24), S_OK);
    ASSERT_EQ(layout.RegisterMetaData("DEF_COLOR", 4), S_OK);
    Access::SetTraversalMetaData(v, &layout);
    Access::SetPointCloudInfo(v, JexMathBox(0, 1, 0, 2, 0, 3), zubpc::DOUBLE_PRECISION);
    EXPECT_EQ(v.GetMetaDataCount(), 2u);
    EXPECT_EQ(v.GetMetaData(), (std::vector<std::string>{"DEF_POSITION", "DEF_COLOR"}));
    EXPECT_EQ(v.GetMetaDataOffset("DEF_COLOR"), 24u);
    EXPECT_EQ(v.GetMetaDataSize("DEF_COLOR"), 4u);
    EXPECT_EQ(v.GetTotalMetaDataSize(), 28u);
    // A name that was not requested answers 0, like the first metadata's offset.
    EXPECT_EQ(v.GetMetaDataOffset("Intensity"), 0u);
    EXPECT_EQ(v.GetMetaDataSize("Intensity"), 0u);
    EXPECT_EQ(v.GetMetaDataOffset(nullptr), 0u);
    EXPECT_EQ(v.GetPointCloudBoundingBox(), JexMathBox(0, 1, 0, 2, 0, 3));
    EXPECT_EQ(v.GetCoordinateSystem(), zubpc::DOUBLE_PRECISION);
    EXPECT_EQ(v.GetMetadataInfo(), &layout);
}

TEST(Traverser, DefaultCallbacks) {
    qtest::FakeOctreeCloud cloud;
    const uint64_t root = cloud.AddRoot({0, 0, 0}, {2, 2, 2});
    const uint64_t leaf = cloud.AddChild(root, 3, 5);
    Visitor v;
    const ZubPointCloudNode node = cloud.Node(leaf);
    char record[4] = {};
    EXPECT_EQ(v.OnOutOfCoreNode(node), S_OK);
    EXPECT_EQ(v.OnDirtyNode(record, node), S_FALSE);
    EXPECT_EQ(v.OnInCoreNodeEdit(record, node), S_FALSE);
    EXPECT_FALSE(v.DiscardNode(node));
    EXPECT_EQ(v.InitTraversal(zubpc::TraversalConfig{}), S_OK);
    EXPECT_FALSE(v.TraversalEnd());
    EXPECT_EQ(v.DescendThroughHierarchy(), E_FAIL);
    EXPECT_FALSE(v.DiscardFiltering(node, true));
    EXPECT_FALSE(v.GetCurrentPointCloudNode().IsValid());
    v.RequeueCurrentNode();
    v.RestartTraversal();
    v.Pop();
    v.SetCurrentNode(node);
    v.InitializeCache();

    int loadable = 0;
    EXPECT_EQ(v.LoadableNode(node, loadable), S_OK);
    EXPECT_EQ(loadable, 1);
    loadable = 0;
    EXPECT_EQ(v.LoadableNode(cloud.Node(root), loadable), E_FAIL);  // its points lie in its children
    EXPECT_EQ(v.LoadableNode(ZubPointCloudNode(), loadable), E_FAIL);
    EXPECT_EQ(loadable, 0);

    // Without queries every node is visited.
    Access::PrependQueriesForNodeIntersection(v, nullptr);
    EXPECT_EQ(v.NodeIntersection(node), S_OK);
    EXPECT_EQ(v.NodeIntersection(ZubPointCloudNode()), S_OK);

    EXPECT_FALSE(Access::IsCacheInitialized(v));
    Access::SetCacheInitialized(v);
    EXPECT_TRUE(Access::IsCacheInitialized(v));
    v.RequestCacheInitialization();
    EXPECT_FALSE(Access::IsCacheInitialized(v));
}

ZubPCIQuery* Box(float lo, float hi) {
    const float a[3] = {lo, lo, lo}, b[3] = {hi, hi, hi};
    return new ZubPCInsideBoxQuery(Q::ZUBPC_AND, a, b);
}

TEST(Traverser, OwnQueriesAndTheNodeIntersectionExpression) {
    qtest::FakeOctreeCloud cloud;
    const uint64_t root = cloud.AddRoot({0, 0, 0}, {4, 4, 4});
    const ZubPointCloudNode low = cloud.Node(cloud.AddChild(root, 0, 1));   // [0, 2]^3
    const ZubPointCloudNode high = cloud.Node(cloud.AddChild(root, 7, 1));  // [2, 4]^3
    ZubPCIQuery* own = Box(0, 1.5f);
    ZubPCIQuery* cloudBox = Box(2.5f, 4);
    ZubPCBooleanAST* cloudExpression = nullptr;
    ASSERT_EQ(AppendQueryToExpression(cloudBox, cloudExpression), S_OK);

    Visitor v;
    EXPECT_EQ(v.AddQuery(nullptr), S_FALSE);
    EXPECT_EQ(v.GetTraverserQueries(), nullptr);
    own->AddRef();  // the traverser consumes this one
    EXPECT_EQ(v.AddQuery(own), S_OK);
    EXPECT_EQ(RefCount(own), 2u);
    ASSERT_NE(v.GetTraverserQueries(), nullptr);

    // Own queries only: the low node is visited, the high one skipped.
    Access::PrependQueriesForNodeIntersection(v, nullptr);
    EXPECT_EQ(v.NodeIntersection(low), S_OK);
    EXPECT_EQ(v.NodeIntersection(high), S_FALSE);
    // Cloud and own queries: AND of the two, in that order; no node meets both boxes.
    Access::PrependQueriesForNodeIntersection(v, cloudExpression);
    const ZubPCBooleanAST* both = Access::GetNodeIntersectionExpression(v);
    ASSERT_TRUE(both && both->IsBinaryOp());
    EXPECT_EQ(static_cast<const ZubPCBooleanASTBinaryOp*>(both)->GetOperator(), Q::ZUBPC_AND);
    EXPECT_EQ(static_cast<const ZubPCBooleanASTQueryVal*>(static_cast<const ZubPCBooleanASTBinaryOp*>(both)->GetLeftChild())
                  ->GetQuery(),
              cloudBox);
    EXPECT_EQ(v.NodeIntersection(low), S_FALSE);
    EXPECT_EQ(v.NodeIntersection(high), S_FALSE);
    // The cloud's queries only.
    EXPECT_EQ(v.ClearQueries(), S_OK);
    EXPECT_EQ(Access::GetNodeIntersectionExpression(v), nullptr);
    Access::PrependQueriesForNodeIntersection(v, cloudExpression);
    EXPECT_EQ(v.NodeIntersection(low), S_FALSE);
    EXPECT_EQ(v.NodeIntersection(high), S_OK);
    EXPECT_EQ(RefCount(own), 1u);

    delete cloudExpression;
    v.ClearQueries();
    EXPECT_EQ(RefCount(cloudBox), 1u);
    own->Release();
    cloudBox->Release();
}

TEST(Traverser, QueryExpressions) {
    auto* q = new ProbeQuery("A", Q::ZUBPC_AND);
    Visitor v;
    ChosenExpression good(q, S_FALSE);
    EXPECT_EQ(v.SetQueryExpression(good), S_FALSE);  // the compute's answer
    ASSERT_NE(v.GetTraverserQueries(), nullptr);
    EXPECT_NE(v.GetTraverserQueries(), good.GetBooleanAST());  // a clone
    EXPECT_TRUE(v.GetTraverserQueries()->Equivalent(good.GetBooleanAST()));
    Access::PrependQueriesForNodeIntersection(v, nullptr);
    ASSERT_NE(Access::GetNodeIntersectionExpression(v), nullptr);

    ChosenExpression bad(q, ZUBPCQUERY_E_INVALID_BOOLEAN_AST);
    EXPECT_EQ(v.SetQueryExpression(bad), ZUBPCQUERY_E_INVALID_BOOLEAN_AST);
    EXPECT_EQ(v.GetTraverserQueries(), nullptr);
    EXPECT_EQ(Access::GetNodeIntersectionExpression(v), nullptr);

    ChosenExpression nothing(nullptr, S_OK);
    EXPECT_EQ(v.SetQueryExpression(nothing), S_OK);
    EXPECT_EQ(v.GetTraverserQueries(), nullptr);
    EXPECT_EQ(RefCount(q), 2u);  // good's tree
    q->Release();
}

TEST(Traverser, CopiesOwnTheirExpressions) {
    int destroyed = 0;
    auto* q = new ProbeQuery("A", Q::ZUBPC_AND, Q::ZUBPC_CLASS_PARTIAL, &destroyed);
    ZubPCBooleanAST* cloudExpression = nullptr;
    ASSERT_EQ(AppendQueryToExpression(q, cloudExpression), S_OK);
    {
        auto original = std::make_unique<Visitor>();
        q->AddRef();
        ASSERT_EQ(original->AddQuery(q), S_OK);
        original->RequestData("DEF_POSITION", zubpc::STREAM_SHARED_READER);
        Access::PrependQueriesForNodeIntersection(*original, cloudExpression);
        Visitor copy(*original);
        EXPECT_NE(copy.GetTraverserQueries(), original->GetTraverserQueries());
        EXPECT_TRUE(copy.GetTraverserQueries()->Equivalent(original->GetTraverserQueries()));
        EXPECT_NE(Access::GetNodeIntersectionExpression(copy), nullptr);
        EXPECT_EQ(copy.GetRequestedMetaData(), original->GetRequestedMetaData());
        Visitor assigned;
        q->AddRef();
        assigned.AddQuery(q);
        assigned = copy;  // gives back what it held
        Visitor& self = assigned;
        assigned = self;
        EXPECT_TRUE(assigned.GetTraverserQueries()->Equivalent(copy.GetTraverserQueries()));
        original.reset();
        EXPECT_TRUE(copy.GetTraverserQueries()->Equivalent(assigned.GetTraverserQueries()));
    }
    delete cloudExpression;
    qtest::ReleaseLast(q);
    EXPECT_EQ(destroyed, 1);
}

TEST(TraversalConfigs, Defaults) {
    const zubpc::TraversalConfig t;
    EXPECT_EQ(t.focusPoint[0], 0.0);
    EXPECT_EQ(t.focusPoint[2], 0.0);
    EXPECT_EQ(t.reserved1, 20u);
    EXPECT_EQ(t.reserved2, 50u);
    EXPECT_EQ(t.dataLoading, zubpc::REPORT_OUT_OF_CORE);
    EXPECT_EQ(t.exactLayout, 0);
    EXPECT_EQ(t.floatPositions, 0);
    EXPECT_EQ(t.interleaved, 1);
    EXPECT_EQ(t.asynchronous, 0);
    EXPECT_EQ(t.pageLevels, 3u);
    EXPECT_EQ(t.translate, 0);
    EXPECT_EQ(t.reportDirtyNodes, 0);
    EXPECT_EQ(t.keepLayout, 0);
    EXPECT_EQ(t.filterSlicing, 0);

    const zubpc::DoubleDispatcherConfig d;
    const zubpc::DispatcherConfig& base = d;  // begins with a dispatcher's fields
    EXPECT_EQ(base.reserved, 1u);
    EXPECT_EQ(base.neighbours, zubpc::NO_NEIGHBOURS);
    EXPECT_EQ(base.distanceThreshold, -1.0f);
    EXPECT_EQ(base.exactLayout, 0);
    EXPECT_EQ(base.floatPositions, 0);
    EXPECT_EQ(base.keepLayout, 0);
    EXPECT_EQ(d.otherNeighbours, zubpc::NO_NEIGHBOURS);
    EXPECT_EQ(d.otherDistanceThreshold, -1.0f);
    EXPECT_EQ(d.reservedPages, 0u);
    EXPECT_EQ(d.otherReservedPages, 0u);
    EXPECT_EQ(d.phantomNeighbours, zubpc::NO_NEIGHBOURS);
    EXPECT_EQ(d.phantomDistanceThreshold, -1.0f);
    EXPECT_EQ(d.phantomOtherNeighbours, zubpc::NO_NEIGHBOURS);
    EXPECT_EQ(d.phantomOtherDistanceThreshold, -1.0f);

    // The enumerations' values are part of the interface.
    EXPECT_EQ(zubpc::DEPTH_FIRST, 0u);
    EXPECT_EQ(zubpc::OPERATOR_DRIVEN, 4u);
    EXPECT_EQ(zubpc::SCHEDULED, 4u);
    EXPECT_EQ(zubpc::LOD_NODES, 3u);
    EXPECT_EQ(ZubPointCloud::BREADTH_FIRST, zubpc::BREADTH_FIRST);
}

}  // namespace
