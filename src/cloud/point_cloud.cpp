#include "cloud/point_cloud.h"

#include <mutex>

#include "cloud/point_cloud_impl.h"
#include "core/data_repository.h"
#include "core/repository_migration.h"
#include "core/result_codes.h"
#include "host/directory.h"

namespace {
constexpr HRESULT kNoImpl = ZUBPCIMPL_E_NO_POINTCLOUD_IMPL;

// A migration is an attachment by a temporary cloud; the caller keeps the repository.
HRESULT AttachToMigrate(ZubPCIDataRepository& repository, uint32_t usage) {
    ZubPointCloud cloud(usage);
    return ZubPointCloudImpl::s_AttachDataRepository(
        cloud, std::shared_ptr<ZubPCIDataRepository>(&repository, [](ZubPCIDataRepository*) {}));
}

const bool g_migrationInstalled = [] {
    ZubPCDataRepositoryMigration::SetAttacher(&AttachToMigrate);
    return true;
}();
}  // namespace

ZubPointCloud::ZubPointCloud(zubpc::Usage usage) : m_usage(usage) {}

ZubPointCloud::~ZubPointCloud() = default;

const JexMetaClass* ZubPointCloud::MetaObject() {
    static const JexMetaClass* meta = [] {
        std::lock_guard guard(JexObjectModelGuard());
        static const JexMetaClass m("ZubPointCloud", 1, JexComponent::MetaObject(), "JexNull", sizeof(ZubPointCloud),
                                    &ZubPointCloud::CreateItself);
        return &m;
    }();
    return meta;
}

const JexUuid& ZubPointCloud::ClassId() { return MetaObject()->GetClassId(); }
std::string ZubPointCloud::ClassName() { return MetaObject()->GetClassName(); }
const JexMetaClass* ZubPointCloud::GetMetaObject() const { return MetaObject(); }
std::string ZubPointCloud::IsA() const { return GetMetaObject()->GetClassName(); }
bool ZubPointCloud::IsAKindOf(const char* className) const {
    return className && GetMetaObject()->IsAKindOf(className);
}

void ZubPointCloud::SetImpl(ZubPointCloudImpl* impl) { m_impl.reset(impl); }

// ---- attachment ----

HRESULT ZubPointCloud::DetachAll() {
    DestroyDataRepository();
    return S_FALSE;
}

HRESULT ZubPointCloud::AttachDataRepository(ZubPCIDataRepository* repository) {
    // The facade owns the repository from here on: a failed attachment deletes it.
    std::shared_ptr<ZubPCIDataRepository> shared(repository);
    if (!shared) return DetachAll();
    const HRESULT hr = ZubPointCloudImpl::s_AttachDataRepository(*this, std::move(shared));
    if (m_impl && IsAKindOf("ZubBlockCloud")) m_impl->GetSettings().SetSkipPointSize(true);
    return hr;
}

HRESULT ZubPointCloud::AttachLocalDataRepository(const JexUnicodeString& path) {
    if (path.GetLengthInByte() == 0) return ZUBPCIMPL_E_INVALID_REPOSITORY_PATH;
    JexDirectoryHandle* dir = JexOpenDirectory(path);
    if (!dir) return ZUBPCIMPL_E_NO_REPOSITORY;
    JexCloseDirectory(dir);
    return AttachDataRepository(new ZubPCLocalDataRepository(path, false));
}

ZubPointCloud* ZubPointCloud::CopyAndShareRepository(HRESULT& hr) {
    auto* copy = new ZubPointCloud(m_usage);
    if (!m_impl || !m_impl->IsAttached()) {
        hr = S_FALSE;
        return copy;
    }
    hr = ZubPointCloudImpl::s_AttachDataRepository(*copy, m_impl->ShareDataRepository());
    if (FAILED(hr)) copy->SetImpl(nullptr);
    return copy;
}

void ZubPointCloud::DestroyDataRepository() {
    if (m_impl) m_impl->DestroyDataRepository();
}

bool ZubPointCloud::IsAttachedToDataRepository() const { return m_impl && m_impl->IsAttached(); }

// ---- forwarded operations ----

