#pragma once
// The host viewer's callback interface. The viewer implements it and hands it to the
// visualisation proxy; the library only calls it, in the slot order below, which the viewer's
// binary relies on. The library never deletes a client.
#include <cstdint>
#include <string>
#include <vector>

#include "core/zubpc_export.h"
#include "host/hresult.h"

class ZUBPC_API ZubPCVisuClient {
public:
    // A node's box, Morton code and depth (a depth of -1, the root, arrives sign-extended).
    struct NodeInfo {
        double min[3] = {0, 0, 0};
        double max[3] = {0, 0, 0};
        uint64_t code = 0;
        uint64_t depth = 0;
    };
    // Records handed over for the duration of one call: `stride` is the total metadata size for an
    // in-memory node, the LOD point size for a level-of-detail node.
    struct NodeData {
        const char* records = nullptr;
        uint32_t pointCount = 0;
        uint32_t stride = 0;
    };
    // One displayed metadata. The viewer fills the name, the keep-native-size flag and the
    // conversion kind (0 none; any other value converts to 4 bytes); the library fills where the
    // metadata lies in its records (source offset) and in the viewer's packed layout.
    struct MetadataDescriptor {
        std::string name;
        bool keepNativeSize = false;
        uint32_t conversion = 0;
        uint32_t sourceOffset = 0;
        uint32_t packedOffset = 0;
        uint32_t size = 0;
    };
    using MetadataList = std::vector<MetadataDescriptor>;

    virtual HRESULT NodeIntersection(const NodeInfo& node) = 0;
    // An E_ABORT answer stops the walk.
    virtual HRESULT LoadableNode(const NodeInfo& node, double coverageRadius, int* loadable) = 0;
    virtual HRESULT OnLODNode(uint32_t lodIndex, const NodeData& data, const NodeInfo& node) = 0;
    virtual HRESULT OnInCoreNode(uint64_t nodeId, const NodeData& data, const NodeInfo& node) = 0;
    virtual HRESULT OnInCoreNodeEdit(uint64_t nodeId, const NodeData& data, const NodeInfo& node) = 0;
    virtual HRESULT DiscardNode(const NodeInfo& node) = 0;
    virtual HRESULT DiscardFiltering(uint64_t nodeId, uint32_t pointCount, bool dirty) = 0;
    // Called with (0, 0) once, when a traverser is made for the client.
    virtual void Reset(int first, int second) = 0;
    virtual void SetCacheLayout(bool listsDiffer, uint32_t packedStride, bool complete) = 0;
    virtual void SetLODLayout(bool needsConversion, bool complete) = 0;
    // The viewer's own slot; the library never calls it.
    virtual void ViewerReserved() {}
    virtual void OnLODNotReady() = 0;
    virtual void OnUnloadedLODNodes(const std::vector<uint32_t>& lodIndices) = 0;
    virtual HRESULT OnLODLeaf(uint32_t lodIndex) = 0;
    virtual std::vector<std::string> GetRequestedMetadata() = 0;
    virtual MetadataList& GetDisplayedMetadata() = 0;
    virtual MetadataList& GetLODMetadata() = 0;

protected:
    // Not virtual, so the slots above keep their places; the viewer owns and deletes its client.
    ~ZubPCVisuClient() = default;
};
