#pragma once
// How two axis-aligned boxes meet, for the dispatchers' neighbour tests. The answer is a mask of
// the zubpc::eNeighbours kinds that the contact counts as: 0 apart (or B within A), 1 across a face,
// 2 at a corner, 4 along an edge, and 5, 6 or 7 when B reaches past A's face or edge and so also
// touches the edges and corners around it.
#include <cstdint>

namespace zubpc {

uint32_t BoxRelation(const double (&amin)[3], const double (&amax)[3], const double (&bmin)[3],
                     const double (&bmax)[3]);

// The squared gap between the boxes over x and y, and z unless `planar` (0 on an axis where they
// overlap or touch).
double BoxSquaredGap(const double (&amin)[3], const double (&amax)[3], const double (&bmin)[3],
                     const double (&bmax)[3], bool planar);

}  // namespace zubpc
