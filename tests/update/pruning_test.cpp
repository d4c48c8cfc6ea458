// Colour pruning of old points and duplicate pruning of new points over built clouds, against the
// verdicts a brute-force reading of the rules gives.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "cloud/query_expression.h"
#include "cloud/spatial_queries.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "support/test_support.h"
#include "update/byte_value_query.h"
#include "update/color_pruner.h"
#include "update/duplicate_pruner.h"

namespace {

using Position = std::array<float, 3>;
using Colour = std::array<uint8_t, 4>;
// Name of the one-byte attribute that carries the verdicts: 0 for a point that stays, 1 for one
// that goes. The colour pruner writes it in the existing cloud, the duplicate pruner in the new
// scan.
constexpr const char* kPruning = "DEF_UPD_PRUNING";

struct Point {
    Position p;
    Colour c;
};

// A float cloud with colours, built from the given points.
struct Cloud {
    // A constructor cannot use gtest's ASSERT macros, which return from the function, so a failed
    // step is recorded and the next one still runs. The default of 2 points a leaf is meant to
    // spread even five points over several nodes.
    explicit Cloud(const std::vector<Point>& points, uint32_t leafPoints = 2) {
        EXPECT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
        cloud.GetSettings().SetSkipPointSize(true);
        cloud.GetSettings().SetMaxBuilderLeafPoints(leafPoints);
        EXPECT_EQ(cloud.RegisterPosition(zubpc::SINGLE_PRECISION), S_OK);
        EXPECT_EQ(cloud.RegisterColor(), S_OK);
        ZubPCInputBuffer* buffer = nullptr;
        EXPECT_EQ(cloud.CreateInputBuffer(buffer), S_OK);
        // The buffer takes each attribute as its own packed array, so the points are split into
        // two vectors in which equal indices belong to the same point.
        std::vector<Position> xyz;
        std::vector<Colour> rgb;
        for (const Point& p : points) {
            xyz.push_back(p.p);
            rgb.push_back(p.c);
        }
        const auto count = static_cast<uint32_t>(points.size());
        EXPECT_EQ(buffer->FillPoints(reinterpret_cast<const char*>(xyz.data()), count), S_OK);
        EXPECT_EQ(buffer->FillColors(reinterpret_cast<const char*>(rgb.data()), count), S_OK);
        EXPECT_EQ(buffer->Append(), S_OK);
        EXPECT_TRUE(SUCCEEDED(cloud.ReleaseInputBuffer(buffer, nullptr)));
    }
    ZubPointCloudImpl& impl() { return *cloud.GetImpl(); }

    // Must stay declared before the cloud: members are destroyed in reverse order, so the cloud is
    // gone before its directory is.
    zubtest::TempDir dir;
    ZubPointCloud cloud{0};
};

// Reads every point's pruning byte by its position.
class ByteReader : public ZubPCDispatcher {
public:
    // The two requests have to come before the traversal, because InitTraversal looks up their
    // offsets. The map is never cleared, so callers use a fresh reader for each read.
    std::map<Position, uint8_t> Read(ZubPointCloudImpl& cloud) {
        EXPECT_EQ(RequestData("DEF_POSITION", zubpc::StreamFlags(13)), S_OK);
        EXPECT_EQ(RequestData(kPruning, zubpc::StreamFlags(13)), S_OK);
        zubpc::DispatcherConfig config;
        EXPECT_TRUE(SUCCEEDED(cloud.Dispatch(this, config, zubpc::Algorithm(0))));
        return bytes;
    }
    // Takes the layout of one interleaved point record: point i starts at stride * i, and the
    // position and the verdict byte lie at fixed offsets inside it.
    HRESULT InitTraversal(const zubpc::TraversalConfig&) override {
        stride = GetTotalMetaDataSize();
        position = GetMetaDataOffset("DEF_POSITION");
        pruning = GetMetaDataOffset(kPruning);
        return S_OK;
    }
    HRESULT Dispatch(Batch batch) override {
        const auto& [data, node] = batch.front();
        // Guards the map that all calls share, should batches arrive on several threads at once.
        std::lock_guard lock(mutex);
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
            Position p;
            // Copied rather than cast, since nothing here promises that the record is aligned for
            // floats.
            std::memcpy(p.data(), data + stride * i + position, sizeof(p));
            // Two points at one position would overwrite each other here, so the test clouds need
            // distinct positions.
            bytes[p] = static_cast<uint8_t>(data[stride * i + pruning]);
        }
        return S_FALSE;
    }

private:
    std::mutex mutex;
    std::map<Position, uint8_t> bytes;
    uint64_t stride = 0, position = 0, pruning = 0;
};

const Colour kGrey{100, 100, 100, 0};
const Colour kRed{255, 0, 0, 0};

