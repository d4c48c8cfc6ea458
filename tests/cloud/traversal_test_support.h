#pragma once
// A hand-made octree that walks can run over (it answers its coordinate system and siblings), and
// traversers and dispatchers that record what a walk hands them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "cloud/double_dispatcher.h"
#include "cloud/fake_octree_cloud.h"
#include "cloud/traverser.h"
#include "core/metadata_containers.h"

namespace ttest {

// A fake octree with single-precision positions registered, whose nodes know their siblings.
class WalkCloud : public qtest::FakeOctreeCloud {
public:
    WalkCloud() {
        auto positions = std::make_unique<ZubPCStaticPositionsContainer>(nullptr);
        ZubPCStaticPositionsContainerChunkHeader header;
        header.dataSize = 12;
        header.coordinateSystem = zubpc::SINGLE_PRECISION;
        header.nameLength = 12;
        positions->Load(header, "DEF_POSITION", nullptr);
        EXPECT_EQ(AddMetaDataContainer(std::move(positions), true), S_OK);
    }
    bool GetSiblingNodes(uint64_t id, ZubPointCloudNode (&siblings)[7]) const override {
        if (id >= nodes.size() || nodes[id].parent == ~uint64_t{0}) return false;
        int k = 0;
        for (uint64_t child : nodes[nodes[id].parent].children)
            if (child != id) siblings[k++] = GetNode(child);
        return true;
    }
    bool IsNodeSlice(uint64_t id) const override { return id < slices.size() && slices[id]; }
    std::vector<bool> slices;
};

// Records the nodes handed to it; every callback answers what the test sets.
class RecordingTraverser : public ZubPCTraverser {
public:
    HRESULT OnInCoreNode(const char* data, const ZubPointCloudNode& node) override {
        inCore.push_back(node);
        if (onInCore) return onInCore(data, node);
        return S_OK;
    }
    HRESULT OnOutOfCoreNode(const ZubPointCloudNode& node) override {
        outOfCore.push_back(node);
        return outOfCoreAnswer;
    }
    HRESULT OnInCoreNodeEdit(char* data, const ZubPointCloudNode& node) override {
        ++edits;
        return onEdit ? onEdit(data, node) : S_FALSE;
    }
    HRESULT OnDirtyNode(const char*, const ZubPointCloudNode& node) override {
        dirty.push_back(node);
        return dirtyAnswer;
    }
    HRESULT InitTraversal(const zubpc::TraversalConfig&) override {
        ++initTraversals;
        return S_OK;
    }
    void InitializeCache() override { ++cacheInitialisations; }

    std::vector<ZubPointCloudNode> inCore, outOfCore, dirty;
    std::function<HRESULT(const char*, const ZubPointCloudNode&)> onInCore;
    std::function<HRESULT(char*, const ZubPointCloudNode&)> onEdit;
    HRESULT outOfCoreAnswer = S_OK;
    HRESULT dirtyAnswer = S_FALSE;
    int edits = 0;
    int initTraversals = 0;
    int cacheInitialisations = 0;
};

// A dispatcher whose pair test and discard answer as the test says.
class PairingDispatcher : public ZubPCDispatcher {
public:
    HRESULT Dispatch(Batch) override { return S_FALSE; }
    HRESULT NodePairIntersection(const ZubPointCloudNode& a, const ZubPointCloudNode& b, zubpc::eNeighbours,
                                 float) override {
        return pair ? pair(a, b) : S_FALSE;
    }
    bool DiscardNodeCluster(const ZubPCNodeCluster& cluster) override { return discard && discard(cluster); }

    std::function<HRESULT(const ZubPointCloudNode&, const ZubPointCloudNode&)> pair;
    std::function<bool(const ZubPCNodeCluster&)> discard;
};

}  // namespace ttest
