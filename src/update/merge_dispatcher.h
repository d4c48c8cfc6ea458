#pragma once
// The merge of a new scan into an existing cloud, cell by cell of the update overlay: a double
// dispatch whose main side is the existing cloud and whose other side is the new scan, driven by
// its own walk over the overlay. Each cluster carries the overlay cell's existing node and the new
// nodes near it; the dispatcher selects the old points that stay and the new points that enter,
// and a cell that changes is written, in Morton order, to the worker's interleaved stream.
#include <cstdint>
#include <vector>

#include "builder/morton.h"
#include "cloud/double_dispatcher.h"
#include "cloud/metadata_mapping.h"
#include "cloud/traversal_config.h"
#include "update/interleaved_writer.h"
#include "update/merge_node_writer.h"
#include "update/update_overlay.h"

class ZubPCUpdaterObserver;
namespace zubpc {
class UpdateConfig;
}

template <typename T>
class ZUBPC_API ZubPCUpdMergeDispatcher : public ZubPCDoubleDispatcher {
public:
    using Functor = morton::MortonFunctorWithSeed<uint64_t, T>;

    explicit ZubPCUpdMergeDispatcher(const zubpc::UpdateConfig& config);
    ~ZubPCUpdMergeDispatcher() override;

    // Runs the merge dispatch; `written` receives the overlay nodes that were rewritten. `layout`
    // is the updater's full record, which every written record has; `mapping` maps the existing
    // layout (its source) onto the new scan's.
    HRESULT Run(ZubPointCloudImpl& existing, const Functor& functor, const zubpc::upd::MergeLayout& layout,
                ZubPCUpdOverlay& overlay, ZubPointCloudImpl& scan, ZubPCUpdInterleavedWriters& writers,
                std::vector<ZubPCUpdOverlayNode*>& written, const ZubPCMetaDataMapping& mapping,
                ZubPCUpdaterObserver* observer);

    void RestartTraversal() override;
    bool TraversalEnd() override;
    HRESULT DescendThroughHierarchy() override;
    void Pop() override;
    HRESULT LoadableNodeCluster(const ZubPCNodeCluster& cluster, int& loadable) override;
    void RequeueCurrentNodeCluster() override;
    ZubPCNodeCluster GetCurrentNodeCluster() override;
    using ZubPCDoubleDispatcher::ClusterDispatch;
    // S_FALSE when the cluster was handled.
    HRESULT ClusterDispatch(ZubPCNodeCluster& cluster, Batch batch, Batch other) override;
    HRESULT PhantomOthNodePairIntersection(const double (&min)[3], const double (&max)[3],
                                           const ZubPointCloudNode& node, zubpc::eNeighbours mask,
                                           float threshold) override;
    HRESULT InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig& config,
                                        const zubpc::TraversalConfig& traversal) override;
    HRESULT BuildRootExtendedData(ZubPCNodeCluster& cluster) override;
    HRESULT BuildChildExtendedData(ZubPCNodeCluster& child, const ZubPCNodeCluster& parent) override;

    // The cluster of the overlay node in `octant` below `parent`'s node (-1: that node itself);
    // false when there is none to dispatch.
    bool MakeChildCluster(const ZubPCNodeCluster& parent, int octant, ZubPCNodeCluster& out);
    const zubpc::DoubleDispatcherConfig& GetConfiguration() const { return Configuration; }

private:
    using NewEntries = std::vector<zubpc::upd::NewNodeRecords>;
    struct OldSide {
        ZubPointCloudNode node;
        const char* records = nullptr;
        bool sliced = false;
    };

    HRESULT CutExisting(const ZubPCNodeCluster& cluster, const Batch& batch, OldSide& old) const;
    HRESULT CollectNewNodes(uint64_t code, int depth, const Batch& other, NewEntries& out) const;
    // `paired`: every new node of the cluster, also those of neighbouring cells.
    HRESULT SelectKept(const ZubPCNodeCluster& cluster, const OldSide& old, const NewEntries& paired,
                       std::vector<uint32_t>& kept) const;
    HRESULT SelectKeptByOverlap(const OldSide& old, const NewEntries& entries,
                                const std::vector<std::vector<uint32_t>>& near, std::vector<uint32_t>& kept) const;
    HRESULT WriteNode(ZubPCUpdOverlayNode& x, const OldSide& old, std::vector<uint32_t> kept, NewEntries entries);
    HRESULT RefreshSliceNode(ZubPCUpdOverlayNode& x, const OldSide& old) const;
    void CellBox(uint64_t code, int depth, double (&min)[3], double (&max)[3]) const;
    ZubPointCloudNode CacheNode(const ZubNodeCache* cache, uint64_t index) const;
    HRESULT ConfigureRun(uint32_t scanType);

    uint32_t MainRecordStride = 0, MainPositionOffset = 0, MainColorOffset = 0, PruningOffset = 0;
    uint32_t OtherRecordStride = 0, OtherPositionOffset = 0, OtherOverlapOffset = 0;
    float DeltaProximity = 0, DeltaBDProximity = 0, DeltaProximitySq = 0, DeltaBDProximitySq = 0;
    ZubPCMetaDataMapping Mapping;
    std::vector<ZubPCUpdInterleavedWriter::Field> Fields;  // the mapping with sizes, for the writers
    ZubPCUpdInterleavedWriters* Writers = nullptr;
    Functor FunctorT;
    ZubPCUpdOverlay* Overlay = nullptr;
    ZubPCUpdOverlayNode* OverlayRoot = nullptr;
    uint64_t ExistingSeedCode = 0;
    int32_t ExistingSeedLevel = 0;
    ZubPCUpdaterObserver* Observer = nullptr;
    ZubPCIDataRepository* Repository = nullptr;
    std::vector<ZubPCNodeCluster> Pending, Requeued;  // Pending is used as a stack
    zubpc::DoubleDispatcherConfig Configuration;
    ZubPCNodeCluster Current;
    ZubPointCloudImpl* ExistingCloud = nullptr;
    ZubPointCloudImpl* NewCloud = nullptr;
    const zubpc::UpdateConfig* UpdateConfig;
    zubpc::upd::MergeLayout UpdaterLayout;
};

extern template class ZubPCUpdMergeDispatcher<float>;
extern template class ZubPCUpdMergeDispatcher<double>;
