#pragma once
// The object behind a ZubPointCloud facade. It is the content manager of the attached repository
// and holds the settings, the string repository, the update-iteration cache and the mutex; its
// virtual operations are the interface through which the facade, the node handle, the iterators,
// the input buffer and the update drive a cloud. The accelerator implementation is the concrete
// class; this base answers the node, query and traversal operations with neutral values.
#include <atomic>
#include <functional>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/point_cloud.h"
#include "cloud/point_cloud_node.h"
#include "cloud/point_cloud_types.h"
#include "cloud/liveness_token.h"
#include "core/content_manager.h"
#include "core/point_cloud_settings.h"
#include "core/string_repository.h"
#include "core/update_iteration_cache.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "host/uuid.h"

class ZubPCBooleanAST;
class ZubPCDynamicMetaDataSource;
class ZubPCLODNodeCache;
class ZubPCLODCache;
class ZubPCQueryProxyImpl;
struct ZubPCPointMoments;
class ZubPCStaticPositionsContainer;
class ZubPCStreamUniqueLock;
class JexMathOBB;

class ZUBPC_API ZubPointCloudImpl : public ZubContentManager {
public:
    class UpdateGuard;

    // What a synchronisation must redo after its commit.
    struct PostCommitSyncActions {
        bool reinstantiateNodeCache = false;
        bool reattachIterationContainer = false;
        bool reinitialiseIterationCache = false;
        bool instantiateLODNodeCache = false;
        std::unique_ptr<ZubPCStringRepository> stringRepository;
    };

    ~ZubPointCloudImpl() override;

    // ---- queries ----
    virtual void AddQuery(ZubPCIQuery* query, bool dirtify) {}
    virtual HRESULT RemoveQuery(ZubPCIQuery* query, bool dirtify) { return E_NOTIMPL; }
    virtual HRESULT SetQueryExpression(ZubPCIQueryExpression& expression, bool dirtify) { return E_NOTIMPL; }
    virtual HRESULT ClearQueries(bool dirtify) { return E_NOTIMPL; }
    virtual bool HasQueries() const;
    virtual void SetSlicingPlane(const JexMathVector& normal, double a, double b, double c, double d) {}
    virtual void RemoveSlicingPlane() {}
    virtual void DirtifyImpactedNodes(const ZubPCBooleanAST* ast) {}
    virtual HRESULT Query(ZubPointSet*& set) { return E_NOTIMPL; }

    // ---- intake ----
    virtual HRESULT CreateInputBuffer(ZubPCInputBuffer*& out);
    virtual HRESULT ReleaseInputBuffer(ZubPCInputBuffer*& buffer, ZubPCBuilderObserver* observer) { return E_NOTIMPL; }

    // ---- points ----
    virtual ZubPCPointIterator Begin(const char* name);
    virtual ZubPCPointIterator End(const char* name);
    virtual ZubPCConstPointIterator CBegin(const char* name) const;
    virtual ZubPCConstPointIterator CEnd(const char* name) const;
    // Iterators at position 0 on the given implementation.
    static ZubPCPointIterator CreatePointIterator(ZubPointCloudImpl* impl, const char* name);
    static ZubPCConstPointIterator CreateConstPointIterator(const ZubPointCloudImpl* impl, const char* name);
    virtual std::vector<std::string> GetCacheMetaDataNames() const { return {}; }
    virtual uint64_t GetPointCount() const { return GetRootNode().GetClusterPoints(); }
    virtual uint64_t GetAllUpdateIterationPointCount() const;

    // ---- traversal ----
    virtual HRESULT Traverse(ZubPCTraverser* traverser, const zubpc::TraversalConfig& config,
                             zubpc::Algorithm algorithm) {
        return E_NOTIMPL;
    }
    virtual HRESULT Dispatch(ZubPCDispatcher* dispatcher, const zubpc::DispatcherConfig& config,
                             zubpc::Algorithm algorithm) {
        return E_NOTIMPL;
    }
    virtual HRESULT DoubleDispatch(ZubPointCloudImpl& other, ZubPCDoubleDispatcher* dispatcher,
                                   const zubpc::DoubleDispatcherConfig& config, zubpc::Algorithm algorithm) {
        return E_NOTIMPL;
    }

