// The merge dispatch over two built clouds: which old points stay, which new points enter, which
// cells are rewritten, and the records the rewritten cells hold in the interleaved streams.
#include "update/merge_dispatcher.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/input_buffer.h"
#include "cloud/metadata_mapping.h"
#include "cloud/point_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "core/data_repository.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "core/update_records.h"
#include "operators/operator_dispatch_config.h"
#include "support/test_support.h"
#include "update/update_overlap.h"

namespace {

using Position = std::array<float, 3>;
using Colour = std::array<uint8_t, 4>;
constexpr const char* kPruning = "DEF_UPD_PRUNING";

// A float cloud with colours and a pruning byte, built from the positions.
struct Cloud {
    Cloud(const std::vector<Position>& points, const char* byteName, uint32_t leafPoints) {
        EXPECT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
        cloud.GetSettings().SetSkipPointSize(true);
        cloud.GetSettings().SetMaxBuilderLeafPoints(leafPoints);
        EXPECT_EQ(cloud.RegisterPosition(zubpc::SINGLE_PRECISION), S_OK);
        EXPECT_EQ(cloud.RegisterColor(), S_OK);
        ZubPCInputBuffer* buffer = nullptr;
        EXPECT_EQ(cloud.CreateInputBuffer(buffer), S_OK);
        std::vector<Colour> rgb;
        for (const Position& p : points) rgb.push_back(ColourOf(p));
        const auto count = static_cast<uint32_t>(points.size());
        EXPECT_EQ(buffer->FillPoints(reinterpret_cast<const char*>(points.data()), count), S_OK);
        EXPECT_EQ(buffer->FillColors(reinterpret_cast<const char*>(rgb.data()), count), S_OK);
        EXPECT_EQ(buffer->Append(), S_OK);
        EXPECT_TRUE(SUCCEEDED(cloud.ReleaseInputBuffer(buffer, nullptr)));
        EXPECT_TRUE(SUCCEEDED(impl().RegisterMetaData(byteName, 1, true)));
    }
    static Colour ColourOf(const Position& p) {
        return {uint8_t(int(p[0] * 10) & 0xFF), uint8_t(int(p[1] * 10) & 0xFF), uint8_t(int(p[2] * 10) & 0xFF), 0};
    }
    ZubPointCloudImpl& impl() { return *cloud.GetImpl(); }
    ZubNodeCache* cache() { return dynamic_cast<ZubPCAcceleratorImpl&>(impl()).GetNodeCache(); }

    zubtest::TempDir dir;
    ZubPointCloud cloud{0};
};

// Sets one byte of every point from its position.
class ByteWriter : public ZubPCDispatcher {
public:
    ByteWriter(const char* name, std::function<uint8_t(const Position&)> byteAt) : m_name(name), m_byteAt(std::move(byteAt)) {
        RequestData("DEF_POSITION", zubpc::StreamFlags(13));
        RequestData(name, zubpc::StreamFlags(7));
    }
    HRESULT Dispatch(Batch batch) override {
        char* records = const_cast<char*>(std::get<0>(batch.front()));
        const uint32_t stride = GetTotalMetaDataSize(), position = GetMetaDataOffset("DEF_POSITION"),
                       byte = GetMetaDataOffset(m_name);
        for (uint64_t i = 0; i < std::get<1>(batch.front()).GetClusterPoints(); ++i) {
            Position p;
            std::memcpy(p.data(), records + i * stride + position, sizeof(p));
            records[i * stride + byte] = static_cast<char>(m_byteAt(p));
        }
        return S_OK;
    }

private:
    const char* m_name;
    std::function<uint8_t(const Position&)> m_byteAt;
};

void WriteBytes(Cloud& cloud, const char* name, std::function<uint8_t(const Position&)> byteAt) {
    ByteWriter writer(name, std::move(byteAt));
    ASSERT_TRUE(SUCCEEDED(cloud.impl().Dispatch(&writer, zubpc::OperatorDispatchConfig(1, zubpc::NO_NEIGHBOURS, -1.0f),
                                                zubpc::DEPTH_FIRST)));
}

std::vector<Position> Grid(float x0, float y0, float z0, int nx, int ny, int nz) {
    std::vector<Position> out;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) out.push_back({x0 + float(i), y0 + float(j), z0 + float(k)});
    return out;
}

