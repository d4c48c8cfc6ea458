#include "cloud/point_lookup_dispatcher.h"

#include <cstring>

#include "cloud/point_cloud_impl.h"
#include "cloud/point_iterator_dispatchers.h"
#include "core/result_codes.h"

ZubPCPointLookupDispatcher::ZubPCPointLookupDispatcher(const ZubPointCloudNode& target, uint64_t pointIndex,
                                                       const char* name, char* out, size_t outSize)
    : m_target(target),
      m_targetCode(target.GetCode()),
      m_targetDepth(target.GetDepth()),
      m_pointIndex(pointIndex),
      m_name(name ? name : ""),
      m_out(out),
      m_outSize(outSize) {
    RequestData(m_name.c_str(), zubpc::STREAM_SHARED_READER);
}

HRESULT ZubPCPointLookupDispatcher::Run(ZubPointCloudImpl& cloud) {
    const zubpc::DispatcherConfig config = zubpc::IteratorDispatchConfig();
    const HRESULT hr = cloud.Dispatch(this, config, zubpc::BREADTH_FIRST);
    return m_found.load() ? hr : ZUBPCOPERATOR_E_INVALID_NODE;
}

HRESULT ZubPCPointLookupDispatcher::NodeIntersection(const ZubPointCloudNode& node) {
    return zubpc::CellHolds(node.GetDepth(), node.GetCode(), m_targetDepth, m_targetCode) ? S_OK : S_FALSE;
}

HRESULT ZubPCPointLookupDispatcher::Dispatch(Batch batch) {
    if (batch.empty()) return ZUBPCOPERATOR_E_INVALID_NODE;
    const auto& [data, node] = batch.front();
    if (!data || node.GetId() != m_target.GetId() || !m_out) return ZUBPCOPERATOR_E_INVALID_NODE;
    if (m_pointIndex >= node.GetClusterPoints()) return ZUBPCOPERATOR_E_INVALID_NODE;
    const char* name = m_name.c_str();
    // A layout that holds the metadata at another size (positions as floats) is not copied.
    if (GetMetaDataSize(name) != m_outSize) return ZUBPCOPERATOR_E_INVALID_NODE;
    // In size_t: a node's records may pass 4 GiB.
    const size_t at = static_cast<size_t>(GetTotalMetaDataSize()) * m_pointIndex + GetMetaDataOffset(name);
    std::memcpy(m_out, data + at, GetMetaDataSize(name));
    m_found.store(true);
    return S_FALSE;
}