    // ---- versions and repository ----
    virtual HRESULT UnsafeSetUpdateIteration(uint64_t iteration) { return E_NOTIMPL; }
    virtual HRESULT SetTimePoint(uint64_t iteration, uint64_t timePoint) { return E_NOTIMPL; }
    virtual void DerivedUnsafeDestroyDataRepository() {}
    virtual HRESULT Commit() { return S_OK; }
    virtual bool Loading() const { return false; }
    virtual HRESULT TryUpgradeChunkSelection(ZubChunkSelection& selection, ZubContentManager::UpgradeGuard& guard) {
        return E_NOTIMPL;
    }
    virtual HRESULT InstanciateBuilder(zubpc::CoordinateSystem cs) { return E_NOTIMPL; }
    virtual HRESULT InstantiateNodeCache(ZubPCAcceleratorContainer& container, zubpc::ContainerChunkType type,
                                         bool replace) {
        return E_NOTIMPL;
    }
    virtual HRESULT InstantiateCache() { return E_NOTIMPL; }
    virtual HRESULT InstantiateLODNodeCache(ZubPCLODContainer& container) { return E_NOTIMPL; }
    virtual HRESULT PopLastUpdateIteration() { return E_NOTIMPL; }
    virtual HRESULT InstanciateUpdateAuxiliaryBuilder(zubpc::CoordinateSystem cs) { return E_NOTIMPL; }
    virtual HRESULT SetupUpdateUntilAuxiliaryInitialization(UpdateGuard& guard) { return E_NOTIMPL; }
    virtual HRESULT ValidateUpdateAuxiliaryInitialization(const UpdateGuard& guard) { return E_NOTIMPL; }
    virtual HRESULT DoUpdateCompute(UpdateGuard& guard, ZubPCUpdaterObserver* observer) { return E_NOTIMPL; }
    virtual void DerivedUnsafeResetICPointCloudInfo() {}

    // ---- nodes ----
    virtual ZubPointCloudNode GetRootNode() const { return {}; }
    virtual ZubPointCloudNode FindNearestNode(const double (&point)[3]) const { return {}; }
    virtual ZubPointCloudNode FindNearestNode(uint64_t pointIndex) const { return {}; }
    virtual uint64_t GetNodeCount() const { return 0; }
    virtual uint64_t GetAllUpdateIterationNodeCount() const { return 0; }
    virtual ZubPointCloudNode GetNode(uint64_t id) const { return {}; }
    virtual bool GetParentNode(const ZubPointCloudNode& node, ZubPointCloudNode& parent) const { return false; }
    virtual bool GetChildrenNodes(uint64_t id, ZubPointCloudNode (&children)[8]) const { return false; }
    virtual bool GetSiblingNodes(uint64_t id, ZubPointCloudNode (&siblings)[7]) const { return false; }
    virtual bool GetNeighbours(uint64_t id, zubpc::eNeighbours mask, std::vector<ZubPointCloudNode>& out,
                               bool loadable) const {
        return false;
    }
    virtual bool HasChildren(uint64_t id) const { return false; }
    virtual bool GetChildNode(uint64_t id, uint32_t octant, ZubPointCloudNode& child) const { return false; }
    virtual bool GetNodeBoundingBox(uint64_t id, double (&min)[3], double (&max)[3]) const { return false; }
    virtual int GetNodeDepth(uint64_t id) const { return 0; }
    virtual bool GetClusterColor(uint64_t id, uint8_t (&color)[4]) const { return false; }
    virtual uint64_t GetCode(uint64_t id) const { return 0x8000000000000000ull; }
    virtual bool GetSpaceBoundingBox(uint64_t id, double (&min)[3], double (&max)[3]) const { return false; }
    virtual bool IsLoadableNode(uint64_t id) const { return false; }
    // The loadable nodes of the shown iteration, ordered by first point; none without a node cache.
    virtual HRESULT GetLoadableNodes(std::vector<ZubPointCloudNode>& out) const {
        out.clear();
        return S_FALSE;
    }
    virtual bool IsContiguousNode(uint64_t id) const { return false; }
    virtual uint64_t GetNodeZubId(uint64_t id) const { return ~uint64_t{0}; }
    virtual bool IsNodeSlice(uint64_t id) const { return false; }
    virtual bool TargetSpaceCode(uint64_t id, uint64_t code, int depth, const char* records, uint32_t count,
                                 uint32_t recordSize, uint32_t positionOffset, const char*& found,
                                 ZubPointCloudNode& node) const {
        return false;
    }

