// Dispatch on small built clouds: every point handed over once whatever the thread count, with and
// without queries and neighbour pairs; write-back of edits and what another process sees of them;
// the refusals and the pass that cannot load; pages large enough to be read in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "cloud/accelerator_impl.h"
#include "cloud/dispatch_test_support.h"
#include "cloud/double_dispatcher.h"
#include "cloud/octree_cache.h"
#include "cloud/point_cloud.h"
#include "cloud/spatial_queries.h"
#include "core/data_repository.h"
#include "core/result_codes.h"
#include "core/storage.h"
#include "support/child_process.h"

namespace {

using dtest::Cloud;
using dtest::Config;
using dtest::CountingDispatcher;
using dtest::kRead;
using dtest::kWrite;
using dtest::Position;

bool Inside(const Position& p, const float (&lo)[3], const float (&hi)[3]) {
    for (int a = 0; a < 3; ++a)
        if (p[a] < lo[a] || p[a] > hi[a]) return false;
    return true;
}

std::vector<Position> Sorted(std::vector<Position> points) {
    std::sort(points.begin(), points.end());
    return points;
}

TEST(Dispatch, EveryPointIsHandedOverOnceWhateverTheThreads) {
    Cloud cloud;
    ASSERT_TRUE(cloud.Ready());
    const uint32_t all = std::max(1u, std::thread::hardware_concurrency());
    for (uint32_t threads : {1u, 2u, all}) {
        for (uint16_t neighbours : {uint16_t{zubpc::NO_NEIGHBOURS}, uint16_t{7}}) {
            CountingDispatcher counter;
            ASSERT_TRUE(SUCCEEDED(cloud.impl().Dispatch(&counter, Config(threads, neighbours), zubpc::DEPTH_FIRST)))
                << threads << " threads, neighbours " << neighbours;
            EXPECT_EQ(counter.points.load(), cloud.impl().GetPointCount());
            EXPECT_EQ(Sorted(counter.seen), Sorted(cloud.positions));
            EXPECT_LE(counter.mostAtOnce.load(), threads);
            if (threads == 1) {
                EXPECT_EQ(counter.threads.size(), 1u);
            }
            if (neighbours) {
                EXPECT_GT(counter.batchNodes.load(), counter.mains.size());
            }
        }
    }
}

TEST(Dispatch, WithAQueryOnlyTheSelectedPointsAreHandedOver) {
    Cloud cloud;
    ASSERT_TRUE(cloud.Ready());
    const float lo[3] = {-40, -40, -40}, hi[3] = {5, 20, 30};
    auto* box = new ZubPCInsideBoxQuery(ZubPCIQuery::ZUBPC_AND, lo, hi);
    cloud.impl().AddQuery(box, true);
    box->Release();
    std::vector<Position> expected;
    for (const Position& p : cloud.positions)
        if (Inside(p, lo, hi)) expected.push_back(p);
    ASSERT_FALSE(expected.empty());
    for (uint32_t threads : {1u, 2u, 8u}) {
        for (uint16_t neighbours : {uint16_t{zubpc::NO_NEIGHBOURS}, uint16_t{7}}) {
            CountingDispatcher counter;
            ASSERT_TRUE(SUCCEEDED(cloud.impl().Dispatch(&counter, Config(threads, neighbours), zubpc::BREADTH_FIRST)));
            EXPECT_EQ(Sorted(counter.seen), Sorted(expected)) << threads << " threads";
            // Clusters whose points the query all excludes never reach the dispatcher.
            for (const ZubPointCloudNode& node : counter.mains) EXPECT_GT(node.GetClusterPoints(), 0u);
        }
    }
}

TEST(Dispatch, TheRefusals) {
    Cloud cloud;
    ASSERT_TRUE(cloud.Ready());
    CountingDispatcher counter;
    EXPECT_EQ(cloud.impl().Dispatch(nullptr, Config(2), zubpc::DEPTH_FIRST), ZUBPCOPERATOR_E_NO_OPERATOR);
    // A dispatcher that says it changed records it may only read.
    CountingDispatcher liar;
    liar.answer = [](const char*, const ZubPointCloudNode&) { return S_OK; };
    EXPECT_EQ(cloud.impl().Dispatch(&liar, Config(2), zubpc::DEPTH_FIRST), ZUBPCOPERATOR_E_METADATA_ACCESSDENIED);
    // Positions are never written back.
    CountingDispatcher mover({{"DEF_POSITION", kWrite}});
    EXPECT_EQ(cloud.impl().Dispatch(&mover, Config(2), zubpc::DEPTH_FIRST), ZUBPCOPERATOR_E_METADATA_ACCESSDENIED);
    CountingDispatcher unknown({{"Nope", kRead}});
    EXPECT_EQ(cloud.impl().Dispatch(&unknown, Config(2), zubpc::DEPTH_FIRST), ZUBPCOPERATOR_E_UNREGISTERED_METADATA);
    // A failing dispatcher's code ends the dispatch.
    CountingDispatcher failing;
    failing.answer = [](const char*, const ZubPointCloudNode&) { return E_ABORT; };
    EXPECT_EQ(cloud.impl().Dispatch(&failing, Config(4), zubpc::DEPTH_FIRST), E_ABORT);
    // Nothing is left locked: the next dispatch runs.
    EXPECT_TRUE(SUCCEEDED(cloud.impl().Dispatch(&counter, Config(2), zubpc::DEPTH_FIRST)));
    ZubPointCloud detached(0);
    EXPECT_EQ(detached.Dispatch(&counter, Config(2), zubpc::DEPTH_FIRST), ZUBPCIMPL_E_NO_POINTCLOUD_IMPL);
}

// A walk holds its cloud's mutex: a callback that starts another walk of the same cloud (as the
// main or the other cloud of a double dispatch), on a worker or on the caller's thread, is refused
// instead of waiting for itself.
TEST(Dispatch, AWalkStartedFromACallbackOfAWalkOfTheSameCloudIsRefused) {
    Cloud cloud, other(500, 4);
    ASSERT_TRUE(cloud.Ready());
    ASSERT_TRUE(other.Ready());
    struct Reader : ZubPCTraverser {
        Reader() { RequestData("DEF_POSITION", kRead); }
        HRESULT OnInCoreNode(const char*, const ZubPointCloudNode&) override {
            return walk ? walk() : S_FALSE;
        }
        std::function<HRESULT()> walk;
    };
    struct Pairs : ZubPCDoubleDispatcher {
        Pairs() {
            RequestData("DEF_POSITION", kRead);
            RequestOtherData("DEF_POSITION", kRead);
        }
        HRESULT ClusterDispatch(ZubPCNodeCluster&, Batch, Batch) override { return S_FALSE; }
    };
    // Every walk a callback may start, with its answer; the first callback of a walk asks.
    std::vector<std::pair<const char*, HRESULT>> answers;
    std::atomic<bool> asked{false}, answered{false};
    const auto startWalks = [&] {
        if (asked.exchange(true)) return S_FALSE;
        Reader reader;
        CountingDispatcher counter;
        Pairs pairs;
        zubpc::DoubleDispatcherConfig pairing;
        pairing.threadLimit = 2;
        answers = {{"Traverse", cloud.impl().Traverse(&reader, {}, zubpc::DEPTH_FIRST)},
                   {"Dispatch", cloud.impl().Dispatch(&counter, Config(2), zubpc::DEPTH_FIRST)},
                   {"DoubleDispatch as main",
                    cloud.impl().DoubleDispatch(other.impl(), &pairs, pairing, zubpc::DEPTH_FIRST)},
                   {"DoubleDispatch as other",
                    other.impl().DoubleDispatch(cloud.impl(), &pairs, pairing, zubpc::DEPTH_FIRST)}};
        answered = true;
        return S_FALSE;
    };
    const auto expectRefused = [&](const char* outer) {
        ASSERT_TRUE(answered.exchange(false)) << outer;
        asked = false;
        ASSERT_EQ(answers.size(), 4u) << outer;
        for (const auto& [inner, answer] : answers)
            EXPECT_EQ(answer, ZUBPCIMPL_E_LOCK_FAIL) << inner << " from a callback of " << outer;
    };
    CountingDispatcher dispatcher;
    dispatcher.answer = [&](const char*, const ZubPointCloudNode&) { return startWalks(); };
    EXPECT_TRUE(SUCCEEDED(cloud.impl().Dispatch(&dispatcher, Config(4), zubpc::DEPTH_FIRST)));
    expectRefused("Dispatch");
    Reader traverser;
    traverser.walk = startWalks;
    EXPECT_TRUE(SUCCEEDED(cloud.impl().Traverse(&traverser, {}, zubpc::DEPTH_FIRST)));
    expectRefused("Traverse");
    // Once the walks ended the cloud can be walked again.
    CountingDispatcher after;
    EXPECT_TRUE(SUCCEEDED(cloud.impl().Dispatch(&after, Config(2), zubpc::DEPTH_FIRST)));
    EXPECT_EQ(after.points.load(), cloud.requested);
}

TEST(Dispatch, AnInterruptedDispatchAnswersAbort) {
    Cloud cloud;
    ASSERT_TRUE(cloud.Ready());
    CountingDispatcher counter;
    cloud.impl().ToggleOperatorsInterruption();
    EXPECT_EQ(cloud.impl().Dispatch(&counter, Config(4), zubpc::DEPTH_FIRST), ZUBPCOPERATOR_E_ABORT);
    EXPECT_EQ(counter.points.load(), 0u);
    EXPECT_TRUE(cloud.impl().GetOperatorsInterrupted());
    cloud.impl().ToggleOperatorsInterruption();
}

// Every cluster waits with a score of 0, which no load serves: the dispatch says so instead of
// ending as if it had handed everything over, or looping.
class UnscoredDispatcher : public CountingDispatcher {
public:
    HRESULT LoadableNodeCluster(const ZubPCNodeCluster& cluster, int& loadable) override {
        const HRESULT hr = ZubPCDispatcher::LoadableNodeCluster(cluster, loadable);
        loadable = 0;
        return hr;
    }
};

TEST(Dispatch, APassThatCanLoadNothingAnswersOutOfPages) {
    Cloud cloud(3000, 1, 20000);  // room for a few pages only
    ASSERT_TRUE(cloud.Ready());
    UnscoredDispatcher dispatcher;
    const HRESULT hr = cloud.impl().Dispatch(&dispatcher, Config(2), zubpc::DEPTH_FIRST);
    EXPECT_EQ(hr, ZUBPCCACHE_E_SCHEDULER_OUT_OF_PAGES);
    EXPECT_LT(dispatcher.points.load(), cloud.impl().GetPointCount());
}

// Writes a colour made of the point index into every point it is handed; answers `failFor` for
// the clusters whose main node starts there.
class Painter : public ZubPCDispatcher {
public:
    explicit Painter(uint32_t colour) : m_colour(colour) {
        RequestData("DEF_POSITION", kRead);
        RequestData("DEF_COLOR", kWrite);
    }
    HRESULT Dispatch(Batch batch) override {
        const auto& [data, node] = batch.front();
        char* records = const_cast<char*>(data);
        const uint32_t size = GetTotalMetaDataSize(), offset = GetMetaDataOffset("DEF_COLOR");
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) std::memcpy(records + i * size + offset, &m_colour, 4);
        if (failing && node.GetFirstPoint() == failFor) return E_ABORT;
        return S_OK;
    }
    bool failing = false;
    uint64_t failFor = 0;

private:
    uint32_t m_colour;
};

