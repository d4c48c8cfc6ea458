/*
 * Thins node records before a client's callback sees them, on one path for walks and on another
 * for batches handled by workers. Both paths work on a copy of the node handle, run the
 * sub-sampling engine into a reused byte buffer, and pass the callback either that buffer or the
 * node's own records. S_OK from the thinning step means the buffer holds the result, S_FALSE means
 * the source records stand, and a failure ends the step before the callback. The traverser has a
 * single buffer, while the dispatcher keeps one per thread so that workers do not share it.
 */
#include "operators/sub_sampling.h"

#include <utility>

#include "core/result_codes.h"
#include "operators/node_sub_sampler.h"

namespace {

// Output buffers are sized for this many records up front, so that thinning a node does not
// allocate in the common case.
constexpr uint64_t kBufferRecords = 65536;

// The product is taken in 64 bits: a stride of 24 asks for 24 * 65536 = 1572864 bytes. The
// buffer's size and contents stay as they are.
void ReserveRecords(std::vector<uint8_t>& buffer, uint32_t stride) {
    const uint64_t bytes = uint64_t{stride} * kBufferRecords;
    if (buffer.capacity() < bytes) buffer.reserve(bytes);
}

// Thins the node's records into `out`; on S_OK the node's count becomes the kept count.
HRESULT ThinNode(const ZubPCTraverser& layout, const JexMathBox& cloudBox, bool doublePositions, double distance,
                 double cellSize, const char* records, ZubPointCloudNode& node, std::vector<uint8_t>& out) {
    ZubPCNodeSubSampler engine(cloudBox, &layout, node, records, doublePositions);
    engine.SetDistance(distance);
    engine.SetCellSize(cellSize);
    const HRESULT hr = engine.Run(out);
    const uint32_t stride = layout.GetTotalMetaDataSize();
    // The output is packed records, so 4800 bytes at a stride of 24 give a count of 200. Without
    // S_OK the count must go on describing the source records, and a zero stride cannot be divided
    // by.
    if (hr == S_OK && stride != 0) node.SetClusterPoints(out.size() / stride);
    engine.Reset();
    return hr;
}

HRESULT ClientAnswer(HRESULT hr) { return FAILED(hr) ? hr : S_FALSE; }

}  // namespace

// ---- dispatcher ----

ZubPCSubSamplingDispatcher::ZubPCSubSamplingDispatcher() = default;
ZubPCSubSamplingDispatcher::ZubPCSubSamplingDispatcher(const ZubPCSubSamplingDispatcher& other) = default;
ZubPCSubSamplingDispatcher& ZubPCSubSamplingDispatcher::operator=(const ZubPCSubSamplingDispatcher& other) = default;
ZubPCSubSamplingDispatcher::~ZubPCSubSamplingDispatcher() = default;

HRESULT ZubPCSubSamplingDispatcher::DispatchSubSampling(Batch batch) {
    batch.clear();
    return S_FALSE;
}

HRESULT ZubPCSubSamplingDispatcher::SubSampling(const char* records, ZubPointCloudNode& node,
                                                std::vector<uint8_t>& out) {
    // NaN compares false in either test of SubSamplingOff, so a NaN setting is not taken for off
    // and reaches the engine.
    if (SubSamplingOff()) return S_FALSE;
    ReserveRecords(out, GetTotalMetaDataSize());
    return ThinNode(*this, GetPointCloudBoundingBox(), GetCoordinateSystem() == zubpc::DOUBLE_PRECISION,
                    AdaptiveDistance, UniformCellSize, records, node, out);
}

HRESULT ZubPCSubSamplingDispatcher::Dispatch(Batch batch) {
    if (batch.empty()) return ZUBPCOPERATOR_E_NO_LOADABLE_NODE;
    std::vector<uint8_t>& out = ThreadBuffers.local();
    ZubPointCloudNode main = std::get<1>(batch.front());
    const HRESULT hr = SubSampling(std::get<0>(batch.front()), main, out);
    if (FAILED(hr)) return hr;
    // The tuple points into this thread's buffer without owning it. On S_FALSE the tuple keeps its
    // own records and count.
    if (hr == S_OK) batch.front() = {reinterpret_cast<const char*>(out.data()), main};
    return ClientAnswer(DispatchSubSampling(std::move(batch)));
}

// ---- traverser ----

ZubPCSubSamplingTraverser::ZubPCSubSamplingTraverser() = default;
ZubPCSubSamplingTraverser::ZubPCSubSamplingTraverser(const ZubPCSubSamplingTraverser& other) = default;
ZubPCSubSamplingTraverser& ZubPCSubSamplingTraverser::operator=(const ZubPCSubSamplingTraverser& other) = default;
ZubPCSubSamplingTraverser::~ZubPCSubSamplingTraverser() = default;

HRESULT ZubPCSubSamplingTraverser::OnInCoreNodeSubSampling(const char*, const ZubPointCloudNode&) { return S_FALSE; }

HRESULT ZubPCSubSamplingTraverser::InitTraversal(const zubpc::TraversalConfig&) {
    // Clearing keeps the capacity, so a later walk with the same stride reuses the allocation.
    Buffer.clear();
    ReserveRecords(Buffer, GetTotalMetaDataSize());
    return S_OK;
}

HRESULT ZubPCSubSamplingTraverser::SubSampling(const char* records, ZubPointCloudNode& node) {
    if (SubSamplingOff()) return S_FALSE;
    return ThinNode(*this, GetPointCloudBoundingBox(), GetCoordinateSystem() == zubpc::DOUBLE_PRECISION,
                    AdaptiveDistance, UniformCellSize, records, node, Buffer);
}

HRESULT ZubPCSubSamplingTraverser::OnInCoreNode(const char* data, const ZubPointCloudNode& node) {
    ZubPointCloudNode copy = node;
    const HRESULT hr = SubSampling(data, copy);
    if (FAILED(hr)) return hr;
    // The next node is thinned into the same Buffer, so a client that needs the records after its
    // callback returns must copy them.
    const char* records = hr == S_OK ? reinterpret_cast<const char*>(Buffer.data()) : data;
    return ClientAnswer(OnInCoreNodeSubSampling(records, copy));
}
