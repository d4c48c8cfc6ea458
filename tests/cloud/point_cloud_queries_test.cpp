// The cloud's own query expression: how the facade's query operations change it, and the
// snapshots that walks on other threads keep while it changes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cloud/boolean_expression.h"
#include "cloud/fake_octree_cloud.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "cloud/query_expression.h"
#include "cloud/query_test_support.h"
#include "cloud/spatial_queries.h"
#include "core/result_codes.h"
#include "support/test_support.h"

namespace {

using Q = ZubPCIQuery;
using qtest::ProbeQuery;
using qtest::RefCount;
using qtest::ChosenExpression;
using qtest::Text;

class CloudQueries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
        impl = cloud.GetImpl();
        ASSERT_NE(impl, nullptr);
    }
    JexUuid Stamp() const {
        JexUuid stamp;
        impl->GetTimeStampDirtyPC(stamp);
        return stamp;
    }
    zubtest::TempDir dir;
    ZubPointCloud cloud{0};
    ZubPointCloudImpl* impl = nullptr;
};

TEST_F(CloudQueries, AddAndRemoveQueries) {
    auto* a = new ProbeQuery("A", Q::ZUBPC_AND);
    auto* b = new ProbeQuery("B", Q::ZUBPC_NOT);
    EXPECT_FALSE(cloud.HasQueries());
    EXPECT_EQ(cloud.RemoveQuery(a), S_FALSE);  // no expression yet
    cloud.AddQuery(nullptr);
    EXPECT_FALSE(cloud.HasQueries());

    const JexUuid before = Stamp();
    cloud.AddQuery(a);
    EXPECT_TRUE(cloud.HasQueries());
    EXPECT_FALSE(Stamp() == before);  // the selection changed: handles taken before are stale
    cloud.AddQuery(b);
    EXPECT_EQ(RefCount(a), 2u);  // the caller keeps its own reference
    EXPECT_EQ(Text(impl->GetQueryExpression().get()), "query query NOT AND ");

    EXPECT_EQ(cloud.RemoveQuery(a), S_OK);
    EXPECT_EQ(Text(impl->GetQueryExpression().get()), "query NOT ");
    EXPECT_EQ(RefCount(a), 1u);
    EXPECT_EQ(cloud.RemoveQuery(a), S_FALSE);  // not there
    EXPECT_EQ(cloud.RemoveQuery(b), S_OK);
    EXPECT_FALSE(cloud.HasQueries());
    EXPECT_EQ(RefCount(b), 1u);
    a->Release();
    b->Release();
}

TEST_F(CloudQueries, SetAndClearExpressions) {
    auto* a = new ProbeQuery("A", Q::ZUBPC_AND);
    auto* b = new ProbeQuery("B", Q::ZUBPC_AND);
    cloud.AddQuery(a);
    {
        ZubPCQueryReversePolishExpression postfix;
        b->AddRef();
        postfix.PushBackOperand(b);
        postfix.PushBackOperator(Q::ZUBPC_NOT);
        EXPECT_EQ(cloud.SetQueryExpression(postfix), S_OK);
        // The cloud keeps a clone: the expression may go.
        EXPECT_NE(impl->GetQueryExpression().get(), postfix.GetBooleanAST());
    }
    EXPECT_EQ(Text(impl->GetQueryExpression().get()), "query NOT ");
    EXPECT_EQ(RefCount(a), 1u);  // the old expression is gone
    EXPECT_EQ(RefCount(b), 2u);

    // A failing expression changes nothing.
    ChosenExpression failing(a, ZUBPCQUERY_E_NO_QUERY);
    EXPECT_EQ(cloud.SetQueryExpression(failing), ZUBPCQUERY_E_NO_QUERY);
    EXPECT_EQ(Text(impl->GetQueryExpression().get()), "query NOT ");
    // An expression that computes no tree leaves the cloud without queries; its answer is kept.
    ChosenExpression empty(nullptr, S_FALSE);
    EXPECT_EQ(cloud.SetQueryExpression(empty), S_FALSE);
    EXPECT_FALSE(cloud.HasQueries());

    cloud.AddQuery(a);
    const JexUuid before = Stamp();
    EXPECT_EQ(impl->ClearQueries(false), S_OK);  // without marking nodes or renewing the stamp
    EXPECT_FALSE(cloud.HasQueries());
    EXPECT_TRUE(Stamp() == before);
    EXPECT_EQ(cloud.ClearQueries(), S_OK);
    qtest::ReleaseLast(a);
    qtest::ReleaseLast(b);
}

