#pragma once
// The out-of-core octree ("accelerator") implementation behind ZubPointCloud: it owns the octree
// builder while a build runs and the in-memory structures that reading a cloud needs.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

#include "builder/morton.h"
#include "builder/node_cache_seam.h"
#include "cloud/node_cache.h"
#include "cloud/point_cloud_impl.h"
#include "cloud/traverser.h"
#include "core/stream_locks.h"
#include "core/zubpc_export.h"

class ZubBlockCloudOrientedPlaneQuery;
class ZubPCIOctreeBuilder;
class ZubPCLODCacheCloud;
class ZubPCLODCacheControl;
class ZubPCLODCacheSuspension;
class ZubPCLODNodeCacheBuilder;
class ZubPCStaticPositionsContainer;
class ZubPCCacheScheduler;
class ZubPCOctreeCache;
class ZubPCTraversalContext;

// It serves its node cache (ZubNodeCacheHost) and the builder (ZubPCBuilderCloudSeam) through their
// own interfaces, so that neither has to know this class.
class ZUBPC_API ZubPCAcceleratorImpl : public ZubPointCloudImpl,
                                       public ZubNodeCacheHost,
                                       public ZubPCBuilderCloudSeam {
public:
    explicit ZubPCAcceleratorImpl(zubpc::Usage usage);
    ~ZubPCAcceleratorImpl() override;

    HRESULT ReleaseInputBuffer(ZubPCInputBuffer*& buffer, ZubPCBuilderObserver* observer) override;
    HRESULT Append(const ZubPCInputBuffer* buffer) override;
    HRESULT InstanciateBuilder(zubpc::CoordinateSystem cs) override;
    HRESULT InstanciateUpdateAuxiliaryBuilder(zubpc::CoordinateSystem cs) override;
    HRESULT InstantiateNodeCache(ZubPCAcceleratorContainer& container, zubpc::ContainerChunkType type,
                                 bool replace) override;
    HRESULT InstantiateCache() override;
    // Makes the LOD node cache on first use and attaches it to the container; S_FALSE when it existed.
    HRESULT InstantiateLODNodeCache(ZubPCLODContainer& container) override;
    ZubPCLODNodeCache* GetLODNodeCache() const override;
    void DerivedUnsafeDestroyDataRepository() override;
    HRESULT UnsafeSetUpdateIteration(uint64_t iteration) override;
    // ---- versions ----
    // Stamps a time point on one version's record; the shown version stays.
    HRESULT SetTimePoint(uint64_t iteration, uint64_t timePoint) override;
    // Removes the last version: S_FALSE when it was shown (the one before it is shown now).
    HRESULT PopLastUpdateIteration() override;
    // What a version switch saves to roll back to.
    struct SavedIteration {
        uint64_t seedCode = 0;
        int seedLevel = -1;
        uint64_t iteration = 0;
    };
    // Rolls a failed switch back to `saved`; answers the failure that explains the rollback.
    HRESULT RestoreIteration(const SavedIteration& saved, HRESULT nodeResult, HRESULT pageResult,
                             HRESULT lodCacheResult, HRESULT lodNodeResult);
    // The dirty-node set follows the switch to `iteration`, which becomes the current one.
    void ApplyDirtyChanges(uint64_t iteration, const std::set<uint64_t>& removed, const std::set<uint64_t>& added);
    // The LOD cache's hand-over around a reload of the LOD nodes: stopped, marked suspended and
    // emptied; then the mark cleared.
    static HRESULT SuspendLODCache(ZubPCLODCache& cache);
    static void ResumeLODCache(ZubPCLODCache& cache);

    // ---- levels of detail ----
    // Builds the levels of detail of every version into a new LOD container (forced: even when the
    // cloud has them) and shows those of the current version, loaded in the background when asked.
    HRESULT BuildLOD(bool force, bool asynchronous) override;
    // The caller holds the mutex and the write lock of "DEF_ALL"; `out` is the caller's.
    HRESULT UnsafeBuildLODContainer(ZubPCLODContainer*& out, ZubPCBuilderObserver* observer) override;
    // The LOD cache, made on first use; the cloud owns it.
    HRESULT GetLODCache(ZubPCLODCache*& out) override;
    HRESULT TryUpgradeChunkSelection(ZubChunkSelection& selection, ZubContentManager::UpgradeGuard& guard) override;
    void DerivedUnsafeResetICPointCloudInfo() override;
    void UpdateTimeStampDirtyPC() override;

    // ---- the selection: the cloud's query expression and slicing plane ----
    // What a walk selects with: both as they were when it began, kept alive by the walk however
    // they change meanwhile.
    struct Selection {
        std::shared_ptr<const ZubPCBooleanAST> expression;
        std::shared_ptr<ZubBlockCloudOrientedPlaneQuery> slicing;
    };
    Selection GetSelection() const;
    std::shared_ptr<ZubBlockCloudOrientedPlaneQuery> GetSlicingQuery() const;
    // A clone of `expression` with `slicing` appended (AND); null when there is neither, or when
    // memory runs out (`failed` tells which).
    static std::unique_ptr<ZubPCBooleanAST> MakeEffectiveExpression(const ZubPCBooleanAST* expression,
                                                                    ZubPCIQuery* slicing, bool* failed = nullptr);

    // Query changes first let go of the pages released for the old selection; with `dirtify` a
    // successful change marks the nodes whose visible points changed and renews the state stamp.
    void AddQuery(ZubPCIQuery* query, bool dirtify) override;
    HRESULT RemoveQuery(ZubPCIQuery* query, bool dirtify) override;
    HRESULT SetQueryExpression(ZubPCIQueryExpression& expression, bool dirtify) override;
    HRESULT ClearQueries(bool dirtify) override;
    // The plane query gets half the sizes as block half-dimensions; both always mark the impacted
    // nodes.
    void SetSlicingPlane(const JexMathVector& normal, double distance, double sizeX, double sizeY,
                         double sizeZ) override;
    void RemoveSlicingPlane() override;
    HRESULT AbortLODCache() override;

    // ---- dirty nodes ----
    // Compares `previous` (an effective expression) with the current selection from the root down.
    void DirtifyImpactedNodes(const ZubPCBooleanAST* previous) override;
    void DirtifyNodes(const ZubPCBooleanAST* previous, const ZubPCBooleanAST* next, const ZubPointCloudNode& node);
    void DirtyNode(const ZubPointCloudNode& node);
    void DirtyNodeSubtree(const ZubPointCloudNode& node);
    // The leaves below the node leave the selection: their pages are no longer loaded for them.
    void ReleaseNodeSubtree(const ZubPointCloudNode& node);
    // Writes back and empties the page cache, resets the LOD cache and marks every loadable node.
    void DirtyAllNodes() override;
    // By storage id (GetZubId).
    bool IsNodeDirty(uint64_t storageId) const;
    void CleanDirtyNode(uint64_t storageId);
    size_t GetDirtyNodeCount() const;
    bool IsNodePending(uint64_t storageId) const;

    // ---- queries and filtering ----
    // A point set over the points the selection keeps; the page cache's layout gains what the
    // queries read.
    HRESULT Query(ZubPointSet*& set) override;
    // Filters a node's records (in the page cache's layout) by the selection AND `extra`, and by the
    // slicing plane when asked: 0 when `kept` holds the kept records, `mask` one flag per point and
    // `node` the kept count; 1 when no expression applies (nothing touched); a failure otherwise.
    int32_t FilterNodePoints(const char* records, ZubPointCloudNode& node, const ZubPCBooleanAST* extra,
                             std::vector<char>& kept, std::vector<bool>& mask, bool withSlicing);
    // The same with the implementation's own buffers (the traversal engine's single thread).
    int32_t FilterNodePoints(const char* records, ZubPointCloudNode& node, const ZubPCBooleanAST* extra,
                             bool withSlicing);
    // The same against a selection taken before (a walk's).
    int32_t FilterNodePoints(const Selection& selection, const char* records, ZubPointCloudNode& node,
                             const ZubPCBooleanAST* extra, std::vector<char>& kept, std::vector<bool>& mask,
                             bool withSlicing);
    const std::vector<char>& GetFilteredRecords() const { return m_filteredRecords; }
    const std::vector<bool>& GetPointMask() const { return m_pointMask; }

    // ---- walks ----
    using RequestedData = ZubPCTraverser::RequestedData;
    // Completes the requested list with the metadata the expressions' queries read (flags 13),
    // checks it against the cloud and hands it to `store`. 0 when the cache layout can stay, 1 when
    // it must be rebuilt, a failure otherwise (then `store` is not called).
    static int32_t SelectRequestedMetadata(RequestedData requested, const ZubPCBooleanAST* cloudExpression,
                                           const ZubPCBooleanAST* ownExpression, const ZubPCMetaDataInfo& cacheLayout,
                                           const ZubPCMetaDataInfo& cloudLayout, const zubpc::TraversalConfig& config,
                                           const std::function<void(const RequestedData&)>& store);
    // The lock over the list, constructed, not yet taken.
    static ZubPCMultiStreamsUniqueLock MakeStreamLocks(ZubPCIDataRepository* repository, const RequestedData& requested);
    HRESULT Traverse(ZubPCTraverser* traverser, const zubpc::TraversalConfig& config,
                     zubpc::Algorithm algorithm) override;
    // Runs the dispatcher's clusters on worker threads (dispatch_engine.cpp).
    HRESULT Dispatch(ZubPCDispatcher* dispatcher, const zubpc::DispatcherConfig& config,
                     zubpc::Algorithm algorithm) override;
    // Pairs this cloud's nodes with the other cloud's, which is only read (double_dispatch.cpp).
    HRESULT DoubleDispatch(ZubPointCloudImpl& other, ZubPCDoubleDispatcher* dispatcher,
                           const zubpc::DoubleDispatcherConfig& config, zubpc::Algorithm algorithm) override;
    // S_FALSE when the cloud has its Morton seed (which updates and the pair tests' cell boxes
    // need), S_OK when it was computed from the first version's box and the index saved. Null
    // chunks: it takes the lock and synchronises the index itself (accelerator_update.cpp).
    HRESULT EnsureMortonSeed(std::vector<ZubIndexChunk>* chunks);
    HRESULT ComputeMortonSeed();
    // ZUBPCIMPL_E_ABORT for a legacy accelerator kind or a cloud without an iteration container.
    HRESULT CheckUpdatable(std::vector<ZubIndexChunk>* chunks);
    // Shows the LOD nodes of `index` with the LOD cache stopped around it; S_OK also without a LOD
    // node cache (the LOD node result tells).
    HRESULT ReloadLODForIteration(uint64_t index, HRESULT& lodCacheResult, HRESULT& lodNodeResult);
    HRESULT SetupUpdateUntilAuxiliaryInitialization(UpdateGuard& guard) override;
    HRESULT ValidateUpdateAuxiliaryInitialization(const UpdateGuard& guard) override;
    HRESULT DoUpdateCompute(UpdateGuard& guard, ZubPCUpdaterObserver* observer) override;
    // The page scheduler of dispatches with neighbour pairs; null until the first of them.
    ZubPCCacheScheduler* GetPageScheduler() const { return m_scheduler.get(); }
    // Rewrites the LOD columns of the metadata a writing walk's traverser requested for writing.
    HRESULT RegisterLODMetadata(const ZubPCTraverser& traverser);
    // The context of ordinary walks (or of LOD_NODES walks), made on first use; null when memory
    // runs out.
    ZubPCTraversalContext* GetTraversalContext(bool lodNodes);
    // Flushes the page cache's changed pages, then the base's commit.
    HRESULT Commit() override;
    std::vector<std::string> GetCacheMetaDataNames() const override;
    bool Loading() const override;

    // The LOD cache, once there is one (not owned; see lod_cache_control.h).
    void SetLODCacheControl(ZubPCLODCacheControl* control) { m_lodCacheControl = control; }
    ZubPCLODCacheControl* GetLODCacheControl() const { return m_lodCacheControl; }

    // ---- node queries, answered by the node cache ----
    ZubPointCloudNode GetRootNode() const override;
    ZubPointCloudNode FindNearestNode(const double (&point)[3]) const override;
    ZubPointCloudNode FindNearestNode(uint64_t pointIndex) const override;
    uint64_t GetNodeCount() const override;
    uint64_t GetAllUpdateIterationNodeCount() const override;
    ZubPointCloudNode GetNode(uint64_t id) const override;
    bool GetParentNode(const ZubPointCloudNode& node, ZubPointCloudNode& parent) const override;
    bool GetChildrenNodes(uint64_t id, ZubPointCloudNode (&children)[8]) const override;
    bool GetSiblingNodes(uint64_t id, ZubPointCloudNode (&siblings)[7]) const override;
    bool GetNeighbours(uint64_t id, zubpc::eNeighbours mask, std::vector<ZubPointCloudNode>& out,
                       bool loadable) const override;
    bool HasChildren(uint64_t id) const override;
    bool GetChildNode(uint64_t id, uint32_t octant, ZubPointCloudNode& child) const override;
    bool GetNodeBoundingBox(uint64_t id, double (&min)[3], double (&max)[3]) const override;
    int GetNodeDepth(uint64_t id) const override;
    bool GetClusterColor(uint64_t id, uint8_t (&color)[4]) const override;
    uint64_t GetCode(uint64_t id) const override;
    bool GetSpaceBoundingBox(uint64_t id, double (&min)[3], double (&max)[3]) const override;
    bool IsLoadableNode(uint64_t id) const override;
    HRESULT GetLoadableNodes(std::vector<ZubPointCloudNode>& out) const override;
    bool IsContiguousNode(uint64_t id) const override;
    uint64_t GetNodeZubId(uint64_t id) const override;
    bool IsNodeSlice(uint64_t id) const override;
    bool TargetSpaceCode(uint64_t id, uint64_t code, int depth, const char* records, uint32_t count,
                         uint32_t recordSize, uint32_t positionOffset, const char*& found,
                         ZubPointCloudNode& node) const override;

    HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, float>& out) const override;
    HRESULT GetMortonFunctor(morton::MortonFunctorWithSeed<uint64_t, double>& out) const override;
    HRESULT GetCoordinateSystem(zubpc::CoordinateSystem& system) const override {
        return ZubPointCloudImpl::GetCoordinateSystem(system);
    }
    ZubNodeCache* GetNodeCache() const { return m_nodeCache.get(); }
    // The point page cache; null until InstantiateCache.
    ZubPCOctreeCache* GetPointPageCache() const { return m_pointPageCache.get(); }
    // Loads an iteration into the node cache.
    HRESULT LoadNodeCacheIteration(uint64_t iteration);
    HRESULT GetMortonSeedBox(double (&min)[3], double (&max)[3]) const;

    // ---- the builder's seam ----
    // Replaces the node cache by one over `container` (the build's new table).
    HRESULT ReplaceNodeCache(ZubPCAcceleratorContainer& container) override;
    HRESULT LoadFirstIteration() override { return LoadNodeCacheIteration(0); }
    ZubContentManager& GetBuildContent() override { return *this; }
    const ZubPointCloudSettings& GetBuildSettings() const override { return GetSettings(); }
    HRESULT SetMortonSeedFromBox(const double (&min)[3], const double (&max)[3]) override;
    ZubPCUpdateIterationCache& GetBuildIterations() override { return GetUpdateIterationCache(); }
    uint64_t GetUpdateIterationCount() const override { return ZubPointCloudImpl::GetUpdateIterationCount(); }
    bool IsUpdateAuxiliary() const override { return ZubPointCloudImpl::IsUpdateAuxiliary(); }
    ZubPCPointMoments* GetMomentAccumulator() const override { return ZubPointCloudImpl::GetMomentAccumulator(); }
    void SetSeedPlacement(uint64_t code, int level) override { ZubPointCloudImpl::SetSeedPlacement(code, level); }
    HRESULT ShowIteration(uint64_t iteration) override { return SetUpdateIteration(iteration, true); }
    uint64_t GetPointCount() const override { return ZubPointCloudImpl::GetPointCount(); }
    HRESULT GetLoadableLeaves(std::vector<ZubPCBuildLeaf>& out) const override;
    HRESULT GetOrigin(double (&origin)[3]) const override { return ZubPointCloudImpl::GetOrigin(origin); }
    HRESULT ComputeAlphaPointSizes(double radius, ZubPCBuilderObserver* observer) override;

    ZubPCIOctreeBuilder* GetBuilder() const { return m_builder.get(); }

    // Converts a table of the single-precision record kinds 1 and 2 into kinds 3 and 4, with boxes
    // recomputed from the points, written to "DEF_OCTREE_ACCEL_DOUBLE_BBOX".
    HRESULT UpgradeDoubleBoundingBoxes(ZubPCAcceleratorContainer& accelerator,
                                       const ZubPCStaticPositionsContainer& positions);

