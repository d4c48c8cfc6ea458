#pragma once
// Built clouds for the dispatch tests and dispatchers that count, copy or edit what they are handed.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/dispatcher.h"
#include "cloud/octree_cache_test_support.h"

namespace dtest {

using Position = std::array<float, 3>;
constexpr zubpc::StreamFlags kRead = zubpc::STREAM_SHARED_READER;
constexpr zubpc::StreamFlags kWrite = zubpc::STREAM_READ_WRITE;

// A cloud of `points` random points (positions, colour, intensity), leaves of at most 40 points,
// pages of 100, with the stored columns read back. Tests begin with ASSERT_TRUE(cloud.Ready()): a
// build that failed (a full disk, say) leaves empty columns, which must not be indexed.
struct Cloud {
    explicit Cloud(uint32_t points = 3000, uint32_t seed = 1, uint64_t cacheBytes = 1 << 20)
        : requested(points), built(Spec(points, seed)) {
        impl().GetSettings().SetMaxCacheBytes(cacheBytes);
        positions = built.Column<Position>("DEF_POSITION");
        colours = built.Column<uint32_t>("DEF_COLOR");
    }
    ::testing::AssertionResult Ready() const {
        if (built.pointCount() != requested)
            return ::testing::AssertionFailure() << "the cloud was built with " << built.pointCount() << " of "
                                                 << requested << " points";
        if (positions.size() != requested || colours.size() != requested)
            return ::testing::AssertionFailure() << "its columns were read back with " << positions.size()
                                                 << " positions and " << colours.size() << " colours";
        return ::testing::AssertionSuccess();
    }
    static pctest::CloudSpec Spec(uint32_t points, uint32_t seed) {
        pctest::CloudSpec spec;
        spec.points = points;
        spec.seed = seed;
        return spec;
    }
    ZubPCAcceleratorImpl& impl() const { return built.impl(); }
    uint32_t requested;
    pctest::BuiltCloud built;
    std::vector<Position> positions;
    std::vector<uint32_t> colours;
};

inline zubpc::DispatcherConfig Config(uint32_t threads, uint16_t neighbours = zubpc::NO_NEIGHBOURS) {
    zubpc::DispatcherConfig config;
    config.threadLimit = threads;
    config.neighbours = neighbours;
    return config;
}

// Adds up the main nodes' points, records the main nodes' point indices and the threads it ran on;
// `answer` decides each cluster's result.
class CountingDispatcher : public ZubPCDispatcher {
public:
    explicit CountingDispatcher(const std::vector<std::pair<std::string, zubpc::StreamFlags>>& requests = {
                                    {"DEF_POSITION", kRead}}) {
        for (const auto& [name, flags] : requests) RequestData(name.c_str(), flags);
    }
    HRESULT Dispatch(Batch batch) override {
        if (batch.empty() || !std::get<0>(batch.front())) return E_FAIL;
        const auto& [data, node] = batch.front();
        // The calls running at once: the pool may hand a thread's place to another between tasks,
        // so the threads seen over a whole dispatch can outnumber its limit.
        const uint32_t now = ++running;
        for (uint32_t most = mostAtOnce.load(); now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
        }
        struct Leave {
            std::atomic<uint32_t>& count;
            ~Leave() { --count; }
        } leave{running};
        points += node.GetClusterPoints();
        batchNodes += batch.size();
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        const uint32_t size = GetTotalMetaDataSize(), offset = GetMetaDataOffset("DEF_POSITION");
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
            Position p;
            std::memcpy(p.data(), data + i * size + offset, 12);
            seen.push_back(p);
        }
        mains.push_back(node);
        return answer ? answer(data, node) : S_FALSE;
    }
    std::atomic<uint64_t> points{0};
    std::atomic<uint64_t> batchNodes{0};
    std::atomic<uint32_t> running{0};
    std::atomic<uint32_t> mostAtOnce{0};
    std::mutex mutex;  // guards the containers
    std::set<std::thread::id> threads;
    std::vector<Position> seen;
    std::vector<ZubPointCloudNode> mains;
    std::function<HRESULT(const char*, const ZubPointCloudNode&)> answer;
};

}  // namespace dtest