std::string RepositoryPath(const ZubPCAcceleratorImpl& impl) {
    const ZubPCIDataRepository* repository = impl.GetDataRepositoryPtr();
    return repository && repository->GetStorage() ? repository->GetStorage()->GetPath().ConvertToUTF8() : "";
}

constexpr uint32_t kPainted = 0x0A0B0C0Du;
const float kLo[3] = {-100, -100, -100}, kHi[3] = {0, 100, 100};

TEST(DispatchEdits, DISABLED_ChildSeesThePaintedColours) {
    const char* dir = std::getenv("ZUBPC_DISPATCH_DIR");
    ASSERT_TRUE(dir);
    ZubPointCloud cloud(0);
    ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir)), S_OK);
    CountingDispatcher reader({{"DEF_POSITION", kRead}, {"DEF_COLOR", kRead}});
    std::vector<std::pair<Position, uint32_t>> seen;
    std::mutex mutex;
    reader.answer = [&](const char* data, const ZubPointCloudNode& node) {
        const uint32_t size = reader.GetTotalMetaDataSize(), offset = reader.GetMetaDataOffset("DEF_COLOR");
        std::lock_guard lock(mutex);
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
            Position p;
            uint32_t colour;
            std::memcpy(p.data(), data + i * size, 12);
            std::memcpy(&colour, data + i * size + offset, 4);
            seen.emplace_back(p, colour);
        }
        return S_FALSE;
    };
    ASSERT_TRUE(SUCCEEDED(cloud.Dispatch(&reader, Config(4), zubpc::DEPTH_FIRST)));
    ASSERT_EQ(seen.size(), cloud.GetPointCount());
    size_t painted = 0;
    for (const auto& [p, colour] : seen) {
        EXPECT_EQ(colour == kPainted, Inside(p, kLo, kHi));
        painted += colour == kPainted;
    }
    EXPECT_GT(painted, 0u);
}