protected:
    // The builder goes before the import's write lock: its destructor removes the build's streams.
    void EndImport() override;

private:
    friend class ZubPCTraversalWalk;
    friend class ZubPCDispatchRun;
    struct BoxComputation;
    struct UpdateRollback;
    void SaveUpdateRollback(UpdateRollback& rollback) const;
    void ApplyUpdateRollback(UpdateRollback& rollback);
    HRESULT BuildUpdateLOD(uint64_t iteration, ZubPCUpdateIteration& record, ZubPCUpdaterObserver* observer);
    // Query changes: serialised with the slicing plane's, `change` runs on a private tree.
    HRESULT ChangeSelection(bool dirtify, bool fromCurrent, const std::function<HRESULT(ZubPCBooleanAST*&)>& change);
    void PublishSlicingQuery(std::shared_ptr<ZubBlockCloudOrientedPlaneQuery> query);
    void ClearReleasedPages();
    void AddPendingNode(uint64_t storageId);
    void ClearPendingNodes();
    // The refusals a walk of this cloud by `walker` answers before it starts, in the order its
    // entry point answers them: no repository, a missing cache (traversals ask for the node cache
    // first, dispatches for the page cache), no walker, and last a thread already inside a walk of
    // this cloud, whose callback would wait for the mutex its own walk holds (traversal_engine.cpp).
    HRESULT CheckWalkStart(const ZubPCTraverser* walker, bool nodeCacheFirst) const;
    // After a writing walk that succeeded: the commit, the LOD columns of what `walker` wrote and,
    // given a suspension, the LOD cache started again. The first failure among them, else a success.
    HRESULT CommitWalk(const ZubPCTraverser& walker, ZubPCLODCacheSuspension* suspension);
    HRESULT TraverseLODNodes(ZubPCTraverser& traverser, const zubpc::TraversalConfig& config,
                             zubpc::Algorithm algorithm);
    // The box of a record and of everything below it: S_FALSE when some box was already there.
    static HRESULT ComputeRecordBoundingBox(BoxComputation& work, uint64_t record);
    // Shows the LOD nodes of an iteration, loaded in the background.
    HRESULT LoadLODIteration(uint64_t iteration);
    // Deletes the LOD cache (joining its worker) before the caches it reads go.
    void DropLODCache();
    // Shows an iteration's node table and pages (steps before the levels of detail); the current
    // index does not change. `nodeResult` and `pageResult` tell which step failed.
    HRESULT ShowIterationTables(uint64_t iteration, std::set<uint64_t>& removed, std::set<uint64_t>& added,
                                HRESULT& nodeResult, HRESULT& pageResult);
    // A configured page cache takes its stored configuration again (for the shown node table).
    HRESULT ReconfigurePageCache();
    // Builds one version's levels of detail into the builder's stream, after `payload`.
    HRESULT BuildIterationLOD(ZubPCLODNodeCacheBuilder& builder, uint64_t iteration, ZubPCUpdItrLODPayload& payload,
                              ZubPCBuilderObserver* observer);

    std::unique_ptr<ZubNodeCache> m_nodeCache;
    std::unique_ptr<ZubPCOctreeCache> m_pointPageCache;
    std::unique_ptr<ZubPCIOctreeBuilder> m_builder;
    std::unique_ptr<ZubPCLODNodeCacheBuilder> m_lodNodeCache;
    std::unique_ptr<ZubPCTraversalContext> m_traversalContext;
    std::unique_ptr<ZubPCTraversalContext> m_lodTraversalContext;
    // The LOD cache and what it asks of this cloud; both live until the LOD node cache goes.
    std::unique_ptr<ZubPCLODCacheCloud> m_lodCacheCloud;
    std::unique_ptr<ZubPCLODCache> m_lodCache;
    std::unique_ptr<ZubPCCacheScheduler> m_scheduler;  // goes before the caches it points at
    ZubPCLODCacheControl* m_lodCacheControl = nullptr;  // not owned; null while there is no LOD cache

    // The node sets are read by walks and changed by query changes on other threads.
    struct NodeIdHash {
        size_t operator()(uint64_t id) const noexcept;  // FNV-1a of the eight bytes
    };
    mutable std::mutex m_nodeSetMutex;  // guards m_dirtyNodes and m_pendingNodes
    std::unordered_set<uint64_t, NodeIdHash> m_dirtyNodes;
    std::unordered_set<uint64_t, NodeIdHash> m_pendingNodes;

    // The slicing plane, published like the query expression: a walk keeps the query it took.
    mutable std::mutex m_slicingMutex;  // guards the pointer only
    std::shared_ptr<ZubBlockCloudOrientedPlaneQuery> m_slicingQuery;
    std::mutex m_selectionChangeMutex;  // serialises query and slicing changes with their marking

    // The traversal engine's filtered copy of one node.
    std::vector<char> m_filteredRecords;
    std::vector<bool> m_pointMask;
};

// Makes the implementation for a usage; null when memory runs out.
ZUBPC_C_API ZubPCAcceleratorImpl* CreateAcceleratorImpl(uint32_t usage);
