#include "operators/height_map_dispatcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/result_codes.h"
#include "operators/operator_test_driver.h"
#include "operators/planar_resolution.h"

namespace {

using optest::TestCloud;
using optest::WalkRecords;

// Records what each tile brought and may change every record handed to it.
class TileRecorder : public ZubPCHeightMapDispatcher {
public:
    HRESULT OnTile(Batch batch, Tile) override {
        counts.clear();
        records.clear();
        for (auto& [data, node] : batch) {
            counts.push_back(node.GetClusterPoints());
            records.push_back(data);
            WalkRecords<float> r;
            r.bytes.assign(data, data + node.GetClusterPoints() * GetTotalMetaDataSize());
            xs.emplace_back();
            for (size_t i = 0; i < r.Count(); ++i) xs.back().push_back(r.Position(i)[0]);
            char* writable = const_cast<char*>(data);
            for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
                char* record = writable + i * GetTotalMetaDataSize();
                record[GetMetaDataOffset("DEF_COLOR")] = 99;      // a colour byte: written back
                record[GetMetaDataOffset("DEF_POSITION")] ^= 1;   // a position byte: not
            }
        }
        return answer;
    }
    std::vector<uint64_t> counts;
    std::vector<const char*> records;
    std::vector<std::vector<float>> xs;
    HRESULT answer = S_OK;
};

// A root [0, 2] x [0, 2] x [0, 1] holding points on a grid of steps of 1 (x and y in 0, 1, 2),
// and an empty second node.
struct GridNode {
    GridNode() {
        cloud.AddRoot({0, 0, 0}, {2, 2, 1});
        cloud.AddRoot({0, 0, 0}, {1, 1, 1});
        cloud.nodes[0].points = 9;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) r.Add({float(x), float(y), 0.5f});
    }
    ZubPCDispatcher::Batch Batch() const { return {{r.Data(), cloud.Node(0)}, {nullptr, cloud.Node(1)}}; }
    TestCloud cloud;
    WalkRecords<float> r;
};

TEST(HeightMapDispatcher, TilesAreHalfOpenExceptOnTheBatchsUpperEdges) {
    GridNode g;
    struct Case {
        ZubPCSampleDispatcher::Tile tile;
        std::vector<bool> selected;  // the nine grid points, x fastest
    };
    const Case cases[] = {
        {{0, 1, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{1, 2, 0, 1}, {0, 1, 1, 0, 0, 0, 0, 0, 0}},  // x = 2 is the batch's largest x: kept
        {{0, 1, 1, 2}, {0, 0, 0, 1, 0, 0, 1, 0, 0}},  // y = 2 likewise
        {{1, 2, 1, 2}, {0, 0, 0, 0, 1, 1, 0, 1, 1}},
        {{0, 1.5, 0, 1.5}, {1, 1, 0, 1, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        TileRecorder d;
        optest::BeginWalk(d, g.r.layout, JexMathBox(0, 2, 0, 2, 0, 1), zubpc::SINGLE_PRECISION);
        d.answer = S_FALSE;
        ZubPCSampleDispatcher::Selection selection;
        ASSERT_EQ(d.DispatchSample(g.Batch(), c.tile, selection), S_FALSE);
        ASSERT_EQ(selection.size(), 2u);
        EXPECT_EQ(selection[0], c.selected);
        EXPECT_TRUE(selection[1].empty());  // the empty node
        uint64_t n = 0;
        for (bool b : c.selected) n += b;
        EXPECT_EQ(d.counts, (std::vector<uint64_t>{n, 0}));
        EXPECT_EQ(d.records[1], nullptr);
    }
}

TEST(HeightMapDispatcher, WritesBackAllButPositionsOnlyWhenTheTileAnswersOk) {
    for (HRESULT answer : {S_OK, S_FALSE, E_FAIL}) {
        GridNode g;
        const std::vector<char> before = g.r.bytes;
        TileRecorder d;
        optest::BeginWalk(d, g.r.layout, JexMathBox(0, 2, 0, 2, 0, 1), zubpc::SINGLE_PRECISION);
        d.answer = answer;
        ZubPCSampleDispatcher::Selection selection;
        EXPECT_EQ(d.DispatchSample(g.Batch(), {1, 2, 0, 1}, selection), answer);
        for (size_t i = 0; i < 9; ++i) {
            EXPECT_EQ(g.r.Position(i), (std::array<float, 3>{float(i % 3), float(i / 3), 0.5f}));
            const bool changed = answer == S_OK && selection[0][i];
            EXPECT_EQ(g.r.Byte(i, "DEF_COLOR", 0), changed ? 99 : 10) << answer << " " << i;
        }
        if (answer != S_OK) {
            EXPECT_EQ(g.r.bytes, before);
        }
    }
}

TEST(HeightMapDispatcher, WholeBatchesAreUnexpected) {
    GridNode g;
    TileRecorder d;
    ZubPCDispatcher& base = d;
    EXPECT_TRUE(base.isASampleDispatcher());
    EXPECT_EQ(base.Dispatch(g.Batch()), ZUBPCOPERATOR_E_UNEXPECTED);
}

TEST(PlanarResolution, FourTimesTheRadiusAtTheTwentiethPercentile) {
    GridNode g;
    ZubPCPlanarResolutionDispatcher d;
    optest::BeginWalk(d, g.r.layout, JexMathBox(0, 2, 0, 2, 0, 1), zubpc::SINGLE_PRECISION);
    double resolution = -1;
    EXPECT_EQ(d.Resolution(resolution), ZUBPCUPDATER_E_RESOLUTION_ESTIMATION_FAIL);
    ZubPCSampleDispatcher::Selection selection;
    // Tiles of area 1 with 1, 2, 2 and 4 points, and one without points (no value).
    EXPECT_EQ(d.DispatchSample(g.Batch(), {0, 1, 0, 1}, selection), S_FALSE);
    EXPECT_EQ(d.DispatchSample(g.Batch(), {1, 2, 0, 1}, selection), S_FALSE);
    EXPECT_EQ(d.DispatchSample(g.Batch(), {0, 1, 1, 2}, selection), S_FALSE);
    EXPECT_EQ(d.DispatchSample(g.Batch(), {1, 2, 1, 2}, selection), S_FALSE);
    EXPECT_EQ(d.DispatchSample(g.Batch(), {10, 11, 10, 11}, selection), S_FALSE);
    const double pi = 3.141592653589793;
    ASSERT_EQ(d.GetSquaredRadii().size(), 4u);
    ASSERT_EQ(d.Resolution(resolution), S_OK);
    // Ascending: 1/4pi, 1/2pi, 1/2pi, 1/pi; trunc(0.2 x 4) = 0.
    EXPECT_DOUBLE_EQ(resolution, 4 * std::sqrt(1 / (4 * pi)));
}

}  // namespace