TEST(DispatchEdits, EditsOfAStoredAttributeAreSeenByAnotherProcessOnceDetached) {
    Cloud cloud;
    ASSERT_TRUE(cloud.Ready());
    auto* box = new ZubPCInsideBoxQuery(ZubPCIQuery::ZUBPC_AND, kLo, kHi);
    cloud.impl().AddQuery(box, true);
    box->Release();
    Painter painter(kPainted);
    ASSERT_TRUE(SUCCEEDED(cloud.impl().Dispatch(&painter, Config(4), zubpc::DEPTH_FIRST)));
    const std::string dir = RepositoryPath(cloud.impl());
    ASSERT_FALSE(dir.empty());
    cloud.impl().DestroyDataRepository();
    zubtest::ChildProcess child =
        zubtest::ChildProcess::RunTest("DispatchEdits.DISABLED_ChildSeesThePaintedColours", {"ZUBPC_DISPATCH_DIR=" + dir});
    EXPECT_TRUE(child.Wait().Succeeded());
}

TEST(DispatchEdits, OnlyTheFilteredCopiesOfSucceedingCallsAreWrittenBack) {
    Cloud cloud;
    ASSERT_TRUE(cloud.Ready());
    auto* box = new ZubPCInsideBoxQuery(ZubPCIQuery::ZUBPC_AND, kLo, kHi);
    cloud.impl().AddQuery(box, true);
    box->Release();
    // The first loadable node with selected points fails after painting its filtered copy.
    CountingDispatcher finder;
    ASSERT_TRUE(SUCCEEDED(cloud.impl().Dispatch(&finder, Config(1), zubpc::DEPTH_FIRST)));
    ASSERT_FALSE(finder.mains.empty());
    Painter painter(kPainted);
    painter.failing = true;
    painter.failFor = finder.mains.front().GetFirstPoint();
    EXPECT_EQ(cloud.impl().Dispatch(&painter, Config(1), zubpc::DEPTH_FIRST), E_ABORT);
    ASSERT_EQ(cloud.impl().Commit(), S_OK);
    const std::vector<uint32_t> colours = cloud.built.Column<uint32_t>("DEF_COLOR");
    const ZubPointCloudNode& failed = finder.mains.front();
    for (uint64_t i = failed.GetFirstPoint(); i < failed.GetFirstPoint() + 40 && i < colours.size(); ++i)
        EXPECT_NE(colours[i], kPainted) << i;
    // Outside the selection nothing was ever written.
    for (size_t i = 0; i < colours.size(); ++i)
        if (!Inside(cloud.positions[i], kLo, kHi)) {
            EXPECT_EQ(colours[i], cloud.colours[i]) << i;
        }
}

