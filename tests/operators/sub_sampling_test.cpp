#include "operators/sub_sampling.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/result_codes.h"
#include "operators/operator_test_driver.h"

namespace {

using optest::TestCloud;
using optest::WalkRecords;

// What a client saw of each node handed to it.
struct Seen {
    void Record(const char* data, const ZubPointCloudNode& node, uint32_t stride) {
        records.push_back(data);
        counts.push_back(node.GetClusterPoints());
        WalkRecords<float> r;
        r.bytes.assign(data, data + node.GetClusterPoints() * stride);
        positions.emplace_back();
        for (size_t i = 0; i < r.Count(); ++i) positions.back().push_back(r.Position(i));
    }
    std::vector<const char*> records;
    std::vector<uint64_t> counts;
    std::vector<std::vector<std::array<float, 3>>> positions;
};

class RecordingDispatcher : public ZubPCSubSamplingDispatcher {
public:
    HRESULT DispatchSubSampling(Batch batch) override {
        for (const auto& [records, node] : batch) seen.Record(records, node, GetTotalMetaDataSize());
        return answer;
    }
    Seen seen;
    HRESULT answer = S_OK;
};

class RecordingTraverser : public ZubPCSubSamplingTraverser {
public:
    HRESULT OnInCoreNodeSubSampling(const char* records, const ZubPointCloudNode& node) override {
        seen.Record(records, node, GetTotalMetaDataSize());
        return answer;
    }
    Seen seen;
    HRESULT answer = S_OK;
};

// Two leaves side by side: [0, 2) and [2, 4) in x, each with four points of which two share a
// voxel of size 1.
struct TwoLeaves {
    TwoLeaves() {
        cloud.AddRoot({0, 0, 0}, {4, 4, 4});
        cloud.AddChild(0, 0, 4);
        cloud.AddChild(0, 1, 4);
        cloud.firstPoints = {0, 0, 4};
        for (float x : {0.5f, 0.6f, 1.5f}) left.Add({x, 0.5f, 0.5f});
        left.Add({1.5f, 1.5f, 0.5f});
        for (float x : {2.5f, 2.6f, 3.5f}) right.Add({x, 0.5f, 0.5f});
        right.Add({3.5f, 1.5f, 0.5f});
    }
    ZubPCDispatcher::Batch Batch() const {
        return {{left.Data(), cloud.Node(1)}, {right.Data(), cloud.Node(2)}};
    }
    TestCloud cloud;
    WalkRecords<float> left, right;
    JexMathBox box{0, 4, 0, 4, 0, 4};
};

TEST(SubSamplingDispatcher, ThinsOnlyTheMainNodeOfABatch) {
    TwoLeaves t;
    RecordingDispatcher d;
    optest::BeginWalk(d, t.left.layout, t.box, zubpc::SINGLE_PRECISION);
    d.SetUniformSubSampling(1.0);
    ZubPCDispatcher& base = d;
    ASSERT_EQ(base.Dispatch(t.Batch()), S_FALSE);  // the client's S_OK becomes S_FALSE
    ASSERT_EQ(d.seen.counts, (std::vector<uint64_t>{3, 4}));
    const std::vector<std::array<float, 3>> main = {{0.5f, 0.5f, 0.5f}, {1.5f, 0.5f, 0.5f}, {1.5f, 1.5f, 0.5f}};
    EXPECT_EQ(d.seen.positions[0], main);
    EXPECT_EQ(d.seen.records[1], t.right.Data());  // the neighbour as it came
}

TEST(SubSamplingDispatcher, HandsNodesOnUnchangedWhenNothingIsThinned) {
    TwoLeaves t;
    struct Case {
        const char* what;
        double distance, cellSize;
    };
    const Case cases[] = {{"no setting", -1.0, 0.0}, {"every point alone", -1.0, 0.05}};
    for (const Case& c : cases) {
        RecordingDispatcher d;
        optest::BeginWalk(d, t.left.layout, t.box, zubpc::SINGLE_PRECISION);
        d.SetAdaptativeSubSampling(c.distance, c.cellSize);
        ZubPCDispatcher& base = d;
        ASSERT_EQ(base.Dispatch(t.Batch()), S_FALSE) << c.what;
        EXPECT_EQ(d.seen.records[0], t.left.Data()) << c.what;
        EXPECT_EQ(d.seen.counts, (std::vector<uint64_t>{4, 4})) << c.what;
    }
}

TEST(SubSamplingDispatcher, AnswersEmptyBatchesAndClientFailures) {
    TwoLeaves t;
    RecordingDispatcher d;
    optest::BeginWalk(d, t.left.layout, t.box, zubpc::SINGLE_PRECISION);
    d.SetUniformSubSampling(1.0);
    ZubPCDispatcher& base = d;
    EXPECT_EQ(base.Dispatch({}), ZUBPCOPERATOR_E_NO_LOADABLE_NODE);
    d.answer = E_ABORT;
    EXPECT_EQ(base.Dispatch(t.Batch()), E_ABORT);
    d.SetUniformSubSampling(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(base.Dispatch(t.Batch()), ZUBPCOPERATOR_E_INVALID_PARAMETER);
}

TEST(SubSamplingSettings, UniformAfterAdaptiveTurnsTheAdaptiveModeOff) {
    RecordingDispatcher d;
    EXPECT_EQ(d.GetAdaptiveDistance(), -1.0);
    EXPECT_EQ(d.GetUniformCellSize(), 0.0);
    d.SetAdaptativeSubsampling(0.5, 2.0);
    EXPECT_EQ(d.GetAdaptiveDistance(), 0.5);
    EXPECT_EQ(d.GetUniformCellSize(), 2.0);
    d.SetHomogeniousSubsampling(3.0);
    EXPECT_EQ(d.GetAdaptiveDistance(), -1.0);
    EXPECT_EQ(d.GetUniformCellSize(), 3.0);
}

TEST(SubSamplingTraverser, HandsTheKeptRecordsOrTheNodesOwn) {
    TwoLeaves t;
    RecordingTraverser tr;
    optest::BeginWalk(tr, t.left.layout, t.box, zubpc::SINGLE_PRECISION);
    ZubPCTraverser& base = tr;
    ASSERT_EQ(tr.InitTraversal({}), S_OK);
    // Off: the node's own records.
    ASSERT_EQ(base.OnInCoreNode(t.left.Data(), t.cloud.Node(1)), S_FALSE);
    EXPECT_EQ(tr.seen.records.back(), t.left.Data());
    EXPECT_EQ(tr.seen.counts.back(), 4u);
    // Uniform: the three kept records in a buffer of the traverser's.
    tr.SetUniformSubSampling(1.0);
    ASSERT_EQ(base.OnInCoreNode(t.left.Data(), t.cloud.Node(1)), S_FALSE);
    EXPECT_NE(tr.seen.records.back(), t.left.Data());
    EXPECT_EQ(tr.seen.counts.back(), 3u);
    tr.answer = E_FAIL;
    EXPECT_EQ(base.OnInCoreNode(t.right.Data(), t.cloud.Node(2)), E_FAIL);
}

}  // namespace
