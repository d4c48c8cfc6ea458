// The iterators' node list and column cache, both filled through dispatches of the cloud.
#include "cloud/point_iterator.h"

#include <algorithm>

#include "cloud/point_cloud_impl.h"
#include "cloud/point_iterator_dispatchers.h"
#include "cloud/walk_mark.h"
#include "core/result_codes.h"

ZubPCIteratorCore::ZubPCIteratorCore(const ZubPointCloudImpl* impl, const char* name, uint64_t position)
    : m_position(position), m_name(name ? name : ""), m_impl(impl),
      m_liveness(impl ? impl->GetLivenessToken() : nullptr) {}

HRESULT ZubPCIteratorCore::ComputeInfos() {
    if (!m_impl) return ZUBPCOPERATOR_E_NO_POINTCLOUD;
    JexUuid stamp;
    m_impl->GetTimeStampDirtyPC(stamp);
    if (stamp == m_stamp && !m_nodes.empty() && !m_cumulative.empty()) return S_OK;
    m_nodes.clear();
    m_cumulative.clear();
    ZubPCIteratorNodeCollector collector(m_name);
    // A dispatch reads the cloud without changing what the iterator sees of it.
    auto* cloud = const_cast<ZubPointCloudImpl*>(m_impl);
    ZUB_RETURN_IF_FAILED(cloud->Dispatch(&collector, zubpc::IteratorDispatchConfig(), zubpc::BREADTH_FIRST));
    m_nodes = collector.TakeNodes();
    std::sort(m_nodes.begin(), m_nodes.end(), [](const NodeEntry& a, const NodeEntry& b) {
        return a.firstPoint != b.firstPoint ? a.firstPoint < b.firstPoint : a.pointCount < b.pointCount;
    });
    uint64_t total = 0;
    for (const NodeEntry& entry : m_nodes) m_cumulative.push_back(total += entry.pointCount);
    m_impl->GetTimeStampDirtyPC(m_stamp);
    return S_FALSE;
}

const char* ZubPCIteratorCore::Dereference() {
    // Inside a walk of the cloud its mutex is held: the token is not taken after it.
    if (ZubPCWalkMark::IsWalking(m_impl)) return nullptr;
    const ZubPCLivenessToken::Use use(m_liveness);
    if (!m_impl || !use.Alive()) return nullptr;
    const HRESULT infos = ComputeInfos();
    if (FAILED(infos)) return nullptr;
    const auto k = static_cast<size_t>(std::upper_bound(m_cumulative.begin(), m_cumulative.end(), m_position) -
                                       m_cumulative.begin());
    if (k >= m_nodes.size()) return nullptr;
    const NodeEntry& entry = m_nodes[k];
    const uint64_t index = m_position - (m_cumulative[k] - entry.pointCount);
    const bool cached = m_cachedNode == entry.id && !m_values.empty() && infos != S_FALSE;
    if (!cached && FAILED(ReadNode(entry))) return nullptr;
    if ((index + 1) * m_valueSize > m_values.size()) return nullptr;
    return m_values.data() + index * m_valueSize;
}

HRESULT ZubPCIteratorCore::ReadNode(const NodeEntry& entry) {
    m_cachedNode = ~uint64_t{0};
    ZubPCIteratorNodeReader reader(m_name, entry);
    auto* cloud = const_cast<ZubPointCloudImpl*>(m_impl);
    ZUB_RETURN_IF_FAILED(cloud->Dispatch(&reader, zubpc::IteratorDispatchConfig(), zubpc::BREADTH_FIRST));
    if (!reader.Done()) return ZUBPCOPERATOR_E_INVALID_NODE;
    m_values = std::move(reader.Values());
    m_valueSize = reader.GetValueSize();
    m_cachedNode = entry.id;
    return S_OK;
}