// One merge dispatch of `scan` into `existing`, with what it wrote.
struct Merge {
    Merge(Cloud& existing, Cloud& scan, const zubpc::UpdateConfig& config)
        : writers(existing.impl().GetDataRepositoryPtr(), 7, existing.impl().GetMetaDataInfo().GetTotalMetaDataSize()) {
        const ZubPCMetaDataInfo& layout = existing.impl().GetMetaDataInfo();
        stride = layout.GetTotalMetaDataSize();
        positionOffset = layout.GetMetaDataOffset("DEF_POSITION");
        colourOffset = layout.GetMetaDataOffset("DEF_COLOR");
        uint64_t existingSeed = 0, scanSeed = 0;
        int existingLevel = 0, scanLevel = 0;
        existing.impl().GetSeedPlacement(existingSeed, existingLevel);
        scan.impl().GetSeedPlacement(scanSeed, scanLevel);
        auto& scanAccel = dynamic_cast<ZubPCAcceleratorImpl&>(scan.impl());
        morton::MortonFunctorWithSeed<uint64_t, double> frame;
        EXPECT_EQ(scanAccel.GetMortonFunctor(frame), S_OK);
        EXPECT_EQ(scanAccel.GetMortonFunctor(functor), S_OK);
        EXPECT_EQ(overlay.Create(existing.cache(), existingSeed, existingLevel, scan.cache(), scanSeed, scanLevel, frame),
                  S_OK);
        mapping.Build(&layout, &scan.impl().GetMetaDataInfo());
        ZubPCUpdMergeDispatcher<float> dispatcher(config);
        result = dispatcher.Run(existing.impl(), functor, {stride, positionOffset, colourOffset, 4}, overlay,
                                scan.impl(), writers, written, mapping, nullptr);
        repository = existing.impl().GetDataRepositoryPtr();
    }
    ~Merge() { writers.RemoveStreams(); }

    // The positions of a written node's records, in stream order.
    std::vector<Position> Records(const ZubPCUpdOverlayNode& x, std::vector<Colour>* colours = nullptr) {
        writers.DestroyWriters();  // flushes every buffer
        std::unique_ptr<ZubPCInputStream> in(repository->CreateTemporaryInputStream(JexUnicodeString(x.StreamName)));
        std::vector<Position> out;
        if (!in) return out;
        std::vector<char> bytes(in->GetSize());
        if (!bytes.empty()) in->Read(bytes.data(), bytes.size());
        for (uint64_t i = x.FirstPoint; i < x.FirstPoint + x.PointCount && (i + 1) * stride <= bytes.size(); ++i) {
            Position p;
            std::memcpy(p.data(), bytes.data() + i * stride + positionOffset, sizeof(p));
            out.push_back(p);
            if (colours) {
                Colour c;
                std::memcpy(c.data(), bytes.data() + i * stride + colourOffset, sizeof(c));
                colours->push_back(c);
            }
        }
        return out;
    }

    ZubPCUpdOverlay overlay;
    ZubPCMetaDataMapping mapping;
    morton::MortonFunctorWithSeed<uint64_t, float> functor;
    ZubPCUpdInterleavedWriters writers;
    std::vector<ZubPCUpdOverlayNode*> written;
    ZubPCIDataRepository* repository = nullptr;
    uint32_t stride = 0, positionOffset = 0, colourOffset = 0;
    HRESULT result = E_FAIL;
};

// What a merge left: the written points (each node's records checked for Morton order and
// colour) and the points of the overlay leaves it did not rewrite.
struct Outcome {
    std::multiset<Position> written;
    uint64_t untouched = 0;
};
Outcome Collect(Merge& merge) {
    Outcome out;
    std::set<const ZubPCUpdOverlayNode*> rewritten(merge.written.begin(), merge.written.end());
    for (const ZubPCUpdOverlayNode* x : merge.written) {
        std::vector<Colour> colours;
        const std::vector<Position> records = merge.Records(*x, &colours);
        EXPECT_EQ(records.size(), x->PointCount);
        EXPECT_EQ(x->Modified, 1);
        uint64_t previous = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            out.written.insert(records[i]);
            EXPECT_EQ(colours[i], Cloud::ColourOf(records[i]));
            const uint64_t code = merge.functor(records[i].data());
            EXPECT_LE(previous, code) << "records of a node in Morton order";
            previous = code;
        }
    }
    for (const ZubPCUpdOverlayNode* leaf : merge.overlay.GetLeaves())
        if (!rewritten.count(leaf)) out.untouched += leaf->PointCount;
    return out;
}

// The same two corners in both clouds give them one box, hence one grid, as a scan imported for
// an update has.
const Position kCorners[] = {{-1, -1, -1}, {15, 15, 5}};
bool IsCorner(const Position& p) { return p == kCorners[0] || p == kCorners[1]; }

}  // namespace

