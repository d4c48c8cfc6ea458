// Point iterators and point sets on a 1000-point cloud: arithmetic, metadata reads in storage
// order, query results, the cloud going away, reads from inside a walk, and data handles.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <memory>
#include <optional>

#include "cloud/accelerator_impl.h"
#include "cloud/dispatch_test_support.h"
#include "cloud/point_cloud.h"
#include "cloud/point_set.h"
#include "cloud/spatial_queries.h"
#include "cloud/traversal_test_support.h"
#include "core/result_codes.h"

namespace {

using dtest::Cloud;
using dtest::Position;

Position At(const char* value) {
    Position p{};
    if (value) std::memcpy(p.data(), value, 12);
    return p;
}

uint32_t ColourAt(const char* value) {
    uint32_t c = 0;
    if (value) std::memcpy(&c, value, 4);
    return c;
}

void AddBox(ZubPCAcceleratorImpl& impl, const float (&lo)[3], const float (&hi)[3]) {
    auto* box = new ZubPCInsideBoxQuery(ZubPCIQuery::ZUBPC_AND, lo, hi);
    impl.AddQuery(box, true);
    box->Release();
}

TEST(PointIterator, ArithmeticAndReadsInStorageOrder) {
    Cloud cloud(1000);
    ASSERT_TRUE(cloud.Ready());
    ZubPointCloudImpl& impl = cloud.impl();
    ASSERT_EQ(impl.End("DEF_POSITION").Position(), 1000u);
    ZubPCPointIterator begin = impl.Begin("DEF_POSITION");
    EXPECT_EQ(begin.Position(), 0u);
    EXPECT_EQ(At(*(begin + 999)), cloud.positions[999]);
    EXPECT_EQ(*(begin + 1000), nullptr);
    EXPECT_EQ(*(begin - 1), nullptr);  // before the first point
    ZubPCPointIterator it = begin + 10;
    EXPECT_EQ((it++).Position(), 10u);
    EXPECT_EQ(it.Position(), 11u);
    EXPECT_EQ((--it).Position(), 10u);
    it -= 4;
    EXPECT_EQ(it.Position(), 6u);
    EXPECT_EQ(At(*it), cloud.positions[6]);
    // Every colour, point by point, in storage order.
    ZubPCConstPointIterator colour = impl.CBegin("DEF_COLOR");
    const uint64_t end = impl.CEnd("DEF_COLOR").Position();
    ASSERT_EQ(end, 1000u);
    for (; colour.Position() < end; ++colour) ASSERT_EQ(ColourAt(*colour), cloud.colours[colour.Position()]);
    // An unregistered name begins where nothing is found.
    EXPECT_EQ(*impl.Begin("Nope"), nullptr);
    EXPECT_EQ(*ZubPCPointIterator(), nullptr);
}

TEST(PointIterator, AnIteratorMadeBeforeAQueryWalksTheSelectionAfterIt) {
    Cloud cloud(1000);
    ASSERT_TRUE(cloud.Ready());
    ZubPCConstPointIterator it = cloud.impl().CBegin("DEF_POSITION");
    EXPECT_EQ(At(*it), cloud.positions[0]);
    const float lo[3] = {-50, -50, -50}, hi[3] = {0, 50, 50};
    AddBox(cloud.impl(), lo, hi);
    std::vector<Position> selected;
    for (const Position& p : cloud.positions)
        if (p[0] >= lo[0] && p[0] <= hi[0]) selected.push_back(p);
    ASSERT_EQ(cloud.impl().CEnd("DEF_POSITION").Position(), selected.size());
    for (size_t i = 0; i < selected.size(); ++i, ++it) ASSERT_EQ(At(*it), selected[i]) << i;
    EXPECT_EQ(*it, nullptr);
}

TEST(PointSet, AQueryResultCountsAndReadsTheSelection) {
    Cloud cloud(1000);
    ASSERT_TRUE(cloud.Ready());
    const float lo[3] = {-30, -40, -50}, hi[3] = {20, 40, 50};
    AddBox(cloud.impl(), lo, hi);
    std::vector<uint32_t> selected;
    for (size_t i = 0; i < cloud.positions.size(); ++i) {
        const Position& p = cloud.positions[i];
        if (p[0] >= lo[0] && p[0] <= hi[0] && p[1] >= lo[1] && p[1] <= hi[1]) selected.push_back(cloud.colours[i]);
    }
    ZubPointSet* raw = nullptr;
    ASSERT_EQ(cloud.impl().Query(raw), S_OK);
    std::unique_ptr<ZubPointSet> set(raw);
    EXPECT_EQ(set->GetPointCount(), selected.size());
    EXPECT_EQ(*set->Begin("DEF_POSITION"), nullptr);  // the proxy holds no data
    ZubPCConstPointIterator it = set->CBegin("DEF_COLOR");
    EXPECT_EQ(set->CEnd("DEF_COLOR").Position(), selected.size());
    for (size_t i = 0; i < selected.size(); ++i) ASSERT_EQ(ColourAt(*(it + static_cast<int64_t>(i))), selected[i]);
    EXPECT_EQ(*(it + static_cast<int64_t>(selected.size())), nullptr);
    // A copy outlives the set it was made from.
    ZubPointSet copy(*set);
    set.reset();
    EXPECT_EQ(copy.GetPointCount(), selected.size());
    EXPECT_EQ(ColourAt(*copy.CBegin("DEF_COLOR")), selected[0]);
}

TEST(PointIterator, AfterItsCloudIsGoneAnIteratorAnswersNull) {
    std::optional<Cloud> cloud(std::in_place, 1000);
    ASSERT_TRUE(cloud->Ready());
    ZubPCConstPointIterator it = cloud->impl().CBegin("DEF_POSITION");
    ASSERT_NE(*it, nullptr);
    ZubPointSet* raw = nullptr;
    ASSERT_EQ(cloud->impl().Query(raw), S_OK);
    std::unique_ptr<ZubPointSet> set(raw);
    // Detached: the implementation stays but has nothing to read.
    cloud->impl().DestroyDataRepository();
    EXPECT_EQ(*(it + 1), nullptr);
    // Destroyed: nothing of it is touched any more.
    cloud.reset();
    EXPECT_EQ(*it, nullptr);
    EXPECT_EQ(*(it + 5), nullptr);
    EXPECT_EQ(*set->CBegin("DEF_POSITION"), nullptr);
    EXPECT_EQ(set->CEnd("DEF_POSITION").Position(), 0u);
}

// Files of this process cannot grow past `bytes` for a scope, as on a disk that fills up: writes
// past it fail instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldSignal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_oldSignal)(int) = SIG_DFL;
};

