#pragma once
// Scratch memory of the chunk sort: each sorting thread owns one workspace and reuses it for every
// chunk it sorts, so the sort allocates nothing once the pipeline runs.
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "builder/mapped_allocator.h"
#include "builder/record_order.h"

class ZubPCSortWorkspace {
public:
    // Room for sorting chunks of up to `points` records of `recordSize` bytes: a key (code and
    // index) per record, and a piece of sorted records to be written.
    ZubPCSortWorkspace(uint32_t recordSize, uint64_t points);

    // Sorts the keys of `count` records by the order's key: by the bytes of their codes, equal
    // codes by position, then by index, so that equal records keep their order (a stable sort).
    // The records stay where they are; the i-th of the sorted order is SortedRecord(records, i).
    template <typename T>
    void SortKeys(const char* records, uint64_t count, const ZubPCRecordOrder<T>& order);
    uint64_t Count() const { return m_keys.size(); }
    const char* SortedRecord(const char* records, uint64_t i) const { return records + m_keys[i].index * m_recordSize; }
    // Copies the sorted records [first, first + n) to `out`, fetching the next ones ahead: they lie
    // anywhere in the chunk, so the copy would otherwise wait on memory for each.
    void Gather(const char* records, uint64_t first, uint64_t n, char* out) const;
    // A buffer of PieceRecords() records for Gather.
    char* Piece() { return m_piece.data(); }
    uint64_t PieceRecords() const { return m_pieceRecords; }

private:
    // Mapped and left untouched until used: a workspace prepared for a thread that the sort never
    // gets costs nothing, and a freed one leaves the process at once.
    uint32_t m_recordSize;
    uint64_t m_pieceRecords;
    zubpc::builder::UnfilledVector<ZubPCSortKey> m_keys;
    zubpc::builder::UnfilledVector<char> m_piece;
};

// Per-thread workspaces, the first `prepared` of them made before the sort starts. A thread asks
// once per chunk, so a mutex over the store costs nothing measurable.
class ZubPCSortWorkspacePool {
public:
    ZubPCSortWorkspacePool(uint32_t recordSize, uint64_t points, uint32_t prepared);
    // The calling thread's workspace; the same one on every later call of that thread.
    ZubPCSortWorkspace& Local();

private:
    uint32_t m_recordSize;
    uint64_t m_points;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<ZubPCSortWorkspace>> m_prepared;
    std::vector<std::pair<std::thread::id, std::unique_ptr<ZubPCSortWorkspace>>> m_local;
};
