// The visualisation proxy over a built block cloud with levels of detail, driven as the host's
// viewer drives it: slot by slot, with a client that records what it receives.
#include "operators/visu_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "host/math_box.h"
#include "host/math_vector.h"
#include "operators/visu_test_support.h"
#include "support/test_support.h"

namespace {

using visutest::LODBlockCloud;
using visutest::RecordingClient;

// Under this compiler's ABI a pointer to a virtual member holds 1 + the slot's byte offset in the
// table; the host finds the operations by these positions.
template <typename F>
size_t SlotOf(F f) {
    struct Representation {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    } r;
    static_assert(sizeof(F) == sizeof(Representation));
    std::memcpy(&r, &f, sizeof(r));
    EXPECT_EQ(r.pointer % sizeof(void*), 1u) << "not a virtual member";
    return (r.pointer - 1) / sizeof(void*);
}

TEST(VisuProxy, ClientSlotsAreInTheirDeclaredOrder) {
    using C = ZubPCVisuClient;
    const std::vector<size_t> slots = {
        SlotOf(&C::NodeIntersection), SlotOf(&C::LoadableNode),   SlotOf(&C::OnLODNode),
        SlotOf(&C::OnInCoreNode),     SlotOf(&C::OnInCoreNodeEdit), SlotOf(&C::DiscardNode),
        SlotOf(&C::DiscardFiltering), SlotOf(&C::Reset),          SlotOf(&C::SetCacheLayout),
        SlotOf(&C::SetLODLayout),     SlotOf(&C::ViewerReserved), SlotOf(&C::OnLODNotReady),
        SlotOf(&C::OnUnloadedLODNodes), SlotOf(&C::OnLODLeaf),    SlotOf(&C::GetRequestedMetadata),
        SlotOf(&C::GetDisplayedMetadata), SlotOf(&C::GetLODMetadata)};
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], i) << "operation " << i;
}

TEST(VisuProxy, ProxySlotsAreInTheirDeclaredOrder) {
    using P = ZubPCVisuProxy;
    // The destructor is operation 0; this ABI gives it two entries, so operation k is entry k + 1.
    const std::vector<size_t> slots = {
        SlotOf(&P::GetBoundingBox),   SlotOf(&P::Traverse),          SlotOf(&P::SendLODNodes),
        SlotOf(&P::BuildLOD),         SlotOf(&P::ResetLODCache),     SlotOf(&P::GetAcceleratorType),
        SlotOf(&P::GetBlockCloud),    SlotOf(&P::GetLODNodeCache),   SlotOf(&P::GetTraverser),
        SlotOf(&P::GetLODVersion),    SlotOf(&P::GetCenter),         SlotOf(&P::DirtyAllNodes),
        SlotOf(&P::Loading),          SlotOf(&P::ResetTraversal),    SlotOf(&P::GetPointCount),
        SlotOf(&P::GetLODPointCount), SlotOf(&P::GetMetaDataSize),   SlotOf(&P::GetMetaDataOffset),
        SlotOf(&P::GetTotalMetaDataSize), SlotOf(&P::GetMetaDataName),
        SlotOf(static_cast<HRESULT (P::*)(const char*, void*)>(&P::GetExtendedData)),
        SlotOf(&P::SetBlockDimension), SlotOf(&P::SetSlicingPlane),  SlotOf(&P::RemoveSlicingPlane),
        SlotOf(&P::SetUpdateIteration), SlotOf(&P::GetLODSpacing)};
    ASSERT_EQ(slots.size(), 26u);
    for (size_t k = 0; k < slots.size(); ++k) EXPECT_EQ(slots[k], k + 2) << "operation " << k + 1;
}

TEST(VisuProxy, CreationNeedsACloud) {
    EXPECT_EQ(ZubPCCreateVisuProxy(nullptr), nullptr);
    ZubBlockCloud cloud;
    std::unique_ptr<ZubPCVisuProxy> proxy(ZubPCCreateVisuProxy(&cloud));
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->GetBlockCloud(), &cloud);
    EXPECT_EQ(proxy->GetTraverser(), nullptr);
}

