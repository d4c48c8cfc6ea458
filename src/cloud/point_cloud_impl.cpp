#include "cloud/point_cloud_impl.h"

#include "cloud/point_iterator_dispatchers.h"
#include "cloud/point_lookup_dispatcher.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "cloud/input_buffer.h"
#include "cloud/operator_hooks.h"
#include "cloud/point_cloud_dynamic_source.h"
#include "core/accelerator_container.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "core/stream_locks.h"
#include "core/string_repository_container.h"
#include "core/update_iteration_container.h"
#include "formula/dynamic_metadata_container.h"
#include "host/math_box.h"

ZubPointCloudImpl::ZubPointCloudImpl(zubpc::Usage usage, zub::accelerator::Implementation_Algorithm accelType)
    : m_accelType(accelType), m_dynamicSource(std::make_unique<ZubPCPointCloudDynamicSource>(*this)), m_usage(usage) {}

ZubPointCloudImpl::~ZubPointCloudImpl() {
    RetireLiveness();
    m_mainCloud = nullptr;
    m_moments = nullptr;
    UnsafeDestroyDataRepository();
    for (auto& [buffer, record] : m_inputBuffers) delete buffer;  // buffers never released by the client
}

HRESULT ZubPointCloudImpl::CreateDynamicMetaDataContainer(std::unique_ptr<ZubPCMetaDataContainer>& out) const {
    out.reset(new (std::nothrow) ZubPCDynamicMetaDataContainer(m_dynamicSource.get()));
    return out ? S_OK : ZUBPCIMPL_E_OUTOFMEMORY;
}

void ZubPointCloudImpl::GetTimeStampDirtyPC(JexUuid& stamp) const {
    std::lock_guard lock(m_stampMutex);
    stamp = m_stateStamp;
}

void ZubPointCloudImpl::UpdateTimeStampDirtyPC() {
    JexUuid fresh;
    std::lock_guard lock(m_stampMutex);
    m_stateStamp = fresh;
}

uint64_t ZubPointCloudImpl::GetAllUpdateIterationPointCount() const {
    return IsAttached() ? GetIndexHeader().pointCount : 0;
}

std::list<std::string> ZubPointCloudImpl::GetMetaDataNameList() const {
    const std::vector<std::string> names = GetMetaDataNames();
    return {names.begin(), names.end()};
}

// ---- iterators: positions in the sequence of the points a dispatch delivers ----

ZubPCPointIterator ZubPointCloudImpl::CreatePointIterator(ZubPointCloudImpl* impl, const char* name) {
    return {impl, name, 0};
}
ZubPCConstPointIterator ZubPointCloudImpl::CreateConstPointIterator(const ZubPointCloudImpl* impl, const char* name) {
    return {impl, name, 0};
}

// Where a sequence begins: 0 for a registered name; for any other, past every point of every
// version, where nothing is found.
uint64_t ZubPointCloudImpl::BeginPosition(const char* name) const {
    return name && GetMetaDataInfo().IsRegistered(name) ? 0 : GetAllUpdateIterationPointCount();
}

// With queries the sequence holds the points a counting dispatch delivers.
uint64_t ZubPointCloudImpl::EndPosition(const char* name) const {
    if (!name || !HasQueries() || !GetMetaDataInfo().IsRegistered(name)) return GetPointCount();
    ZubPCPointCountDispatcher counter;
    auto* self = const_cast<ZubPointCloudImpl*>(this);
    const HRESULT hr = self->Dispatch(&counter, zubpc::IteratorDispatchConfig(), zubpc::BREADTH_FIRST);
    return FAILED(hr) ? 0 : counter.GetCount();
}

ZubPCPointIterator ZubPointCloudImpl::Begin(const char* name) { return {this, name, BeginPosition(name)}; }
ZubPCPointIterator ZubPointCloudImpl::End(const char* name) { return {this, name, EndPosition(name)}; }
ZubPCConstPointIterator ZubPointCloudImpl::CBegin(const char* name) const { return {this, name, BeginPosition(name)}; }
ZubPCConstPointIterator ZubPointCloudImpl::CEnd(const char* name) const { return {this, name, EndPosition(name)}; }

// ---- cloud facts ----

HRESULT ZubPointCloudImpl::GetBoundingBox(JexMathBox& box) const {
    if (!IsAttached()) return S_FALSE;
    double min[3], max[3];
    if (!GetNodeBoundingBox(GetRootNode().GetId(), min, max)) return ZUBPCIMPL_E_NO_BBOX;
    box.SetExtremities(min[0], max[0], min[1], max[1], min[2], max[2]);
    return S_OK;
}

HRESULT ZubPointCloudImpl::GetOrigin(double (&origin)[3]) const {
    JexMathBox box;
    const HRESULT hr = GetBoundingBox(box);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE || box.IsEmpty()) return ZUBPCIMPL_E_NO_BBOX;
    double lo[3], hi[3];
    box.GetLimits(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
    for (int a = 0; a < 3; ++a) origin[a] = (lo[a] + hi[a]) * 0.5;
    return S_OK;
}

