// Traverse on small built clouds: what it refuses, paged walks that visit every point once, walks
// narrowed by queries, edits of stored and volatile attributes, dirty reporting, the LOD-nodes
// walk, and walks that fail or are cancelled in the middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/boolean_expression.h"
#include "cloud/lod_cache_control.h"
#include "cloud/octree_cache.h"
#include "cloud/octree_cache_test_support.h"
#include "cloud/point_cloud.h"
#include "cloud/query_test_support.h"
#include "cloud/spatial_queries.h"
#include "cloud/traversal_test_support.h"
#include "builder/lod_node_cache.h"
#include "core/data_repository.h"
#include "core/storage.h"
#include "core/point_cloud_settings.h"
#include "core/result_codes.h"
#include "core/stream_locks.h"
#include "support/child_process.h"

namespace {

using Q = ZubPCIQuery;
using ttest::RecordingTraverser;
using Position = std::array<float, 3>;
constexpr zubpc::StreamFlags kRead = zubpc::STREAM_SHARED_READER;
constexpr zubpc::StreamFlags kWrite = zubpc::STREAM_READ_WRITE;

// What a walk handed over: each in-core node with a copy of its records.
struct Delivery {
    ZubPointCloudNode node;
    std::vector<char> records;
};

// A traverser that requests the given metadata and keeps a copy of every node it is handed.
class Collector : public RecordingTraverser {
public:
    explicit Collector(const std::vector<std::pair<std::string, zubpc::StreamFlags>>& requests) {
        for (const auto& [name, flags] : requests) RequestData(name.c_str(), flags);
        onInCore = [this](const char* data, const ZubPointCloudNode& node) {
            const size_t bytes = node.GetClusterPoints() * GetTotalMetaDataSize();
            deliveries.push_back({node, std::vector<char>(data, data + bytes)});
            return S_OK;
        };
    }
    // The values of one metadata of every point handed over, in delivery order.
    template <typename T>
    std::vector<T> Values(const char* name) const {
        std::vector<T> out;
        const uint32_t offset = GetMetaDataOffset(name), size = GetTotalMetaDataSize();
        for (const Delivery& d : deliveries) {
            for (uint64_t i = 0; i < d.node.GetClusterPoints(); ++i) {
                T value;
                std::memcpy(&value, d.records.data() + i * size + offset, sizeof(T));
                out.push_back(value);
            }
        }
        return out;
    }
    std::vector<Delivery> deliveries;
};

// A cloud of 3000 points (positions, colour, intensity) in leaves of at most 40 points and pages
// of 100, with the page cache's memory for about `cachePages` pages of all three.
struct Cloud {
    explicit Cloud(uint64_t cacheBytes = 20000) : built(Spec()) {
        impl().GetSettings().SetMaxCacheBytes(cacheBytes);
        positions = built.Column<Position>("DEF_POSITION");
        colours = built.Column<uint32_t>("DEF_COLOR");
    }
    static pctest::CloudSpec Spec() {
        pctest::CloudSpec spec;
        spec.points = 3000;
        return spec;
    }
    ZubPCAcceleratorImpl& impl() const { return built.impl(); }
    HRESULT Walk(ZubPCTraverser& traverser, const zubpc::TraversalConfig& config,
                 zubpc::Algorithm algorithm = zubpc::DEPTH_FIRST) const {
        return impl().Traverse(&traverser, config, algorithm);
    }
    pctest::BuiltCloud built;
    std::vector<Position> positions;
    std::vector<uint32_t> colours;
};

zubpc::TraversalConfig Config(zubpc::DataLoading loading, uint32_t pageLevels = 3) {
    zubpc::TraversalConfig config;
    config.dataLoading = loading;
    config.pageLevels = pageLevels;
    return config;
}

// Whether the nodes' point ranges cover [0, count) exactly once.
::testing::AssertionResult CoversOnce(std::vector<ZubPointCloudNode> nodes, uint64_t count) {
    std::sort(nodes.begin(), nodes.end(),
              [](const auto& a, const auto& b) { return a.GetFirstPoint() < b.GetFirstPoint(); });
    uint64_t next = 0;
    for (const ZubPointCloudNode& node : nodes) {
        if (node.GetFirstPoint() != next)
            return ::testing::AssertionFailure() << "point " << next << " is followed by " << node.GetFirstPoint();
        next += node.GetClusterPoints();
    }
    if (next != count) return ::testing::AssertionFailure() << next << " points of " << count;
    return ::testing::AssertionSuccess();
}

std::vector<ZubPointCloudNode> Nodes(const std::vector<Delivery>& deliveries) {
    std::vector<ZubPointCloudNode> out;
    for (const Delivery& d : deliveries) out.push_back(d.node);
    return out;
}

// Runs this test binary again for one (disabled) test, with `extra` environment entries.
bool ChildSucceeds(const std::string& test, const std::vector<std::string>& extra) {
    return zubtest::ChildProcess::RunTest(test, extra).Wait().Succeeded();
}

std::string RepositoryPath(const ZubPCAcceleratorImpl& impl) {
    const ZubPCIDataRepository* repository = impl.GetDataRepositoryPtr();
    return repository && repository->GetStorage() ? repository->GetStorage()->GetPath().ConvertToUTF8() : "";
}

// Whether another thread can take the write lock of "DEF_ALL" at once.
bool AWriterCanLock(ZubPCAcceleratorImpl& impl) {
    bool locked = false;
    std::thread([&] {
        ZubPCStreamUniqueLock lock(impl.GetDataRepositoryPtr(), JexUnicodeString("DEF_ALL"), kWrite);
        locked = lock.TryLock() == S_OK;
    }).join();
    return locked;
}

// ---- what Traverse refuses ----

TEST(Traverse, PreconditionsAndRequests) {
    Cloud cloud;
    std::unique_ptr<ZubPCAcceleratorImpl> bare(CreateAcceleratorImpl(0));
    RecordingTraverser nothing;
    EXPECT_EQ(bare->Traverse(&nothing, {}, zubpc::DEPTH_FIRST), ZUBPCOPERATOR_E_NO_REPOSITORY);
    EXPECT_EQ(cloud.impl().Traverse(nullptr, {}, zubpc::DEPTH_FIRST), ZUBPCOPERATOR_E_NO_OPERATOR);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, zubpc::StreamFlags>> requests;
        zubpc::DataLoading loading;
        zubpc::Algorithm algorithm;
        HRESULT answer;
    };
    const Case cases[] = {
        {"nothing requested", {}, zubpc::REPORT_OUT_OF_CORE, zubpc::DEPTH_FIRST, ZUBPCOPERATOR_E_NO_REQUESTED_METADATA},
        {"a name the cloud lacks", {{"Nowhere", kRead}}, zubpc::REPORT_OUT_OF_CORE, zubpc::DEPTH_FIRST,
         ZUBPCOPERATOR_E_UNREGISTERED_METADATA},
        {"positions written", {{"DEF_POSITION", kWrite}}, zubpc::REPORT_OUT_OF_CORE, zubpc::DEPTH_FIRST,
         ZUBPCOPERATOR_E_METADATA_ACCESSDENIED},
        {"in core only with a layout that does not fit", {{"Intensity", kRead}}, zubpc::IN_CORE_ONLY,
         zubpc::DEPTH_FIRST, ZUBPCOPERATOR_E_INCOMPATIBLE_CACHE},
        {"planar tiles hand no node to a traverser", {{"DEF_POSITION", kRead}}, zubpc::REPORT_OUT_OF_CORE,
         zubpc::PLANAR_TILES, ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM},
        {"an unknown algorithm", {{"DEF_POSITION", kRead}}, zubpc::REPORT_OUT_OF_CORE,
         static_cast<zubpc::Algorithm>(9), ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM},
        {"an operator-driven walk without its own descent", {{"DEF_POSITION", kRead}}, zubpc::REPORT_OUT_OF_CORE,
         zubpc::OPERATOR_DRIVEN, E_FAIL},
    };
    for (const Case& c : cases) {
        Collector traverser(c.requests);
        EXPECT_EQ(cloud.Walk(traverser, Config(c.loading), c.algorithm), c.answer) << c.name;
        EXPECT_TRUE(traverser.deliveries.empty()) << c.name;
        EXPECT_TRUE(AWriterCanLock(cloud.impl())) << c.name;
    }
}