// Old points 0 to 4 along x; new points near them: 0 the same colour at 0.1, 1 another colour at
// 0.1, 2 exactly at the resolution (0.5), 3 another colour then the same, 4 none.
std::vector<Point> OldPoints() {
    std::vector<Point> out;
    for (int i = 0; i < 5; ++i) out.push_back({{10.0f * i, 0.0f, 0.0f}, kGrey});
    return out;
}
// The order matters: the duplicate tests list their verdicts in it. 20.5 and 20 are exact in
// float, so the third point lies at exactly 0.5 from its old point, with no rounding to either
// side.
std::vector<Point> NewPoints() {
    return {{{0.1f, 0, 0}, kGrey}, {{10.1f, 0, 0}, kRed}, {{20.5f, 0, 0}, kGrey},
            {{30.0f, 0.1f, 0}, kRed}, {{30.0f, 0, 0.1f}, kGrey}};
}

// Fixes what the cases share, scan type 2 and a resolution of 0.5; the near new points at 0.1 are
// well inside that.
zubpc::UpdateConfig Config(uint32_t method, double maxDeltaE, bool keepIsolated) {
    zubpc::UpdateConfig config(method, 2);
    config.SetResolutionDistance(0.5);
    config.SetMaximumDeltaE(maxDeltaE);
    config.SetKeepIsolatedOldPoints(keepIsolated);
    return config;
}

// An area that holds the points with x below `x`.
ZubPCQueryReversePolishExpression* AreaBelow(double x) {
    // The caller owns the returned expression; both users put it in a unique_ptr at once.
    auto* area = new ZubPCQueryReversePolishExpression;
    const double min[3] = {-100, -100, -100}, max[3] = {x, 100, 100};
    area->PushBackOperand(new ZubPCInsideBoxQuery(ZubPCIQuery::ZUBPC_AND, min, max));
    return area;
}

// Returns the verdicts in OldPoints() order, whatever order the nodes were read in. Positions are
// looked up by exact float value, and 0xEE stands for a point that was not found, so it cannot
// pass for a 0 or 1.
std::vector<uint8_t> OldVerdicts(Cloud& existing) {
    const auto bytes = ByteReader().Read(existing.impl());
    std::vector<uint8_t> out;
    for (const Point& p : OldPoints()) {
        const auto it = bytes.find(p.p);
        out.push_back(it == bytes.end() ? 0xEE : it->second);
    }
    return out;
}

}  // namespace

