#include "builder/sort_workspace.h"

#include <algorithm>
#include <cstring>

#include "builder/key_radix_sort.h"
#include "builder/record_copy.h"

namespace {
// Sorted records are written in pieces of about this many bytes.
constexpr uint64_t kPieceBytes = 1u << 20;
// Records this far ahead in sorted order are fetched while the current one is copied.
constexpr uint64_t kFetchAhead = 16;
}  // namespace

ZubPCSortWorkspace::ZubPCSortWorkspace(uint32_t recordSize, uint64_t points)
    : m_recordSize(recordSize),
      m_pieceRecords(std::max<uint64_t>(1, std::min<uint64_t>(points, kPieceBytes / std::max<uint32_t>(1, recordSize)))) {
    m_keys.reserve(points);
    m_piece.resize(m_pieceRecords * recordSize);
}

template <typename T>
void ZubPCSortWorkspace::SortKeys(const char* records, uint64_t count, const ZubPCRecordOrder<T>& order) {
    const uint32_t rs = m_recordSize;
    // Each record's code is computed once and travels with its key.
    m_keys.resize(count);
    for (uint64_t i = 0; i < count; ++i) m_keys[i] = {order.Code(records + i * rs), i};
    auto before = [&](const ZubPCSortKey& a, const ZubPCSortKey& b) {
        return order.KeyBefore(a, b, [&](uint64_t i) { return records + i * rs; });
    };
    zub::radix::SortKeys(m_keys.data(), static_cast<size_t>(count), before);
}

void ZubPCSortWorkspace::Gather(const char* records, uint64_t first, uint64_t n, char* out) const {
    const uint32_t rs = m_recordSize;
    const zubpc::builder::RecordCopy copy(rs);
    const uint64_t end = first + n;
    for (uint64_t i = first; i < end; ++i) {
        if (i + kFetchAhead < m_keys.size()) {
            const char* ahead = records + m_keys[i + kFetchAhead].index * rs;
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + rs - 1);
        }
        copy(out, records + m_keys[i].index * rs);
        out += rs;
    }
}

template void ZubPCSortWorkspace::SortKeys<float>(const char*, uint64_t, const ZubPCRecordOrder<float>&);
template void ZubPCSortWorkspace::SortKeys<double>(const char*, uint64_t, const ZubPCRecordOrder<double>&);

ZubPCSortWorkspacePool::ZubPCSortWorkspacePool(uint32_t recordSize, uint64_t points, uint32_t prepared)
    : m_recordSize(recordSize), m_points(points) {
    for (uint32_t i = 0; i < prepared; ++i) m_prepared.push_back(std::make_unique<ZubPCSortWorkspace>(recordSize, points));
}

ZubPCSortWorkspace& ZubPCSortWorkspacePool::Local() {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [thread, workspace] : m_local)
        if (thread == me) return *workspace;
    std::unique_ptr<ZubPCSortWorkspace> mine;
    if (m_prepared.empty()) {
        mine = std::make_unique<ZubPCSortWorkspace>(m_recordSize, m_points);
    } else {
        mine = std::move(m_prepared.back());
        m_prepared.pop_back();
    }
    m_local.emplace_back(me, std::move(mine));
    return *m_local.back().second;
}
