// The filter buffer pools and the neighbour allotments of a dispatch.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "cloud/dispatch_buffers.h"

namespace {

TEST(FilterBufferPool, ATaskTakesMoreThanThePoolHoldsWithoutWaiting) {
    ZubPCFilterBufferPool pool(16, 100, 2);
    std::vector<ZubPCFilterBuffer*> first, second;
    pool.Take(2, first);
    // Nothing is free: the pool grows instead of making the second task wait for the first.
    pool.Take(3, second);
    ASSERT_EQ(second.size(), 3u);
    std::set<ZubPCFilterBuffer*> distinct(first.begin(), first.end());
    distinct.insert(second.begin(), second.end());
    EXPECT_EQ(distinct.size(), 5u);
    EXPECT_EQ(pool.GetMadeCount(), 5u);
    for (ZubPCFilterBuffer* buffer : second) {
        ASSERT_NE(buffer, nullptr);
        // A page of records: an empty copy still has an address.
        EXPECT_GE(buffer->records.capacity(), 1601u);
        EXPECT_NE(buffer->records.data(), nullptr);
    }
    pool.Give(first);
    pool.Give(second);
    EXPECT_TRUE(first.empty());
    // Given back buffers are used again before new ones are made.
    std::vector<ZubPCFilterBuffer*> again;
    pool.Take(5, again);
    EXPECT_EQ(pool.GetMadeCount(), 5u);
    EXPECT_EQ(std::set<ZubPCFilterBuffer*>(again.begin(), again.end()), distinct);
    pool.Give(again);
}

TEST(NeighbourAllotments, TheSmallestAllotmentGrowsToALargerCluster) {
    struct Case {
        std::vector<uint64_t> clusters;
        std::vector<uint64_t> grown;
        uint64_t smallest;
    };
    const Case cases[] = {
        {{10, 52}, {0, 0}, 52},
        {{60}, {8}, 52},                 // one thread of two raised, the other still at 52
        {{60, 60}, {8, 8}, 60},          // both raised
        {{60, 60, 55}, {8, 8, 0}, 60},   // fits the smallest once both grew
        {{100, 70, 110}, {48, 18, 40}, 100},
    };
    for (const Case& c : cases) {
        ZubPCNeighbourAllotments allotments(2, 52);
        for (size_t i = 0; i < c.clusters.size(); ++i) EXPECT_EQ(allotments.Fit(c.clusters[i]), c.grown[i]) << i;
        EXPECT_EQ(allotments.GetSmallest(), c.smallest);
    }
}

}  // namespace
