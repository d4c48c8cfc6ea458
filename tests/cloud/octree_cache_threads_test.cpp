// The point page cache's loader thread beside a client that reads and edits pages under the
// hand-over and a thread that flushes: no edit is lost, resident pages always hold their records,
// and the loader sleeps when it has nothing to do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloud/octree_cache.h"
#include "cloud/octree_cache_test_support.h"

namespace {

using pctest::BuiltCloud;
using pctest::CloudSpec;
using pctest::Reference;
using Cache = ZubPCOctreeCache;
using pctest::kAll;

// One pass of the client over the resident pages while it holds the table: each page is checked
// against the copy and one of its intensities changes.
void ClientPass(Cache& cache, Reference& ref, std::mt19937& gen, int& resident, int& mismatches) {
    cache.ClientLock();
    const uint32_t intensity = cache.GetLayout().GetMetaDataId("Intensity");
    std::vector<uint8_t>& column = ref.column("Intensity");
    for (uint32_t page = 0; page < cache.GetPageCount(); ++page) {
        char* data = cache.GetPageData(page);
        if ((cache.GetPageWord(page) & Cache::kNotInFirstLevel) || !data || cache.GetPagePointCount(page) == 0)
            continue;
        ++resident;
        if (!ref.MatchesPage(cache, page, data)) ++mismatches;
        const uint64_t index = cache.GetPageFirstPoint(page) + gen() % cache.GetPagePointCount(page);
        const auto value = static_cast<uint16_t>(gen());
        std::memcpy(column.data() + index * 2, &value, 2);
        std::memcpy(Reference::ValueAddress(cache, page, data, intensity, index), &value, 2);
        cache.MarkDirty(page);
    }
    cache.ClientUnlock();
}

// Waits until the loader has begun a round after `rounds` and emptied its queue.
bool CaughtUp(const Cache& cache, uint64_t rounds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((cache.GetLoaderRounds() <= rounds || cache.GetQueuedRequests() > 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return cache.GetLoaderRounds() > rounds && cache.GetQueuedRequests() == 0;
}

struct ThreadCase {
    uint8_t interleaved;
    uint32_t levels;
};

TEST(OctreeCacheThreads, LoaderClientAndFlushRunTogether) {
    BuiltCloud cloud(CloudSpec{2000, 40, 100});
    cloud.settings().SetMaxL1CachePage(3);
    cloud.settings().SetMaxL2CachePage(4);
    Reference ref(cloud);
    for (const ThreadCase& c : {ThreadCase{1, 2}, ThreadCase{0, 1}}) {
        Cache cache(&cloud.impl());
        pctest::SetLayout(cache, cloud, kAll, false);
        ASSERT_TRUE(SUCCEEDED(cache.Reconfigure(Cache::kReportOutOfCore, c.interleaved, 1, 0, 0, c.levels)));
        ASSERT_GT(cache.GetPageCount(), 8u);

        std::atomic<bool> done{false};
        std::atomic<int> flushFailures{0};
        std::thread flusher([&] {
            while (!done.load()) {
                if (FAILED(cache.Flush())) ++flushFailures;
                std::this_thread::yield();
            }
        });
        std::mt19937 gen(7);
        int resident = 0, mismatches = 0;
        for (int pass = 0; pass < 300; ++pass) {
            ClientPass(cache, ref, gen, resident, mismatches);
            for (int k = 0; k < 3; ++k)
                cache.Touch(gen() % cache.GetPageCount(), static_cast<int32_t>(1 + gen() % 1000));
            const uint64_t rounds = cache.GetLoaderRounds();
            cache.RequestSchedule();
            // Now and then the client lets the loader catch up, however busy the machine is.
            if (pass % 10 == 9) {
                ASSERT_TRUE(CaughtUp(cache, rounds));
            }
        }
        done.store(true);
        flusher.join();
        EXPECT_TRUE(cache.SetAsynchronous(false, false));
        ASSERT_TRUE(SUCCEEDED(cache.Flush()));
        EXPECT_EQ(flushFailures.load(), 0);
        EXPECT_EQ(mismatches, 0);
        EXPECT_GT(resident, 0);
        EXPECT_GT(cache.GetLoaderRounds(), 0u);
        EXPECT_TRUE(ref.MatchesRepository());
    }
}

// After a pass that planned second-level work, the queue drains while the planned counts stay
// until the next pass: the loader must then sleep, not step on an empty queue.
TEST(OctreeCacheThreads, TheLoaderSleepsWhenNothingIsQueued) {
    BuiltCloud cloud(CloudSpec{2000, 40, 100});
    cloud.settings().SetMaxL1CachePage(2);
    cloud.settings().SetMaxL2CachePage(3);
    Cache cache(&cloud.impl());
    pctest::SetLayout(cache, cloud, kAll, false);
    ASSERT_TRUE(SUCCEEDED(cache.Reconfigure(Cache::kReportOutOfCore, 1, 1, 0, 0, 2)));
    for (uint32_t page = 0; page < cache.GetPageCount(); ++page) cache.Touch(page, static_cast<int32_t>(100 + page));
    cache.RequestSchedule();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto waitFor = [&](const auto& done) {
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    // The pass planned second-level work, and its requests were carried out. The planned counts are
    // set before the requests are queued, so busy alone does not say the queue was filled: the queue
    // was filled once it is seen holding requests or the loader has stepped beyond the pass's own
    // round (the fixture's pass plans several requests).
    ASSERT_TRUE(waitFor([&] { return cache.IsBusy(); }));
    ASSERT_TRUE(waitFor([&] { return cache.GetQueuedRequests() > 0 || cache.GetLoaderRounds() > 1; }));
    ASSERT_TRUE(waitFor([&] { return cache.GetQueuedRequests() == 0; }));
    EXPECT_TRUE(cache.IsBusy());
    const uint64_t rounds = cache.GetLoaderRounds();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cache.GetLoaderRounds(), rounds);
}

}  // namespace