// ---- paged walks ----

TEST(Traverse, APagedSynchronousWalkVisitsEveryPointOnce) {
    struct Case {
        const char* name;
        uint32_t pageLevels;
        zubpc::Algorithm algorithm;
    };
    const Case cases[] = {
        {"one level, depth first", 2, zubpc::DEPTH_FIRST},
        {"two levels, depth first", 3, zubpc::DEPTH_FIRST},
        {"one level, breadth first", 2, zubpc::BREADTH_FIRST},
        {"two levels, nearest first", 3, zubpc::NEAREST_FIRST},
    };
    Cloud cloud;
    for (const Case& c : cases) {
        Collector traverser({{"DEF_POSITION", kRead}, {"DEF_COLOR", kRead}});
        ASSERT_TRUE(SUCCEEDED(cloud.Walk(traverser, Config(zubpc::REJECT_VISITED, c.pageLevels), c.algorithm))) << c.name;
        const ZubPCOctreeCache& cache = *cloud.impl().GetPointPageCache();
        EXPECT_FALSE(cache.AllPagesFit()) << c.name;
        EXPECT_LT(cache.GetFirstLevelCount() + cache.GetSecondLevelCount(), cache.GetPageCount() / 2) << c.name;
        EXPECT_TRUE(CoversOnce(Nodes(traverser.deliveries), cloud.impl().GetPointCount())) << c.name;
        // Each node's records are its stored values.
        for (const Delivery& d : traverser.deliveries) {
            for (uint64_t i = 0; i < d.node.GetClusterPoints(); ++i) {
                Position p;
                uint32_t colour;
                std::memcpy(p.data(), d.records.data() + i * 16, 12);
                std::memcpy(&colour, d.records.data() + i * 16 + 12, 4);
                ASSERT_EQ(p, cloud.positions[d.node.GetFirstPoint() + i]) << c.name;
                ASSERT_EQ(colour, cloud.colours[d.node.GetFirstPoint() + i]) << c.name;
            }
        }
        EXPECT_FALSE(traverser.outOfCore.empty()) << c.name;  // most pages came in later passes
    }
}