HRESULT ZubPointCloudImpl::GetCoordinateSystem(zubpc::CoordinateSystem& system) const {
    const auto* positions = dynamic_cast<const ZubPCStaticPositionsContainer*>(GetMetaDataContainer("DEF_POSITION"));
    if (!positions) return ZUBPCIMPL_E_NO_POS_CONT;
    system = positions->GetCoordinateSystem();
    return S_OK;
}

namespace {
// Clouds whose accelerator table knows no versions cannot answer time points.
HRESULT CheckTimePointSource(const ZubPCAcceleratorContainer* accel, const ZubPCUpdateIterationCache& cache) {
    if (!accel) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    const uint32_t t = accel->GetChunkType();
    if (t == zubpc::CHUNK_ACCEL_V1 || t == zubpc::CHUNK_ACCEL_V3) return ZUBPCIMPL_E_INCOMPATIBLE_ACCEL_CONT;
    if (!cache && !cache.IsLegacyMode()) return ZUBPCIMPL_E_INCOMPATIBLE_ITER_CACHE;
    return S_OK;
}
}  // namespace

HRESULT ZubPointCloudImpl::GetTimePoint(uint64_t& timePoint) const {
    ZUB_RETURN_IF_FAILED(CheckTimePointSource(GetAcceleratorContainer(), m_iterationCache));
    auto& cache = const_cast<ZubPCUpdateIterationCache&>(m_iterationCache);
    if (m_currentIteration >= cache.GetUpdateIterationCount()) return ZUBPCITERATION_E_INVALID_INDEX;
    timePoint = cache.GetUpdItrTimePoint(m_currentIteration);
    return S_OK;
}

HRESULT ZubPointCloudImpl::GetTimePoints(uint64_t first, uint64_t last, std::vector<uint64_t>& timePoints) const {
    ZUB_RETURN_IF_FAILED(CheckTimePointSource(GetAcceleratorContainer(), m_iterationCache));
    return const_cast<ZubPCUpdateIterationCache&>(m_iterationCache).GetUpdItrTimePoint(first, last, timePoints);
}

HRESULT ZubPointCloudImpl::GetUpdateConfigurations(uint64_t first, uint64_t last,
                                                   std::vector<zubpc::UpdateConfig>& configs) const {
    const ZubPCUpdateIterationContainer* container = GetUpdateIterationContainer();
    if (!container) return ZUBPCIMPL_E_NO_ITER_CONT;
    if (first >= last) return ZUBPCITERATION_E_INVALID_INDEX;
    if (last > container->GetUpdateIterationCount()) return ZUBPCITERATION_E_INVALID_INDEX;
    std::vector<ZubPCUpdateIteration> records(last - first);
    ZUB_RETURN_IF_FAILED(container->ReadUpdateIterations(first, last, records.data()));
    configs.clear();
    configs.reserve(records.size());
    for (const auto& r : records) configs.push_back(r.GetUpdateConfig());
    return S_OK;
}

const char* ZubPointCloudImpl::GetPointDataHandle(const ZubPointCloud::DataHandle& handle, const char* name) {
    if (handle.nodeId == ZubPointCloudNode::kInvalidId || !name) return nullptr;
    JexUuid stamp;
    GetTimeStampDirtyPC(stamp);
    if (!(stamp == handle.timeStamp)) return nullptr;
    const ZubPCMetaDataInfo& layout = GetMetaDataInfo();
    if (!layout.IsRegistered(name)) return nullptr;
    ZubPCMetaDataContainer* column = GetMetaDataContainer(name);
    if (!column) return nullptr;
    std::lock_guard lock(m_handleMutex);
    m_handleBuffer.assign(layout.GetMetaDataSize(name), 0);
    const ZubPointCloudNode node = GetNode(handle.nodeId);
    if (!node.IsValid() || handle.pointIndex >= node.GetClusterPoints()) return nullptr;
    ZubPCPointLookupDispatcher lookup(node, handle.pointIndex, name, m_handleBuffer.data(), m_handleBuffer.size());
    if (FAILED(lookup.Run(*this))) return nullptr;
    return m_handleBuffer.data();
}

HRESULT ZubPointCloudImpl::EstimatePlanarResolution(double& resolution, bool fromBox) {
    if (!fromBox) {
        const ZubPCOperatorHooks& hooks = ZubPCGetOperatorHooks();
        return hooks.estimatePlanarResolution ? hooks.estimatePlanarResolution(*this, resolution)
                                              : ZUBPCOPERATOR_E_NO_OPERATOR;
    }
    JexMathBox box;
    const HRESULT hr = GetBoundingBox(box);
    if (FAILED(hr)) return hr;
    const uint64_t n = GetPointCount();
    if (hr == S_FALSE || box.IsEmpty() || n == 0) return ZUBPCIMPL_E_NO_BBOX;
    double lo[3], hi[3];
    box.GetLimits(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
    double d2 = 0;
    for (int a = 0; a < 3; ++a) d2 += (hi[a] - lo[a]) * (hi[a] - lo[a]);
    // The side of the square each point would hold if the points were spread evenly over the
    // square of the box's diagonal.
    resolution = std::sqrt(d2 / static_cast<double>(n));
    return S_OK;
}

