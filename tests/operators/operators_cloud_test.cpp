// The operators through a built cloud's dispatch: point sizes written by the build, the oriented-box
// checker and extent computer, the planar resolution, the sub-sampling dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "builder/lod_node_cache.h"
#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/metadata_containers.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "importers/importer.h"
#include "operators/brute_spacing.h"
#include "operators/inside_obb_checker.h"
#include "operators/obb_extent_computer.h"
#include "operators/oriented_sample_dispatcher.h"
#include "operators/sub_sampling.h"
#include "support/test_support.h"

namespace {

using Position = std::array<float, 3>;

// Remembers which steps began and how each ended.
class Steps : public ZubPCBuilderObserver {
public:
    // Notes the step, then forwards to the base class so that its own bookkeeping still happens.
    void Begin(uint64_t total, unsigned step) override {
        began.insert(step);
        ZubPCBuilderObserver::Begin(total, step);
    }
    // A set, so a step that begins repeatedly appears once; the tests ask only whether it began.
    std::set<unsigned> began;
};

// A float cloud with colours built from the given points; every colour's alpha byte is 7.
struct ColouredCloud {
    // Runs the whole build. Fatal assertions cannot be used in a constructor, so the outcome is
    // left in `built`, which a test has to assert before it reads the cloud.
    ColouredCloud(const std::vector<Position>& points, bool skipPointSize, uint32_t leafPoints = 400) {
        EXPECT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
        // The settings have to be in place before ReleaseInputBuffer below, whose result is that
        // of the build.
        cloud.GetSettings().SetSkipPointSize(skipPointSize);
        cloud.GetSettings().SetMaxBuilderLeafPoints(leafPoints);
        EXPECT_EQ(cloud.RegisterPosition(zubpc::SINGLE_PRECISION), S_OK);
        EXPECT_EQ(cloud.RegisterColor(), S_OK);
        ZubPCInputBuffer* buffer = nullptr;
        EXPECT_EQ(cloud.CreateInputBuffer(buffer), S_OK);
        const auto count = static_cast<uint32_t>(points.size());
        std::vector<uint8_t> colours;
        // The first byte is the input index modulo 256, so point 300 gets 44; the other three are
        // the same for all points, which makes a changed byte easy to spot.
        for (uint32_t i = 0; i < count; ++i) colours.insert(colours.end(), {uint8_t(i), 2, 3, 7});
        // A Position is three packed floats, so the vector can be passed on as raw bytes that fit
        // the single precision registered above.
        EXPECT_EQ(buffer->FillPoints(reinterpret_cast<const char*>(points.data()), count), S_OK);
        EXPECT_EQ(buffer->FillColors(reinterpret_cast<const char*>(colours.data()), count), S_OK);
        EXPECT_EQ(buffer->Append(), S_OK);
        built = cloud.ReleaseInputBuffer(buffer, &steps);
    }
    // Reads a whole column in the cloud's point order. V must have the size of one column element,
    // such as 12 bytes for a float position or 4 for a colour. Columns of one cloud line up, so
    // positions[i] and colours[i] belong to the same point.
    template <typename V>
    std::vector<V> Column(const char* name) const {
        std::vector<V> out(cloud.GetPointCount());
        ZubPCMetaDataContainer* column = cloud.GetImpl()->GetMetaDataContainer(name);
        // Seek and Read work on a private clone, so the cloud's own container is not moved; the
        // unique_ptr frees the clone on each return path.
        std::unique_ptr<ZubPCContainer> copy(column ? column->Clone() : nullptr);
        // A missing column gives a null clone, and the cast of null is null, so this case ends in
        // the expectation below and a zero-filled result.
        auto* reader = dynamic_cast<ZubPCMetaDataContainer*>(copy.get());
        EXPECT_NE(reader, nullptr);
        if (!reader || out.empty()) return out;
        reader->Seek(0);
        EXPECT_EQ(reader->Read(out.data(), out.size()), S_OK);
        return out;
    }
    // Declared before the cloud and therefore destroyed after it: the directory outlives the cloud
    // that stores its data there.
    zubtest::TempDir dir;
    ZubPointCloud cloud{0};
    Steps steps;
    HRESULT built = E_FAIL;
};

std::vector<Position> RandomPoints(size_t n, uint32_t seed, float extent) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0, extent);
    std::vector<Position> points(n);
    // The z range is a quarter of the others: an extent of 10 gives a flat 10 x 10 x 2.5 slab.
    // Braces fix the order of the three draws.
    for (auto& p : points) p = {u(rng), u(rng), u(rng) / 4};
    return points;
}

