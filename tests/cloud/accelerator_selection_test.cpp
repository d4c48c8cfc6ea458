// The accelerator implementation's selection on a built cloud: the nodes that query and slicing
// changes mark dirty or release from their pages, the filtering of one node's records, the point
// set of Query and DirtyAllNodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <set>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/boolean_expression.h"
#include "cloud/built_cloud.h"
#include "cloud/octree_cache.h"
#include "cloud/octree_cache_test_support.h"
#include "cloud/oriented_plane_query.h"
#include "cloud/point_set.h"
#include "cloud/query_test_support.h"
#include "cloud/spatial_queries.h"
#include "core/result_codes.h"
#include "host/math_vector.h"

namespace {

using Q = ZubPCIQuery;
using Box = std::array<float, 6>;  // min x, y, z, max x, y, z

// Points on half units of a 16 x 16 x 2 grid, in leaves of at most 8 points.
std::vector<float> GridPoints() {
    std::vector<float> xyz;
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y)
            for (int z = 0; z < 2; ++z) xyz.insert(xyz.end(), {x + 0.5f, y + 0.5f, z + 0.5f});
    return xyz;
}

// Class of a box of points against a region, worked out from the points: 0 inside, 1 outside, 2 partial.
int ClassOf(const std::vector<std::array<float, 3>>& points, const std::function<bool(const std::array<float, 3>&)>& in) {
    bool any = false, all = true;
    for (const auto& p : points) {
        const bool inside = in(p);
        any = any || inside;
        all = all && inside;
    }
    return all ? 0 : any ? 2 : 1;
}

// The class of AND of two classes.
int And(int a, int b) { return a == 1 || b == 1 ? 1 : a == 0 && b == 0 ? 0 : 2; }

class Selection : public ::testing::Test {
protected:
    Selection() : built(GridPoints(), 8) {
        impl = dynamic_cast<ZubPCAcceleratorImpl*>(built.cloud.GetImpl());
        Leaves(impl->GetRootNode());
        // A configured page cache of positions, one point page per leaf or two.
        ZubPCOctreeCache& cache = *impl->GetPointPageCache();
        EXPECT_TRUE(SUCCEEDED(cache.GetLayout().RegisterMetaData("DEF_POSITION", 12)));
        EXPECT_TRUE(SUCCEEDED(cache.Reconfigure(1, 1, 0, 0, 0, 1)));
        // The build showed the cloud's first version: every node was new to its traversers.
        EXPECT_EQ(impl->GetDirtyNodeCount(), impl->GetNodeCount());
        for (uint64_t id = 0; id < impl->GetNodeCount(); ++id) impl->CleanDirtyNode(impl->GetNodeZubId(id));
    }
    void Leaves(const ZubPointCloudNode& node) {
        ZubPointCloudNode children[8];
        if (!node.GetChildren(children)) {
            leaves.push_back(node);
            return;
        }
        for (const ZubPointCloudNode& child : children)
            if (child.IsValid()) Leaves(child);
    }
    // Classes of every leaf against a box (and a y plane with the positive side y >= d).
    std::vector<int> Classes(const Box& b, const float* plane) const {
        std::vector<int> out;
        for (const ZubPointCloudNode& leaf : leaves) {
            const auto points = built.Points(leaf);
            int c = ClassOf(points, [&](const std::array<float, 3>& p) {
                return p[0] >= b[0] && p[1] >= b[1] && p[2] >= b[2] && p[0] <= b[3] && p[1] <= b[4] && p[2] <= b[5];
            });
            if (plane) c = And(c, ClassOf(points, [&](const std::array<float, 3>& p) { return p[1] >= *plane; }));
            out.push_back(c);
        }
        return out;
    }
    std::set<uint64_t> DirtyLeaves() const {
        std::set<uint64_t> out;
        for (const ZubPointCloudNode& leaf : leaves)
            if (impl->IsNodeDirty(leaf.GetZubId())) out.insert(leaf.GetId());
        return out;
    }
    // The pages whose every leaf is released.
    std::set<uint32_t> ReleasedPages() const {
        std::set<uint32_t> out;
        const ZubPCOctreeCache& cache = *impl->GetPointPageCache();
        for (uint32_t page = 0; page < cache.GetPageCount(); ++page)
            if (cache.IsPageReleased(page)) out.insert(page);
        return out;
    }
    // The pages all of whose leaves are in `released` (leaf indices).
    std::set<uint32_t> PagesOf(const std::set<size_t>& released) const {
        const ZubPCOctreeCache& cache = *impl->GetPointPageCache();
        std::vector<int> remaining(cache.GetPageCount(), 0);
        for (size_t i = 0; i < leaves.size(); ++i)
            if (!released.count(i)) ++remaining[cache.FindPage(leaves[i].GetFirstPoint())];
        std::set<uint32_t> out;
        for (uint32_t page = 0; page < cache.GetPageCount(); ++page)
            if (remaining[page] == 0) out.insert(page);
        return out;
    }
    static ZubPCIQuery* BoxQuery(const Box& b) {
        const float lo[3] = {b[0], b[1], b[2]}, hi[3] = {b[3], b[4], b[5]};
        return new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi);
    }

    pctest::ScopedPageSize pageSize{16};  // pages of one or two leaves
    qtest::BuiltCloud built;
    ZubPCAcceleratorImpl* impl = nullptr;
    std::vector<ZubPointCloudNode> leaves;
};