// Pages of 20 000 points in a cache of a few: the loads of a round are read together, each column
// in pieces on several threads and the pages' records converted in pieces. Every point must come
// with its own stored values, whatever the threads, also after edits were written back.
class LargePageCloud {
public:
    LargePageCloud() : built(Spec()) {
        built.impl().GetSettings().SetMaxCacheBytes(4u << 20);
        positions = built.Column<Position>("DEF_POSITION");
        colours = built.Column<uint32_t>("DEF_COLOR");
    }
    static pctest::CloudSpec Spec() {
        pctest::CloudSpec spec;
        spec.points = 240000;
        spec.leafPoints = 5000;
        spec.pageSize = 20000;
        spec.seed = 11;
        return spec;
    }
    // Dispatches a reader of positions and colours with neighbour pairs (pages in rounds, on two
    // levels); the points whose values differ from `expected` colours, or -1 when it failed.
    int64_t Mismatches(uint32_t threads, const std::vector<uint32_t>& expected) {
        CountingDispatcher reader({{"DEF_POSITION", kRead}, {"DEF_COLOR", kRead}});
        std::atomic<int64_t> wrong{0};
        reader.answer = [&](const char* data, const ZubPointCloudNode& node) {
            const uint32_t size = reader.GetTotalMetaDataSize();
            const uint32_t at = reader.GetMetaDataOffset("DEF_POSITION"), colour = reader.GetMetaDataOffset("DEF_COLOR");
            for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
                const uint64_t k = node.GetFirstPoint() + i;
                Position p;
                uint32_t c;
                std::memcpy(p.data(), data + i * size + at, 12);
                std::memcpy(&c, data + i * size + colour, 4);
                if (k >= positions.size() || p != positions[k] || c != expected[k]) ++wrong;
            }
            return S_FALSE;
        };
        const HRESULT hr = built.impl().Dispatch(&reader, Config(threads, 7), zubpc::DEPTH_FIRST);
        if (FAILED(hr)) return -1;
        if (reader.points.load() != positions.size()) return -1;
        return wrong.load();
    }
    pctest::BuiltCloud built;
    std::vector<Position> positions;
    std::vector<uint32_t> colours;
};