TEST(Traverse, AnInCoreDepthFirstWalkGoesInPointOrder) {
    Cloud cloud(64ull << 20);
    Collector traverser({{"DEF_POSITION", kRead}});
    ASSERT_TRUE(SUCCEEDED(cloud.Walk(traverser, Config(zubpc::REPORT_OUT_OF_CORE))));
    EXPECT_TRUE(cloud.impl().GetPointPageCache()->AllPagesFit());
    EXPECT_TRUE(traverser.outOfCore.empty());
    uint64_t next = 0;
    for (const Delivery& d : traverser.deliveries) {
        EXPECT_EQ(d.node.GetFirstPoint(), next);
        next += d.node.GetClusterPoints();
    }
    EXPECT_EQ(next, cloud.impl().GetPointCount());
    EXPECT_EQ(traverser.Values<Position>("DEF_POSITION"), cloud.positions);
}

TEST(Traverse, ReportOutOfCoreHandsEveryNodeOverOnce) {
    Cloud cloud;
    for (const bool asynchronous : {false, true}) {
        Collector traverser({{"DEF_COLOR", kRead}});
        zubpc::TraversalConfig config = Config(zubpc::REPORT_OUT_OF_CORE);
        config.asynchronous = asynchronous;
        ASSERT_TRUE(SUCCEEDED(cloud.Walk(traverser, config))) << asynchronous;
        std::vector<ZubPointCloudNode> all = Nodes(traverser.deliveries);
        all.insert(all.end(), traverser.outOfCore.begin(), traverser.outOfCore.end());
        EXPECT_TRUE(CoversOnce(all, cloud.impl().GetPointCount())) << asynchronous;
        for (const ZubPointCloudNode& node : all) EXPECT_TRUE(node.IsLoadable());
    }
}

// Asynchronous walks again and again: the loader brings the pages in between them, until one walk
// finds every point in memory.
TEST(Traverse, AsynchronousWalksFindEveryPageLoadedInTheEnd) {
    Cloud cloud(1ull << 20);
    zubpc::TraversalConfig config = Config(zubpc::REPORT_OUT_OF_CORE);
    config.asynchronous = 1;
    bool complete = false;
    for (int walk = 0; walk < 2000 && !complete; ++walk) {
        Collector traverser({{"DEF_POSITION", kRead}, {"DEF_COLOR", kRead}});
        ASSERT_TRUE(SUCCEEDED(cloud.Walk(traverser, config)));
        complete = traverser.outOfCore.empty();
        if (complete) {
            EXPECT_TRUE(CoversOnce(Nodes(traverser.deliveries), cloud.impl().GetPointCount()));
            std::vector<Position> seen = traverser.Values<Position>("DEF_POSITION");
            std::vector<Position> stored = cloud.positions;
            std::sort(seen.begin(), seen.end());
            std::sort(stored.begin(), stored.end());
            EXPECT_EQ(seen, stored);
        }
        while (cloud.impl().Loading()) std::this_thread::yield();
    }
    EXPECT_TRUE(complete);
}

// ---- queries ----

// A selection on the cloud or on the traverser, and the same test point by point.
struct Narrowing {
    const char* name;
    std::function<void(ZubPCAcceleratorImpl&, ZubPCTraverser&)> set;
    std::function<bool(const Position&)> keeps;
};