TEST(BuildPointSizes, AlphaOfEveryPointEqualsBruteForce) {
    ColouredCloud c(RandomPoints(3000, 1, 10), false);
    ASSERT_EQ(c.built, S_OK);
    EXPECT_TRUE(c.steps.began.count(ZubPCBuilderObserver::kPointSize));
    // The cache's spacing serves both as the search radius of the reference and as the scale of
    // the alpha byte.
    const double radius = c.cloud.GetImpl()->GetLODNodeCache()->GetSpacing();
    ASSERT_GT(radius, 0);
    const auto positions = c.Column<Position>("DEF_POSITION");
    const auto colours = c.Column<std::array<uint8_t, 4>>("DEF_COLOR");
    size_t sized = 0;
    for (size_t i = 0; i < positions.size(); ++i) {
        const float s = optest::BruteSpacing(positions[i], positions, radius);
        // A spacing of half the radius gives 127.5, cut to 127; a spacing of the full radius or
        // more gives 255.
        const auto expected = static_cast<uint8_t>(std::min(static_cast<double>(s) / radius * 255.0, 255.0));
        ASSERT_NEAR(colours[i][3], expected, 1) << i;  // float rounding may move a truncation by one
        // Only the alpha byte may be rewritten; 2 is the value from the input.
        EXPECT_EQ(colours[i][1], 2);
        sized += colours[i][3] != 0;
    }
    // Without this the comparison could pass on a cloud where both sides are nearly all zero.
    EXPECT_GT(sized, positions.size() / 2);
}

TEST(BuildPointSizes, SkipPointSizeLeavesTheAlphaAlone) {
    ColouredCloud c(RandomPoints(2000, 2, 10), true);
    ASSERT_EQ(c.built, S_OK);
    EXPECT_FALSE(c.steps.began.count(ZubPCBuilderObserver::kPointSize));
    for (const auto& colour : c.Column<std::array<uint8_t, 4>>("DEF_COLOR")) EXPECT_EQ(colour[3], 7);
}

TEST(BuildPointSizes, DefaultImportOfAColouredLasFileSucceeds) {
    for (const char* fixture : {"las/point-color.las", "las/point-color.las.laz"}) {
        // Directory and cloud are new for each fixture, so the point count below is that of one
        // file alone.
        zubtest::TempDir dir;
        ZubPointCloud cloud(0);
        ASSERT_TRUE(SUCCEEDED(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string()))));
        // The test leaves the settings untouched, so the point size step must be on by default.
        EXPECT_FALSE(cloud.GetSettings().GetSkipPointSize());
        std::unique_ptr<ZubPCImporter> importer(
            cloud.CreateImporter(JexUnicodeString(zubtest::FixturePath(fixture).string()), JexUnicodeString("")));
        ASSERT_TRUE(importer) << fixture;
        ZubPCImportObserver importObserver;
        Steps steps;
        EXPECT_EQ(cloud.Import(*importer, &importObserver, &steps), S_OK) << fixture;
        EXPECT_TRUE(steps.began.count(ZubPCBuilderObserver::kPointSize)) << fixture;
        EXPECT_EQ(cloud.GetPointCount(), 1065u) << fixture;
    }
}