// Paints every point with a colour made of its index.
class IndexPainter : public ZubPCDispatcher {
public:
    IndexPainter() {
        RequestData("DEF_POSITION", kRead);
        RequestData("DEF_COLOR", kWrite);
    }
    static uint32_t ColourOf(uint64_t index) { return static_cast<uint32_t>(index * 2654435761u) ^ 0x5A5A5A5Au; }
    HRESULT Dispatch(Batch batch) override {
        const auto& [data, node] = batch.front();
        char* records = const_cast<char*>(data);
        const uint32_t size = GetTotalMetaDataSize(), offset = GetMetaDataOffset("DEF_COLOR");
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
            const uint32_t colour = ColourOf(node.GetFirstPoint() + i);
            std::memcpy(records + i * size + offset, &colour, 4);
        }
        return S_OK;
    }
};

TEST(DispatchLargePages, PagesReadInPiecesOnSeveralThreadsHoldTheirOwnRecords) {
    LargePageCloud cloud;
    ASSERT_EQ(cloud.positions.size(), LargePageCloud::Spec().points);
    ASSERT_EQ(cloud.colours.size(), cloud.positions.size());
    for (uint32_t threads : {1u, 8u, 1u}) {
        EXPECT_EQ(cloud.Mismatches(threads, cloud.colours), 0) << threads << " threads";
        const ZubPCOctreeCache* cache = cloud.built.impl().GetPointPageCache();
        ASSERT_NE(cache, nullptr);
        EXPECT_LT(cache->GetFirstLevelCount(), cache->GetPageCount());
    }
}

TEST(DispatchLargePages, EditsWrittenBackAreReadAgainByEveryThread) {
    LargePageCloud cloud;
    ASSERT_EQ(cloud.positions.size(), LargePageCloud::Spec().points);
    IndexPainter painter;
    ASSERT_TRUE(SUCCEEDED(cloud.built.impl().Dispatch(&painter, Config(8), zubpc::DEPTH_FIRST)));
    std::vector<uint32_t> painted(cloud.positions.size());
    for (uint64_t k = 0; k < painted.size(); ++k) painted[k] = IndexPainter::ColourOf(k);
    EXPECT_EQ(cloud.Mismatches(8, painted), 0);
    ASSERT_EQ(cloud.built.impl().Commit(), S_OK);
    EXPECT_EQ(cloud.Mismatches(8, painted), 0);
    EXPECT_EQ(cloud.built.Column<uint32_t>("DEF_COLOR"), painted);
}

}  // namespace