// A build that cannot write its files leaves a cloud the fixture reports as not ready (the tests
// stop there instead of indexing empty columns), and whose iterators answer null.
TEST(PointIterator, OfACloudWhoseBuildFailedAnswerNull) {
    std::optional<Cloud> cloud;
    ::testing::TestPartResultArray failures;
    {
        const FileSizeLimit full(4096);
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        cloud.emplace(1000);
    }
    ASSERT_GT(failures.size(), 0);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("Import"), std::string::npos);
    ASSERT_TRUE(cloud);
    EXPECT_FALSE(cloud->Ready());
    EXPECT_EQ(*cloud->impl().CBegin("DEF_POSITION"), nullptr);
    EXPECT_EQ(*(cloud->impl().Begin("DEF_COLOR") + 5), nullptr);
    EXPECT_EQ(cloud->impl().CEnd("DEF_POSITION").Position(), 0u);
}

TEST(PointIterator, ADereferenceInsideAWalkOfTheSameCloudAnswersNull) {
    Cloud cloud(1000);
    ASSERT_TRUE(cloud.Ready());
    ZubPCConstPointIterator it = cloud.impl().CBegin("DEF_POSITION");
    ttest::RecordingTraverser traverser;
    traverser.RequestData("DEF_POSITION", dtest::kRead);
    int nulls = 0;
    traverser.onInCore = [&](const char*, const ZubPointCloudNode&) {
        nulls += *it == nullptr;
        return S_OK;
    };
    zubpc::TraversalConfig config;
    config.dataLoading = zubpc::REJECT_VISITED;
    ASSERT_TRUE(SUCCEEDED(cloud.impl().Traverse(&traverser, config, zubpc::DEPTH_FIRST)));
    EXPECT_EQ(nulls, static_cast<int>(traverser.inCore.size()));
    dtest::CountingDispatcher dispatcher;
    std::atomic<int> dispatchNulls{0};
    dispatcher.answer = [&](const char*, const ZubPointCloudNode&) {
        ZubPCConstPointIterator mine = cloud.impl().CBegin("DEF_POSITION");
        dispatchNulls += *mine == nullptr;
        return S_FALSE;
    };
    ASSERT_TRUE(SUCCEEDED(cloud.impl().Dispatch(&dispatcher, dtest::Config(4), zubpc::DEPTH_FIRST)));
    EXPECT_EQ(dispatchNulls.load(), static_cast<int>(dispatcher.mains.size()));
    // Outside the walks it reads again.
    EXPECT_EQ(At(*it), cloud.positions[0]);
}

TEST(PointDataHandle, ReadsOnePointThroughTheLookup) {
    Cloud cloud(1000);
    ASSERT_TRUE(cloud.Ready());
    dtest::CountingDispatcher finder;
    ASSERT_TRUE(SUCCEEDED(cloud.impl().Dispatch(&finder, dtest::Config(2), zubpc::DEPTH_FIRST)));
    ASSERT_FALSE(finder.mains.empty());
    const ZubPointCloudNode node = finder.mains.back();
    ZubPointCloud::DataHandle handle;
    handle.nodeId = node.GetId();
    handle.pointIndex = node.GetClusterPoints() - 1;
    cloud.impl().GetTimeStampDirtyPC(handle.timeStamp);
    const uint64_t index = node.GetFirstPoint() + handle.pointIndex;
    EXPECT_EQ(ColourAt(cloud.impl().GetPointDataHandle(handle, "DEF_COLOR")), cloud.colours[index]);
    EXPECT_EQ(At(cloud.impl().GetPointDataHandle(handle, "DEF_POSITION")), cloud.positions[index]);
    EXPECT_EQ(cloud.impl().GetPointDataHandle(handle, "Nope"), nullptr);
    handle.pointIndex = node.GetClusterPoints();
    EXPECT_EQ(cloud.impl().GetPointDataHandle(handle, "DEF_COLOR"), nullptr);
}

}  // namespace