TEST(OperatorsOnACloud, CheckerAndExtentAgainstTheCloudsPoints) {
    // A leaf limit of 200 for 5000 points spreads the cloud over many nodes, whose partial results
    // the operators have to merge.
    ColouredCloud c(RandomPoints(5000, 3, 10), true, 200);
    ASSERT_EQ(c.built, S_OK);
    const auto positions = c.Column<Position>("DEF_POSITION");
    ZubPointCloudImpl& impl = *c.cloud.GetImpl();

    // The x and y axes turned by 45 degrees, normalised so that projections are true lengths.
    const JexMathVector axes[3] = {JexMathVector(1, 1, 0).Normalized(), JexMathVector(-1, 1, 0).Normalized(), {0, 0, 1}};
    ZubPCOBBExtentComputer extent;
    ASSERT_EQ(extent.Run(impl, axes), S_OK);
    // Start values far beyond any projection, so the first point replaces both.
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (const auto& p : positions)
        for (int k = 0; k < 3; ++k) {
            const double a = p[0] * axes[k].x + p[1] * axes[k].y + p[2] * axes[k].z;
            lo[k] = std::min(lo[k], a);
            hi[k] = std::max(hi[k], a);
        }
    double e[3];
    extent.GetExtent(e);
    // The extent is half the range: projections from -7 to 7 would give 7.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(e[k], (hi[k] - lo[k]) / 2, 1e-9) << k;

    // Centred in the slab but much smaller than it, so there are points on both sides of the
    // surface.
    const JexMathOBB box(axes, JexMathVector(3, 2, 0.5), JexMathPoint(5, 5, 1.25));
    ZubPCInsideOBBChecker checker;
    ASSERT_EQ(checker.Run(impl, box), S_OK);
    uint64_t outside = 0;
    double max2 = 0;
    for (const auto& p : positions) {
        const JexMathPoint q(p[0], p[1], p[2]);
        if (box.IsContaining(q, 0.0)) continue;
        ++outside;
        max2 = std::max(max2, box.SquaredDistance(q));
    }
    EXPECT_EQ(checker.GetOutsidePointCount(), outside);
    EXPECT_NEAR(checker.GetMaxDistance(), std::sqrt(max2), 1e-9);
    for (const auto& info : checker.GetPointInfo()) {
        // Fatal, because the index is used to read positions on the next line.
        ASSERT_LT(info.PointIndex, positions.size());
        const auto& p = positions[info.PointIndex];
        // Recomputing the distance from the column shows that PointIndex refers to the cloud's own
        // point order, not to a place within a node.
        EXPECT_DOUBLE_EQ(info.SquaredDistance, box.SquaredDistance(JexMathPoint(p[0], p[1], p[2])));
    }
}

TEST(OperatorsOnACloud, PlanarResolutionOfARegularGrid) {
    // A grid of spacing 0.1 on the x-y plane: every tile holds one point per 0.01 of area.
    std::vector<Position> points;
    // 100 x 100 points from 0 to 9.9 in both directions, 10000 in all.
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) points.push_back({i * 0.1f, j * 0.1f, 0.0f});
    ColouredCloud c(points, true, 300);
    ASSERT_EQ(c.built, S_OK);
    double resolution = 0;
    ASSERT_EQ(c.cloud.GetImpl()->EstimatePlanarResolution(resolution, false), S_OK);
    // 4 x the radius of a disc of area 0.01: about 0.226.
    EXPECT_NEAR(resolution, 4 * std::sqrt(0.01 / 3.141592653589793), 0.05);
}

class VoxelCounter : public ZubPCSubSamplingDispatcher {
public:
    // The positions must be requested before the dispatch starts, as the callback looks up their
    // offset in each record.
    VoxelCounter() { RequestData("DEF_POSITION", zubpc::StreamFlags(13)); }
    HRESULT DispatchSubSampling(Batch batch) override {
        const auto& [records, node] = batch.front();
        // Callbacks may arrive from several threads, and they all append to the same vector.
        std::lock_guard lock(mutex);
        // The node's cluster count bounds the loop, as the batch entry itself carries only a
        // pointer to the records.
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
            Position p;
            // Records lie one stride apart: with a stride of 16 and an offset of 0, point 3 starts
            // at byte 48. Copying avoids any demand on the alignment of the bytes.
            std::memcpy(p.data(), records + i * GetTotalMetaDataSize() + GetMetaDataOffset("DEF_POSITION"), sizeof(p));
            kept.push_back(p);
        }
        return S_OK;
    }
    std::mutex mutex;
    std::vector<Position> kept;
};

