#include "builder/sort_workspace.h"

#include <cstring>

#include "builder/key_radix_sort.h"

namespace {
// Record copies of a size known at compile time for the usual layouts (0: the runtime size), so
// that the inner loops of the sort inline them.
template <uint32_t kSize>
struct RecordCopy {
    explicit RecordCopy(uint32_t) {}
    void operator()(void* to, const void* from) const { std::memcpy(to, from, kSize); }
};
template <>
struct RecordCopy<0> {
    explicit RecordCopy(uint32_t size) : size(size) {}
    void operator()(void* to, const void* from) const { std::memcpy(to, from, size); }
    uint32_t size;
};
}  // namespace

ZubPCSortWorkspace::ZubPCSortWorkspace(uint32_t recordSize, uint64_t points)
    : m_recordSize(recordSize), m_held(recordSize) {
    m_keys.reserve(points);
}

template <typename T>
void ZubPCSortWorkspace::Sort(char* records, uint64_t count, const ZubPCRecordOrder<T>& order) {
    if (count < 2) return;
    const uint32_t rs = m_recordSize;
    // Each record's code is computed once and travels with its key.
    m_keys.resize(count);
    for (uint64_t i = 0; i < count; ++i) m_keys[i] = {order.Code(records + i * rs), i};
    // The index ends the order, so equal records keep their order: the sort is stable.
    auto before = [&](const Key& a, const Key& b) {
        if (a.code != b.code) return a.code < b.code;
        const char* ra = records + a.index * rs;
        const char* rb = records + b.index * rs;
        if (order.PositionBefore(ra, rb)) return true;
        if (order.PositionBefore(rb, ra)) return false;
        return a.index < b.index;
    };
    zub::radix::SortKeys(m_keys.data(), static_cast<size_t>(count), before);
    switch (rs) {
        case 16: return Permute<16>(records, count);
        case 20: return Permute<20>(records, count);
        case 24: return Permute<24>(records, count);
        case 28: return Permute<28>(records, count);
        case 32: return Permute<32>(records, count);
        case 35: return Permute<35>(records, count);
        case 36: return Permute<36>(records, count);
        case 40: return Permute<40>(records, count);
        default: return Permute<0>(records, count);
    }
}

// Place i takes the record that key i names. Each cycle of the permutation is followed from its
// first place: the record there is lifted out, every place takes the one it names, and the last
// takes the lifted record. A place done names itself afterwards.
template <uint32_t kSize>
void ZubPCSortWorkspace::Permute(char* records, uint64_t count) {
    const uint32_t rs = m_recordSize;
    const RecordCopy<kSize> copy(rs);
    char* held = m_held.data();
    for (uint64_t i = 0; i < count; ++i) {
        if (m_keys[i].index == i) continue;
        copy(held, records + i * rs);
        uint64_t to = i;
        for (;;) {
            const uint64_t from = m_keys[to].index;
            m_keys[to].index = to;
            if (from == i) break;
            copy(records + to * rs, records + from * rs);
            to = from;
        }
        copy(records + to * rs, held);
    }
}

template void ZubPCSortWorkspace::Sort<float>(char*, uint64_t, const ZubPCRecordOrder<float>&);
template void ZubPCSortWorkspace::Sort<double>(char*, uint64_t, const ZubPCRecordOrder<double>&);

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