TEST(Traverse, QueriesNarrowAWalkToExactlyTheirPoints) {
    const float lo[3] = {-30, -40, -50}, hi[3] = {25, 10, 50};
    const float centre[3] = {-10, -10, -10};
    auto* box = new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi);
    auto* sphere = new ZubPCInsideSphereQuery(Q::ZUBPC_AND, centre, 28.0f);
    auto* notSphere = new ZubPCInsideSphereQuery(Q::ZUBPC_NOT, centre, 28.0f);
    auto* orSphere = new ZubPCInsideSphereQuery(Q::ZUBPC_OR, centre, 12.0f);
    const auto inBox = [&](const Position& p) { return box->Satisfy(p.data()); };
    const auto inSphere = [&](const Position& p) { return sphere->Satisfy(p.data()); };
    const Narrowing cases[] = {
        {"a box on the cloud", [&](ZubPCAcceleratorImpl& c, ZubPCTraverser&) { c.AddQuery(box, true); }, inBox},
        {"a sphere of the traverser", [&](ZubPCAcceleratorImpl&, ZubPCTraverser& t) {
             sphere->AddRef();
             t.AddQuery(sphere);
         }, inSphere},
        {"box AND NOT sphere on the cloud", [&](ZubPCAcceleratorImpl& c, ZubPCTraverser&) {
             c.AddQuery(box, true);
             c.AddQuery(notSphere, true);
         }, [&](const Position& p) { return inBox(p) && !inSphere(p); }},
        {"the cloud's box AND the traverser's (box OR small sphere)", [&](ZubPCAcceleratorImpl& c, ZubPCTraverser& t) {
             c.AddQuery(box, true);
             sphere->AddRef();
             t.AddQuery(sphere);
             orSphere->AddRef();
             t.AddQuery(orSphere);
         }, [&](const Position& p) { return inBox(p) && (inSphere(p) || orSphere->Satisfy(p.data())); }},
    };
    for (const Narrowing& c : cases) {
        for (const zubpc::DataLoading loading : {zubpc::REJECT_VISITED, zubpc::REPORT_OUT_OF_CORE}) {
            Cloud cloud(loading == zubpc::REJECT_VISITED ? 20000 : 64ull << 20);
            Collector traverser({{"DEF_COLOR", kRead}});
            c.set(cloud.impl(), traverser);
            ASSERT_TRUE(SUCCEEDED(cloud.Walk(traverser, Config(loading)))) << c.name;
            std::vector<Position> seen = traverser.Values<Position>("DEF_POSITION");  // requested by the queries
            std::vector<Position> expected;
            for (const Position& p : cloud.positions)
                if (c.keeps(p)) expected.push_back(p);
            std::sort(seen.begin(), seen.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(seen, expected) << c.name;
            EXPECT_GT(expected.size(), 30u) << c.name;
            EXPECT_LT(expected.size(), cloud.positions.size() - 30) << c.name;
            cloud.impl().ClearQueries(false);
        }
    }
    for (ZubPCIQuery* q : std::initializer_list<ZubPCIQuery*>{box, sphere, notSphere, orSphere}) qtest::ReleaseLast(q);
}

TEST(Traverse, TheSlicingPlaneFiltersWhenAsked) {
    Cloud cloud(64ull << 20);
    cloud.impl().SetSlicingPlane(JexMathVector(1, 0, 0), 5.0, 0, 0, 0);
    for (const bool slicing : {false, true}) {
        Collector traverser({{"DEF_POSITION", kRead}});
        zubpc::TraversalConfig config = Config(zubpc::REPORT_OUT_OF_CORE);
        config.filterSlicing = slicing;
        ASSERT_TRUE(SUCCEEDED(cloud.Walk(traverser, config)));
        size_t expected = 0;
        for (const Position& p : cloud.positions) expected += !slicing || p[0] >= 5.0f;
        EXPECT_EQ(traverser.Values<Position>("DEF_POSITION").size(), expected) << slicing;
    }
}

// ---- edits ----

// Run in a child process by the test below: attaches the repository of the environment and checks
// that the points inside the box of the test have the colour it wrote, and only those.
TEST(TraverseEdits, DISABLED_ChildSeesTheEditedColours) {
    const char* dir = std::getenv("ZUBPC_TRAVERSE_DIR");
    ASSERT_TRUE(dir);
    ZubPointCloud cloud(0);
    ASSERT_EQ(cloud.AttachLocalDataRepository(JexUnicodeString(dir)), S_OK);
    Collector reader({{"DEF_POSITION", kRead}, {"DEF_COLOR", kRead}});
    ASSERT_TRUE(SUCCEEDED(cloud.Traverse(&reader, Config(zubpc::REJECT_VISITED), zubpc::DEPTH_FIRST)));
    const std::vector<Position> positions = reader.Values<Position>("DEF_POSITION");
    const std::vector<uint32_t> colours = reader.Values<uint32_t>("DEF_COLOR");
    ASSERT_EQ(positions.size(), cloud.GetPointCount());
    size_t edited = 0;
    for (size_t i = 0; i < positions.size(); ++i) {
        const bool inside = positions[i][0] <= 0;
        EXPECT_EQ(colours[i] == 0x04030201u, inside) << i;
        edited += inside;
    }
    EXPECT_GT(edited, 0u);
}