TEST_F(Selection, QueryChangesMarkTheLeavesWhoseSelectionChanged) {
    ASSERT_GT(leaves.size(), 20u);
    impl->AddQuery(nullptr, true);
    EXPECT_EQ(impl->GetDirtyNodeCount(), 0u);
    EXPECT_EQ(impl->RemoveQuery(nullptr, true), S_FALSE);  // no expression yet
    EXPECT_EQ(impl->ClearQueries(false), S_OK);

    const Box box = {0, 0, 0, 8, 16, 2};
    ZubPCIQuery* query = BoxQuery(box);
    impl->AddQuery(query, true);
    query->Release();
    // Before, no query held every point: every leaf not wholly inside the box changed.
    const std::vector<int> inBox = Classes(box, nullptr);
    std::set<uint64_t> expected;
    for (size_t i = 0; i < leaves.size(); ++i)
        if (inBox[i] != 0) expected.insert(leaves[i].GetId());
    EXPECT_EQ(DirtyLeaves(), expected);
    EXPECT_GT(expected.size(), 0u);
    EXPECT_LT(expected.size(), leaves.size());
    EXPECT_TRUE(ReleasedPages().empty());

    // The slicing plane set, then moved: leaves outside both selections leave their pages, those
    // whose side changed are marked.
    const float planes[2] = {4, 10};
    std::set<size_t> released;
    std::vector<int> before = inBox;
    for (const float d : planes) {
        impl->SetSlicingPlane(JexMathVector(0, 1, 0), d, 0, 0, 0);
        const std::vector<int> after = Classes(box, &d);
        for (size_t i = 0; i < leaves.size(); ++i) {
            if (before[i] == 1 && after[i] == 1) released.insert(i);
            else if (!(before[i] == 0 && after[i] == 0)) expected.insert(leaves[i].GetId());
        }
        EXPECT_EQ(DirtyLeaves(), expected) << d;
        EXPECT_EQ(ReleasedPages(), PagesOf(released)) << d;
        before = after;
    }
    EXPECT_FALSE(ReleasedPages().empty());
    // A query change forgets the released leaves.
    ZubPCIQuery* all = new ZubPCAllPointsQuery(Q::ZUBPC_AND);
    impl->AddQuery(all, false);
    all->Release();
    EXPECT_TRUE(ReleasedPages().empty());
}

