#pragma once
// Sizing of the external sort of a build: the memory budget, the number of sort threads and how the
// raw dump is cut into chunks.
#include <cstdint>

#include "host/hresult.h"

struct ZubPCBuildSizing {
    uint64_t budget = 0;          // bytes the sort, the merge and the column split may hold
    uint64_t data = 0;            // bytes of records that one sort pass covers
    uint32_t threads = 1;         // sort threads (and chunk buffers in flight)
    uint64_t chunkBytes = 0;      // bytes of a full chunk
    uint64_t pointsPerChunk = 0;  // records of a full chunk
    uint32_t chunkCount = 0;      // chunks, the short one included
    uint64_t lastChunkPoints = 0; // records of the short last chunk; 0 when every chunk is full
};

// Every sort buffer in flight comes with a merge-sort workspace of the same size, so a chunk gets
// at most half of the budget's share of its thread. Sizings that cannot sort (no whole record per
// chunk, a merge batch of no record, more chunks than a 32-bit number) are refused with
// ZUBPCBUILDER_E_CHUNKSORT before anything is read.
HRESULT ComputeBuildSizing(uint32_t recordSize, uint64_t pointCount, uint64_t maxBuilderBytes,
                                     unsigned processors, ZubPCBuildSizing& out);