    // ---- builder and levels of detail ----
    virtual HRESULT Append(const ZubPCInputBuffer* buffer) { return E_NOTIMPL; }
    virtual HRESULT BuildLOD(bool force, bool lock) { return E_NOTIMPL; }
    virtual ZubPCLODNodeCache* GetLODNodeCache() const { return nullptr; }
    virtual HRESULT GetLODCache(ZubPCLODCache*& cache) {
        cache = nullptr;
        return E_NOTIMPL;
    }
    virtual HRESULT AbortLODCache() { return E_NOTIMPL; }
    virtual HRESULT UnsafeBuildLODContainer(ZubPCLODContainer*& container, ZubPCBuilderObserver* observer) {
        container = nullptr;
        return E_NOTIMPL;
    }
    virtual void DirtyAllNodes() {}
    // A fresh state stamp: data handles and iterators taken before are stale.
    virtual void UpdateTimeStampDirtyPC();

    // ---- construction and access ----
    const std::shared_ptr<ZubPCIDataRepository>& ShareDataRepository() const { return GetDataRepository(); }
    ZubPCIDataRepository* GetDataRepositoryPtr() const { return GetDataRepository().get(); }
    bool IsAttached() const { return GetDataRepository() != nullptr; }
    ZubPointCloudSettings& GetSettings() { return m_settings; }
    const ZubPointCloudSettings& GetSettings() const { return m_settings; }
    ZubPCStringRepository& GetStringRepository() { return m_strings; }
    const ZubPCStringRepository& GetStringRepository() const { return m_strings; }
    ZubPCUpdateIterationCache& GetUpdateIterationCache() { return m_iterationCache; }
    const ZubPCUpdateIterationCache& GetUpdateIterationCache() const { return m_iterationCache; }
    zub::accelerator::Implementation_Algorithm GetAccelType() const { return m_accelType; }
    zubpc::Usage GetUsage() const { return m_usage; }
    bool IsUpdateAuxiliary() const { return m_mainCloud != nullptr; }
    ZubPointCloudImpl* GetMainCloud() const { return m_mainCloud; }
    // Set only while an update-auxiliary import computes the scan's oriented box; null otherwise.
    ZubPCPointMoments* GetMomentAccumulator() const { return m_moments; }
    uint64_t GetUpdateIteration() const { return m_currentIteration; }
    uint64_t GetVersion() const { return m_currentIteration; }
    uint64_t GetUpdateIterationCount() const { return m_iterationCache.GetUpdateIterationCount(); }
    uint64_t GetVersionCount() const { return GetUpdateIterationCount(); }
    HRESULT SetVersion(uint64_t iteration) { return SetUpdateIteration(iteration, false); }
    HRESULT PopLastVersion() { return PopLastUpdateIteration(); }
    uint64_t GetAllVersionNodeCount() const { return GetAllUpdateIterationNodeCount(); }
    uint64_t GetAllVersionPointCount() const { return GetAllUpdateIterationPointCount(); }
    void GetSeedPlacement(uint64_t& code, int& level) const {
        code = m_seedCode;
        level = m_seedLevel;
    }
    void SetSeedPlacement(uint64_t code, int level) {
        m_seedCode = code;
        m_seedLevel = level;
    }
    void GetTimeStampDirtyPC(JexUuid& stamp) const;
    std::mutex& GetMutex() const { return m_mutex; }
    bool IsBlockCloud() const { return m_blockCloud; }
    // What iterators and point sets hold of this cloud; retired before the cloud goes away.
    const std::shared_ptr<ZubPCLivenessToken>& GetLivenessToken() const { return m_liveness; }
    // The most derived destructor calls it first.
    void RetireLiveness() { m_liveness->Retire(); }
    void SetBlockCloud(bool on) { m_blockCloud = on; }
    // Points recorded by the index header over all versions; 0 while the cloud holds none.
    bool HoldsPoints() const { return GetIndexHeader().pointCount != 0; }

    // ---- attachment ----
    static HRESULT s_AttachDataRepository(ZubPointCloud& facade, std::shared_ptr<ZubPCIDataRepository> repository);
    HRESULT AttachDataRepository(std::shared_ptr<ZubPCIDataRepository> repository);
    void DestroyDataRepository();
    void UnsafeDestroyDataRepository();
    void UnsafeResetICPointCloudInfo();
    HRESULT ResetICPointCloudInfo();
    HRESULT LoadFromIndex(ZubContentIndex&& index);
    HRESULT LoadUpdateIterationCache(ZubPCUpdateIterationContainer& container);
    HRESULT LoadStringRepository(ZubPCStringRepositoryContainer& container);

