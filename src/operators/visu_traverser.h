#pragma once
// The traverser the visualisation proxy runs over a block cloud for the host's viewer. It turns
// each callback of the walk into a call on the viewer's client, serves the nodes that are not in
// memory from the LOD cache, refreshes that cache for the displayed metadata when a walk begins,
// and tells the viewer where each displayed metadata lies in the records it receives.
#include <cstdint>
#include <vector>

#include "cloud/traverser.h"
#include "core/zubpc_export.h"
#include "operators/visu_client.h"

class ZubPointCloudImpl;
class ZubPCLODCache;
class ZubPCLODNodeCache;

class ZUBPC_API ZubPCVisuTraverser : public ZubPCTraverser {
public:
    // Calls the client's Reset (0, 0). Neither is owned.
    ZubPCVisuTraverser(ZubPCVisuClient& client, ZubPointCloudImpl& implementation);
    ~ZubPCVisuTraverser() override;

    // A node of more than 2^32 - 1 points answers ZUBPCOPERATOR_E_INVALID_NODE: the client's record
    // counts are 32-bit.
    HRESULT OnInCoreNode(const char* data, const ZubPointCloudNode& node) override;
    // The node's LOD points from the LOD cache, held until the client returns.
    HRESULT OnOutOfCoreNode(const ZubPointCloudNode& node) override;
    HRESULT OnInCoreNodeEdit(char* data, const ZubPointCloudNode& node) override;
    HRESULT NodeIntersection(const ZubPointCloudNode& node) override;
    HRESULT LoadableNode(const ZubPointCloudNode& node, int& loadable) override;
    // True when the client answers anything but S_OK.
    bool DiscardNode(const ZubPointCloudNode& node) override;
    // The LOD cache's refresh; S_FALSE when the cache is busy elsewhere, suspended or current.
    HRESULT InitTraversal(const zubpc::TraversalConfig& config) override;
    // True when the client answers anything but S_OK; a node too large for the client's count is
    // filtered without asking.
    bool DiscardFiltering(const ZubPointCloudNode& node, bool dirty) override;
    void InitializeCache() override;

    // The client of the next walks (the proxy's caller may change from walk to walk).
    void SetClient(ZubPCVisuClient& client) { m_client = &client; }
    ZubPCVisuClient* GetClient() const { return m_client; }

    // Fills the descriptors against a record layout, in order: where each metadata lies in the
    // records and in the client's packed layout. Stops at the first name the layout lacks.
    struct LayoutResult {
        uint32_t packedStride = 0;
        bool complete = true;
        bool needsConversion = false;
    };
    static LayoutResult FillDescriptors(ZubPCVisuClient::MetadataList& list, const ZubPCMetaDataInfo& layout);

private:
    static ZubPCVisuClient::NodeInfo MakeNodeInfo(const ZubPointCloudNode& node);
    HRESULT RefreshLODCache(ZubPCLODCache& cache, ZubPCLODNodeCache& lodNodes);
    void SetClientLODLayout(ZubPCLODCache& cache);

    ZubPointCloudImpl* m_implementation;  // not owned
    ZubPCVisuClient* m_client;            // not owned
};
