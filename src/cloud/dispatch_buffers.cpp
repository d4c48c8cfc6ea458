#include "cloud/dispatch_buffers.h"

#include <new>

#include "host/task_order.h"

ZubPCFilterBufferPool::ZubPCFilterBufferPool(uint64_t recordBytes, uint64_t points, uint64_t capacity)
    : m_bufferBytes(recordBytes * points), m_points(points), m_capacity(capacity) {}

ZubPCFilterBufferPool::~ZubPCFilterBufferPool() = default;

ZubPCFilterBuffer* ZubPCFilterBufferPool::Make() {
    std::unique_ptr<ZubPCFilterBuffer> buffer(new (std::nothrow) ZubPCFilterBuffer);
    if (!buffer) return nullptr;
    try {
        // One byte more than a page: an empty filtered copy still has an address.
        buffer->records.reserve(m_bufferBytes + 1);
        buffer->mask.reserve(m_points);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::lock_guard lock(m_ownedMutex);
    m_owned.push_back(std::move(buffer));
    m_made.fetch_add(1);
    return m_owned.back().get();
}

ZubPCFilterBuffer* ZubPCFilterBufferPool::TakeOne() {
    ZubPCFilterBuffer* buffer = nullptr;
    if (m_free.try_pop(buffer)) {
        zub::TaskOrder::TakeOver(buffer);  // what its last user wrote into it
        return buffer;
    }
    return Make();
}

void ZubPCFilterBufferPool::Take(size_t count, std::vector<ZubPCFilterBuffer*>& out) {
    for (size_t i = 0; i < count; ++i) out.push_back(TakeOne());
}

void ZubPCFilterBufferPool::Give(ZubPCFilterBuffer* buffer) {
    if (!buffer) return;
    zub::TaskOrder::HandOver(buffer);
    m_free.push(buffer);
}

void ZubPCFilterBufferPool::Give(std::vector<ZubPCFilterBuffer*>& buffers) {
    for (ZubPCFilterBuffer* buffer : buffers) Give(buffer);
    buffers.clear();
}

ZubPCNeighbourAllotments::ZubPCNeighbourAllotments(uint32_t threads, uint32_t perThread) {
    for (uint32_t t = 0; t < threads; ++t) m_heap.push(perThread);
}

uint64_t ZubPCNeighbourAllotments::Fit(uint64_t nodes) {
    if (m_heap.empty() || nodes <= m_heap.top()) return 0;
    const uint64_t grown = nodes - m_heap.top();
    m_heap.pop();
    m_heap.push(nodes);
    return grown;
}
