#pragma once
// The records of a build held in memory while the builder's budget holds them: whole records in
// arrival order, in blocks of a power of two of records, so that a record's arrival index is its
// address. Blocks are allocated as records arrive and never move; the next blocks' pages are
// touched on threads of their own meanwhile, so that the system's first-touch work on fresh memory
// does not hold up the thread that appends, and freed blocks go back on a thread of their own.
#include <cstdint>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include "host/hresult.h"

class ZubPCStream;

class ZubPCRecordStore {
public:
    explicit ZubPCRecordStore(uint32_t recordSize = 0) { Reset(recordSize); }

    // Forgets every record and sets the size of the records to come; the memory of the records is
    // given back meanwhile.
    void Reset(uint32_t recordSize);
    uint32_t RecordSize() const { return m_recordSize; }
    uint64_t Count() const { return m_count; }
    uint64_t Bytes() const { return m_count * m_recordSize; }
    bool Empty() const { return m_count == 0; }

    // How many blocks are made ready ahead of the records, each on a thread of its own (1 unless
    // set), and how many records the store will hold at most: no block beyond those is prepared.
    // The system fills fresh pages at about the speed of one thread per block, so a fast producer
    // needs several blocks in preparation. Kept until changed, across Reset.
    void SetTouchAhead(uint32_t blocks, uint64_t maxRecords = std::numeric_limits<uint64_t>::max());

    // Gives back the blocks made ready ahead, once no more records come.
    void DropAhead();

    // Adds `count` whole records, a large count on several threads (throws std::bad_alloc when a
    // block cannot be had, the store then as before the call).
    void Append(const char* records, uint64_t count);
    // Keeps the first `count` records only.
    void Truncate(uint64_t count);
    // Makes room for `count` records, to be written in place through At() in any order.
    void Allocate(uint64_t count);
    // Takes the records of `other`, whose own go back meanwhile.
    void Replace(ZubPCRecordStore&& other);

    char* At(uint64_t index) { return m_blocks[index >> m_shift].get() + (index & m_mask) * m_recordSize; }
    const char* At(uint64_t index) const {
        return m_blocks[index >> m_shift].get() + (index & m_mask) * m_recordSize;
    }

    // The records [first, first + n) lie in one block when they do not cross a multiple of this.
    uint64_t BlockRecords() const { return m_mask + 1; }
    size_t BlockCount() const { return m_blocks.size(); }
    char* Block(size_t b) { return m_blocks[b].get(); }
    uint64_t RecordsInBlock(size_t b) const;

    // Copies the records [first, first + n) to `out`.
    void Read(uint64_t first, uint64_t n, char* out) const;
    // Writes every record, in arrival order, to `out` (short writes give `shortWrite`).
    HRESULT WriteTo(ZubPCStream& out, HRESULT shortWrite) const;

    // A block's memory, mapped from the system on its own and given back to it when freed, so
    // that the records' memory leaves the process with them whatever the heap does meanwhile.
    struct BlockUnmap {
        uint64_t bytes = 0;
        void operator()(char* block) const;
    };
    using BlockPtr = std::unique_ptr<char[], BlockUnmap>;
    // A block of `bytes` (throws std::bad_alloc when the system has none).
    static BlockPtr MapBlock(uint64_t bytes);

private:
    BlockPtr NewBlock();
    // Copies `count` records to the places from `at` on, whose blocks are there.
    void CopyIn(const char* records, uint64_t at, uint64_t count);

    uint32_t m_recordSize = 0;
    uint32_t m_aheadBlocks = 1;
    uint64_t m_maxRecords = std::numeric_limits<uint64_t>::max();
    std::deque<std::future<BlockPtr>> m_ahead;  // blocks being touched, oldest first
    uint32_t m_shift = 0;
    uint64_t m_mask = 0;
    uint64_t m_count = 0;
    std::vector<BlockPtr> m_blocks;
    std::future<void> m_freeing;  // the blocks of the last Reset, being freed
};