// Old points whose pruning byte is set leave, new points whose byte is set stay out; every other
// point of a rewritten cell is written once, in Morton order, with its colour, and the cells
// nothing touched keep their old points.
TEST(UpdMergeDispatcher, PrunedPointsLeaveAndEnteringPointsAreWrittenOnce) {
    std::vector<Position> oldPoints = Grid(0, 0, 0, 10, 10, 3);
    std::vector<Position> newPoints = Grid(4.5f, 0.5f, 0.5f, 10, 10, 2);
    for (const Position& c : kCorners) {
        oldPoints.push_back(c);
        newPoints.push_back(c);
    }
    Cloud existing(oldPoints, kPruning, 16), scan(newPoints, kPruning, 16);
    const auto removed = [](const Position& p) { return p[0] < 3 && !IsCorner(p) ? uint8_t(1) : uint8_t(0); };
    // The scan's corners stay out: they repeat the old ones.
    const auto refused = [](const Position& p) { return p[1] > 7 || IsCorner(p) ? uint8_t(1) : uint8_t(0); };
    WriteBytes(existing, kPruning, removed);
    WriteBytes(scan, kPruning, refused);
    uint64_t existingSeed = 0, scanSeed = 0;
    int existingLevel = 0, scanLevel = 0;
    existing.impl().GetSeedPlacement(existingSeed, existingLevel);
    scan.impl().GetSeedPlacement(scanSeed, scanLevel);
    ASSERT_EQ(existingSeed, scanSeed);
    ASSERT_EQ(existingLevel, scanLevel);

    zubpc::UpdateConfig config(0, 2);
    Merge merge(existing, scan, config);
    ASSERT_EQ(merge.result, S_OK);
    ASSERT_FALSE(merge.written.empty());

    std::set<Position> expected, entering;
    for (const Position& p : oldPoints)
        if (!removed(p)) expected.insert(p);
    for (const Position& p : newPoints)
        if (!refused(p)) {
            expected.insert(p);
            entering.insert(p);
        }
    const Outcome outcome = Collect(merge);
    for (const Position& p : outcome.written) {
        EXPECT_EQ(outcome.written.count(p), 1u);
        EXPECT_TRUE(expected.count(p)) << "a removed old point or a refused new point was written";
    }
    for (const Position& p : entering) EXPECT_TRUE(outcome.written.count(p)) << "an entering point is missing";
    EXPECT_EQ(outcome.written.size() + outcome.untouched, expected.size());
}

// Scan type 1: the excluded new points enter; an old point leaves when an entering point lies
// within the delta proximity in x and y, unless every such point is a boundary point farther than
// the boundary distance.
TEST(UpdMergeDispatcher, OverlapBytesDecideForTheFirstScanType) {
    struct Column {
        float x;
        float offset;  // of the new points from the old ones, in x
        uint8_t byte;
        bool oldStays, newEnters;
    };
    const uint8_t interior = zubpc::kUpdOverlapUnmatched;
    const uint8_t boundary = zubpc::kUpdOverlapUnmatched | zubpc::kUpdOverlapBoundary;
    const Column columns[] = {
        {4, 0.1f, boundary, true, true},     // a boundary point farther than the boundary distance
        {5, 0.1f, interior, false, true},    // an interior excluded point
        {6, 0.1f, 0, true, false},           // a matched point neither enters nor removes
        {7, 0.02f, boundary, false, true},   // a boundary point within the boundary distance
        {8, 0.5f, interior, true, true},     // an interior point exactly at the delta proximity of both
    };
    std::vector<Position> oldPoints = Grid(0, 0, 0, 10, 10, 1);
    std::vector<Position> newPoints;
    std::map<Position, const Column*> columnOf;
    for (const Column& c : columns)
        for (int y = 0; y < 10; ++y) {
            const Position p{c.x + c.offset, float(y), 0};
            newPoints.push_back(p);
            columnOf[p] = &c;
        }
    for (const Position& c : kCorners) {
        oldPoints.push_back(c);
        newPoints.push_back(c);
    }
    Cloud existing(oldPoints, kPruning, 16), scan(newPoints, zubpc::kUpdOverlapName, 16);
    WriteBytes(scan, zubpc::kUpdOverlapName, [&](const Position& p) {
        const auto it = columnOf.find(p);
        return it == columnOf.end() ? uint8_t(0) : it->second->byte;
    });
    zubpc::UpdateConfig config(0, 1);
    config.SetDeltaProximityDistance(0.5);
    config.SetDeltaBDProximityDistance(0.05);
    Merge merge(existing, scan, config);
    ASSERT_EQ(merge.result, S_OK);

    std::set<Position> expected;
    for (const Position& p : oldPoints) {
        const Column* column = nullptr;
        for (const Column& c : columns)
            if (p[0] == c.x) column = &c;
        if (!column || column->oldStays) expected.insert(p);
    }
    for (const auto& [p, column] : columnOf)
        if (column->newEnters) expected.insert(p);
    const Outcome outcome = Collect(merge);
    for (const Position& p : outcome.written) {
        EXPECT_EQ(outcome.written.count(p), 1u);
        EXPECT_TRUE(expected.count(p)) << p[0] << " " << p[1] << " should not have been written";
    }
    for (const auto& [p, column] : columnOf) {
        if (column->newEnters) {
            EXPECT_TRUE(outcome.written.count(p)) << p[0] << " " << p[1] << " is missing";
        }
    }
    EXPECT_EQ(outcome.written.size() + outcome.untouched, expected.size());
}

