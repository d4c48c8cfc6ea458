#pragma once
// The filtered copies of a dispatch: page-sized buffers that tasks take from shared pools and give
// back, and the per-thread allotments of neighbour buffers that decide how far a pool is grown.
//
// A pool never makes a task wait: a task takes every buffer it needs in one call, and what the pool
// lacks at that moment is made on the spot. So a task never holds some buffers while it waits for
// others held by tasks that cannot run, and the buffers alive at once stay bounded by what the
// tasks running at once hold. Buffers are made on first need; the capacity counts those that the
// pool is meant to hold for the dispatch's threads.
#include <cstdint>
#include <memory>
#include <atomic>
#include <mutex>
#include <queue>
#include <vector>

#include <tbb/concurrent_queue.h>

// One page of records and one flag per point.
struct ZubPCFilterBuffer {
    std::vector<char> records;
    std::vector<bool> mask;
};

class ZubPCFilterBufferPool {
public:
    // Buffers of `recordBytes` x `points` bytes; `capacity` buffers are meant for the dispatch.
    ZubPCFilterBufferPool(uint64_t recordBytes, uint64_t points, uint64_t capacity);
    ZubPCFilterBufferPool(const ZubPCFilterBufferPool&) = delete;
    ZubPCFilterBufferPool& operator=(const ZubPCFilterBufferPool&) = delete;
    ~ZubPCFilterBufferPool();

    // Appends `count` buffers to `out`: those the pool holds, then new ones. Null entries only
    // when memory runs out (the caller gives back what it got).
    void Take(size_t count, std::vector<ZubPCFilterBuffer*>& out);
    ZubPCFilterBuffer* TakeOne();
    void Give(ZubPCFilterBuffer* buffer);
    void Give(std::vector<ZubPCFilterBuffer*>& buffers);
    // The pool is meant to hold more buffers.
    void Grow(uint64_t count) { m_capacity += count; }

    uint64_t GetCapacity() const { return m_capacity; }
    // Buffers made so far (those held by tasks included).
    uint64_t GetMadeCount() const { return m_made.load(); }

private:
    ZubPCFilterBuffer* Make();

    const uint64_t m_bufferBytes;
    const uint64_t m_points;
    uint64_t m_capacity;  // changed by the dispatching thread only
    std::atomic<uint64_t> m_made{0};
    tbb::concurrent_bounded_queue<ZubPCFilterBuffer*> m_free;
    std::vector<std::unique_ptr<ZubPCFilterBuffer>> m_owned;  // guarded by m_ownedMutex
    std::mutex m_ownedMutex;
};

// Per thread, the number of neighbour buffers provided for it. A cluster that lists more nodes than
// the smallest allotment raises that allotment to its node count; the difference is what the
// neighbour pool must grow by.
class ZubPCNeighbourAllotments {
public:
    ZubPCNeighbourAllotments(uint32_t threads, uint32_t perThread);
    // The buffers to add to the pool for a cluster of `nodes` nodes (0 when it fits).
    uint64_t Fit(uint64_t nodes);
    uint64_t GetSmallest() const { return m_heap.empty() ? 0 : m_heap.top(); }

private:
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> m_heap;
};