TEST_F(Selection, TheSlicingPlaneIsASnapshotWithHalfTheSizes) {
    EXPECT_EQ(impl->GetSlicingQuery(), nullptr);
    impl->RemoveSlicingPlane();  // nothing to remove
    impl->SetSlicingPlane(JexMathVector(0, 0, 2), 1.5, 2, 4, 6);
    const std::shared_ptr<ZubBlockCloudOrientedPlaneQuery> walk = impl->GetSlicingQuery();
    ASSERT_NE(walk, nullptr);
    EXPECT_DOUBLE_EQ(walk->GetBlockRadius(), std::sqrt(1.0 + 4.0 + 9.0));  // half-dimensions (1, 2, 3)
    EXPECT_DOUBLE_EQ(walk->GetDistance(), 1.5);
    impl->RemoveSlicingPlane();
    EXPECT_EQ(impl->GetSlicingQuery(), nullptr);
    EXPECT_EQ(qtest::RefCount(walk.get()), 1u);  // the walk holds the last reference
    // The effective expression appends the plane to the cloud's expression.
    const std::unique_ptr<ZubPCBooleanAST> effective =
        ZubPCAcceleratorImpl::MakeEffectiveExpression(nullptr, walk.get());
    EXPECT_EQ(qtest::Text(effective.get()), "query ");
    EXPECT_EQ(ZubPCAcceleratorImpl::MakeEffectiveExpression(nullptr, nullptr), nullptr);
}

TEST_F(Selection, FilterNodePointsKeepsExactlyTheSelectedRecords) {
    const Box box = {0, 0, 0, 5, 16, 2};
    const std::vector<int> classes = Classes(box, nullptr);
    const ZubPCMetaDataInfo& layout = impl->GetPointPageCache()->GetLayout();
    ASSERT_EQ(layout.GetTotalMetaDataSize(), 12u);
    std::vector<char> kept;
    std::vector<bool> mask;
    {
        ZubPointCloudNode node = leaves[0];
        const auto points = built.Points(node);
        EXPECT_EQ(impl->FilterNodePoints(reinterpret_cast<const char*>(points.data()), node, nullptr, kept, mask, false),
                  S_FALSE);  // nothing to filter with: nothing touched
        EXPECT_EQ(node.GetClusterPoints(), leaves[0].GetClusterPoints());
        EXPECT_TRUE(kept.empty());
    }
    ZubPCIQuery* query = BoxQuery(box);
    impl->AddQuery(query, false);
    query->Release();
    std::set<int> seen;
    for (size_t i = 0; i < leaves.size(); ++i) {
        ZubPointCloudNode node = leaves[i];
        const auto points = built.Points(node);
        ASSERT_EQ(impl->FilterNodePoints(reinterpret_cast<const char*>(points.data()), node, nullptr, kept, mask, false),
                  S_OK);
        std::vector<std::array<float, 3>> expected;
        std::vector<bool> expectedMask;
        for (const auto& p : points) {
            const bool in = p[0] <= box[3] && p[1] <= box[4] && p[2] <= box[5];
            expectedMask.push_back(in);
            if (in) expected.push_back(p);
        }
        std::vector<std::array<float, 3>> got(kept.size() / 12);
        if (!got.empty()) std::memcpy(got.data(), kept.data(), kept.size());
        EXPECT_EQ(got, expected) << i;
        EXPECT_EQ(mask, expectedMask) << i;
        EXPECT_EQ(node.GetClusterPoints(), expected.size()) << i;
        EXPECT_EQ(node.GetFirstPoint(), leaves[i].GetFirstPoint());
        seen.insert(classes[i]);
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));  // leaves inside, outside and across the box

    // The traverser's own queries narrow further; a query whose metadata the layout lacks fails.
    ZubPCBooleanAST* extra = nullptr;
    auto* colour = new qtest::ProbeQuery("DEF_COLOR", Q::ZUBPC_AND);
    ASSERT_EQ(AppendQueryToExpression(colour, extra), S_OK);
    colour->Release();
    ZubPointCloudNode node = leaves[0];
    const auto points = built.Points(node);
    const int32_t answer =
        impl->FilterNodePoints(reinterpret_cast<const char*>(points.data()), node, extra, kept, mask, false);
    EXPECT_EQ(answer, classes[0] == 1 ? S_OK : ZUBPCQUERY_E_MISSING_METADATA);
    delete extra;
}