    // ---- synchronisation and versions ----
    HRESULT SyncHeader(std::vector<ZubIndexChunk>& chunks);
    HRESULT ValidatePreview(const ZubContentDiff& diff, PostCommitSyncActions& actions);
    HRESULT SetUpdateIteration(uint64_t iteration, bool force);
    HRESULT SetUuid(const JexUuid& uuid);

    // ---- cloud facts ----
    HRESULT GetBoundingBox(JexMathBox& box) const;
    HRESULT GetOrigin(double (&origin)[3]) const;
    HRESULT GetCoordinateSystem(zubpc::CoordinateSystem& system) const;
    HRESULT GetTimePoint(uint64_t& timePoint) const;
    HRESULT GetTimePoints(uint64_t first, uint64_t last, std::vector<uint64_t>& timePoints) const;
    HRESULT GetUpdateConfigurations(uint64_t first, uint64_t last, std::vector<zubpc::UpdateConfig>& configs) const;
    const char* GetPointDataHandle(const ZubPointCloud::DataHandle& handle, const char* name);
    // A new point set owning the proxy (deleted when the set cannot be made).
    static HRESULT CreatePointSet(ZubPointSet*& out, ZubPCQueryProxyImpl* proxy);
    // Resets every query of the expression; S_FALSE without one.
    HRESULT ResetQueries();
    // The cloud's query expression as it is now: an immutable snapshot that stays valid however the
    // expression changes afterwards; null when the cloud has no query.
    std::shared_ptr<const ZubPCBooleanAST> GetQueryExpression() const;
    // fromBox: sqrt(d^2 / n) from the box's diagonal d and the point count n; otherwise the
    // operators' planar-tiles estimate.
    HRESULT EstimatePlanarResolution(double& resolution, bool fromBox);
    bool GetOperatorsInterruption() const { return m_operatorsInterruption.load() != 0; }
    bool GetOperatorsInterrupted() const { return m_operatorsInterrupted.load() != 0; }
    void ToggleOperatorsInterruption() { m_operatorsInterruption.fetch_xor(1); }
    void ToggleOperatorsInterrupted() { m_operatorsInterrupted.fetch_xor(1); }
    std::list<std::string> GetMetaDataNameList() const;

    // ---- metadata registration ----
    HRESULT RegisterPosition(zubpc::CoordinateSystem system);
    HRESULT RegisterColor() { return RegisterMetaData("DEF_COLOR", 4, true); }
    HRESULT RegisterMetaData(const char* name, uint32_t size, bool allowReserved);
    HRESULT RegisterVolatileMetaData(const char* name, uint32_t size, const char* defaultValue, bool allowReserved);
    HRESULT RegisterDynamicMetaData(const char* name, const char* type, const char* formula, const char* types,
                                    bool allowReserved);
    HRESULT RegisterStringMetaData(const char* name);
    HRESULT RegisterMetadataToStringRepository(const char* name);
    uint32_t AddStringToRepository(const std::string& text);
    HRESULT CommitStringRepository();
    HRESULT DumpStringRepository();
    HRESULT UnsafeRegisterMetaData(const char* name, bool allowReserved, uint32_t size, const char* defaultValue,
                                   const std::vector<ZubIndexChunk>* chunks);
    HRESULT UnsafeRegisterDynamicMetaData(const char* name, bool allowReserved, const char* type, const char* formula,
                                          const char* types, const std::vector<ZubIndexChunk>& chunks);
    // What this cloud's formula columns read their inputs from.
    ZubPCDynamicMetaDataSource* GetDynamicMetaDataSource() const { return m_dynamicSource.get(); }
    void LockImportMetadata() { m_importMetadataLock = true; }
    void UnlockImportMetadata() {
        m_importMetadataLock = false;
        m_refusedRegistration = false;
    }
    bool IsImportMetadataLocked() const { return m_importMetadataLock; }
    bool IsRegistrationRefused() const { return m_refusedRegistration; }