TEST(TraverseEdits, AnEditedStoredAttributeIsSeenByAnotherProcess) {
    {
        Cloud cloud;
        const float lo[3] = {-100, -100, -100}, hi[3] = {0, 100, 100};
        auto* box = new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi);
        cloud.impl().AddQuery(box, true);
        box->Release();
        Collector writer({{"DEF_COLOR", kWrite}});
        writer.onEdit = [&writer](char* data, const ZubPointCloudNode& node) {
            const uint32_t offset = writer.GetMetaDataOffset("DEF_COLOR"), size = writer.GetTotalMetaDataSize();
            const uint32_t colour = 0x04030201u;
            for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) std::memcpy(data + i * size + offset, &colour, 4);
            return S_OK;
        };
        ASSERT_TRUE(SUCCEEDED(cloud.Walk(writer, Config(zubpc::REJECT_VISITED))));
        EXPECT_GT(writer.edits, 0);
        EXPECT_TRUE(AWriterCanLock(cloud.impl()));
        // The edited nodes are dirty for the traversers that read the cloud next.
        for (const Delivery& d : writer.deliveries) EXPECT_TRUE(cloud.impl().IsNodeDirty(d.node.GetZubId()));
        const std::string dir = RepositoryPath(cloud.impl());
        ASSERT_FALSE(dir.empty());
        // Committed by the walk: seen while this cloud is still attached, and once it is detached.
        const std::string child = "TraverseEdits.DISABLED_ChildSeesTheEditedColours";
        EXPECT_TRUE(ChildSucceeds(child, {"ZUBPC_TRAVERSE_DIR=" + dir}));
        cloud.impl().DestroyDataRepository();
        EXPECT_TRUE(ChildSucceeds(child, {"ZUBPC_TRAVERSE_DIR=" + dir}));
    }
}

TEST(TraverseEdits, AnEditedVolatileAttributeIsSeenByTheNextWalk) {
    Cloud cloud;
    ASSERT_EQ(cloud.impl().RegisterVolatileMetaData("Mark", 2, nullptr, false), S_OK);
    Collector writer({{"DEF_POSITION", kRead}, {"Mark", kWrite}});
    writer.onEdit = [&writer](char* data, const ZubPointCloudNode& node) {
        const uint32_t offset = writer.GetMetaDataOffset("Mark"), size = writer.GetTotalMetaDataSize();
        for (uint64_t i = 0; i < node.GetClusterPoints(); ++i) {
            const auto mark = static_cast<uint16_t>(node.GetFirstPoint() + i);
            std::memcpy(data + i * size + offset, &mark, 2);
        }
        return S_OK;
    };
    ASSERT_TRUE(SUCCEEDED(cloud.Walk(writer, Config(zubpc::REJECT_VISITED))));
    // Another layout, so that every page is read again from the column.
    Collector reader({{"Mark", kRead}});
    ASSERT_TRUE(SUCCEEDED(cloud.Walk(reader, Config(zubpc::REJECT_VISITED))));
    std::vector<uint16_t> marks = reader.Values<uint16_t>("Mark");
    std::sort(marks.begin(), marks.end());
    ASSERT_EQ(marks.size(), cloud.impl().GetPointCount());
    for (size_t i = 0; i < marks.size(); ++i) ASSERT_EQ(marks[i], static_cast<uint16_t>(i));
}

TEST(TraverseEdits, DirtyNodesAreReportedUntilATraverserTakesThem) {
    Cloud cloud(64ull << 20);
    // The build showed the first version: every node is new to traversers.
    Collector first({{"DEF_COLOR", kRead}});
    first.dirtyAnswer = S_OK;  // taken
    zubpc::TraversalConfig config = Config(zubpc::REPORT_OUT_OF_CORE);
    config.reportDirtyNodes = 1;
    ASSERT_TRUE(SUCCEEDED(cloud.Walk(first, config)));
    EXPECT_EQ(first.dirty.size(), first.deliveries.size());
    Collector second({{"DEF_COLOR", kRead}});
    second.dirtyAnswer = E_PENDING;
    ASSERT_TRUE(SUCCEEDED(cloud.Walk(second, config)));
    EXPECT_TRUE(second.dirty.empty());  // taken by the first

    // An edit marks its node; a pending answer keeps the cloud loading until the next walk.
    Collector writer({{"DEF_COLOR", kWrite}});
    writer.onEdit = [](char*, const ZubPointCloudNode& node) { return node.GetFirstPoint() == 0 ? S_OK : S_FALSE; };
    ASSERT_TRUE(SUCCEEDED(cloud.Walk(writer, Config(zubpc::REPORT_OUT_OF_CORE))));
    ASSERT_TRUE(SUCCEEDED(cloud.Walk(second, config)));
    ASSERT_EQ(second.dirty.size(), 1u);
    EXPECT_EQ(second.dirty[0].GetFirstPoint(), 0u);
    EXPECT_TRUE(cloud.impl().IsNodePending(second.dirty[0].GetZubId()));
    EXPECT_TRUE(cloud.impl().Loading());
    Collector third({{"DEF_COLOR", kRead}});
    third.dirtyAnswer = S_FALSE;  // seen, kept dirty
    ASSERT_TRUE(SUCCEEDED(cloud.Walk(third, config)));
    EXPECT_EQ(third.dirty.size(), 1u);
    EXPECT_FALSE(cloud.impl().IsNodePending(second.dirty[0].GetZubId()));
    // A traverser that takes the records unfiltered is told nothing.
    class Unfiltered : public Collector {
    public:
        using Collector::Collector;
        bool DiscardFiltering(const ZubPointCloudNode&, bool) override { return true; }
    } unfiltered({{"DEF_COLOR", kRead}});
    ASSERT_TRUE(SUCCEEDED(cloud.Walk(unfiltered, config)));
    EXPECT_TRUE(unfiltered.dirty.empty());
    EXPECT_EQ(unfiltered.deliveries.size(), first.deliveries.size());
}