TEST_F(Selection, DirtyAllNodesMarksEveryLoadableNode) {
    impl->DirtyAllNodes();
    std::vector<ZubPointCloudNode> loadable;
    ASSERT_EQ(impl->GetLoadableNodes(loadable), S_OK);
    for (const ZubPointCloudNode& node : loadable) EXPECT_TRUE(impl->IsNodeDirty(node.GetZubId()));
    EXPECT_EQ(impl->GetDirtyNodeCount(), loadable.size());
    EXPECT_GT(impl->GetPointPageCache()->GetConfiguredRecordSize(), 0u);  // reconfigured, not dropped
}

// ---- Query ----

TEST(AcceleratorQuery, APointSetOverTheSelection) {
    std::unique_ptr<ZubPCAcceleratorImpl> bare(CreateAcceleratorImpl(0));
    ZubPointSet* set = nullptr;
    EXPECT_EQ(bare->Query(set), ZUBPCQUERY_E_NO_OCTREE_CACHE);
    EXPECT_EQ(set, nullptr);

    pctest::CloudSpec spec;
    spec.points = 800;
    pctest::BuiltCloud cloud(spec);
    ZubPCAcceleratorImpl& impl = cloud.impl();
    ZubPCOctreeCache& cache = *impl.GetPointPageCache();
    // Without a query and a layout, the set is made and the cache left alone.
    ASSERT_EQ(impl.Query(set), S_OK);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->GetPointCount(), impl.CEnd("DEF_POSITION").Position());
    EXPECT_EQ(set->CBegin("DEF_COLOR").GetImpl(), &impl);  // the set reads the source cloud
    EXPECT_NE(set->Begin("DEF_COLOR").GetImpl(), &impl);  // over the proxy, which holds no data
    ZubPointSet copy = *set;
    delete set;
    EXPECT_EQ(copy.CBegin("DEF_POSITION").GetImpl(), &impl);  // a copy keeps the shared proxy

    // A synchronous, planar, one-level cache that holds what the queries read stays as it is.
    pctest::SetLayout(cache, cloud, {"DEF_POSITION"}, false);
    ASSERT_TRUE(SUCCEEDED(cache.Reconfigure(zubpc::REPORT_OUT_OF_CORE, 0, 0, 0, 0, 1)));
    const float lo[3] = {-10, -10, -10}, hi[3] = {10, 10, 10};
    auto* box = new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi);
    impl.AddQuery(box, false);
    box->Release();
    ASSERT_EQ(impl.Query(set), S_OK);
    delete set;
    // The set's point count comes from a counting dispatch, which leaves the cache in its mode.
    EXPECT_EQ(cache.GetLoadingMode(), static_cast<uint32_t>(zubpc::REJECT_VISITED));
    // A query reading what the layout lacks: registered, and the cache reconfigured planar.
    auto* colour = new qtest::ProbeQuery("DEF_COLOR", Q::ZUBPC_AND);
    impl.AddQuery(colour, false);
    colour->Release();
    ASSERT_EQ(impl.Query(set), S_OK);
    delete set;
    EXPECT_EQ(impl.GetCacheMetaDataNames(), (std::vector<std::string>{"DEF_POSITION", "DEF_COLOR"}));
    EXPECT_EQ(cache.GetLoadingMode(), static_cast<uint32_t>(zubpc::REJECT_VISITED));
    EXPECT_EQ(cache.GetConfiguredRecordSize(), 16u);
}

}  // namespace
