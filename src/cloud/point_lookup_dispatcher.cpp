#include "cloud/point_lookup_dispatcher.h"

#include <cstring>
#include <thread>

#include "cloud/point_cloud_impl.h"
#include "core/result_codes.h"

ZubPCPointLookupDispatcher::ZubPCPointLookupDispatcher(const ZubPointCloudNode& target, uint64_t pointIndex,
                                                       const char* name, char* out)
    : m_target(target),
      m_targetCode(target.GetCode()),
      m_targetDepth(target.GetDepth()),
      m_pointIndex(pointIndex),
      m_name(name ? name : ""),
      m_out(out) {
    RequestData(m_name.c_str(), zubpc::STREAM_SHARED_READER);
}

HRESULT ZubPCPointLookupDispatcher::Run(ZubPointCloudImpl& cloud) {
    zubpc::DispatcherConfig config;
    config.reserved = 1;
    const unsigned hardware = std::thread::hardware_concurrency();
    config.threadLimit = hardware > 0 ? hardware - 1 : 0;  // 0 still runs on one thread
    config.neighbours = zubpc::NO_NEIGHBOURS;
    config.distanceThreshold = -1.0f;
    config.keepLayout = 1;
    const HRESULT hr = cloud.Dispatch(this, config, zubpc::BREADTH_FIRST);
    return m_found ? hr : ZUBPCOPERATOR_E_INVALID_NODE;
}

HRESULT ZubPCPointLookupDispatcher::NodeIntersection(const ZubPointCloudNode& node) {
    const int depth = node.GetDepth();
    const uint64_t code = node.GetCode();
    if (depth > m_targetDepth || code > m_targetCode) return S_FALSE;
    // The node's cell covers the codes [code, code + 8^(19 - depth)).
    const int shift = 3 * (19 - depth);
    if (shift < 64 && m_targetCode - code >= (uint64_t{1} << shift)) return S_FALSE;
    return S_OK;
}

HRESULT ZubPCPointLookupDispatcher::Dispatch(Batch batch) {
    if (batch.empty()) return ZUBPCOPERATOR_E_INVALID_NODE;
    const auto& [data, node] = batch.front();
    if (!data || node.GetId() != m_target.GetId() || !m_out) return ZUBPCOPERATOR_E_INVALID_NODE;
    if (m_pointIndex >= node.GetClusterPoints()) return ZUBPCOPERATOR_E_INVALID_NODE;
    const char* name = m_name.c_str();
    // In size_t: a node's records may pass 4 GiB.
    const size_t at = static_cast<size_t>(GetTotalMetaDataSize()) * m_pointIndex + GetMetaDataOffset(name);
    std::memcpy(m_out, data + at, GetMetaDataSize(name));
    m_found = true;
    return S_FALSE;
}