// ---- repeated walks, LOD nodes ----

TEST(Traverse, TheSameTraverserInitialisesItsCacheOnce) {
    Cloud cloud(64ull << 20);
    auto* probe = new qtest::ProbeQuery("DEF_POSITION", Q::ZUBPC_AND, Q::ZUBPC_CLASS_INSIDE);
    probe->resetAnswer = S_OK;
    cloud.impl().AddQuery(probe, false);
    const auto walk = [&](Collector& traverser) {
        ASSERT_TRUE(SUCCEEDED(cloud.Walk(traverser, Config(zubpc::REPORT_OUT_OF_CORE))));
    };
    auto a = std::make_unique<Collector>(std::vector<std::pair<std::string, zubpc::StreamFlags>>{{"DEF_POSITION", kRead}});
    walk(*a);
    walk(*a);
    EXPECT_EQ(a->cacheInitialisations, 1);
    a->RequestCacheInitialization();
    walk(*a);
    EXPECT_EQ(a->cacheInitialisations, 2);
    EXPECT_EQ(a->initTraversals, 3);
    // Another traverser with the same requests keeps the layout: the cloud's queries are reset.
    const int resets = probe->resets;
    auto b = std::make_unique<Collector>(std::vector<std::pair<std::string, zubpc::StreamFlags>>{{"DEF_POSITION", kRead}});
    walk(*b);
    EXPECT_EQ(b->cacheInitialisations, 1);
    EXPECT_EQ(probe->resets, resets + 1);
    a.reset();  // with their node-intersection expressions
    b.reset();
    cloud.impl().ClearQueries(false);
    qtest::ReleaseLast(probe);
}

TEST(Traverse, TheLODNodesWalkReportsEveryNodeDownToTheDeepestLOD) {
    // LOD nodes of at most 100 points: the levels of detail go below the root.
    setenv("ZUBPC_BUILDER_MAX_LOD_NODE_POINTS", "100", 1);
    ZubPointCloudSettings::ReloadDefaultsFromEnvironment();
    Cloud cloud;
    unsetenv("ZUBPC_BUILDER_MAX_LOD_NODE_POINTS");
    ZubPointCloudSettings::ReloadDefaultsFromEnvironment();
    ZubPCLODNodeCache* lod = cloud.impl().GetLODNodeCache();
    ASSERT_NE(lod, nullptr);
    const int deepest = lod->GetDepth() - 2;
    ASSERT_GE(deepest, 0);
    RecordingTraverser traverser;
    ASSERT_EQ(cloud.impl().Traverse(&traverser, Config(zubpc::LOD_NODES), zubpc::BREADTH_FIRST), S_OK);
    EXPECT_TRUE(traverser.inCore.empty());
    std::vector<uint64_t> expected;
    std::vector<ZubPointCloudNode> level = {cloud.impl().GetRootNode()};
    while (!level.empty()) {  // breadth first, by hand
        std::vector<ZubPointCloudNode> next;
        for (const ZubPointCloudNode& node : level) {
            if (node.GetDepth() > deepest) continue;
            expected.push_back(node.GetId());
            ZubPointCloudNode children[8];
            if (node.GetDepth() < deepest && node.GetChildren(children))
                for (const ZubPointCloudNode& child : children)
                    if (child.IsValid()) next.push_back(child);
        }
        level = next;
    }
    std::vector<uint64_t> reported;
    for (const ZubPointCloudNode& node : traverser.outOfCore) reported.push_back(node.GetId());
    EXPECT_EQ(reported, expected);
}

// ---- walks that fail or are cancelled ----