    // ---- input buffers and the import road ----
    HRESULT CreateInputBufferImpl(ZubPCInputBuffer*& out);
    void ReleaseInputBufferImpl(ZubPCInputBuffer*& buffer);
    HRESULT Fill(const ZubPCInputBuffer* buffer, const char* data, const std::vector<std::string>& names,
                 uint32_t count);
    HRESULT FillPoints(const ZubPCInputBuffer* buffer, const char* data, uint32_t count);
    HRESULT FillColors(const ZubPCInputBuffer* buffer, const char* data, uint32_t count);
    HRESULT FillData(const ZubPCInputBuffer* buffer, const char* data, const char* name, uint32_t count);
    HRESULT FillInterleavedData(const ZubPCInputBuffer* buffer, const char* data, uint32_t count);
    // As Fill, from `records`; when they are whole records in the layout's order and exactly
    // `count` of them, the buffer takes them instead of copying them, and `records` comes back
    // empty, holding the memory of the buffer's previous batch.
    HRESULT FillTaking(const ZubPCInputBuffer* buffer, std::vector<char>& records,
                       const std::vector<std::string>& names, uint32_t count);
    // The records an open buffer has filled since its last hand-over; null for an unknown buffer.
    const std::vector<char>* GetPendingBatch(const ZubPCInputBuffer* buffer) const;
    ZubPCImporter* CreateImporter(const JexUnicodeString& path, const JexUnicodeString& className);
    HRESULT Import(ZubPCImporter& importer, ZubPCImportObserver* importObserver, ZubPCBuilderObserver* builderObserver);
    HRESULT Update(uint64_t timePoint, ZubPCImporter& importer, const zubpc::UpdateInput* input,
                   const zubpc::UpdateConfig& config, ZubPCImportObserver* importObserver,
                   ZubPCUpdaterObserver* updaterObserver);

    // ---- the update road (update_guard.h, point_cloud_update.cpp) ----
    // The auxiliary's share of an update, called on the auxiliary: its repository over the guard's
    // storage, the import of the scan in `main`'s precision and settings, then the resolution
    // estimate, the completion of `config` and the overlap classification and filter. Given a
    // `box`, the import also yields the oriented box of the scan in its principal frame.
    HRESULT PrepAttachUpdateAuxiliaryDataRepo(UpdateGuard& guard);
    HRESULT ImportAsUpdateAuxiliary(ZubPointCloudImpl& main, ZubPCImporter& importer,
                                    ZubPCImportObserver* importObserver, ZubPCUpdaterObserver* updaterObserver,
                                    JexMathOBB* box);
    HRESULT PostProcessUpdateAuxiliaryImport(zubpc::UpdateConfig& config, ZubPCUpdaterObserver* observer);
    HRESULT InitAsUpdateAuxiliary(zubpc::UpdateConfig& config, ZubPointCloudImpl& main, ZubPCImporter& importer,
                                  UpdateGuard& guard, ZubPCImportObserver* importObserver,
                                  ZubPCUpdaterObserver* updaterObserver);
    // The box of the first version's positions, read in bounded batches; ZUBPCIMPL_E_ABORT when an
    // axis has no positive finite extent.
    HRESULT ComputeFirstIterationBoundingBox(double (&min)[3], double (&max)[3]);

protected:
    ZubPointCloudImpl(zubpc::Usage usage, zub::accelerator::Implementation_Algorithm accelType);
    // Formula columns of the index are made on this cloud.
    HRESULT CreateDynamicMetaDataContainer(std::unique_ptr<ZubPCMetaDataContainer>& out) const override;

    // The pending batch of one open input buffer: whole records of the cloud's layout.
    struct InputBufferRecord {
        std::vector<char> batch;
    };
    InputBufferRecord* FindInputBuffer(const ZubPCInputBuffer* buffer);
    // A handle on one of this cloud's nodes, for implementations that answer node queries.
    ZubPointCloudNode MakeNodeHandle(uint64_t id, uint64_t clusterPoints, uint64_t firstPoint) const {
        return ZubPointCloudNode(this, id, clusterPoints, firstPoint);
    }
    size_t GetOpenInputBufferCount() const { return m_inputBuffers.size(); }
    void EraseInputBuffer(const ZubPCInputBuffer* buffer);
    // An import holds the repository's write lock from its first input buffer on, so that a second
    // importer fails at once, before it has changed anything.
    HRESULT BeginImport();
    // Ends an import whose last input buffer is gone: the accelerator drops its builder first (the
    // builder removes its streams while the lock is still held), then the lock goes.
    virtual void EndImport();
    void SetRegistrationRefused() { m_refusedRegistration = true; }
    // Changes the query expression: `change` works on a private tree (a copy of the current one when
    // `fromCurrent`, else null) that replaces the expression when the change succeeds. Changes are
    // serialised; with `dirtify`, a successful one marks the nodes whose selection changed and
    // renews the state stamp. Answers the change's result.
    HRESULT ChangeQueryExpression(bool dirtify, bool fromCurrent, const std::function<HRESULT(ZubPCBooleanAST*&)>& change);

