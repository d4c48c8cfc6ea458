#pragma once
// Splitting the points of a cell into its eight child octants without moving them: the records are
// in Morton order, so the octant ranges are found by bisection, each probe narrowing the brackets
// of every boundary at once. The node cache's slices are built on it.
#include <cstdint>

#include "builder/morton.h"

namespace zubpc {

// Boundaries of the child octants of a cell at `depth` (-1 to 18) among `count` point records in
// Morton order: the records of octant k are [bounds[k], bounds[k+1]), bounds[0] = 0 and
// bounds[8] = count. Record i starts at points + i x recordSize and holds three T coordinates at
// positionOffset. False for a null buffer, a depth outside -1 to 18, or positions that do not fit
// the record. Records out of order give monotonic bounds but no meaningful split.
template <typename T>
bool PartitionOctants(const morton::MortonFunctorWithSeed<uint64_t, T>& functor, const char* points,
                                uint64_t count, uint32_t recordSize, uint32_t positionOffset, int depth,
                                uint64_t (&bounds)[9]);

}  // namespace zubpc