TEST(Traverse, AWalkThatFailsOrIsCancelledHoldsNothing) {
    Cloud cloud;
    for (const bool asynchronous : {false, true}) {
        Collector failing({{"DEF_COLOR", kWrite}});
        int handed = 0;
        failing.onInCore = [&](const char*, const ZubPointCloudNode&) { return ++handed == 3 ? E_ABORT : S_OK; };
        zubpc::TraversalConfig config = Config(zubpc::REJECT_VISITED);
        config.asynchronous = asynchronous;
        EXPECT_EQ(cloud.Walk(failing, config), E_ABORT) << asynchronous;
        EXPECT_EQ(handed, 3);
        EXPECT_TRUE(AWriterCanLock(cloud.impl())) << asynchronous;
        // The page cache's hand-over is free: the cache flushes, and the next walk runs.
        EXPECT_TRUE(SUCCEEDED(cloud.impl().GetPointPageCache()->Flush()));
    }
    // The client asks for interruption: the walk stops at the next node.
    Collector cancelled({{"DEF_COLOR", kWrite}});
    cloud.impl().ToggleOperatorsInterruption();
    EXPECT_EQ(cloud.Walk(cancelled, Config(zubpc::REJECT_VISITED)), ZUBPCOPERATOR_E_ABORT);
    EXPECT_TRUE(cancelled.deliveries.empty());
    EXPECT_TRUE(cloud.impl().GetOperatorsInterrupted());
    EXPECT_TRUE(cloud.impl().GetOperatorsInterruption());  // the client clears it
    cloud.impl().ToggleOperatorsInterruption();
    EXPECT_TRUE(AWriterCanLock(cloud.impl()));
    Collector after({{"DEF_COLOR", kRead}});
    EXPECT_TRUE(SUCCEEDED(cloud.Walk(after, Config(zubpc::REJECT_VISITED))));
    EXPECT_TRUE(CoversOnce(Nodes(after.deliveries), cloud.impl().GetPointCount()));
}

// A LOD cache that notes what walks ask of it.
class NotingLODCache : public ZubPCLODCacheControl {
public:
    void Lock() override { ++held; }
    void Unlock() override { --held; }
    HRESULT Abort() override { return Note("abort"); }
    HRESULT Wait() override { return Note("wait"); }
    HRESULT Reset() override { return Note("reset"); }
    void SetSuspended(bool on) override {
        suspended = on;
        Note(on ? "suspend" : "resume");
    }
    void AddNode(const ZubPointCloudNode&) override {}
    bool NeedsUpdate() const override { return false; }
    HRESULT Note(const char* step) {
        steps += std::string(steps.empty() ? "" : " ") + step;
        return S_OK;
    }
    int held = 0;
    bool suspended = false;
    std::string steps;
};

TEST(Traverse, AWritingWalkSuspendsTheLODCacheAndResumesItOnEveryPath) {
    Cloud cloud;
    NotingLODCache lod;
    cloud.impl().SetLODCacheControl(&lod);
    struct Case {
        const char* name;
        zubpc::StreamFlags colour;
        HRESULT fifth;  // the answer to the fifth node handed over
        bool interrupt;
        HRESULT answer;  // S_FALSE: any success
        const char* steps;
    };
    const Case cases[] = {
        {"a reading walk", kRead, S_OK, false, S_FALSE, ""},
        {"a writing walk", kWrite, S_OK, false, S_FALSE, "abort wait suspend reset resume"},
        {"a writing walk that fails", kWrite, E_ABORT, false, E_ABORT, "abort wait suspend reset resume"},
        {"a writing walk cancelled by the client", kWrite, S_OK, true, ZUBPCOPERATOR_E_ABORT,
         "abort wait suspend reset resume"},
    };
    for (const Case& c : cases) {
        lod.steps.clear();
        Collector traverser({{"DEF_COLOR", c.colour}});
        int handed = 0;
        traverser.onInCore = [&](const char*, const ZubPointCloudNode&) {
            if (++handed == 5 && c.interrupt) cloud.impl().ToggleOperatorsInterruption();
            return handed == 5 ? c.fifth : S_OK;
        };
        const HRESULT answer = cloud.Walk(traverser, Config(zubpc::REJECT_VISITED));
        if (c.interrupt) cloud.impl().ToggleOperatorsInterruption();
        if (c.answer == S_FALSE) EXPECT_TRUE(SUCCEEDED(answer)) << c.name;
        else EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_EQ(lod.steps, c.steps) << c.name;
        EXPECT_EQ(lod.held, 0) << c.name;
        EXPECT_FALSE(lod.suspended) << c.name;
        EXPECT_TRUE(AWriterCanLock(cloud.impl())) << c.name;
    }
    cloud.impl().SetLODCacheControl(nullptr);
}

