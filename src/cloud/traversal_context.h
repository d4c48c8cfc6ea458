#pragma once
// The traversal engines' state between two steps of a walk: which operator runs, in which order,
// which cluster is current, which clusters wait in this pass and which wait for the next. It places
// the root, expands a cluster into clusters for its children in the order of the algorithm, grows
// each new cluster with the nodes that pass the configured pair tests, builds phantom clusters for
// cells of a double dispatch where only the other cloud has points, and, for OPERATOR_DRIVEN,
// hands every decision to the operator. One thread uses a context at a time; the operator's
// callbacks it makes run on that thread.
//
// Orders: DEPTH_FIRST pushes the children of a node at the front of the queue, octant 0 first, so
// the walk goes depth first in Morton order; BREADTH_FIRST pushes them at the back; NEAREST_FIRST
// pushes them at the back, the child holding the focus point first and the opposite one last;
// PLANAR_TILES walks x-y tiles of the node quadtree, each with every leaf covering it (dispatch
// only: its one-node callbacks answer ZUBPCOPERATOR_E_INVALID_TRAVERSAL_ALGORITHM).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "builder/morton.h"
#include "cloud/point_cloud_node.h"
#include "cloud/traversal_config.h"
#include "host/hresult.h"

class ZubNodeCacheHost;
class ZubPCDispatcher;
class ZubPCDoubleDispatcher;
class ZubPCMetaDataInfo;
class ZubPCTraverser;
class ZubPointCloudImpl;

class ZubPCTraversalContext {
public:
    // One x-y tile of a PLANAR_TILES walk: the leaves covering it and its rectangle (x minimum,
    // x maximum, y minimum, y maximum).
    struct Tile {
        std::vector<ZubPointCloudNode> nodes;
        double rectangle[4] = {0, 0, 0, 0};
    };

    // `grid` gives the Morton grid of phantom cells (may be null when no double dispatch builds
    // phantoms). Neither is owned.
    ZubPCTraversalContext(ZubPointCloudImpl* implementation, const ZubNodeCacheHost* grid);
    ZubPCTraversalContext(const ZubPCTraversalContext&) = delete;
    ZubPCTraversalContext& operator=(const ZubPCTraversalContext&) = delete;
    virtual ~ZubPCTraversalContext();

    // ---- the operator ----
    // `changed` tells whether the traverser differs from the previous walk's.
    void SetTraverser(ZubPCTraverser* traverser, zubpc::Algorithm algorithm, bool& changed);
    void SetDispatcher(ZubPCDispatcher* dispatcher, zubpc::Algorithm algorithm);
    void SetDoubleDispatcher(ZubPointCloudImpl* other, ZubPCDoubleDispatcher* dispatcher, zubpc::Algorithm algorithm);
    void SetTraversalLayout(const ZubPCMetaDataInfo* layout);
    void SetOtherTraversalLayout(const ZubPCMetaDataInfo* layout);
    // The traverser's InitializeCache, then its cache flag is set.
    void InitializeTraverserCache();
    void InitializeOtherCache();

    // ---- a walk ----
    HRESULT Begin(const zubpc::TraversalConfig& config, bool writing);
    // Keeps a copy of the dispatcher configuration, then Begin without writing.
    HRESULT BeginDispatch(const zubpc::TraversalConfig& config, const zubpc::DispatcherConfig& dispatcherConfig);
    HRESULT BeginDoubleDispatch(const zubpc::DoubleDispatcherConfig& config, const zubpc::TraversalConfig& traversal);
    bool IsFinished();
    // Makes the next queued cluster current.
    void Next();
    // Puts the current cluster back for the next pass (traverser side / dispatcher side).
    void Requeue();
    void RequeueCluster();
    void NextPass(const zubpc::TraversalConfig& config);
    // Queues clusters for the children of the current node; with `force` also below a loadable
    // node. A failure, else 1 when nothing was queued and 0 otherwise.
    HRESULT Expand(bool force);
    // The cluster becomes current; clusters for its main slice's child slices go to the next pass.
    HRESULT ExpandSlice(const ZubPCNodeCluster& cluster);

