#include "builder/record_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "core/streams.h"

namespace {
// Blocks of about 16 MiB: few enough that the block table stays small, small enough that the last
// block wastes little.
constexpr uint64_t kBlockBytes = 16u << 20;
constexpr uint64_t kPageBytes = 4096;

ZubPCRecordStore::BlockPtr TouchedBlock(uint64_t bytes) {
    ZubPCRecordStore::BlockPtr block = ZubPCRecordStore::MapBlock(bytes);
    for (uint64_t at = 0; at < bytes; at += kPageBytes) block[at] = 0;
    return block;
}
}  // namespace

void ZubPCRecordStore::DropAhead() {
    for (auto& next : m_ahead)
        if (next.valid()) next.wait();
    m_ahead.clear();
}

void ZubPCRecordStore::SetTouchAhead(uint32_t blocks, uint64_t maxRecords) {
    m_aheadBlocks = std::max<uint32_t>(1, blocks);
    m_maxRecords = maxRecords;
}

void ZubPCRecordStore::Reset(uint32_t recordSize) {
    DropAhead();
    if (m_blocks.size() > 1) {
        // Giving back many pages takes the system a while, which the caller need not wait for.
        try {
            m_freeing = std::async(std::launch::async, [blocks = std::move(m_blocks)]() mutable { blocks.clear(); });
        } catch (const std::system_error&) {
        }
    }
    m_blocks.clear();
    m_count = 0;
    m_recordSize = recordSize;
    m_shift = 0;
    while (m_recordSize && (uint64_t{2} << m_shift) * m_recordSize <= kBlockBytes) ++m_shift;
    m_mask = (uint64_t{1} << m_shift) - 1;
}

void ZubPCRecordStore::Append(const char* records, uint64_t count) {
    while (count) {
        const uint64_t offset = m_count & m_mask;
        if (offset == 0 && (m_count >> m_shift) == m_blocks.size()) m_blocks.push_back(NewBlock());
        const uint64_t n = std::min(count, BlockRecords() - offset);
        std::memcpy(m_blocks.back().get() + offset * m_recordSize, records, n * m_recordSize);
        m_count += n;
        records += n * m_recordSize;
        count -= n;
    }
}

void ZubPCRecordStore::Truncate(uint64_t count) {
    if (count >= m_count) return;
    m_count = count;
    m_blocks.resize(static_cast<size_t>((count + m_mask) >> m_shift));
}

void ZubPCRecordStore::BlockUnmap::operator()(char* block) const {
    if (block) munmap(block, bytes);
}

ZubPCRecordStore::BlockPtr ZubPCRecordStore::MapBlock(uint64_t bytes) {
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    return BlockPtr(static_cast<char*>(at), BlockUnmap{bytes});
}

ZubPCRecordStore::BlockPtr ZubPCRecordStore::NewBlock() {
    const uint64_t bytes = BlockRecords() * m_recordSize;
    BlockPtr block;
    if (!m_ahead.empty()) {
        block = m_ahead.front().get();
        m_ahead.pop_front();
    } else {
        block = MapBlock(bytes);
    }
    // Within the blocks the store may need, as many as asked for, but no more than it has filled:
    // a small cloud does not have several blocks touched for nothing.
    const uint64_t maxBlocks = m_maxRecords / BlockRecords() + 1;
    const size_t ahead = std::min<size_t>(m_aheadBlocks, m_blocks.size() + 1);
    try {
        while (m_ahead.size() < ahead && m_blocks.size() + 1 + m_ahead.size() < maxBlocks)
            m_ahead.push_back(std::async(std::launch::async, TouchedBlock, bytes));
    } catch (const std::system_error&) {
        // No thread to be had: the next block is made when it is needed.
    }
    return block;
}

void ZubPCRecordStore::Allocate(uint64_t count) {
    Reset(m_recordSize);
    // Untouched: the pages come as they are written.
    for (uint64_t first = 0; first < count; first += BlockRecords())
        m_blocks.push_back(MapBlock(BlockRecords() * m_recordSize));
    m_count = count;
}

void ZubPCRecordStore::Replace(ZubPCRecordStore&& other) {
    Reset(other.m_recordSize);
    other.DropAhead();
    m_blocks = std::move(other.m_blocks);
    m_count = other.m_count;
    m_shift = other.m_shift;
    m_mask = other.m_mask;
    other.Reset(other.m_recordSize);
}

uint64_t ZubPCRecordStore::RecordsInBlock(size_t b) const {
    const uint64_t first = uint64_t{b} << m_shift;
    return first >= m_count ? 0 : std::min(BlockRecords(), m_count - first);
}

void ZubPCRecordStore::Read(uint64_t first, uint64_t n, char* out) const {
    while (n) {
        const uint64_t run = std::min(n, BlockRecords() - (first & m_mask));
        std::memcpy(out, At(first), run * m_recordSize);
        out += run * m_recordSize;
        first += run;
        n -= run;
    }
}

HRESULT ZubPCRecordStore::WriteTo(ZubPCStream& out, HRESULT shortWrite) const {
    for (size_t b = 0; b < m_blocks.size(); ++b) {
        const uint64_t bytes = RecordsInBlock(b) * m_recordSize;
        if (bytes == 0) continue;
        const int64_t put = out.Write(m_blocks[b].get(), bytes);
        if (put < 0 || static_cast<uint64_t>(put) != bytes) return shortWrite;
    }
    return S_OK;
}