// A traverser that answers loadability itself and gives its nodes no score: the page cache plans
// no load for them, so a synchronous walk that waits for them cannot finish. It fails instead of
// answering success with nodes left unvisited.
TEST(Traverse, ASynchronousWalkThatCannotLoadItsNodesFails) {
    Cloud cloud;
    cloud.impl().SetBlockCloud(true);  // the traverser's answer counts
    class Unscored : public Collector {
    public:
        using Collector::Collector;
        HRESULT LoadableNode(const ZubPointCloudNode& node, int& loadable) override {
            const HRESULT hr = Collector::LoadableNode(node, loadable);
            loadable = 0;
            return hr;
        }
    };
    Unscored waiting({{"DEF_POSITION", kRead}, {"DEF_COLOR", kRead}});
    const HRESULT answer = cloud.Walk(waiting, Config(zubpc::REJECT_VISITED));
    EXPECT_TRUE(FAILED(answer)) << std::hex << answer;
    uint64_t delivered = 0;
    for (const Delivery& d : waiting.deliveries) delivered += d.node.GetClusterPoints();
    EXPECT_LT(delivered, cloud.impl().GetPointCount());
    EXPECT_TRUE(AWriterCanLock(cloud.impl()));
    // With REPORT_OUT_OF_CORE nothing waits: each node is handed over once and the walk succeeds.
    Unscored reporter({{"DEF_POSITION", kRead}, {"DEF_COLOR", kRead}});
    const HRESULT reported = cloud.Walk(reporter, Config(zubpc::REPORT_OUT_OF_CORE));
    ASSERT_TRUE(SUCCEEDED(reported)) << std::hex << reported;
    std::vector<ZubPointCloudNode> all = Nodes(reporter.deliveries);
    all.insert(all.end(), reporter.outOfCore.begin(), reporter.outOfCore.end());
    EXPECT_TRUE(CoversOnce(all, cloud.impl().GetPointCount()));
    cloud.impl().SetBlockCloud(false);
}

// Another thread changes the cloud's queries and slicing plane while walks run: each walk keeps
// the expressions it started with alive (nothing it filters with is freed under it) and hands
// over each point at most once, at least every point of the narrowest selection.
TEST(Traverse, QueryChangesOnAnotherThreadDuringWalks) {
    Cloud cloud(64ull << 20);
    const float lo[3] = {-30, -40, -50}, hi[3] = {25, 10, 50};
    auto* box = new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi);
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread changer([&] {
        while (!stop) {
            cloud.impl().AddQuery(box, true);
            cloud.impl().SetSlicingPlane(JexMathVector(1, 0, 0), 5.0, 0, 0, 0);
            cloud.impl().RemoveSlicingPlane();
            cloud.impl().ClearQueries(true);
            ++changes;
        }
    });
    std::vector<Position> narrowest;
    for (const Position& p : cloud.positions)
        if (box->Satisfy(p.data()) && p[0] >= 5.0f) narrowest.push_back(p);
    std::sort(narrowest.begin(), narrowest.end());
    ASSERT_FALSE(narrowest.empty());
    zubpc::TraversalConfig config = Config(zubpc::REPORT_OUT_OF_CORE);
    config.filterSlicing = 1;
    for (int walk = 0; walk < 40 && !HasFailure(); ++walk) {
        Collector traverser({{"DEF_POSITION", kRead}});
        ASSERT_TRUE(SUCCEEDED(cloud.Walk(traverser, config))) << walk;
        std::vector<Position> seen = traverser.Values<Position>("DEF_POSITION");
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << walk;
        EXPECT_TRUE(std::includes(seen.begin(), seen.end(), narrowest.begin(), narrowest.end())) << walk;
    }
    stop = true;
    changer.join();
    EXPECT_GT(changes.load(), 0);
    cloud.impl().ClearQueries(false);
    qtest::ReleaseLast(box);
}

// Run in a child process by the test below: takes the write lock of the repository of the
// environment, as a writer that attaches after a failed walk does.
TEST(TraverseLocks, DISABLED_ChildTakesTheWriteLock) {
    const char* dir = std::getenv("ZUBPC_TRAVERSE_DIR");
    ASSERT_TRUE(dir);
    ZubPCLocalDataRepository repository(JexUnicodeString(dir), false);
    ZubPCStreamUniqueLock lock(&repository, JexUnicodeString("DEF_ALL"), kWrite);
    ASSERT_EQ(lock.TryLock(), S_OK);
}

TEST(TraverseLocks, AFailedWritingWalkLeavesTheRepositoryToOtherProcesses) {
    Cloud cloud;
    const std::string dir = RepositoryPath(cloud.impl());
    Collector failing({{"DEF_COLOR", kWrite}});
    failing.onInCore = [](const char*, const ZubPointCloudNode&) { return ZUBPCOPERATOR_E_FAIL; };
    ASSERT_EQ(cloud.Walk(failing, Config(zubpc::REJECT_VISITED)), ZUBPCOPERATOR_E_FAIL);
    EXPECT_TRUE(ChildSucceeds("TraverseLocks.DISABLED_ChildTakesTheWriteLock", {"ZUBPC_TRAVERSE_DIR=" + dir}));
}

}  // namespace
