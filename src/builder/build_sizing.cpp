#include "builder/build_sizing.h"

#include <algorithm>

#include "core/result_codes.h"

namespace {
// Chunks smaller than this would only make the merge wider: a small cloud is sorted by fewer threads.
constexpr uint64_t kMinChunkBytesPerThread = 16u << 20;

// a * b, or UINT64_MAX when it overflows.
uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
}  // namespace

HRESULT ComputeBuildSizing(uint32_t recordSize, uint64_t pointCount, uint64_t maxBuilderBytes, unsigned processors,
                           ZubPCBuildSizing& out) {
    out = ZubPCBuildSizing{};
    if (recordSize == 0 || pointCount == 0) return ZUBPCBUILDER_E_CHUNKSORT;
    const uint64_t total = SaturatingProduct(recordSize, pointCount);
    out.budget = std::min(SaturatingProduct(2, total), maxBuilderBytes);
    out.data = std::min(total, out.budget);
    uint32_t threads = std::max(2u, processors);
    while (threads > 1 && out.data / threads < kMinChunkBytesPerThread) --threads;
    out.threads = threads;
    // A chunk buffer and its workspace (two halves of a chunk) are in flight per thread.
    out.chunkBytes = std::min(out.data, out.budget / 2) / threads;
    out.pointsPerChunk = out.chunkBytes / recordSize;
    if (out.pointsPerChunk == 0) return ZUBPCBUILDER_E_CHUNKSORT;
    const uint64_t fullChunks = pointCount / out.pointsPerChunk;
    out.lastChunkPoints = pointCount % out.pointsPerChunk;
    const uint64_t chunks = fullChunks + (out.lastChunkPoints ? 1 : 0);
    if (chunks > UINT32_MAX) return ZUBPCBUILDER_E_CHUNKSORT;
    out.chunkCount = static_cast<uint32_t>(chunks);
    // The merge gives every chunk an input batch of at least one record.
    const uint64_t outputPoints = (out.budget / 2) / recordSize;
    if (outputPoints / out.chunkCount == 0) return ZUBPCBUILDER_E_CHUNKSORT;
    return S_OK;
}