void ZubPointCloud::AddQuery(ZubPCIQuery* query) {
    if (m_impl) m_impl->AddQuery(query, true);
}
HRESULT ZubPointCloud::RemoveQuery(ZubPCIQuery* query) { return m_impl ? m_impl->RemoveQuery(query, true) : kNoImpl; }
HRESULT ZubPointCloud::SetQueryExpression(ZubPCIQueryExpression& expression) {
    return m_impl ? m_impl->SetQueryExpression(expression, true) : kNoImpl;
}
HRESULT ZubPointCloud::ClearQueries() { return m_impl ? m_impl->ClearQueries(true) : kNoImpl; }
HRESULT ZubPointCloud::ResetQueries() { return m_impl ? m_impl->ResetQueries() : kNoImpl; }
bool ZubPointCloud::HasQueries() const { return m_impl && m_impl->HasQueries(); }
void ZubPointCloud::SetSlicingPlane(const JexMathVector& normal, double d, double thickness, double minOffset,
                                    double maxOffset) {
    if (m_impl) m_impl->SetSlicingPlane(normal, d, thickness, minOffset, maxOffset);
}
void ZubPointCloud::RemoveSlicingPlane() {
    if (m_impl) m_impl->RemoveSlicingPlane();
}
HRESULT ZubPointCloud::Query(ZubPointSet*& set) { return m_impl ? m_impl->Query(set) : kNoImpl; }

HRESULT ZubPointCloud::CreateInputBuffer(ZubPCInputBuffer*& buffer) {
    return m_impl ? m_impl->CreateInputBuffer(buffer) : kNoImpl;
}
HRESULT ZubPointCloud::ReleaseInputBuffer(ZubPCInputBuffer*& buffer, ZubPCBuilderObserver* observer) {
    return m_impl ? m_impl->ReleaseInputBuffer(buffer, observer) : kNoImpl;
}
HRESULT ZubPointCloud::Import(ZubPCImporter& importer, ZubPCImportObserver* importObserver,
                              ZubPCBuilderObserver* builderObserver) {
    return m_impl ? m_impl->Import(importer, importObserver, builderObserver) : kNoImpl;
}
ZubPCImporter* ZubPointCloud::CreateImporter(const JexUnicodeString& path, const JexUnicodeString& className) {
    return m_impl ? m_impl->CreateImporter(path, className) : nullptr;
}

ZubPCPointIterator ZubPointCloud::Begin(const char* name) { return m_impl ? m_impl->Begin(name) : ZubPCPointIterator{}; }
ZubPCPointIterator ZubPointCloud::End(const char* name) { return m_impl ? m_impl->End(name) : ZubPCPointIterator{}; }
ZubPCConstPointIterator ZubPointCloud::CBegin(const char* name) const {
    return m_impl ? m_impl->CBegin(name) : ZubPCConstPointIterator{};
}
ZubPCConstPointIterator ZubPointCloud::CEnd(const char* name) const {
    return m_impl ? m_impl->CEnd(name) : ZubPCConstPointIterator{};
}
uint64_t ZubPointCloud::GetPointCount() const { return m_impl ? m_impl->GetPointCount() : 0; }
uint64_t ZubPointCloud::GetAllUpdateIterationPointCount() const {
    return m_impl ? m_impl->GetAllUpdateIterationPointCount() : 0;
}

HRESULT ZubPointCloud::Traverse(ZubPCTraverser* traverser, const zubpc::TraversalConfig& config,
                                zubpc::Algorithm algorithm) {
    return m_impl ? m_impl->Traverse(traverser, config, algorithm) : kNoImpl;
}
HRESULT ZubPointCloud::Dispatch(ZubPCDispatcher* dispatcher, const zubpc::DispatcherConfig& config,
                                zubpc::Algorithm algorithm) {
    return m_impl ? m_impl->Dispatch(dispatcher, config, algorithm) : kNoImpl;
}
HRESULT ZubPointCloud::DoubleDispatch(ZubPointCloud& other, ZubPCDoubleDispatcher* dispatcher,
                                      const zubpc::DoubleDispatcherConfig& config, zubpc::Algorithm algorithm) {
    if (!m_impl || !other.m_impl) return kNoImpl;
    return m_impl->DoubleDispatch(*other.m_impl, dispatcher, config, algorithm);
}

