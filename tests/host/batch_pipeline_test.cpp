// The ordered pipeline over batches with its delivery in several stages.
#include "host/batch_pipeline.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cstdint>
#include <vector>

namespace {

struct Batch {
    uint64_t number = 0;
    std::vector<uint64_t> values;
};

// Every stage takes every batch in the order filled, whatever the thread count and the stages;
// a failure in any stage is the result: the failing stage took every batch before it, the stages
// before it that batch too (and maybe a few more), the stages after it no later batch.
TEST(BatchPipeline, EveryStageTakesTheBatchesInOrderUntilAFailure) {
    constexpr uint64_t kBatches = 400;
    struct Case {
        unsigned threads;
        size_t stages;
        uint64_t failAt;  // the batch whose delivery fails, kBatches for none
        size_t failingStage;
    };
    const Case cases[] = {
        {1, 1, kBatches, 0}, {8, 1, kBatches, 0}, {1, 3, kBatches, 0}, {8, 4, kBatches, 0},
        {8, 4, 123, 0},      {8, 4, 200, 2},      {8, 3, 7, 2},        {2, 2, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.stages << " stages, failing at "
                                        << c.failAt << " in stage " << c.failingStage);
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, c.threads);
        uint64_t next = 0;
        std::vector<std::vector<uint64_t>> seen(c.stages);
        auto fill = [&](Batch& b) -> HRESULT {
            if (next == kBatches) return S_FALSE;
            b.number = next++;
            b.values.assign(1, b.number);
            return S_OK;
        };
        auto work = [](Batch& b) { b.values.push_back(b.number * 2); };
        auto deliver = [&](Batch& b, size_t stage) -> HRESULT {
            EXPECT_EQ(b.values.size(), 1 + stage + 1);  // the work and every stage before this one
            if (b.number == c.failAt && stage == c.failingStage) return E_FAIL;
            seen[stage].push_back(b.number);
            b.values.push_back(stage);
            return S_OK;
        };
        const HRESULT hr = zub::BatchPipeline<Batch>::RunInStages(8, c.stages, fill, work, deliver);
        EXPECT_EQ(hr, c.failAt < kBatches ? E_FAIL : S_OK);
        for (size_t s = 0; s < c.stages; ++s) {
            for (size_t k = 0; k < seen[s].size(); ++k) ASSERT_EQ(seen[s][k], k) << "stage " << s;
            if (c.failAt == kBatches)
                EXPECT_EQ(seen[s].size(), kBatches) << "stage " << s;
            else if (s == c.failingStage)
                EXPECT_EQ(seen[s].size(), c.failAt) << "stage " << s;
            else if (s > c.failingStage)
                EXPECT_LE(seen[s].size(), c.failAt) << "stage " << s;
            else
                EXPECT_GE(seen[s].size(), c.failAt + 1) << "stage " << s;
        }
    }
}

}  // namespace
