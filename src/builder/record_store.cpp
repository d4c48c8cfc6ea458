#include "builder/record_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "builder/mapped_allocator.h"
#include "core/streams.h"
#include "host/task_order.h"

namespace {
// Blocks of about 16 MiB: few enough that the block table stays small, small enough that the last
// block wastes little.
constexpr uint64_t kBlockBytes = 16u << 20;
constexpr uint64_t kPageBytes = 4096;
// Appends of at least this many bytes are copied on several threads, in pieces of about 64 KiB.
constexpr uint64_t kParallelCopyBytes = 256u << 10;
constexpr uint64_t kCopyPieceBytes = 64u << 10;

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
    if (count == 0) return;
    // The blocks first, on this thread and in order; none stays when one cannot be had.
    const uint64_t first = m_count;
    const size_t heldBlocks = m_blocks.size();
    try {
        while (((first + count + m_mask) >> m_shift) > m_blocks.size()) m_blocks.push_back(NewBlock());
    } catch (...) {
        m_blocks.resize(heldBlocks);
        throw;
    }
    // A large call is copied in pieces on several threads: one thread alone copies more slowly
    // than a fast producer makes the records. Isolated, so that this thread waits for the pieces
    // only, not for other work it could take up meanwhile.
    if (count * m_recordSize < kParallelCopyBytes) {
        CopyIn(records, first, count);
    } else {
        const uint64_t piece = std::max<uint64_t>(1, kCopyPieceBytes / m_recordSize);
        zub::TaskOrder loop;
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(tbb::blocked_range<uint64_t>(0, count, piece),
                              loop.Tasks([&](const tbb::blocked_range<uint64_t>& r) {
                                  CopyIn(records + r.begin() * m_recordSize, first + r.begin(), r.size());
                              }));
        });
        loop.Joined();
    }
    m_count = first + count;
}

void ZubPCRecordStore::CopyIn(const char* records, uint64_t at, uint64_t count) {
    while (count) {
        const uint64_t n = std::min(count, BlockRecords() - (at & m_mask));
        std::memcpy(At(at), records, n * m_recordSize);
        at += n;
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
    if (block) zubpc::builder::UnmapPages(block, bytes);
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
