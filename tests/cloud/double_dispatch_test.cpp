// DoubleDispatch of two small built clouds: the pairs within a distance match a brute-force list,
// the refusals, and double dispatches in opposite directions at once.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <thread>

#include "cloud/accelerator_impl.h"
#include "cloud/dispatch_test_support.h"
#include "cloud/double_dispatcher.h"
#include "cloud/spatial_queries.h"
#include "core/result_codes.h"

namespace {

using dtest::Cloud;
using dtest::kRead;
using dtest::kWrite;
using dtest::Position;
using Pair = std::pair<uint64_t, uint64_t>;

// Lists the pairs (point of this cloud, point of the other) closer than the threshold, from the
// main node's points and the other batch's.
class PairDispatcher : public ZubPCDoubleDispatcher {
public:
    explicit PairDispatcher(float threshold) : m_threshold(threshold) {
        RequestData("DEF_POSITION", kRead);
        RequestOtherData("DEF_POSITION", kRead);
    }
    HRESULT ClusterDispatch(ZubPCNodeCluster& cluster, Batch batch, Batch other) override {
        if (!cluster.MainNode().IsValid() || batch.empty()) return S_FALSE;
        const auto& [data, node] = batch.front();
        const uint32_t size = GetTotalMetaDataSize(), offset = GetMetaDataOffset("DEF_POSITION");
        const uint32_t otherSize = GetOtherTotalMetaDataSize(), otherOffset = GetOtherMetaDataOffset("DEF_POSITION");
        std::vector<Pair> found;
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
            Position a;
            std::memcpy(a.data(), data + i * size + offset, 12);
            for (const auto& [otherData, otherNode] : other) {
                for (uint64_t j = 0; j < otherNode.GetClusterPoints(); ++j) {
                    Position b;
                    std::memcpy(b.data(), otherData + j * otherSize + otherOffset, 12);
                    if (Close(a, b, m_threshold)) found.emplace_back(node.GetFirstPoint() + i, otherNode.GetFirstPoint() + j);
                }
            }
        }
        std::lock_guard lock(m_mutex);
        pairs.insert(found.begin(), found.end());
        ++clusters;
        return S_FALSE;
    }
    static bool Close(const Position& a, const Position& b, float threshold) {
        float d2 = 0;
        for (int k = 0; k < 3; ++k) d2 += (a[k] - b[k]) * (a[k] - b[k]);
        return d2 <= threshold * threshold;
    }
    std::multiset<Pair> pairs;
    int clusters = 0;

private:
    float m_threshold;
    std::mutex m_mutex;
};

zubpc::DoubleDispatcherConfig PairConfig(uint32_t threads, float threshold) {
    zubpc::DoubleDispatcherConfig config;
    config.threadLimit = threads;
    config.otherNeighbours = zubpc::DISTANCE_THRESHOLD;
    config.otherDistanceThreshold = threshold;
    return config;
}

// Every pair of points of the two clouds closer than the threshold.
std::multiset<Pair> BruteForcePairs(const Cloud& a, const Cloud& b, float threshold) {
    std::multiset<Pair> pairs;
    for (size_t i = 0; i < a.positions.size(); ++i)
        for (size_t j = 0; j < b.positions.size(); ++j)
            if (PairDispatcher::Close(a.positions[i], b.positions[j], threshold)) pairs.emplace(i, j);
    return pairs;
}

TEST(DoubleDispatch, DistancePairsMatchABruteForceList) {
    Cloud a(600, 3), b(500, 4);
    ASSERT_TRUE(a.Ready());
    ASSERT_TRUE(b.Ready());
    constexpr float kThreshold = 2.5f;
    const std::multiset<Pair> expected = BruteForcePairs(a, b, kThreshold);
    ASSERT_FALSE(expected.empty());
    for (uint32_t threads : {1u, 4u}) {
        PairDispatcher dispatcher(kThreshold);
        ASSERT_TRUE(SUCCEEDED(a.impl().DoubleDispatch(b.impl(), &dispatcher, PairConfig(threads, kThreshold),
                                                       zubpc::DEPTH_FIRST)))
            << threads;
        EXPECT_EQ(dispatcher.pairs, expected) << threads << " threads";
    }
}