// Every answer of a proxy whose cloud lacks what the operation needs, and of null arguments.
TEST(VisuProxy, NullAndMissingCacheAnswers) {
    ZubBlockCloud unattached;
    zubtest::TempDir dir;
    ZubBlockCloud empty;  // attached to a new repository: an implementation without levels of detail
    ASSERT_EQ(empty.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
    LODBlockCloud built;
    ZubPCVisuProxy none(unattached);
    ZubPCVisuProxy bare(empty);
    ZubPCVisuProxy full(built.cloud);
    RecordingClient client;
    const std::vector<std::string> names = {"DEF_POSITION"};
    char out[8] = {};
    struct Case {
        const char* what;
        HRESULT answer;
        HRESULT expected;
    };
    const std::vector<Case> cases = {
        {"traverse, null client", full.Traverse(nullptr, names, {}, zubpc::BREADTH_FIRST), ZUBPCOPERATOR_E_NO_OPERATOR},
        {"traverse, null client, no names", full.Traverse(nullptr, {}, {}, zubpc::BREADTH_FIRST),
         ZUBPCOPERATOR_E_NO_OPERATOR},
        {"traverse, no implementation", none.Traverse(&client, names, {}, zubpc::BREADTH_FIRST),
         ZUBPCOPERATOR_E_NO_OPERATOR},
        {"send, null client", full.SendLODNodes(nullptr), ZUBPCOPERATOR_E_NO_OPERATOR},
        {"send, no implementation", none.SendLODNodes(&client), ZUBPCOPERATOR_E_NO_LOD_NODE_CACHE},
        {"send, no LOD node cache", bare.SendLODNodes(&client), ZUBPCOPERATOR_E_NO_LOD_NODE_CACHE},
        {"traverse without names, no LOD node cache", bare.Traverse(&client, {}, {}, zubpc::BREADTH_FIRST),
         ZUBPCOPERATOR_E_NO_LOD_NODE_CACHE},
        {"build, no implementation", none.BuildLOD(nullptr), S_FALSE},
        {"reset, no implementation", none.ResetLODCache(), ZUBPCLOD_E_NO_OCTREE},
        {"reset, no LOD node cache", bare.ResetLODCache(), ZUBPCLOD_E_NO_LOD_NODE_CACHE},
        {"extended data, null output", full.GetExtendedData("DEF_POSITION", nullptr), E_POINTER},
        {"extended data, null output, capacity", full.GetExtendedData("DEF_POSITION", nullptr, 8), E_POINTER},
        {"extended data, no container", full.GetExtendedData("NOT_THERE", out), ZUBPCIMPL_E_MISSING_CONT},
        {"extended data, null name", full.GetExtendedData(nullptr, out), ZUBPCIMPL_E_MISSING_CONT},
        {"extended data, no implementation", none.GetExtendedData("DEF_POSITION", out), ZUBPCIMPL_E_MISSING_CONT},
    };
    for (const Case& c : cases) EXPECT_EQ(c.answer, c.expected) << c.what << std::hex << " " << c.answer;
    // No call reached the client: every refusal came first.
    EXPECT_TRUE(client.calls.empty());

    for (ZubPCVisuProxy* p : {&none, &bare}) {
        EXPECT_EQ(p->GetLODVersion(), 0xFFFFFFFFu);
        EXPECT_EQ(p->GetAcceleratorType(), 0);
        EXPECT_EQ(p->GetLODPointCount(), 0u);
        EXPECT_EQ(p->GetLODSpacing(), 0.0);
        EXPECT_EQ(p->GetLODNodeCache(), nullptr);
        EXPECT_FALSE(p->Loading());
    }
    EXPECT_FALSE(none.DirtyAllNodes());
    EXPECT_TRUE(bare.DirtyAllNodes());
    double center[3] = {1, 1, 1};
    EXPECT_FALSE(none.GetCenter(center));
    EXPECT_EQ(center[0], 0.0);
    EXPECT_EQ(center[2], 0.0);
}

TEST(VisuProxy, AnswersOfABuiltCloudSlotBySlot) {
    LODBlockCloud built;
    ZubPCVisuProxy proxy(built.cloud);
    JexMathBox box;
    ASSERT_EQ(proxy.GetBoundingBox(box), S_OK);
    EXPECT_FALSE(box.IsEmpty());
    EXPECT_EQ(proxy.GetAcceleratorType(), built.lodNodes->GetAcceleratorType());
    EXPECT_EQ(proxy.GetBlockCloud(), &built.cloud);
    EXPECT_EQ(proxy.GetLODNodeCache(), built.lodNodes);
    EXPECT_EQ(proxy.GetTraverser(), nullptr);
    EXPECT_EQ(proxy.GetLODVersion(), uint32_t{static_cast<uint16_t>(built.lodNodes->GetVersion())});
    double center[3];
    ASSERT_TRUE(proxy.GetCenter(center));
    const JexMathPoint c = box.GetCenter();
    EXPECT_EQ(center[0], c.x);
    EXPECT_EQ(center[1], c.y);
    EXPECT_EQ(center[2], c.z);
    EXPECT_EQ(proxy.GetPointCount(), 4000u);
    EXPECT_EQ(proxy.GetLODPointCount(), built.lodNodes->GetPointCount());
    EXPECT_GT(proxy.GetLODPointCount(), 0u);
    // Before the first traversal the layout queries answer 0.
    EXPECT_EQ(proxy.GetMetaDataSize("DEF_POSITION"), 0u);
    EXPECT_EQ(proxy.GetMetaDataOffset("DEF_POSITION"), 0u);
    EXPECT_EQ(proxy.GetTotalMetaDataSize(), 0u);
    std::list<std::string> names;
    proxy.GetMetaDataName(names);
    EXPECT_EQ(names, built.cloud.GetMetaDataName());
    EXPECT_EQ(proxy.GetLODSpacing(), built.lodNodes->GetSpacing());
    EXPECT_GT(proxy.GetLODSpacing(), 0.0);
    EXPECT_TRUE(SUCCEEDED(proxy.SetUpdateIteration(0)));
    EXPECT_TRUE(FAILED(proxy.SetUpdateIteration(-1)));
    EXPECT_EQ(built.cloud.GetUpdateIteration(), 0u);
}

TEST(VisuProxy, ExtendedDataIsCopiedWithinTheCapacity) {
    LODBlockCloud built;
    ZubPCVisuProxy proxy(built.cloud);
    ZubPCMetaDataContainer* positions = built.cloud.GetStaticContainer("DEF_POSITION");
    ASSERT_NE(positions, nullptr);
    const char extended[6] = {1, 2, 3, 4, 5, 6};
    positions->SetExtendedData(extended, sizeof(extended));
    ASSERT_EQ(positions->GetExtendedSize(), sizeof(extended));
    char out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(proxy.GetExtendedData("DEF_POSITION", out, 5), ZUBPCOPERATOR_E_INVALID_PARAMETER);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(proxy.GetExtendedData("DEF_POSITION", out, 6), S_OK);
    EXPECT_EQ(std::memcmp(out, extended, 6), 0);
    EXPECT_EQ(out[6], 9);
    std::memset(out, 9, sizeof(out));
    EXPECT_EQ(proxy.GetExtendedData("DEF_POSITION", out), S_OK);
    EXPECT_EQ(std::memcmp(out, extended, 6), 0);
    EXPECT_EQ(out[6], 9);
}

TEST(VisuProxy, BlockDimensionOnlyOnABlockCloud) {
    ZubBlockCloud block;
    ZubPCVisuProxy onBlock(block);
    EXPECT_EQ(onBlock.SetBlockDimension(1.5f, 2.0f, 0.1f), S_OK);
    double x = 0, y = 0, z = 0;
    block.GetBlockDimension(x, y, z);
    EXPECT_EQ(x, 1.5);
    EXPECT_EQ(y, 2.0);
    EXPECT_EQ(z, static_cast<double>(0.1f));

    ZubPointCloud plain(0);
    ZubPCVisuProxy onPlain(plain);
    EXPECT_EQ(onPlain.SetBlockDimension(1, 2, 3), ZUBPCIMPL_E_NOT_A_BLOCKCLOUD);
    EXPECT_EQ(onPlain.GetBlockCloud(), nullptr);
}

// The LOD nodes reach the client in index order with the LOD node cache's own codes, depths, boxes
// and points; a traversal without names does the same.
TEST(VisuProxy, SendsEveryLODNodeInIndexOrder) {
    LODBlockCloud built;
    ZubPCVisuProxy proxy(built.cloud);
    const uint32_t count = built.lodNodes->GetLODCount();
    ASSERT_GT(count, 3u);
    for (const bool throughTraverse : {false, true}) {
        RecordingClient client;
        if (throughTraverse) {
            ASSERT_EQ(proxy.Traverse(&client, {}, {}, zubpc::BREADTH_FIRST), S_OK);
            EXPECT_EQ(proxy.GetTraverser(), nullptr);
        } else {
            ASSERT_EQ(proxy.SendLODNodes(&client), S_OK);
        }
        ASSERT_EQ(client.lod.size(), count);
        EXPECT_EQ(client.Count("OnLODNode"), client.calls.size());
        for (uint32_t i = 0; i < count; ++i) {
            const RecordingClient::Received& r = client.lod[i];
            EXPECT_EQ(r.id, i);
            uint64_t code = 0;
            int32_t depth = 0;
            ASSERT_EQ(built.lodNodes->GetLODNodeMortonAndDepth(i, code, depth), S_OK);
            EXPECT_EQ(r.info.code, code);
            EXPECT_EQ(r.info.depth, static_cast<uint64_t>(static_cast<int64_t>(depth)));
            double min[3], max[3];
            ASSERT_EQ(built.lodNodes->GetLODNodeBoundingBox(i, min, max), S_OK);
            EXPECT_EQ(std::memcmp(r.info.min, min, sizeof(min)), 0);
            EXPECT_EQ(std::memcmp(r.info.max, max, sizeof(max)), 0);
            uint32_t points = 0;
            std::vector<uint8_t> expected;
            ASSERT_EQ(built.lodNodes->GetLODNodePositionAndColor(i, points, expected), S_OK);
            EXPECT_EQ(r.count, points);
            EXPECT_EQ(r.stride, built.lodNodes->GetPointSize());
            ASSERT_EQ(r.records.size(), expected.size());
            EXPECT_EQ(std::memcmp(r.records.data(), expected.data(), expected.size()), 0);
        }
    }
}

TEST(VisuProxy, SendStopsAtTheClientsFirstFailure) {
    LODBlockCloud built;
    ZubPCVisuProxy proxy(built.cloud);
    RecordingClient client;
    client.lodHook = [](uint32_t index, const ZubPCVisuClient::NodeData&) { return index == 2 ? E_FAIL : S_OK; };
    EXPECT_EQ(proxy.SendLODNodes(&client), E_FAIL);
    EXPECT_EQ(client.lod.size(), 3u);
}

// A client that calls back into the cloud from its callbacks: no lock of the cloud is held while
// it runs. A deadlock would hang the walk, so it runs beside a watchdog.
TEST(VisuProxy, ClientCallingBackIntoTheCloudDoesNotDeadlock) {
    LODBlockCloud built;
    ZubPCVisuProxy proxy(built.cloud);
    RecordingClient client;
    uint32_t registered = 0;
    client.lodHook = [&](uint32_t index, const ZubPCVisuClient::NodeData&) {
        EXPECT_EQ(built.cloud.GetPointCount(), 4000u);
        const std::string name = "VISU_MARK_" + std::to_string(index % 2);
        const HRESULT hr = built.cloud.RegisterVolatileMetaData(name.c_str(), 1, nullptr);
        if (SUCCEEDED(hr)) ++registered;
        EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
        std::list<std::string> names;
        proxy.GetMetaDataName(names);
        return S_OK;
    };
    auto walk = std::async(std::launch::async, [&] { return proxy.SendLODNodes(&client); });
    if (walk.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the walk deadlocked";
        std::_Exit(1);
    }
    EXPECT_EQ(walk.get(), S_OK);
    EXPECT_EQ(client.lod.size(), built.lodNodes->GetLODCount());
    EXPECT_EQ(registered, client.lod.size());
}

// During a traversal the walk holds the cloud for its whole length; what a client reads of the
// cloud and of the proxy from its node callbacks is answered without waiting for it.
TEST(VisuProxy, ClientReadingTheCloudDuringATraversalDoesNotDeadlock) {
    LODBlockCloud built;
    ZubPCVisuProxy proxy(built.cloud);
    RecordingClient client;
    client.requested = {"DEF_POSITION"};
    client.displayed = {{"DEF_POSITION", true, 0}};
    int reads = 0;
    client.inCoreHook = [&] {
        EXPECT_EQ(built.cloud.GetPointCount(), 4000u);
        EXPECT_EQ(proxy.GetPointCount(), 4000u);
        EXPECT_EQ(proxy.GetTotalMetaDataSize(), 12u);
        std::list<std::string> names;
        proxy.GetMetaDataName(names);
        EXPECT_FALSE(names.empty());
        double center[3];
        EXPECT_TRUE(proxy.GetCenter(center));
        ++reads;
        return S_OK;
    };
    zubpc::TraversalConfig config;
    config.dataLoading = zubpc::REJECT_VISITED;
    auto walk = std::async(std::launch::async,
                           [&] { return proxy.Traverse(&client, {"DEF_POSITION"}, config, zubpc::BREADTH_FIRST); });
    if (walk.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the walk deadlocked";
        std::_Exit(1);
    }
    EXPECT_TRUE(SUCCEEDED(walk.get()));
    EXPECT_GT(reads, 0);
}

// A client that rebuilds the levels of detail from its callback: the walk follows the LOD nodes as
// they are at each step and never reads past them.
TEST(VisuProxy, SendFollowsLODNodesRebuiltByTheClient) {
    LODBlockCloud built;
    ZubPCVisuProxy proxy(built.cloud);
    RecordingClient client;
    client.lodHook = [&](uint32_t index, const ZubPCVisuClient::NodeData&) {
        if (index != 1) return S_OK;
        built.impl->GetSettings().SetMaxLODNodePoints(1000);
        return built.impl->BuildLOD(true, false);
    };
    EXPECT_EQ(proxy.SendLODNodes(&client), S_OK);
    ZubPCLODNodeCache* now = built.impl->GetLODNodeCache();
    ASSERT_NE(now, nullptr);
    ASSERT_TRUE(SUCCEEDED(now->WaitUntilReady()));
    EXPECT_EQ(client.lod.size(), std::max<size_t>(2, now->GetLODCount()));
}

TEST(VisuProxy, TraversalMakesOneTraverserAndResetsTheClientOnce) {
    LODBlockCloud built;
    ZubPCVisuProxy proxy(built.cloud);
    RecordingClient client;
    client.requested = {"DEF_POSITION"};
    client.displayed = {{"DEF_POSITION", false, 0}};
    zubpc::TraversalConfig config;
    config.dataLoading = zubpc::REJECT_VISITED;
    ASSERT_TRUE(SUCCEEDED(proxy.Traverse(&client, {"DEF_POSITION"}, config, zubpc::BREADTH_FIRST)));
    ZubPCVisuTraverser* traverser = proxy.GetTraverser();
    ASSERT_NE(traverser, nullptr);
    EXPECT_EQ(client.resets, (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_EQ(client.calls.front(), "Reset");
    // The walk's layout, now answered by the traverser.
    EXPECT_EQ(proxy.GetMetaDataSize("DEF_POSITION"), 12u);
    EXPECT_EQ(proxy.GetMetaDataOffset("DEF_POSITION"), 0u);
    EXPECT_EQ(proxy.GetTotalMetaDataSize(), 12u);
    // Every point reached the client in core, 12 bytes a record.
    uint64_t points = 0;
    for (const auto& r : client.inCore) {
        EXPECT_EQ(r.stride, 12u);
        EXPECT_EQ(r.records.size(), uint64_t{r.count} * 12);
        points += r.count;
    }
    EXPECT_EQ(points, 4000u);
    // The in-memory layout was given once, as the displayed list describes it.
    EXPECT_EQ(client.Count("SetCacheLayout"), 1u);
    EXPECT_FALSE(client.listsDiffer);
    EXPECT_EQ(client.packedStride, 12u);
    EXPECT_TRUE(client.cacheComplete);
    EXPECT_EQ(client.displayed[0].size, 12u);
    // The LOD refresh: the unloaded nodes, then the LOD layout over a copy of the displayed list.
    EXPECT_EQ(client.Count("OnUnloadedLODNodes"), 1u);
    EXPECT_EQ(client.unloaded.size(), built.lodNodes->GetLODCount());
    EXPECT_EQ(client.Count("SetLODLayout"), 1u);
    ASSERT_EQ(client.lodMetadata.size(), 1u);
    EXPECT_EQ(client.lodMetadata[0].name, "DEF_POSITION");
    EXPECT_TRUE(client.lodComplete);

    // A second walk with another client: the same traverser, no new Reset, the new client called.
    RecordingClient second;
    second.requested = {"DEF_POSITION"};
    second.displayed = client.displayed;
    ASSERT_TRUE(SUCCEEDED(proxy.Traverse(&second, {"DEF_POSITION"}, config, zubpc::BREADTH_FIRST)));
    EXPECT_EQ(proxy.GetTraverser(), traverser);
    EXPECT_EQ(client.resets.size(), 1u);
    EXPECT_TRUE(second.resets.empty());
    EXPECT_FALSE(second.inCore.empty());
    // The same names as the cache holds: no refresh reaches the client.
    EXPECT_EQ(second.Count("OnUnloadedLODNodes"), 0u);
    EXPECT_EQ(second.Count("SetLODLayout"), 0u);
    // After ResetTraversal the in-memory layout is given again.
    EXPECT_EQ(second.Count("SetCacheLayout"), 0u);
    proxy.ResetTraversal();
    ASSERT_TRUE(SUCCEEDED(proxy.Traverse(&second, {"DEF_POSITION"}, config, zubpc::BREADTH_FIRST)));
    EXPECT_EQ(second.Count("SetCacheLayout"), 1u);

    // ResetLODCache keeps the traverser; BuildLOD (levels of detail present: nothing built) drops it.
    EXPECT_EQ(proxy.ResetLODCache(), S_OK);
    EXPECT_EQ(proxy.GetTraverser(), traverser);
    bool called = false;
    EXPECT_EQ(proxy.BuildLOD([&called] { called = true; }), S_OK);
    EXPECT_FALSE(called);
    EXPECT_EQ(proxy.GetTraverser(), nullptr);
    EXPECT_EQ(proxy.GetMetaDataSize("DEF_POSITION"), 0u);
}

// Out-of-core walks served from the LOD cache while its worker loads the entries: the entries the
// client receives are the cache's, and TSan sees the walk and the worker apart.
TEST(VisuProxy, WalksWhileTheLODWorkerLoads) {
    // The viewer's loop: the traverser answers which nodes are loadable, and the nodes above the
    // loadable ones are reported out of core.
    setenv(ZubBlockCloud::kMaxBlockVariable, "1", 1);
    LODBlockCloud built;
    unsetenv(ZubBlockCloud::kMaxBlockVariable);
    ASSERT_TRUE(built.impl->IsBlockCloud());
    ZubPCVisuProxy proxy(built.cloud);
    RecordingClient client;
    client.requested = {"DEF_POSITION"};
    client.displayed = {{"DEF_POSITION", true, 0}};
    zubpc::TraversalConfig config;
    config.dataLoading = zubpc::REPORT_OUT_OF_CORE;
    config.asynchronous = 1;
    for (int round = 0; round < 30; ++round) {
        if (round % 10 == 9) {
            ASSERT_EQ(proxy.ResetLODCache(), S_OK);
        }
        const HRESULT hr = proxy.Traverse(&client, {"DEF_POSITION"}, config, zubpc::BREADTH_FIRST);
        ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    }
    ZubPCLODCache* cache = built.Cache();
    ASSERT_EQ(cache->Wait(), S_OK);
    // On a busy machine the worker may not have loaded an entry during the walks above; once it has
    // caught up, a walk is served from the cache.
    ASSERT_TRUE(SUCCEEDED(proxy.Traverse(&client, {"DEF_POSITION"}, config, zubpc::BREADTH_FIRST)));
    // Nodes out of core were served from the cache, and the leaves not yet loaded were reported.
    EXPECT_FALSE(client.lod.empty());
    EXPECT_GT(client.Count("OnUnloadedLODNodes"), 0u);
    for (const auto& r : client.lod) {
        EXPECT_EQ(r.stride, 12u);
        EXPECT_EQ(r.records.size(), uint64_t{r.count} * 12);
    }
    ASSERT_EQ(proxy.ResetLODCache(), S_OK);
}

}  // namespace