TEST(UpdColorPruner, OldPointsStayWhereANearNewPointShowsTheirColour) {
    struct Case {
        const char* what;
        uint32_t method;
        double maxDeltaE;
        bool keepIsolated;
        std::vector<uint8_t> verdicts;  // old points 0 to 4
    };
    // In the first case old point 0 has a grey neighbour and stays, 1 has only a red one and goes,
    // and 3 stays because one matching neighbour is enough beside a red one. Old point 2 counts as
    // isolated like 4, since a distance of exactly 0.5 is not near; that is why keepIsolated turns
    // both to 0.
    const Case cases[] = {
        {"close colours keep, others go", 0, 5.0, false, {0, 1, 1, 0, 1}},
        {"isolated points kept", 0, 5.0, true, {0, 1, 0, 0, 0}},
        {"differences are capped at 100", 0, 100.0, false, {0, 0, 1, 0, 1}},
        {"only equal colours at 0", 0, 0.0, false, {0, 1, 1, 0, 1}},
        {"method 2 removes all", 2, 5.0, false, {1, 1, 1, 1, 1}},
        {"method 2 keeps all isolated", 2, 5.0, true, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, because a run leaves its verdicts in the existing cloud.
        Cloud existing(OldPoints()), scan(NewPoints());
        const zubpc::UpdateConfig config = Config(c.method, c.maxDeltaE, c.keepIsolated);
        const zubpc::UpdateInput input;
        ZubPCUpdColorPruner<float> pruner(config, input, nullptr);
        ASSERT_EQ(pruner.Run(existing.impl(), scan.impl()), S_OK);
        EXPECT_EQ(OldVerdicts(existing), c.verdicts);
    }
}

TEST(UpdColorPruner, ASecondRunStartsFromZeroedVerdicts) {
    Cloud existing(OldPoints()), scan(NewPoints());
    const zubpc::UpdateInput everywhere;
    const zubpc::UpdateConfig removeAll = Config(2, 5.0, false);
    ASSERT_EQ(ZubPCUpdColorPruner<float>(removeAll, everywhere, nullptr).Run(existing.impl(), scan.impl()), S_OK);
    // Every byte is now 1, so any verdict the second run failed to reset would show up below.
    ASSERT_EQ(OldVerdicts(existing), (std::vector<uint8_t>{1, 1, 1, 1, 1}));
    // The second update edits only the old points with x below 15.
    std::unique_ptr<ZubPCQueryReversePolishExpression> area(AreaBelow(15.0));
    zubpc::UpdateInput input;
    // The input gets a plain pointer, so the unique_ptr has to outlive the run.
    input.SetEditableArea(area.get());
    const zubpc::UpdateConfig byColour = Config(0, 5.0, false);
    ASSERT_EQ(ZubPCUpdColorPruner<float>(byColour, input, nullptr).Run(existing.impl(), scan.impl()), S_OK);
    // Inside the area, old point 0 stays and 1 goes by colour. Points 2 to 4 at x = 20 and beyond
    // are outside and read 0, although 2 and 4 would be 1 in an update without an area.
    EXPECT_EQ(OldVerdicts(existing), (std::vector<uint8_t>{0, 1, 0, 0, 0}));
}

TEST(UpdColorPruner, ANonPositiveResolutionIsRefusedBeforeAnything) {
    Cloud existing(OldPoints()), scan(NewPoints());
    for (const double r : {0.0, -1.0}) {
        zubpc::UpdateConfig config = Config(0, 5.0, false);
        config.SetResolutionDistance(r);
        const zubpc::UpdateInput input;
        EXPECT_EQ(ZubPCUpdColorPruner<float>(config, input, nullptr).Run(existing.impl(), scan.impl()),
                  ZUBPCUPDATER_E_BAD_RESOLUTION);
        EXPECT_EQ(ZubPCUpdDuplicatePruner<float>(config, input, nullptr).Run(existing.impl(), scan.impl()),
                  ZUBPCUPDATER_E_BAD_RESOLUTION);
    }
    // A size of 0 means the attribute was never registered: both pruners check the resolution
    // before they touch the existing cloud.
    EXPECT_EQ(existing.impl().GetMetaDataSize(kPruning), 0u);
}

TEST(UpdDuplicatePruner, NewPointsNearAnOldPointThatStaysAreLeftOut) {
    struct Case {
        const char* what;
        double areaBelow;  // 0: no editable area
        std::vector<uint8_t> verdicts;  // new points in NewPoints() order
    };
    // Old points 1, 2 and 4 are removed by the colour pruning (5.0, not isolated); 0 and 3 stay.
    const Case cases[] = {
        {"everywhere", 0.0, {1, 0, 0, 1, 1}},
        {"inside the area only", 15.0, {1, 0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cloud existing(OldPoints()), scan(NewPoints());
        const zubpc::UpdateConfig config = Config(0, 5.0, false);
        // No area gives a null pointer, which the input takes as an update that applies
        // everywhere.
        std::unique_ptr<ZubPCQueryReversePolishExpression> area(c.areaBelow > 0 ? AreaBelow(c.areaBelow) : nullptr);
        zubpc::UpdateInput input;
        input.SetEditableArea(area.get());
        // Has to run first, since the duplicate pruner reads these verdicts from the existing
        // cloud. It gets an input without an area, so the two cases differ only in the duplicate
        // pass.
        ASSERT_EQ(ZubPCUpdColorPruner<float>(config, zubpc::UpdateInput(), nullptr).Run(existing.impl(), scan.impl()),
                  S_OK);
        ASSERT_EQ(OldVerdicts(existing), (std::vector<uint8_t>{0, 1, 1, 0, 1}));
        ASSERT_EQ(ZubPCUpdDuplicatePruner<float>(config, input, nullptr).Run(existing.impl(), scan.impl()), S_OK);
        const auto bytes = ByteReader().Read(scan.impl());
        std::vector<uint8_t> verdicts;
        for (const Point& p : NewPoints()) verdicts.push_back(bytes.count(p.p) ? bytes.at(p.p) : 0xEE);
        // Point 2 lies exactly at the resolution from old point 2, which goes anyway.
        EXPECT_EQ(verdicts, c.verdicts);
    }
}

TEST(UpdDuplicatePruner, ANewPointExactlyAtTheResolutionIsMerged) {
    Cloud existing({{{0, 0, 0}, kGrey}, {{5, 0, 0}, kGrey}}),
        scan({{{0.5f, 0, 0}, kGrey}, {{5.25f, 0, 0}, kGrey}});
    const zubpc::UpdateConfig config = Config(0, 5.0, true);
    const zubpc::UpdateInput input;
    // No colour pruning ran: every old point's byte is 0 once registered.
    ASSERT_TRUE(SUCCEEDED(existing.impl().RegisterVolatileMetaData(kPruning, 1, nullptr, true)));
    ASSERT_EQ(ZubPCUpdDuplicatePruner<float>(config, input, nullptr).Run(existing.impl(), scan.impl()), S_OK);
    const auto bytes = ByteReader().Read(scan.impl());
    // The comparison is strict: 0.5 from the old point is not a duplicate, while 0.25 in the next
    // line is. All these values are exact in float.
    EXPECT_EQ(bytes.at(Position{0.5f, 0, 0}), 0);
    EXPECT_EQ(bytes.at(Position{5.25f, 0, 0}), 1);
}

// Each pass shows its own step from Begin to End and counts the points of its main cloud: the
// existing one for the colour pruning, the new scan for the duplicate pruning.
TEST(UpdPruners, TheObserverCountsTheMainCloudsPointsFromBeginToEnd) {
    struct Recorder : ZubPCUpdaterObserver {
        void Begin(uint64_t total, unsigned step) override {
            begins.push_back({total, step});
        }
        void Update(uint64_t amount) override { updated += amount; }
        void End(HRESULT result) override { ends.push_back(result); }
        std::vector<std::pair<uint64_t, unsigned>> begins;
        // Atomic because progress may be reported from several worker threads; Begin and End write
        // to plain vectors and so must not overlap.
        std::atomic<uint64_t> updated{0};
        std::vector<HRESULT> ends;
    };
    Cloud existing(OldPoints());
    const std::vector<Point> fresh = NewPoints();
    // Only three of the five new points, so that the totals 5 and 3 tell which cloud a pass has
    // counted.
    Cloud scan({fresh.begin(), fresh.begin() + 3});
    const zubpc::UpdateConfig config = Config(0, 5.0, false);
    const zubpc::UpdateInput input;
    Recorder colour;
    ASSERT_EQ(ZubPCUpdColorPruner<float>(config, input, &colour).Run(existing.impl(), scan.impl()), S_OK);
    EXPECT_EQ(colour.begins, (std::vector<std::pair<uint64_t, unsigned>>{{5, ZubPCUpdColorPruner<float>::kStep}}));
    EXPECT_EQ(colour.updated.load(), 5u);
    EXPECT_EQ(colour.ends, std::vector<HRESULT>{S_OK});
    Recorder duplicates;
    ASSERT_EQ(ZubPCUpdDuplicatePruner<float>(config, input, &duplicates).Run(existing.impl(), scan.impl()), S_OK);
    EXPECT_EQ(duplicates.begins,
              (std::vector<std::pair<uint64_t, unsigned>>{{3, ZubPCUpdDuplicatePruner<float>::kStep}}));
    EXPECT_EQ(duplicates.updated.load(), 3u);
    EXPECT_EQ(duplicates.ends, std::vector<HRESULT>{S_OK});
    // A refused resolution shows nothing.
    zubpc::UpdateConfig none = config;
    none.SetResolutionDistance(0.0);
    // Shared by both refused runs, so one pair of checks covers the two pruners.
    Recorder refused;
    EXPECT_EQ(ZubPCUpdColorPruner<float>(none, input, &refused).Run(existing.impl(), scan.impl()),
              ZUBPCUPDATER_E_BAD_RESOLUTION);
    EXPECT_EQ(ZubPCUpdDuplicatePruner<float>(none, input, &refused).Run(existing.impl(), scan.impl()),
              ZUBPCUPDATER_E_BAD_RESOLUTION);
    EXPECT_TRUE(refused.begins.empty());
    EXPECT_TRUE(refused.ends.empty());
}

TEST(UpdByteValueQuery, SelectsThePointsWhoseByteHoldsTheReference) {
    struct Case {
        const char* what;
        uint8_t reference;
        char value;
        bool satisfied;
    };
    const Case cases[] = {
        {"0 selects 0", 0, 0, true},
        {"0 rejects 1", 0, 1, false},
        {"0 rejects another value", 0, 7, false},
        {"7 selects 7", 7, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Used through the base interface and given up with Release, not delete.
        ZubPCIQuery* query = new ZubPCUpdByteValueQuery(kPruning, &c.reference);
        const char* data[] = {&c.value};
        const uint32_t sizes[] = {1};
        EXPECT_EQ(query->Satisfy(data, sizes), c.satisfied);
        // Missing data or sizes select nothing instead of being read.
        EXPECT_FALSE(query->Satisfy(nullptr, sizes));
        EXPECT_FALSE(query->Satisfy(data, nullptr));
        EXPECT_FALSE(query->Satisfy(&c.value, 1));  // the one-value form selects nothing
        // A node as a whole is neither accepted nor rejected, so its points have to be tested one
        // by one.
        EXPECT_EQ(query->ClassifyNode(ZubPointCloudNode{}), ZubPCIQuery::ZUBPC_CLASS_PARTIAL);
        EXPECT_EQ(static_cast<uint32_t>(query->GetDescriptor()), 17u);
        EXPECT_EQ(query->GetCost(), 0u);
        query->Release();
    }
}