// Caches of a few pages on both sides: the pages come in over several rounds, each loaded while the
// tasks of the pass before still read theirs, and every task must still see its own records.
TEST(DoubleDispatch, PairsOfCachesLoadedInRoundsMatchTheBruteForceList) {
    constexpr uint64_t kPageBytes = 100 * 12;  // pages of 100 positions
    Cloud a(3000, 5, 40 * kPageBytes), b(2500, 6, 40 * kPageBytes);
    ASSERT_TRUE(a.Ready());
    ASSERT_TRUE(b.Ready());
    constexpr float kThreshold = 0.8f;
    const std::multiset<Pair> expected = BruteForcePairs(a, b, kThreshold);
    ASSERT_FALSE(expected.empty());
    // With a query on the other side the filtered copies bound the tasks alive at once: the
    // finished ones are settled in dispatch order while the others run.
    for (const auto& [threads, filtered] : {std::pair{1u, false}, {8u, false}, {8u, true}, {1u, true}}) {
        PairDispatcher dispatcher(kThreshold);
        if (filtered) {
            const double min[3] = {-1e9, -1e9, -1e9}, max[3] = {1e9, 1e9, 1e9};
            ASSERT_EQ(dispatcher.AddOtherQuery(new ZubPCInsideBoxQuery(ZubPCIQuery::ZUBPC_AND, min, max)), S_OK);
        }
        ASSERT_TRUE(SUCCEEDED(a.impl().DoubleDispatch(b.impl(), &dispatcher, PairConfig(threads, kThreshold),
                                                       zubpc::DEPTH_FIRST)))
            << threads << " threads, filtered " << filtered;
        EXPECT_LT(a.impl().GetPointPageCache()->GetFirstLevelCount(), a.impl().GetPointPageCache()->GetPageCount());
        EXPECT_LT(b.impl().GetPointPageCache()->GetFirstLevelCount(), b.impl().GetPointPageCache()->GetPageCount());
        EXPECT_EQ(dispatcher.pairs, expected) << threads << " threads, filtered " << filtered;
    }
}

TEST(DoubleDispatch, TheRefusals) {
    Cloud a(600, 3), b(500, 4);
    ASSERT_TRUE(a.Ready());
    ASSERT_TRUE(b.Ready());
    PairDispatcher dispatcher(1.0f);
    // One cloud against itself.
    EXPECT_EQ(a.impl().DoubleDispatch(a.impl(), &dispatcher, PairConfig(2, 1.0f), zubpc::DEPTH_FIRST),
              ZUBPCOPERATOR_E_INVALID_PARAMETER);
    EXPECT_EQ(a.impl().DoubleDispatch(b.impl(), nullptr, PairConfig(2, 1.0f), zubpc::DEPTH_FIRST),
              ZUBPCOPERATOR_E_NO_OPERATOR);
    EXPECT_EQ(a.impl().DoubleDispatch(b.impl(), &dispatcher, PairConfig(2, 1.0f), zubpc::PLANAR_TILES),
              ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM);
    EXPECT_EQ(dispatcher.clusters, 0);
    // The other cloud is only read.
    PairDispatcher writer(1.0f);
    writer.RequestOtherData("DEF_COLOR", kWrite);
    EXPECT_EQ(a.impl().DoubleDispatch(b.impl(), &writer, PairConfig(2, 1.0f), zubpc::DEPTH_FIRST),
              ZUBPCOPERATOR_E_METADATA_ACCESSDENIED);
    EXPECT_EQ(writer.clusters, 0);
    // Both clouds are free again.
    EXPECT_TRUE(SUCCEEDED(b.impl().DoubleDispatch(a.impl(), &dispatcher, PairConfig(2, 1.0f), zubpc::DEPTH_FIRST)));
    dtest::CountingDispatcher counter;
    EXPECT_TRUE(SUCCEEDED(a.impl().Dispatch(&counter, dtest::Config(2, 7), zubpc::DEPTH_FIRST)));
    EXPECT_EQ(counter.points.load(), a.impl().GetPointCount());
}

TEST(DoubleDispatch, OppositeDirectionsAtOnceBothFinish) {
    Cloud a(600, 3), b(500, 4);
    ASSERT_TRUE(a.Ready());
    ASSERT_TRUE(b.Ready());
    std::atomic<int> failures{0};
    const auto run = [&](Cloud& from, Cloud& to) {
        for (int k = 0; k < 6; ++k) {
            PairDispatcher dispatcher(1.0f);
            if (FAILED(from.impl().DoubleDispatch(to.impl(), &dispatcher, PairConfig(2, 1.0f), zubpc::DEPTH_FIRST)))
                ++failures;
        }
    };
    std::thread forward(run, std::ref(a), std::ref(b));
    std::thread backward(run, std::ref(b), std::ref(a));
    forward.join();
    backward.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
