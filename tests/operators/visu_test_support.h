/*
 * Gives the traverser tests a real cloud to walk and a scripted receiver for what the walk
 * delivers. LODBlockCloud builds the cloud, runs the LOD build and waits for the LOD node cache;
 * trouble is reported as failed expectations, so impl or lodNodes can still be null once the
 * constructor returns. RecordingClient notes the name of a callback in calls, keeps the arguments
 * worth comparing, and answers from fields and hooks that a test sets beforehand. The calls list
 * keeps growing until a test clears it.
 */
#pragma once
// A block cloud built with levels of detail of many small nodes, and a viewer client that records
// every call the library makes on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "builder/lod_cache.h"
#include "builder/lod_node_cache.h"
#include "cloud/built_cloud.h"
#include "cloud/point_cloud_impl.h"
#include "cloud/versioned_cloud.h"
#include "operators/block_cloud.h"
#include "operators/visu_client.h"

namespace visutest {

struct LODBlockCloud {
    explicit LODBlockCloud(uint32_t points = 4000, unsigned seed = 7)
        : built(qtest::RandomCube(points, seed), 150), cloud(std::move(built.cloud)) {
        impl = cloud.GetImpl();
        EXPECT_NE(impl, nullptr);
        if (!impl) return;
        // Both settings go in before BuildLOD so that the build works with them.
        impl->GetSettings().SetMaxLODNodePoints(64);
        impl->GetSettings().SetLODPoints(3000);
        EXPECT_EQ(impl->BuildLOD(true, false), S_OK);
        lodNodes = impl->GetLODNodeCache();
        EXPECT_NE(lodNodes, nullptr);
        if (lodNodes) {
            EXPECT_TRUE(SUCCEEDED(lodNodes->WaitUntilReady()));
        }
    }
    // Needs a non-null impl. The pointer starts as null, so a failing call that leaves it
    // untouched gives null, which callers have to check.
    ZubPCLODCache* Cache() {
        ZubPCLODCache* cache = nullptr;
        EXPECT_EQ(impl->GetLODCache(cache), S_OK);
        return cache;
    }

    // Must stay ahead of cloud: the constructor moves built.cloud out of it, so it has to be
    // initialised first, and reverse destruction then keeps the directory alive until cloud is
    // gone.
    qtest::BuiltCloud built;  // keeps the repository directory
    ZubBlockCloud cloud;
    ZubPointCloudImpl* impl = nullptr;
    ZubPCLODNodeCache* lodNodes = nullptr;
};

class RecordingClient : public ZubPCVisuClient {
public:
    // Holds its own copy of the records, so tests can still compare them after the callback's
    // buffer is gone.
    struct Received {
        uint64_t id = 0;  // node id or LOD index
        std::vector<char> records;
        uint32_t count = 0;
        uint32_t stride = 0;
        NodeInfo info;
    };

    HRESULT NodeIntersection(const NodeInfo&) override {
        calls.push_back("NodeIntersection");
        return S_OK;
    }
    HRESULT LoadableNode(const NodeInfo& node, double radius, int* loadable) override {
        calls.push_back("LoadableNode");
        radii.push_back(radius);
        // The hook takes precedence over loadableAnswer. Without a hook, *loadable is left
        // unwritten.
        if (loadableHook) return loadableHook(loadable);
        return loadableAnswer;
    }
    HRESULT OnLODNode(uint32_t index, const NodeData& data, const NodeInfo& node) override {
        calls.push_back("OnLODNode");
        // Recorded before the hook runs, so the entry is there whatever the hook does or returns.
        lod.push_back(Copy(index, data, node));
        return lodHook ? lodHook(index, data) : S_OK;
    }
    HRESULT OnInCoreNode(uint64_t id, const NodeData& data, const NodeInfo& node) override {
        calls.push_back("OnInCoreNode");
        inCore.push_back(Copy(id, data, node));
        return inCoreHook ? inCoreHook() : S_OK;
    }
    HRESULT OnInCoreNodeEdit(uint64_t, const NodeData&, const NodeInfo&) override {
        calls.push_back("OnInCoreNodeEdit");
        return S_FALSE;
    }
    HRESULT DiscardNode(const NodeInfo&) override {
        calls.push_back("DiscardNode");
        return S_OK;
    }
    HRESULT DiscardFiltering(uint64_t, uint32_t, bool) override {
        calls.push_back("DiscardFiltering");
        return S_OK;
    }
    void Reset(int a, int b) override {
        calls.push_back("Reset");
        resets.push_back({a, b});
    }
    void SetCacheLayout(bool differ, uint32_t stride, bool done) override {
        calls.push_back("SetCacheLayout");
        listsDiffer = differ;
        packedStride = stride;
        cacheComplete = done;
    }
    void SetLODLayout(bool convert, bool done) override {
        calls.push_back("SetLODLayout");
        lodNeedsConversion = convert;
        lodComplete = done;
    }
    void OnLODNotReady() override { calls.push_back("OnLODNotReady"); }
    void OnUnloadedLODNodes(const std::vector<uint32_t>& ids) override {
        calls.push_back("OnUnloadedLODNodes");
        // Replaces the previous list instead of appending, so it shows the latest call.
        unloaded = ids;
    }
    HRESULT OnLODLeaf(uint32_t index) override {
        calls.push_back("OnLODLeaf");
        leaves.push_back(index);
        return S_OK;
    }
    std::vector<std::string> GetRequestedMetadata() override {
        calls.push_back("GetRequestedMetadata");
        return requested;
    }
    // Returned by reference: the traverser fills in sizes and offsets in this very list, and tests
    // read them back from displayed.
    MetadataList& GetDisplayedMetadata() override {
        calls.push_back("GetDisplayedMetadata");
        return displayed;
    }
    MetadataList& GetLODMetadata() override {
        calls.push_back("GetLODMetadata");
        return lodMetadata;
    }

    size_t Count(const std::string& name) const { return static_cast<size_t>(std::count(calls.begin(), calls.end(), name)); }

    std::vector<std::string> calls;
    std::vector<Received> lod;
    std::vector<Received> inCore;
    std::vector<double> radii;
    std::vector<std::pair<int, int>> resets;
    std::vector<uint32_t> unloaded;
    std::vector<uint32_t> leaves;
    std::vector<std::string> requested;
    MetadataList displayed;
    MetadataList lodMetadata;
    bool listsDiffer = false;
    uint32_t packedStride = 0;
    bool cacheComplete = false;
    bool lodNeedsConversion = false;
    bool lodComplete = false;
    HRESULT loadableAnswer = S_OK;
    std::function<HRESULT(int*)> loadableHook;
    std::function<HRESULT(uint32_t, const NodeData&)> lodHook;
    std::function<HRESULT()> inCoreHook;

private:
    static Received Copy(uint64_t id, const NodeData& data, const NodeInfo& node) {
        Received r;
        r.id = id;
        r.count = data.pointCount;
        r.stride = data.stride;
        r.info = node;
        // Widened to 64 bits first, because a 32-bit product of count and stride could wrap. With
        // null records the byte copy stays empty while count and stride are still kept.
        if (data.records) r.records.assign(data.records, data.records + uint64_t{data.pointCount} * data.stride);
        return r;
    }
};

}  // namespace visutest
