#pragma once
// The point-cloud object that clients hold. A host component with a usage value and one owned
// implementation, which exists only once a data repository has been attached; while there is none,
// every forwarded operation answers a fixed value (ZUBPCIMPL_E_NO_POINTCLOUD_IMPL for results).
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cloud/point_cloud_node.h"
#include "cloud/point_cloud_types.h"
#include "cloud/point_iterator.h"
#include "cloud/traversal_config.h"
#include "core/point_cloud_settings.h"
#include "core/zubpc_export.h"
#include "host/component.h"
#include "host/unicode_string.h"
#include "host/uuid.h"

class JexMathBox;
class JexMathVector;
class ZubPointCloudImpl;
class ZubPCIDataRepository;
class ZubPCIQuery;
class ZubPCIQueryExpression;
class ZubPointSet;
class ZubPCInputBuffer;
class ZubPCBuilderObserver;
class ZubPCImportObserver;
class ZubPCUpdaterObserver;
class ZubPCTraverser;
class ZubPCDispatcher;
class ZubPCDoubleDispatcher;
class ZubPCImporter;
class ZubPCMetaDataContainer;
namespace zubpc {
class UpdateConfig;
class UpdateInput;
}  // namespace zubpc

class ZUBPC_API ZubPointCloud : public JexComponent {
public:
    static constexpr zubpc::CoordinateSystem SINGLE_PRECISION = zubpc::SINGLE_PRECISION;
    static constexpr zubpc::CoordinateSystem DOUBLE_PRECISION = zubpc::DOUBLE_PRECISION;
    static constexpr zubpc::Algorithm BREADTH_FIRST = zubpc::BREADTH_FIRST;
    static constexpr zubpc::DataLoading REJECT_VISITED = zubpc::REJECT_VISITED;

    // A point's address, valid until the cloud changes.
    struct DataHandle {
        uint64_t nodeId = ZubPointCloudNode::kInvalidId;
        uint64_t pointIndex = 0;
        JexUuid timeStamp = JexUuid::Nil();
    };

    explicit ZubPointCloud(zubpc::Usage usage);
    ~ZubPointCloud() override;

    // Meta-class "ZubPointCloud" (kind 1, parent JexComponent, parent name "JexNull"), made once.
    static const JexMetaClass* MetaObject();
    static const JexUuid& ClassId();
    static std::string ClassName();
    static JexComponent* CreateItself() { return nullptr; }
    const JexMetaClass* GetMetaObject() const override;
    std::string IsA() const override;
    bool IsAKindOf(const char* className) const override;

    virtual ZubPointCloudImpl* GetImpl() const { return m_impl.get(); }
    // Takes ownership of `impl`, deleting the implementation held before.
    virtual void SetImpl(ZubPointCloudImpl* impl);
    virtual bool IsNull() const { return !m_impl; }
    virtual bool IsEqual(const ZubPointCloud& other) const { return this == &other; }

    zubpc::Usage GetUsage() const { return m_usage; }

    // Attachment.
    ZubPointCloud* CopyAndShareRepository(HRESULT& hr);
    HRESULT AttachDataRepository(ZubPCIDataRepository* repository);
    HRESULT AttachDataRepository(int) { return DetachAll(); }
    HRESULT AttachDataRepository(std::nullptr_t) { return DetachAll(); }
    HRESULT AttachLocalDataRepository(const JexUnicodeString& path);
    void DestroyDataRepository();
    bool IsAttachedToDataRepository() const;

    // Queries.
    void AddQuery(ZubPCIQuery* query);
    HRESULT RemoveQuery(ZubPCIQuery* query);
    HRESULT SetQueryExpression(ZubPCIQueryExpression& expression);
    HRESULT ClearQueries();
    HRESULT ResetQueries();
    bool HasQueries() const;
    void SetSlicingPlane(const JexMathVector& normal, double d, double thickness, double minOffset, double maxOffset);
    void RemoveSlicingPlane();
    HRESULT Query(ZubPointSet*& set);

    // Building.
    HRESULT CreateInputBuffer(ZubPCInputBuffer*& buffer);
    HRESULT ReleaseInputBuffer(ZubPCInputBuffer*& buffer, ZubPCBuilderObserver* observer);
    HRESULT Import(ZubPCImporter& importer, ZubPCImportObserver* importObserver, ZubPCBuilderObserver* builderObserver);
    ZubPCImporter* CreateImporter(const JexUnicodeString& path, const JexUnicodeString& className);

    // Points.
    ZubPCPointIterator Begin(const char* name);
    ZubPCPointIterator End(const char* name);
    ZubPCConstPointIterator CBegin(const char* name) const;
    ZubPCConstPointIterator CEnd(const char* name) const;
    uint64_t GetPointCount() const;
    uint64_t GetAllUpdateIterationPointCount() const;
    uint64_t GetAllVersionPointCount() const { return GetAllUpdateIterationPointCount(); }