HRESULT ZubPointCloud::SetTimePoint(uint64_t iteration, uint64_t timePoint) {
    return m_impl ? m_impl->SetTimePoint(iteration, timePoint) : kNoImpl;
}
HRESULT ZubPointCloud::Commit() { return m_impl ? m_impl->Commit() : kNoImpl; }
HRESULT ZubPointCloud::PopLastUpdateIteration() { return m_impl ? m_impl->PopLastUpdateIteration() : kNoImpl; }
HRESULT ZubPointCloud::Update(uint64_t timePoint, ZubPCImporter& importer, const zubpc::UpdateInput& input,
                              const zubpc::UpdateConfig& config, ZubPCImportObserver* importObserver,
                              ZubPCUpdaterObserver* updaterObserver) {
    return m_impl ? m_impl->Update(timePoint, importer, &input, config, importObserver, updaterObserver) : kNoImpl;
}
HRESULT ZubPointCloud::Update(uint64_t timePoint, ZubPCImporter& importer, const zubpc::UpdateConfig& config,
                              ZubPCImportObserver* importObserver, ZubPCUpdaterObserver* updaterObserver) {
    // No update input: the update has no editable area.
    return m_impl ? m_impl->Update(timePoint, importer, nullptr, config, importObserver, updaterObserver) : kNoImpl;
}
HRESULT ZubPointCloud::EstimatePlanarResolution(double& resolution) {
    return m_impl ? m_impl->EstimatePlanarResolution(resolution, true) : kNoImpl;
}
HRESULT ZubPointCloud::GetTimePoint(uint64_t& timePoint) const {
    return m_impl ? m_impl->GetTimePoint(timePoint) : kNoImpl;
}
HRESULT ZubPointCloud::GetTimePoints(uint64_t first, uint64_t last, std::vector<uint64_t>& timePoints) const {
    return m_impl ? m_impl->GetTimePoints(first, last, timePoints) : kNoImpl;
}
HRESULT ZubPointCloud::GetAllTimePoints(std::vector<uint64_t>& timePoints) const {
    return m_impl ? m_impl->GetTimePoints(0, m_impl->GetUpdateIterationCount(), timePoints) : kNoImpl;
}
HRESULT ZubPointCloud::GetUpdateConfigurations(uint64_t first, uint64_t last,
                                               std::vector<zubpc::UpdateConfig>& configs) const {
    return m_impl ? m_impl->GetUpdateConfigurations(first, last, configs) : kNoImpl;
}
uint64_t ZubPointCloud::GetUpdateIteration() const { return m_impl ? m_impl->GetUpdateIteration() : 0; }
uint64_t ZubPointCloud::GetUpdateIterationCount() const { return m_impl ? m_impl->GetUpdateIterationCount() : 0; }
HRESULT ZubPointCloud::SetUpdateIteration(uint64_t iteration) {
    return m_impl ? m_impl->SetUpdateIteration(iteration, false) : kNoImpl;
}

ZubPointCloudNode ZubPointCloud::GetRootNode() const { return m_impl ? m_impl->GetRootNode() : ZubPointCloudNode{}; }
ZubPointCloudNode ZubPointCloud::GetNode(uint64_t id) const { return m_impl ? m_impl->GetNode(id) : ZubPointCloudNode{}; }
ZubPointCloudNode ZubPointCloud::FindNearestNode(const double (&point)[3]) const {
    return m_impl ? m_impl->FindNearestNode(point) : ZubPointCloudNode{};
}
ZubPointCloudNode ZubPointCloud::FindNearestNode(uint64_t code) const {
    return m_impl ? m_impl->FindNearestNode(code) : ZubPointCloudNode{};
}
uint64_t ZubPointCloud::GetNodeCount() const { return m_impl ? m_impl->GetNodeCount() : 0; }
uint64_t ZubPointCloud::GetAllUpdateIterationNodeCount() const {
    return m_impl ? m_impl->GetAllUpdateIterationNodeCount() : 0;
}