TEST_F(CloudQueries, ResetQueriesStopsAtTheFirstFailure) {
    EXPECT_EQ(cloud.ResetQueries(), S_FALSE);
    auto* a = new ProbeQuery("A", Q::ZUBPC_AND);
    auto* b = new ProbeQuery("B", Q::ZUBPC_OR);
    cloud.AddQuery(a);
    cloud.AddQuery(b);
    EXPECT_EQ(cloud.ResetQueries(), S_OK);
    EXPECT_EQ(a->resets, 1);
    EXPECT_EQ(b->resets, 1);
    a->resetAnswer = E_FAIL;
    EXPECT_EQ(cloud.ResetQueries(), E_FAIL);
    EXPECT_EQ(a->resets, 2);
    EXPECT_EQ(b->resets, 1);
    EXPECT_EQ(cloud.ClearQueries(), S_OK);
    a->Release();
    b->Release();
}

TEST_F(CloudQueries, SnapshotOutlivesLaterChanges) {
    int destroyed = 0;
    auto* a = new ProbeQuery("A", Q::ZUBPC_AND, Q::ZUBPC_CLASS_OUTSIDE, &destroyed);
    cloud.AddQuery(a);
    a->Release();  // the cloud's expression holds the query alone
    std::shared_ptr<const ZubPCBooleanAST> walk = impl->GetQueryExpression();
    EXPECT_EQ(cloud.ClearQueries(), S_OK);
    EXPECT_FALSE(cloud.HasQueries());
    EXPECT_EQ(destroyed, 0);  // still in use by the walk
    EXPECT_EQ(Text(walk.get()), "query ");
    qtest::FakeOctreeCloud nodes;
    EXPECT_EQ(ClassifyExpression(walk.get(), nodes.Node(nodes.AddRoot({0, 0, 0}, {1, 1, 1}))),
              Q::ZUBPC_CLASS_OUTSIDE);
    walk.reset();
    EXPECT_EQ(destroyed, 1);
}

// Walks on several threads classify nodes against the expression they took while another thread
// keeps adding and removing queries.
TEST_F(CloudQueries, ConcurrentWalksAndChanges) {
    qtest::FakeOctreeCloud nodes;
    const ZubPointCloudNode node = nodes.Node(nodes.AddRoot({0, 0, 0}, {1, 1, 1}));
    const float lo[3] = {0, 0, 0}, hi[3] = {2, 2, 2};
    auto* box = new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi);
    std::atomic<bool> done{false};
    std::atomic<int> classified{0};
    std::vector<std::thread> walkers;
    for (int t = 0; t < 3; ++t)
        walkers.emplace_back([&] {
            while (!done.load()) {
                const std::shared_ptr<const ZubPCBooleanAST> expression = impl->GetQueryExpression();
                // Inside the box, or no query at all: inside either way.
                EXPECT_EQ(ClassifyExpression(expression.get(), node), Q::ZUBPC_CLASS_INSIDE);
                classified.fetch_add(1);
            }
        });
    for (int i = 0; i < 300; ++i) {
        cloud.AddQuery(box);
        EXPECT_EQ(cloud.RemoveQuery(box), S_OK);
    }
    // Let every walker take at least one more snapshot.
    const int seen = classified.load();
    while (classified.load() < seen + 3) std::this_thread::yield();
    done = true;
    for (std::thread& w : walkers) w.join();
    qtest::ReleaseLast(box);
}

}  // namespace