    // ---- the current position ----
    ZubPointCloudNode GetCurrentNode();
    const ZubPCNodeCluster& GetCurrentCluster();
    void SetCurrentNode(const ZubPointCloudNode& node);
    // The cluster becomes current as it is (a cluster taken from a queue of the engine's own).
    void SetCurrentCluster(const ZubPCNodeCluster& cluster) { m_current = cluster; }
    // With TILE_NODES the current tile's nodes, else the current cluster's own-cloud list.
    std::vector<ZubPointCloudNode> GetBatchNodes();
    uint64_t GetCurrentTile() const { return m_currentTile; }
    const std::vector<Tile>& GetTiles() const { return m_tiles; }

    // ---- the operator's callbacks for the current node or cluster ----
    HRESULT IsLoadable(int& loadable);
    HRESULT IsLoadableCluster(int& loadable);
    bool DiscardFiltering(bool dirty);
    HRESULT OnOutOfCore();
    HRESULT OnInCore(const char* data);
    HRESULT OnDirty(const char* data);
    // 1 without calling anything outside a writing walk.
    HRESULT OnInCoreEdit(char* data);

    zubpc::Algorithm GetAlgorithm() const { return m_algorithm; }
    const zubpc::TraversalConfig& GetConfig() const { return m_config; }
    bool IsWriting() const { return m_writing; }
    const uint32_t* GetCarriedValues() const { return m_carried; }
    size_t GetQueuedCount() const { return m_queue.size(); }
    size_t GetRequeuedCount() const;

private:
    void SetOperators(ZubPCTraverser* traverser, ZubPCDispatcher* dispatcher, ZubPCDoubleDispatcher* doubleDispatcher,
                      ZubPointCloudImpl* other, zubpc::Algorithm algorithm);
    bool IsTreeOrder() const { return m_algorithm <= zubpc::NEAREST_FIRST; }
    void CopyConfig(const zubpc::TraversalConfig& config);
    HRESULT BeginTiles();
    void TakeNextTile(std::deque<uint32_t>& tiles);
    // The order-specific halves of Expand.
    HRESULT ExpandBreadthFirst(bool force, bool nearest);
    HRESULT ExpandDepthFirst(bool force, std::deque<ZubPCNodeCluster>& into);
    // The focus point's octant in the node's point box.
    uint32_t FocusOctant(const ZubPointCloudNode& node) const;
    // A child cluster as the queue takes it: built (with a dispatcher) and not discarded. 0 queued,
    // 1 not queued, a failure.
    HRESULT PrepareChild(ZubPCNodeCluster& cluster, bool phantom);
    // Grows a cluster with the nodes of its parent's lists that pass the pair tests: 1 when it
    // repeats the parent, 0 otherwise, or a failure.
    HRESULT BuildCluster(ZubPCNodeCluster& cluster, const ZubPCNodeCluster& parent);
    HRESULT BuildPhantomCluster(ZubPCNodeCluster& cluster, const ZubPCNodeCluster& parent);
    bool IsPhantomOfDoubleDispatch(const ZubPCNodeCluster& cluster) const;
    // Calls `call` with the current node: the main node of the tree orders, the operator's own node
    // of OPERATOR_DRIVEN; no other algorithm has one.
    template <class Call>
    HRESULT ForwardToNode(Call&& call);
    bool WantsPhantoms() const;

    uint32_t m_carried[2] = {20, 50};
    ZubPCTraverser* m_traverser = nullptr;
    ZubPCDispatcher* m_dispatcher = nullptr;
    ZubPCDoubleDispatcher* m_doubleDispatcher = nullptr;
    zubpc::Algorithm m_algorithm = zubpc::DEPTH_FIRST;
    std::deque<ZubPCNodeCluster> m_queue;
    std::deque<ZubPCNodeCluster> m_requeue;
    ZubPCNodeCluster m_current;
    std::deque<uint32_t> m_tileQueue;
    std::deque<uint32_t> m_tileRequeue;
    uint64_t m_currentTile = 0;
    std::vector<Tile> m_tiles;
    ZubPointCloudImpl* m_implementation;
    const ZubNodeCacheHost* m_grid;
    ZubPointCloudImpl* m_other = nullptr;
    zubpc::TraversalConfig m_config;
    // Copies of the dispatch's configurations (a double dispatch's is both), none for a traversal.
    std::optional<zubpc::DispatcherConfig> m_dispatcherConfig;
    std::optional<zubpc::DoubleDispatcherConfig> m_doubleConfig;
    bool m_writing = false;
    std::unique_ptr<morton::MortonFunctorWithSeed<uint64_t, double>> m_cellFunctor;
};
