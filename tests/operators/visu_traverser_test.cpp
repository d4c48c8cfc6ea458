// The visualisation traverser's callbacks called directly: the client calls they turn into, the
// LOD cache's refresh and its refusals, LOD points for nodes out of core, and the descriptor layout.
#include "operators/visu_traverser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "cloud/traversal_engine_access.h"
#include "core/metadata_info.h"
#include "core/result_codes.h"
#include "operators/batch_test_support.h"
#include "operators/visu_test_support.h"

namespace {

using visutest::LODBlockCloud;
using visutest::RecordingClient;
using Descriptor = ZubPCVisuClient::MetadataDescriptor;

// Offsets follow from the order of registration: a column starts where the sizes before it add up
// to.
ZubPCMetaDataInfo Layout(const std::vector<std::pair<const char*, uint32_t>>& columns) {
    ZubPCMetaDataInfo layout;
    for (const auto& [name, size] : columns) EXPECT_EQ(layout.RegisterMetaData(name, size), S_OK);
    return layout;
}

TEST(VisuTraverser, DescriptorLayout) {
    const ZubPCMetaDataInfo layout = Layout({{"DEF_POSITION", 24}, {"DEF_COLOR", 4}, {"I", 2}, {"F", 12}});
    struct Case {
        const char* what;
        std::vector<Descriptor> in;
        // per descriptor: source offset, packed offset, size
        std::vector<std::array<uint32_t, 3>> filled;
        uint32_t stride;
        bool complete;
        bool needsConversion;
    };
    const std::vector<Case> cases = {
        {"native sizes kept", {{"DEF_COLOR", true, 0}, {"I", true, 0}}, {{{24, 0, 4}}, {{28, 4, 2}}}, 6, true, false},
        {"packed as 12 bytes", {{"DEF_COLOR", false, 0}, {"F", false, 0}}, {{{24, 0, 4}}, {{30, 12, 12}}}, 24, true, false},
        {"three doubles need a conversion", {{"DEF_POSITION", false, 0}}, {{{0, 0, 24}}}, 12, true, true},
        {"three doubles kept native", {{"DEF_POSITION", true, 0}}, {{{0, 0, 24}}}, 24, true, false},
        {"kind 6 converts to 4 bytes alone", {{"I", true, 6}}, {{{28, 0, 4}}}, 4, true, false},
        {"another kind needs a conversion", {{"I", true, 3}, {"DEF_COLOR", true, 0}}, {{{28, 0, 4}}, {{24, 4, 4}}}, 8,
         true, true},
        {"a converted element packed", {{"DEF_POSITION", false, 1}}, {{{0, 0, 4}}}, 12, true, true},
        {"a missing name stops the walk", {{"DEF_COLOR", true, 0}, {"NOT_THERE", true, 0}, {"I", true, 0}},
         {{{24, 0, 4}}}, 4, false, false},
        {"nothing displayed", {}, {}, 0, true, false},
    };
    for (const Case& c : cases) {
        // FillDescriptors writes into the list it is given, so it works on a copy of the constant
        // case.
        std::vector<Descriptor> list = c.in;
        const ZubPCVisuTraverser::LayoutResult r = ZubPCVisuTraverser::FillDescriptors(list, layout);
        EXPECT_EQ(r.packedStride, c.stride) << c.what;
        EXPECT_EQ(r.complete, c.complete) << c.what;
        EXPECT_EQ(r.needsConversion, c.needsConversion) << c.what;
        // Runs over the expected entries, not the whole list: in the missing-name case one of
        // three descriptors is filled and the stride stops at 4.
        for (size_t i = 0; i < c.filled.size(); ++i) {
            EXPECT_EQ(list[i].sourceOffset, c.filled[i][0]) << c.what << " " << i;
            EXPECT_EQ(list[i].packedOffset, c.filled[i][1]) << c.what << " " << i;
            EXPECT_EQ(list[i].size, c.filled[i][2]) << c.what << " " << i;
        }
        // Descriptors after the missing one are left as they were.
        for (size_t i = c.filled.size(); i < list.size(); ++i) EXPECT_EQ(list[i].size, 0u) << c.what;
    }
}

TEST(VisuTraverser, ConstructionResetsTheClientOnce) {
    optest::NodeOwner owner;
    RecordingClient client;
    ZubPCVisuTraverser traverser(client, owner);
    // This call from the constructor is why the other tests clear calls before they check
    // anything.
    EXPECT_EQ(client.calls, std::vector<std::string>{"Reset"});
    EXPECT_EQ(client.resets, (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_EQ(traverser.GetClient(), &client);
}

// Counts the client cannot hold are refused before the client sees the node.
TEST(VisuTraverser, NodesTooLargeForTheClientsCount) {
    optest::NodeOwner owner;
    RecordingClient client;
    ZubPCVisuTraverser traverser(client, owner);
    client.calls.clear();
    char record[12] = {};
    // 2^32 is one more than a uint32_t can hold, while 0xFFFFFFFF below is the largest count that
    // still fits, so the pair pins the limit from both sides.
    const ZubPointCloudNode huge = owner.Node(3, uint64_t{1} << 32);
    const ZubPointCloudNode largest = owner.Node(4, 0xFFFFFFFFull);
    EXPECT_EQ(traverser.OnInCoreNode(record, huge), ZUBPCOPERATOR_E_INVALID_NODE);
    EXPECT_EQ(traverser.OnInCoreNodeEdit(record, huge), ZUBPCOPERATOR_E_INVALID_NODE);
    // The bool result cannot carry an error code, so here a refusal shows as false together with
    // the client not being called.
    EXPECT_FALSE(traverser.DiscardFiltering(huge, true));
    EXPECT_TRUE(client.calls.empty());
    // The client copies pointCount * stride bytes and record has 12, so this relies on a traverser
    // without a layout passing null records or a stride of 0.
    EXPECT_EQ(traverser.OnInCoreNode(record, largest), S_OK);
    ASSERT_EQ(client.inCore.size(), 0u + 1);
    EXPECT_EQ(client.inCore[0].id, 4u);
    EXPECT_EQ(client.inCore[0].count, 0xFFFFFFFFu);
}

TEST(VisuTraverser, MissingCachesAreRefused) {
    // Declared before the cloud so that the directory is removed after the cloud has been
    // destroyed.
    zubtest::TempDir dir;
    ZubBlockCloud empty;
    ASSERT_EQ(empty.AttachLocalDataRepository(JexUnicodeString(dir.path().string())), S_FALSE);
    RecordingClient client;
    ZubPCVisuTraverser traverser(client, *empty.GetImpl());
    client.calls.clear();
    int loadable = 0;
    const ZubPointCloudNode node;
    // The LOD cache and the LOD node cache have separate error codes: the first two callbacks
    // report the former missing, LoadableNode the latter.
    EXPECT_EQ(traverser.InitTraversal({}), ZUBPCLOD_E_NO_LOD_CACHE);
    EXPECT_EQ(traverser.OnOutOfCoreNode(node), ZUBPCLOD_E_NO_LOD_CACHE);
    EXPECT_EQ(traverser.LoadableNode(node, loadable), ZUBPCOPERATOR_E_NO_LOD_NODE_CACHE);
    EXPECT_TRUE(client.calls.empty());
}

// Connects a recording client to a traverser over a cloud with a finished LOD build. The LOD cache
// starts without a metadata list, so a test has to refresh it or process it by hand before points
// can arrive.
class VisuTraverserOnCloud : public ::testing::Test {
protected:
    void SetUp() override {
        // Also covers a null impl, which Cache() would dereference: lodNodes is set only after
        // impl has been found. A failed assertion here skips the test body, but TearDown still
        // runs.
        ASSERT_NE(built.lodNodes, nullptr);
        cache = built.Cache();
        ASSERT_NE(cache, nullptr);
        traverser = std::make_unique<ZubPCVisuTraverser>(client, *built.impl);
        traverser->RequestData("DEF_POSITION", zubpc::STREAM_SHARED_READER);
        client.displayed = {{"DEF_POSITION", true, 0}};
        // Drops the Reset recorded during construction, so tests see just the calls they cause.
        client.calls.clear();
    }
    void TearDown() override {
        // The cache is null when SetUp gave up early. Otherwise loading may still be running, and
        // it has to be stopped and waited for before the members it uses are destroyed.
        if (cache) {
            cache->Abort();
            cache->Wait();
        }
    }
    // A node of the octree with a LOD node, and a node whose code no LOD node has.
    bool FindNodes(ZubPointCloudNode& withLOD, ZubPointCloudNode& withoutLOD) {
        withoutLOD = stranger.Node(1, 10);
        uint32_t index = 0;
        // The node comes from another owner, so its code is checked against the LOD nodes; a
        // chance match makes the search fail instead of giving a wrong premise to the test.
        if (SUCCEEDED(built.lodNodes->FindLODNode(withoutLOD.GetCode(), withoutLOD.GetDepth(), index))) return false;
        for (uint64_t id = 0; id < built.impl->GetNodeCount(); ++id) {
            withLOD = built.impl->GetNode(id);
            if (withLOD.GetClusterPoints() > 0 &&
                SUCCEEDED(built.lodNodes->FindLODNode(withLOD.GetCode(), withLOD.GetDepth(), index)))
                return true;
        }
        return false;
    }
    // S_OK means the cache was refreshed, S_FALSE that the traverser left it as it was.
    HRESULT Refresh() { return traverser->InitTraversal({}); }

    // Member order matters: the traverser refers to client and built, so it is declared last and
    // destroyed first.
    LODBlockCloud built;
    optest::NodeOwner stranger;
    ZubPCLODCache* cache = nullptr;
    RecordingClient client;
    std::unique_ptr<ZubPCVisuTraverser> traverser;
};

TEST_F(VisuTraverserOnCloud, RefreshOnceThenNothingForTheSameMetadata) {
    ASSERT_EQ(Refresh(), S_OK);
    // The whole sequence is compared, so an extra, missing or reordered client call fails the
    // test.
    const std::vector<std::string> expected = {"OnUnloadedLODNodes", "GetDisplayedMetadata", "GetLODMetadata",
                                               "GetRequestedMetadata", "SetLODLayout"};
    EXPECT_EQ(client.calls, expected);
    // Nothing has been loaded yet, so the list names as many nodes as there are LOD nodes.
    EXPECT_EQ(client.unloaded.size(), built.lodNodes->GetLODCount());
    EXPECT_TRUE(client.lodComplete);
    ASSERT_EQ(client.lodMetadata.size(), 1u);
    EXPECT_EQ(client.lodMetadata[0].size, 12u);
    // Loading has to finish first, so that the second refresh meets a complete cache with the same
    // list and has no work left.
    ASSERT_EQ(cache->Wait(), S_OK);
    client.calls.clear();
    EXPECT_EQ(Refresh(), S_FALSE);
    EXPECT_TRUE(client.calls.empty());
    EXPECT_EQ(cache->CompareMetadataList({"DEF_POSITION"}), ZubPCLODCache::kSameList);
}

TEST_F(VisuTraverserOnCloud, NoRefreshWhileTheCacheIsLockedElsewhereOrSuspended) {
    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
    // The lock is held by a second thread, and the test goes on only once locked is set, so the
    // refresh is certain to meet a taken lock.
    std::thread holder([&] {
        cache->Lock();
        locked = true;
        while (!release) std::this_thread::yield();
        cache->Unlock();
    });
    while (!locked) std::this_thread::yield();
    // The refresh has to give up instead of waiting: release is set after it returns, so a
    // blocking attempt would hang here.
    EXPECT_EQ(Refresh(), S_FALSE);
    release = true;
    // The lock is free again after the join, so the next refusal comes from the suspension alone.
    holder.join();
    cache->SetSuspended(true);
    EXPECT_EQ(Refresh(), S_FALSE);
    cache->SetSuspended(false);
    EXPECT_TRUE(client.calls.empty());
    // The cache was left untouched: the first refresh afterwards does the work.
    EXPECT_EQ(Refresh(), S_OK);
    EXPECT_EQ(client.Count("OnUnloadedLODNodes"), 1u);
}

TEST_F(VisuTraverserOnCloud, OutOfCoreNodesGetTheirLODPoints) {
    ZubPointCloudNode withLOD, withoutLOD;
    ASSERT_TRUE(FindNodes(withLOD, withoutLOD));
    // Not loaded yet: S_FALSE, or the leaf callback for the deepest LOD nodes.
    cache->SetMetadataList({"DEF_POSITION"});
    // Process sets up the cache for the new list while the points stay unloaded until StartAsync,
    // which gives the state the next checks need.
    cache->SetProcessMode(ZubPCLODCache::kProcessRebuild);
    ASSERT_EQ(cache->Process(), S_OK);
    // With a LOD depth of 6, for example, a node at depth 4 counts as a leaf: it gets OnLODLeaf
    // and S_OK, where a shallower one gets S_FALSE and no callback.
    const bool leaf = withLOD.GetDepth() + 2 == built.lodNodes->GetDepth();
    EXPECT_EQ(traverser->OnOutOfCoreNode(withLOD), leaf ? S_OK : S_FALSE);
    EXPECT_EQ(client.Count("OnLODLeaf"), leaf ? 1u : 0u);
    EXPECT_EQ(client.Count("OnLODNode"), 0u);
    // A node the LOD nodes do not know is skipped silently.
    EXPECT_EQ(traverser->OnOutOfCoreNode(withoutLOD), S_FALSE);
    ASSERT_EQ(cache->StartAsync(), S_OK);
    ASSERT_EQ(cache->Wait(), S_OK);
    client.calls.clear();
    ASSERT_EQ(traverser->OnOutOfCoreNode(withLOD), S_OK);
    ASSERT_EQ(client.lod.size(), 1u);
    uint32_t index = 0;
    ASSERT_EQ(built.lodNodes->FindLODNode(withLOD.GetCode(), withLOD.GetDepth(), index), S_OK);
    const RecordingClient::Received& r = client.lod[0];
    EXPECT_EQ(r.id, index);
    EXPECT_EQ(r.stride, 12u);
    ZubPCLODCache::Records records;
    uint32_t count = 0;
    ASSERT_EQ(cache->GetLODNodePoints(index, records, count), S_OK);
    EXPECT_EQ(r.count, count);
    ASSERT_EQ(r.records.size(), uint64_t{count} * 12);
    // An empty vector may return a null data pointer, which memcmp must not be given even for zero
    // bytes.
    if (count) {
        EXPECT_EQ(std::memcmp(r.records.data(), records->data(), r.records.size()), 0);
    }
    double min[3], max[3];
    ASSERT_EQ(built.lodNodes->GetLODNodeBoundingBox(index, min, max), S_OK);
    // Compared bit for bit: the box handed to the client is that of the LOD node, while the code
    // checked next is the octree node's.
    EXPECT_EQ(std::memcmp(r.info.min, min, sizeof(min)), 0);
    EXPECT_EQ(r.info.code, withLOD.GetCode());
}

// The client empties the cache while it holds the records it was handed: they stay readable until
// it returns (AddressSanitizer would see a read of freed records).
TEST_F(VisuTraverserOnCloud, LODPointsOutliveTheCachesResetDuringTheCallback) {
    ZubPointCloudNode withLOD, withoutLOD;
    ASSERT_TRUE(FindNodes(withLOD, withoutLOD));
    ASSERT_EQ(Refresh(), S_OK);
    ASSERT_EQ(cache->Wait(), S_OK);
    bool compared = false;
    client.lodHook = [&](uint32_t, const ZubPCVisuClient::NodeData& data) {
        // Copied before the reset, as the reference for what the handed-out buffer must still
        // contain afterwards.
        const std::vector<char> before(data.records, data.records + uint64_t{data.pointCount} * data.stride);
        cache->Lock();
        EXPECT_EQ(cache->Reset(), S_OK);
        cache->Unlock();
        uint32_t count = 0;
        ZubPCLODCache::Records gone;
        // Shows that the reset really emptied the cache; otherwise the comparison below would
        // prove nothing about lifetime.
        EXPECT_EQ(cache->GetLODNodePoints(0, gone, count), ZUBPCLOD_E_LOD_NOT_FOUND);
        EXPECT_EQ(std::memcmp(before.data(), data.records, before.size()), 0);
        compared = true;
        return S_OK;
    };
    ASSERT_EQ(traverser->OnOutOfCoreNode(withLOD), S_OK);
    // The checks sit inside the hook, so without this flag the test would pass even if the hook
    // had not run.
    EXPECT_TRUE(compared);
}

TEST_F(VisuTraverserOnCloud, LoadableNodePassesOnlyTheClientsAbort) {
    ZubPointCloudNode withLOD, withoutLOD;
    ASSERT_TRUE(FindNodes(withLOD, withoutLOD));
    int loadable = 0;
    // The qualified call bypasses the override and gives the base class's own answer, which is the
    // expected result unless the client aborts.
    const HRESULT base = traverser->ZubPCTraverser::LoadableNode(withLOD, loadable);
    struct Case {
        HRESULT client;
        HRESULT expected;
    };
    // E_FAIL is the telling case: it is an error too, yet the traverser drops it and returns the
    // base result.
    for (const Case c : {Case{E_ABORT, E_ABORT}, Case{E_FAIL, base}, Case{S_FALSE, base}, Case{S_OK, base}}) {
        client.loadableAnswer = c.client;
        client.calls.clear();
        EXPECT_EQ(traverser->LoadableNode(withLOD, loadable), c.expected) << std::hex << c.client;
        EXPECT_EQ(client.Count("LoadableNode"), 1u);
    }
    // The client is given the node's smallest coverage radius.
    uint32_t index = 0;
    ASSERT_EQ(built.lodNodes->FindLODNode(withLOD.GetCode(), withLOD.GetDepth(), index), S_OK);
    double smallest = 0, largest = 0;
    ASSERT_EQ(built.lodNodes->GetLODNodeCoverageRadii(index, smallest, largest), S_OK);
    EXPECT_EQ(client.radii.back(), smallest);
    // Without a LOD node the client is not asked.
    client.calls.clear();
    // E_ABORT would change the result if the client were asked, so both the return value and the
    // call count would reveal it.
    client.loadableAnswer = E_ABORT;
    EXPECT_EQ(traverser->LoadableNode(withoutLOD, loadable), traverser->ZubPCTraverser::LoadableNode(withoutLOD, loadable));
    EXPECT_EQ(client.Count("LoadableNode"), 0u);
}

TEST_F(VisuTraverserOnCloud, CallbacksForwardTheNode) {
    ZubPointCloudNode withLOD, withoutLOD;
    ASSERT_TRUE(FindNodes(withLOD, withoutLOD));
    EXPECT_EQ(traverser->NodeIntersection(withLOD), S_OK);
    // The client answers S_OK to both discard calls, and the traverser turns that into false,
    // meaning the node is kept.
    EXPECT_FALSE(traverser->DiscardNode(withLOD));
    EXPECT_FALSE(traverser->DiscardFiltering(withLOD, false));
    EXPECT_EQ(client.calls, (std::vector<std::string>{"NodeIntersection", "DiscardNode", "DiscardFiltering"}));
}

TEST_F(VisuTraverserOnCloud, InitializeCacheWithoutLayoutDoesNothing) {
    // No traversal metadata has been set yet, so the call returns before it reaches the client.
    traverser->InitializeCache();
    EXPECT_TRUE(client.calls.empty());
    const ZubPCMetaDataInfo layout = Layout({{"DEF_POSITION", 12}, {"DEF_COLOR", 4}});
    ZubPCTraversalEngineAccess::SetTraversalMetaData(*traverser, &layout);
    client.requested = {"DEF_COLOR"};
    // Flagged true, DEF_COLOR takes its 4 bytes; flagged false, DEF_POSITION takes 12, hence the
    // stride of 16. In the source layout DEF_COLOR follows the 12 bytes of DEF_POSITION, hence its
    // offset of 12.
    client.displayed = {{"DEF_COLOR", true, 0}, {"DEF_POSITION", false, 0}};
    traverser->InitializeCache();
    EXPECT_TRUE(client.listsDiffer);
    EXPECT_EQ(client.packedStride, 16u);
    EXPECT_TRUE(client.cacheComplete);
    EXPECT_EQ(client.displayed[0].sourceOffset, 12u);
    // Same names as displayed but in the opposite order: the comparison goes by content, so the
    // lists no longer count as different.
    client.requested = {"DEF_POSITION", "DEF_COLOR"};
    traverser->InitializeCache();
    EXPECT_FALSE(client.listsDiffer);
}

}  // namespace
