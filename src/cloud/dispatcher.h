#pragma once
// The base of node operators that a dispatch runs in parallel. Where a traverser receives one node
// at a time on the caller's thread, a dispatcher receives node clusters: a main node with the
// neighbouring nodes that pass the pair test the configuration chooses, as one batch of (record
// pointer, node) pairs, on worker threads. A dispatcher that keeps state across clusters protects
// it itself.
#include <array>
#include <tuple>
#include <vector>

#include "cloud/point_cloud_node.h"
#include "cloud/traverser.h"

class ZUBPC_API ZubPCDispatcher : public ZubPCTraverser {
public:
    // The main node first, then its neighbours; each pointer is the node's first record in the
    // walk's layout, or a filtered copy when queries apply.
    using Batch = std::vector<std::tuple<const char*, ZubPointCloudNode>>;

    ZubPCDispatcher() = default;
    ZubPCDispatcher(const ZubPCDispatcher&) = default;
    ZubPCDispatcher& operator=(const ZubPCDispatcher&) = default;
    ~ZubPCDispatcher() override;

    // The parallel engine never calls the one-node callbacks: they answer ZUBPCOPERATOR_E_NOTIMPL.
    HRESULT OnInCoreNode(const char* data, const ZubPointCloudNode& node) override;
    HRESULT OnOutOfCoreNode(const ZubPointCloudNode& node) override;
    HRESULT OnDirtyNode(const char* data, const ZubPointCloudNode& node) override;
    HRESULT OnInCoreNodeEdit(char* data, const ZubPointCloudNode& node) override;
    HRESULT LoadableNode(const ZubPointCloudNode& node, int& loadable) override;

    // 0: the records given were changed (the engine marks the main node dirty); 1: nothing changed;
    // negative: the dispatch stops.
    virtual HRESULT Dispatch(Batch batch) = 0;
    virtual HRESULT ClusterDispatch(const ZubPCNodeCluster& cluster, Batch batch);
    virtual bool isASampleDispatcher() const;
    virtual bool DispatchEmptyMainNodes() const;
    // 0 when the pair belongs to one cluster, 1 when not.
    virtual HRESULT NodePairIntersection(const ZubPointCloudNode& a, const ZubPointCloudNode& b,
                                         zubpc::eNeighbours mask, float threshold);
    virtual HRESULT LoadableNodeCluster(const ZubPCNodeCluster& cluster, int& loadable);
    virtual void RequeueCurrentNodeCluster();
    virtual ZubPCNodeCluster GetCurrentNodeCluster();
    virtual bool DiscardNodeCluster(const ZubPCNodeCluster& cluster);

protected:
    // 0 when b touches a the way the mask (1, 2, 4 or 7) asks, 1 when not. When a is not loadable
    // (its points lie in its descendants) masks 2 and 4 take any wider contact.
    static HRESULT NodePairNeighbours(const ZubPointCloudNode& a, const ZubPointCloudNode& b, uint16_t mask);
    static HRESULT NodePairNeighbours(const double (&min)[3], const double (&max)[3], const ZubPointCloudNode& b,
                                      uint16_t mask);
    // 0 when the boxes lie within `threshold` of each other (0x10 in x, y and z; with 0x20 in x
    // and y only; with 0x40 a by its cell box), 1 when not; a negative threshold never pairs.
    static HRESULT NodePairDistanceThreshold(const ZubPointCloudNode& a, const ZubPointCloudNode& b, uint16_t mask,
                                             float threshold);
    static HRESULT NodePairDistanceThreshold(const double (&min)[3], const double (&max)[3],
                                             const ZubPointCloudNode& b, uint16_t mask, float threshold);
};

// A dispatcher whose isASampleDispatcher answers true: the engine hands it each x-y tile of a
// PLANAR_TILES dispatch through DispatchSample instead of ClusterDispatch.
class ZUBPC_API ZubPCSampleDispatcher : public ZubPCDispatcher {
public:
    using Tile = std::array<double, 4>;  // x minimum, x maximum, y minimum, y maximum
    using Selection = std::vector<std::vector<bool>>;

    bool isASampleDispatcher() const override { return true; }
    // The subclass's per-tile work; the engine never calls it.
    virtual HRESULT OnTile(Batch batch, Tile tile) = 0;
    // When queries filtered the batch, fills one flag per point handed over and per batch node; the
    // records whose flag is cleared are left out when the filtered copy is written back.
    virtual HRESULT DispatchSample(Batch batch, Tile tile, Selection& selection) = 0;
};