TEST(OperatorsOnACloud, SubSamplingDispatcherKeepsAtMostOnePointPerVoxel) {
    ColouredCloud c(RandomPoints(20000, 4, 10), true, 500);
    ASSERT_EQ(c.built, S_OK);
    VoxelCounter counter;
    counter.SetUniformSubSampling(1.0);
    ASSERT_TRUE(SUCCEEDED(c.cloud.Dispatch(&counter, zubpc::DispatcherConfig{}, zubpc::DEPTH_FIRST)));
    JexMathBox box;
    ASSERT_TRUE(SUCCEEDED(c.cloud.GetBoundingBox(box)));
    std::map<std::array<int64_t, 3>, int> perVoxel;
    for (const auto& p : counter.kept) {
        std::array<int64_t, 3> key;
        // The voxel grid starts at the minimum of the cloud's box. Its edge is 1.0, so flooring
        // the offset is enough: 3.5 with a minimum of 0.2 falls in voxel 3. Another edge length
        // would need a division here.
        for (int a = 0; a < 3; ++a) key[a] = static_cast<int64_t>(std::floor(p[a] - box.GetMin()[a]));
        ++perVoxel[key];
    }
    // With no points kept, the loop below would pass without checking anything.
    ASSERT_FALSE(perVoxel.empty());
    for (const auto& [key, count] : perVoxel) EXPECT_EQ(count, 1);
}

}  // namespace

namespace {

class Columns : public ZubPCOrientedSampleDispatcher {
public:
    Columns() { RequestData("DEF_POSITION", zubpc::StreamFlags(13)); }
    HRESULT Run(ZubPointCloud& cloud, const JexMathPlane& plane) { return Run_(cloud, plane, zubpc::DispatcherConfig{}); }
    // Called once per quadrant with the nodes of its column. A node that reaches into several
    // quadrants comes again each time, so `points` may count it repeatedly while `nodes` holds its
    // id once.
    HRESULT DispatchOrientedSample(Batch batch, const double* lower, const double* upper) override {
        std::lock_guard lock(mutex);
        ++quadrants;
        for (const auto& [records, node] : batch) {
            // An entry without records brings no points, so its node does not count as reached.
            if (!records) continue;
            nodes.insert(node.GetId());
            points += node.GetClusterPoints();
        }
        EXPECT_LE(lower[0], upper[0]);
        EXPECT_LE(lower[1], upper[1]);
        // S_FALSE is a success code, so the walk goes on to the next quadrant.
        return S_FALSE;
    }
    std::mutex mutex;
    size_t quadrants = 0;
    uint64_t points = 0;
    std::set<uint64_t> nodes;
};

TEST(OperatorsOnACloud, OrientedSamplesReachEveryLeaf) {
    ColouredCloud c(RandomPoints(20000, 5, 10), true, 500);
    ASSERT_EQ(c.built, S_OK);
    Columns columns;
    // A facade seen along a tilted normal.
    const JexMathPlane plane(JexMathPoint(0, 0, 0), JexMathVector(1, 0, 0.3), JexMathVector(0, 1, 0));
    ASSERT_TRUE(SUCCEEDED(columns.Run(c.cloud, plane)));
    std::vector<ZubPointCloudNode> leaves;
    ASSERT_TRUE(SUCCEEDED(c.cloud.GetImpl()->GetLoadableNodes(leaves)));
    EXPECT_GT(columns.quadrants, 1u);
    // At least, not equal, because leaves shared by neighbouring quadrants are counted more than
    // once.
    EXPECT_GE(columns.points, c.cloud.GetPointCount());
    // The sum above could reach the total through repeats even with a leaf left out, so each leaf
    // is looked up by its id.
    for (const auto& leaf : leaves) EXPECT_TRUE(columns.nodes.count(leaf.GetId())) << leaf.GetId();
    EXPECT_EQ(columns.InitTraversal({}), ZUBPCOPERATOR_E_NO_POINTCLOUD);  // the run is over
}

}  // namespace
