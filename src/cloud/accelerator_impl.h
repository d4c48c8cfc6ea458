#pragma once
// The out-of-core octree ("accelerator") implementation behind ZubPointCloud: it owns the octree
// builder while a build runs and the in-memory structures that reading a cloud needs.
#include <memory>
#include <unordered_set>

#include "builder/morton.h"
#include "builder/node_cache_seam.h"
#include "cloud/node_cache.h"
#include "cloud/point_cloud_impl.h"
#include "core/zubpc_export.h"

class ZubPCIOctreeBuilder;
class ZubPCLODNodeCacheBuilder;
class ZubPCStaticPositionsContainer;
class ZubPCOctreeCache;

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
    HRESULT TryUpgradeChunkSelection(ZubChunkSelection& selection, ZubContentManager::UpgradeGuard& guard) override;
    void DerivedUnsafeResetICPointCloudInfo() override;
    void UpdateTimeStampDirtyPC() override;

    // ---- the cloud's query expression ----
    void AddQuery(ZubPCIQuery* query, bool dirtify) override;
    HRESULT RemoveQuery(ZubPCIQuery* query, bool dirtify) override;
    HRESULT SetQueryExpression(ZubPCIQueryExpression& expression, bool dirtify) override;
    HRESULT ClearQueries(bool dirtify) override;
    HRESULT AbortLODCache() override;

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
    void SetSeedPlacement(uint64_t code, int level) override { ZubPointCloudImpl::SetSeedPlacement(code, level); }
    HRESULT ShowIteration(uint64_t iteration) override { return SetUpdateIteration(iteration, true); }
    uint64_t GetPointCount() const override { return ZubPointCloudImpl::GetPointCount(); }
    HRESULT GetLoadableLeaves(std::vector<ZubPCBuildLeaf>& out) const override;
    HRESULT GetOrigin(double (&origin)[3]) const override { return ZubPointCloudImpl::GetOrigin(origin); }

    ZubPCIOctreeBuilder* GetBuilder() const { return m_builder.get(); }

    // Converts a table of the single-precision record kinds 1 and 2 into kinds 3 and 4, with boxes
    // recomputed from the points, written to "DEF_OCTREE_ACCEL_DOUBLE_BBOX".
    HRESULT UpgradeDoubleBoundingBoxes(ZubPCAcceleratorContainer& accelerator,
                                       const ZubPCStaticPositionsContainer& positions);

protected:
    // The builder goes before the import's write lock: its destructor removes the build's streams.
    void EndImport() override;

private:
    struct BoxComputation;
    // The box of a record and of everything below it: S_FALSE when some box was already there.
    static HRESULT ComputeRecordBoundingBox(BoxComputation& work, uint64_t record);
    // Shows the LOD nodes of an iteration, loaded in the background.
    HRESULT LoadLODIteration(uint64_t iteration);

    std::unique_ptr<ZubNodeCache> m_nodeCache;
    std::unique_ptr<ZubPCOctreeCache> m_pointPageCache;
    std::unique_ptr<ZubPCIOctreeBuilder> m_builder;
    std::unique_ptr<ZubPCLODNodeCacheBuilder> m_lodNodeCache;
    std::unordered_set<uint64_t> m_dirtyNodes;
    std::unordered_set<uint64_t> m_pendingNodes;
};

// Makes the implementation for a usage; null when memory runs out.
ZUBPC_C_API ZubPCAcceleratorImpl* CreateAcceleratorImpl(uint32_t usage);