HRESULT ZubPointCloud::RegisterPosition(zubpc::CoordinateSystem system) {
    return m_impl ? m_impl->RegisterPosition(system) : kNoImpl;
}
HRESULT ZubPointCloud::RegisterColor() { return m_impl ? m_impl->RegisterColor() : kNoImpl; }
HRESULT ZubPointCloud::RegisterMetaData(const char* name, uint32_t size) {
    return m_impl ? m_impl->RegisterMetaData(name, size, false) : kNoImpl;
}
HRESULT ZubPointCloud::RegisterVolatileMetaData(const char* name, uint32_t size, const char* defaultValue) {
    return m_impl ? m_impl->RegisterVolatileMetaData(name, size, defaultValue, false) : kNoImpl;
}
HRESULT ZubPointCloud::RegisterDynamicMetaData(const char* name, const char* type, const char* formula,
                                               const char* types) {
    return m_impl ? m_impl->RegisterDynamicMetaData(name, type, formula, types, false) : kNoImpl;
}
HRESULT ZubPointCloud::RegisterStringMetaData(const char* name) {
    return m_impl ? m_impl->RegisterStringMetaData(name) : kNoImpl;
}
HRESULT ZubPointCloud::RegisterMetadataToStringRepository(const char* name) {
    return m_impl ? m_impl->RegisterMetadataToStringRepository(name) : kNoImpl;
}
uint32_t ZubPointCloud::AddStringToRepository(const std::string& text) {
    return m_impl ? m_impl->AddStringToRepository(text) : 0xFFFFFFFFu;
}
bool ZubPointCloud::GetStringFromRepository(uint32_t index, std::string& text) const {
    return m_impl && m_impl->GetStringRepository().GetString(index, text);
}
uint32_t ZubPointCloud::GetStringRepositorySize() const { return m_impl ? m_impl->GetStringRepository().GetSize() : 0; }
uint32_t ZubPointCloud::GetMetaDataCount() const { return m_impl ? m_impl->GetMetaDataCount() : 0; }
uint32_t ZubPointCloud::GetMetaDataSize() const { return m_impl ? m_impl->GetMetaDataSize() : 0; }
uint32_t ZubPointCloud::GetMetaDataSize(const char* name) const {
    return m_impl && name ? m_impl->GetMetaDataSize(name) : 0;
}
std::list<std::string> ZubPointCloud::GetMetaDataName() const {
    return m_impl ? m_impl->GetMetaDataNameList() : std::list<std::string>{};
}
JexStringList ZubPointCloud::GetMetaDataNames() const {
    JexStringList out;
    for (const std::string& name : GetMetaDataName()) out.Append(JexUnicodeString(name));
    return out;
}
ZubPCMetaDataContainer* ZubPointCloud::GetStaticContainer(const char* name) const {
    return m_impl && name ? m_impl->GetMetaDataContainer(name) : nullptr;
}
const char* ZubPointCloud::GetPointDataHandle(const DataHandle& handle, const char* name) {
    return m_impl ? m_impl->GetPointDataHandle(handle, name) : nullptr;
}

HRESULT ZubPointCloud::GetBoundingBox(JexMathBox& box) const { return m_impl ? m_impl->GetBoundingBox(box) : kNoImpl; }
HRESULT ZubPointCloud::GetCoordinateSystem(zubpc::CoordinateSystem& system) const {
    return m_impl ? m_impl->GetCoordinateSystem(system) : kNoImpl;
}
HRESULT ZubPointCloud::GetUuid(JexUuid& uuid) const { return m_impl ? m_impl->GetUuid(uuid) : kNoImpl; }
HRESULT ZubPointCloud::SetUuid(const JexUuid& uuid) { return m_impl ? m_impl->SetUuid(uuid) : kNoImpl; }

ZubPointCloudSettings& ZubPointCloud::GetSettings() {
    return m_impl ? m_impl->GetSettings() : ZubPointCloudSettings::GlobalDefault();
}
const ZubPointCloudSettings& ZubPointCloud::GetSettings() const {
    return m_impl ? m_impl->GetSettings() : ZubPointCloudSettings::GlobalDefault();
}

bool ZubPointCloud::GetOperatorsInterruption() const { return m_impl && m_impl->GetOperatorsInterruption(); }
bool ZubPointCloud::GetOperatorsInterrupted() const { return m_impl && m_impl->GetOperatorsInterrupted(); }
void ZubPointCloud::ToggleOperatorsInterruption() {
    if (m_impl) m_impl->ToggleOperatorsInterruption();
}
void ZubPointCloud::ToggleOperatorsInterrupted() {
    if (m_impl) m_impl->ToggleOperatorsInterrupted();
}