// The scan type decides which points enter: types outside 1 to 3 and methods the type does not
// know are refused for any cell that holds old points. The refusal comes from inside the dispatch,
// after the loadable-node settings were lowered: both are restored.
TEST(UpdMergeDispatcher, RefusesUnknownScanTypesAndMethods) {
    struct Case {
        const char* what;
        uint32_t method, scanType;
    };
    const Case cases[] = {
        {"scan type 0", 0, 0},
        {"scan type 4", 0, 4},
        {"method 1 for scan type 2", 1, 2},
        {"method 3 for scan type 3", 3, 3},
    };
    const std::vector<Position> points = Grid(0, 0, 0, 4, 4, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cloud existing(points, kPruning, 8), scan(points, kPruning, 8);
        existing.impl().GetSettings().SetLoadableNode(64);
        scan.impl().GetSettings().SetLoadableNode(32);
        zubpc::UpdateConfig config(c.method, c.scanType);
        Merge merge(existing, scan, config);
        EXPECT_EQ(merge.result, ZUBPCUPDATER_E_INCOMPATIBLE_UPDATE_PARAMETERS);
        EXPECT_EQ(existing.impl().GetSettings().GetLoadableNode(), 64u);
        EXPECT_EQ(scan.impl().GetSettings().GetLoadableNode(), 32u);
    }
}

// Every record is copied whole: a walk layout other than the updater's is refused.
TEST(UpdMergeDispatcher, RefusesALayoutThatIsNotTheUpdaters) {
    const std::vector<Position> points = Grid(0, 0, 0, 4, 4, 2);
    Cloud existing(points, kPruning, 8), scan(points, kPruning, 8);
    const ZubPCMetaDataInfo& layout = existing.impl().GetMetaDataInfo();
    ZubPCUpdOverlay overlay;
    uint64_t es = 0, ss = 0;
    int el = 0, sl = 0;
    existing.impl().GetSeedPlacement(es, el);
    scan.impl().GetSeedPlacement(ss, sl);
    morton::MortonFunctorWithSeed<uint64_t, double> frame;
    morton::MortonFunctorWithSeed<uint64_t, float> functor;
    auto& accel = dynamic_cast<ZubPCAcceleratorImpl&>(scan.impl());
    ASSERT_EQ(accel.GetMortonFunctor(frame), S_OK);
    ASSERT_EQ(accel.GetMortonFunctor(functor), S_OK);
    ASSERT_EQ(overlay.Create(existing.cache(), es, el, scan.cache(), ss, sl, frame), S_OK);
    ZubPCMetaDataMapping mapping;
    mapping.Build(&layout, &scan.impl().GetMetaDataInfo());
    ZubPCUpdInterleavedWriters writers(existing.impl().GetDataRepositoryPtr(), 8, layout.GetTotalMetaDataSize());
    std::vector<ZubPCUpdOverlayNode*> written;
    zubpc::UpdateConfig config(0, 2);
    ZubPCUpdMergeDispatcher<float> dispatcher(config);
    const zubpc::upd::MergeLayout other{layout.GetTotalMetaDataSize() + 1, layout.GetMetaDataOffset("DEF_POSITION"),
                                        layout.GetMetaDataOffset("DEF_COLOR"), 4};
    EXPECT_EQ(dispatcher.Run(existing.impl(), functor, other, overlay, scan.impl(), writers, written, mapping, nullptr),
              ZUBPCUPDATER_E_INVALID_METADATA);
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(writers.RemoveStreams(), S_OK);
}
