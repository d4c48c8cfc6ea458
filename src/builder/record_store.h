#pragma once
// The records of a build held in memory while the builder's budget holds them: whole records in
// arrival order, in blocks of a power of two of records, so that a record's arrival index is its
// address. Blocks are allocated as records arrive and never move; the next block's pages are
// touched on a thread of its own meanwhile, so that the system's first-touch work on fresh memory
// does not hold up the thread that appends, and freed blocks go back on a thread of their own.
#include <cstdint>
#include <future>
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

    // Adds `count` whole records (throws std::bad_alloc when a block cannot be had).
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

private:
    std::unique_ptr<char[]> NewBlock();

    uint32_t m_recordSize = 0;
    std::future<std::unique_ptr<char[]>> m_next;
    uint32_t m_shift = 0;
    uint64_t m_mask = 0;
    uint64_t m_count = 0;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::future<void> m_freeing;  // the blocks of the last Reset, being freed
};