    uint64_t m_currentIteration = 0;

private:
    // The oriented box of the points the accumulator summed: their principal axes, and the extent
    // and centre of the points in that frame.
    HRESULT ComputeScanBox(const ZubPCPointMoments& moments, JexMathOBB& box);
    uint64_t BeginPosition(const char* name) const;
    uint64_t EndPosition(const char* name) const;
    HRESULT FillOne(const ZubPCInputBuffer* buffer, const char* data, const char* name, uint32_t count);
    // What a fill of named columns will do, once its arguments are found sound.
    struct FillPlan {
        InputBufferRecord* record = nullptr;
        size_t bytes = 0;        // of the batch
        uint64_t inputSize = 0;  // bytes of one input point
        bool whole = false;      // the input points are whole records in the layout's order
    };
    HRESULT CheckFill(const ZubPCInputBuffer* buffer, const char* data, const std::vector<std::string>& names,
                      uint32_t count, FillPlan& plan);
    // The copying half of a fill whose plan CheckFill made.
    void CopyFill(const FillPlan& plan, const char* data, const std::vector<std::string>& names, uint32_t count);
    HRESULT AttachSteps(std::shared_ptr<ZubPCIDataRepository> repository, ZubContentIndex& index, bool isNew,
                        const std::vector<uint8_t>& indexBytes);
    HRESULT LoadExisting(ZubContentIndex& index, std::vector<uint8_t>& indexBytes);
    HRESULT RegisterUnderLock(const char* name, const std::function<HRESULT(const std::vector<ZubIndexChunk>&)>& reg,
                              const std::function<HRESULT()>& existing);
    HRESULT CheckExistingStatic(const char* name, uint32_t size) const;
    HRESULT CheckExistingDynamic(const char* name) const;
    HRESULT CheckExistingString(const char* name) const;

    zub::accelerator::Implementation_Algorithm m_accelType;
    ZubPointCloudSettings m_settings;
    std::map<const ZubPCInputBuffer*, std::unique_ptr<InputBufferRecord>> m_inputBuffers;
    // The query expression is published as an immutable snapshot: a walk keeps the tree it started
    // with while another thread replaces it. The snapshot mutex guards only the pointer; the change
    // mutex serialises the read-copy-publish of AddQuery, RemoveQuery, SetQueryExpression and
    // ClearQueries.
    mutable std::mutex m_querySnapshotMutex;
    std::shared_ptr<const ZubPCBooleanAST> m_queryExpression;
    std::mutex m_queryChangeMutex;
    std::unique_ptr<ZubPCStreamUniqueLock> m_importLock;  // held while input buffers are open
    ZubPCStringRepository m_strings;
    ZubPCUpdateIterationCache m_iterationCache;
    std::unique_ptr<ZubPCDynamicMetaDataSource> m_dynamicSource;  // borrowed by the formula columns
    std::mutex m_handleMutex;  // guards m_handleBuffer
    std::vector<char> m_handleBuffer;
    mutable std::mutex m_stampMutex;  // guards m_stateStamp, read by iterators on other threads
    JexUuid m_stateStamp;
    std::shared_ptr<ZubPCLivenessToken> m_liveness = std::make_shared<ZubPCLivenessToken>();
    ZubPointCloudImpl* m_mainCloud = nullptr;     // the cloud being updated, not owned
    ZubPCPointMoments* m_moments = nullptr;        // not owned
    mutable std::mutex m_mutex;                    // the implementation's mutex, not recursive
    std::atomic<uint8_t> m_operatorsInterruption{0};
    std::atomic<uint8_t> m_operatorsInterrupted{0};
    bool m_importMetadataLock = false;
    bool m_refusedRegistration = false;
    bool m_blockCloud = false;
    int m_seedLevel = -1;
    uint64_t m_seedCode = 0;
    zubpc::Usage m_usage;
};
