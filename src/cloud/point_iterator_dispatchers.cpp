#include "cloud/point_iterator_dispatchers.h"

#include <cstring>
#include <thread>

#include "core/result_codes.h"

zubpc::DispatcherConfig zubpc::IteratorDispatchConfig() {
    DispatcherConfig config;
    config.reserved = 1;
    const unsigned hardware = std::thread::hardware_concurrency();
    config.threadLimit = hardware > 0 ? hardware - 1 : 0;  // 0 still runs on one thread
    config.neighbours = NO_NEIGHBOURS;
    config.distanceThreshold = -1.0f;
    config.keepLayout = 1;
    return config;
}

bool zubpc::CellHolds(int depth, uint64_t code, int targetDepth, uint64_t targetCode) {
    if (depth > targetDepth || code > targetCode) return false;
    const int shift = 3 * (19 - depth);
    return shift >= 64 || targetCode - code < (uint64_t{1} << shift);
}

ZubPCIteratorNodeCollector::ZubPCIteratorNodeCollector(const std::string& name) {
    RequestData(name.c_str(), zubpc::STREAM_SHARED_READER);
}

HRESULT ZubPCIteratorNodeCollector::Dispatch(Batch batch) {
    if (batch.empty()) return ZUBPCOPERATOR_E_INVALID_NODE;
    const auto& [data, node] = batch.front();
    if (!data) return ZUBPCOPERATOR_E_INVALID_NODE;
    if (node.GetClusterPoints() == 0) return S_FALSE;
    std::lock_guard lock(m_mutex);
    m_nodes.push_back({node.GetDepth(), node.GetCode(), node.GetId(), node.GetClusterPoints(), node.GetFirstPoint()});
    return S_FALSE;
}

std::vector<ZubPCIteratorCore::NodeEntry> ZubPCIteratorNodeCollector::TakeNodes() {
    std::lock_guard lock(m_mutex);
    return std::move(m_nodes);
}

ZubPCIteratorNodeReader::ZubPCIteratorNodeReader(const std::string& name, const ZubPCIteratorCore::NodeEntry& entry)
    : m_name(name), m_entry(entry) {
    RequestData(name.c_str(), zubpc::STREAM_SHARED_READER);
}

HRESULT ZubPCIteratorNodeReader::NodeIntersection(const ZubPointCloudNode& node) {
    return zubpc::CellHolds(node.GetDepth(), node.GetCode(), m_entry.depth, m_entry.code) ? S_OK : S_FALSE;
}

HRESULT ZubPCIteratorNodeReader::Dispatch(Batch batch) {
    if (batch.empty()) return ZUBPCOPERATOR_E_INVALID_NODE;
    const auto& [data, node] = batch.front();
    if (!data) return ZUBPCOPERATOR_E_INVALID_NODE;
    // An ancestor delivered as a whole holds more than the entry: only the entry's node is read.
    if (node.GetId() != m_entry.id) return S_FALSE;
    const uint32_t record = GetTotalMetaDataSize();
    const uint32_t offset = GetMetaDataOffset(m_name.c_str());
    m_valueSize = GetMetaDataSize(m_name.c_str());
    if (m_valueSize == 0) return ZUBPCOPERATOR_E_INVALID_NODE;
    const uint64_t count = node.GetClusterPoints();
    m_values.resize(count * m_valueSize);
    for (uint64_t i = 0; i < count; ++i)
        std::memcpy(m_values.data() + i * m_valueSize, data + i * record + offset, m_valueSize);
    m_done.store(true);
    return S_FALSE;
}

ZubPCPointCountDispatcher::ZubPCPointCountDispatcher() {
    RequestData(zubpc::kPositionMetaName, zubpc::STREAM_SHARED_READER);
}

HRESULT ZubPCPointCountDispatcher::Dispatch(Batch batch) {
    if (batch.empty() || !std::get<0>(batch.front())) return ZUBPCOPERATOR_E_INVALID_NODE;
    m_count.fetch_add(std::get<1>(batch.front()).GetClusterPoints());
    return S_FALSE;
}
