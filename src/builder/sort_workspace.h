#pragma once
// Scratch memory of the chunk sort: each sorting thread owns one workspace and reuses it for every
// chunk it sorts, so the sort allocates nothing once the pipeline runs.
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "builder/record_order.h"

class ZubPCSortWorkspace {
public:
    // Room for sorting chunks of up to `points` records of `recordSize` bytes: a key (code and
    // index) per record, and one record.
    ZubPCSortWorkspace(uint32_t recordSize, uint64_t points);

    // Stable sort of `count` records in place by the order's key: the keys are sorted by the bytes
    // of their codes (equal codes by position, then index), then the records are moved to their
    // places cycle by cycle. A record is copied once or twice, however long the chunk.
    template <typename T>
    void Sort(char* records, uint64_t count, const ZubPCRecordOrder<T>& order);

private:
    struct Key {
        uint64_t code;
        uint64_t index;
    };

    template <uint32_t kSize>
    void Permute(char* records, uint64_t count);

    uint32_t m_recordSize;
    std::vector<char> m_held;  // the record lifted out of a cycle
    std::vector<Key> m_keys;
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