    // Traversal.
    HRESULT Traverse(ZubPCTraverser* traverser, const zubpc::TraversalConfig& config, zubpc::Algorithm algorithm);
    HRESULT Dispatch(ZubPCDispatcher* dispatcher, const zubpc::DispatcherConfig& config, zubpc::Algorithm algorithm);
    HRESULT DoubleDispatch(ZubPointCloud& other, ZubPCDoubleDispatcher* dispatcher,
                           const zubpc::DoubleDispatcherConfig& config, zubpc::Algorithm algorithm);

    // Versions.
    HRESULT SetTimePoint(uint64_t iteration, uint64_t timePoint);
    HRESULT Commit();
    HRESULT PopLastUpdateIteration();
    HRESULT PopLastVersion() { return PopLastUpdateIteration(); }
    HRESULT Update(uint64_t timePoint, ZubPCImporter& importer, const zubpc::UpdateInput& input,
                   const zubpc::UpdateConfig& config, ZubPCImportObserver* importObserver,
                   ZubPCUpdaterObserver* updaterObserver);
    HRESULT Update(uint64_t timePoint, ZubPCImporter& importer, const zubpc::UpdateConfig& config,
                   ZubPCImportObserver* importObserver, ZubPCUpdaterObserver* updaterObserver);
    HRESULT EstimatePlanarResolution(double& resolution);
    HRESULT GetTimePoint(uint64_t& timePoint) const;
    HRESULT GetTimePoints(uint64_t first, uint64_t last, std::vector<uint64_t>& timePoints) const;
    HRESULT GetAllTimePoints(std::vector<uint64_t>& timePoints) const;
    HRESULT GetUpdateConfigurations(uint64_t first, uint64_t last, std::vector<zubpc::UpdateConfig>& configs) const;
    uint64_t GetUpdateIteration() const;
    uint64_t GetVersion() const { return GetUpdateIteration(); }
    uint64_t GetUpdateIterationCount() const;
    uint64_t GetVersionCount() const { return GetUpdateIterationCount(); }
    HRESULT SetUpdateIteration(uint64_t iteration);
    HRESULT SetVersion(uint64_t iteration) { return SetUpdateIteration(iteration); }

    // Nodes.
    ZubPointCloudNode GetRootNode() const;
    ZubPointCloudNode GetNode(uint64_t id) const;
    ZubPointCloudNode FindNearestNode(const double (&point)[3]) const;
    ZubPointCloudNode FindNearestNode(uint64_t code) const;
    uint64_t GetNodeCount() const;
    uint64_t GetAllUpdateIterationNodeCount() const;
    uint64_t GetAllVersionNodeCount() const { return GetAllUpdateIterationNodeCount(); }

    // Metadata.
    HRESULT RegisterPosition(zubpc::CoordinateSystem system);
    HRESULT RegisterColor();
    HRESULT RegisterMetaData(const char* name, uint32_t size);
    HRESULT RegisterVolatileMetaData(const char* name, uint32_t size, const char* defaultValue);
    HRESULT RegisterDynamicMetaData(const char* name, const char* type, const char* formula, const char* types);
    HRESULT RegisterStringMetaData(const char* name);
    HRESULT RegisterMetadataToStringRepository(const char* name);
    uint32_t AddStringToRepository(const std::string& text);
    bool GetStringFromRepository(uint32_t index, std::string& text) const;
    uint32_t GetStringRepositorySize() const;
    uint32_t GetMetaDataCount() const;
    uint32_t GetMetaDataSize() const;
    uint32_t GetMetaDataSize(const char* name) const;
    std::list<std::string> GetMetaDataName() const;
    JexStringList GetMetaDataNames() const;
    ZubPCMetaDataContainer* GetStaticContainer(const char* name) const;
    const char* GetPointDataHandle(const DataHandle& handle, const char* name);

    // Cloud facts.
    HRESULT GetBoundingBox(JexMathBox& box) const;
    HRESULT GetCoordinateSystem(zubpc::CoordinateSystem& system) const;
    HRESULT GetUuid(JexUuid& uuid) const;
    HRESULT SetUuid(const JexUuid& uuid);
    ZubPointCloudSettings& GetSettings();
    const ZubPointCloudSettings& GetSettings() const;

    // Interruption of running operators.
    bool GetOperatorsInterruption() const;
    bool GetOperatorsInterrupted() const;
    void ToggleOperatorsInterruption();
    void ToggleOperatorsInterrupted();

protected:
    // Takes the implementation out of `from`, which keeps none (for classes built on another cloud).
    static ZubPointCloudImpl* TakeImpl(ZubPointCloud& from) { return from.m_impl.release(); }

private:
    HRESULT DetachAll();

    std::unique_ptr<ZubPointCloudImpl> m_impl;
    zubpc::Usage m_usage;
};
