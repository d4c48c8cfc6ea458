#pragma once
// Narrows the records of a dispatch batch to those whose position lies inside a box, before a
// k-d tree is built over them.
#include <cstdint>
#include <vector>

#include "cloud/dispatcher.h"

namespace zubpc {

// Where the positions sit in a record, and the box (bounds included).
struct PositionBox {
    uint64_t PositionOffset = 0;
    double Min[3] = {0, 0, 0};
    double Max[3] = {0, 0, 0};
};

// Resizes `lists` to the batch's size and fills, for every tuple whose node is valid, the record
// indices j (in order) whose position (T x, y, z at buffer + offset + j x stride, read as double)
// lies inside the box on all three axes; other tuples get an empty list. False when a valid node
// has no buffer or more records than 32-bit indices can name: its list stays empty.
template <typename T>
bool CollectPointIndicesInBox(const ZubPCDispatcher::Batch& batch, std::vector<std::vector<uint32_t>>& lists,
                              uint32_t stride, const PositionBox& box);

// The same on x and y only: z is not tested.
template <typename T>
bool CollectPointIndicesInBox2D(const ZubPCDispatcher::Batch& batch, std::vector<std::vector<uint32_t>>& lists,
                                uint32_t stride, const PositionBox& box);

extern template bool CollectPointIndicesInBox<float>(const ZubPCDispatcher::Batch&,
                                                     std::vector<std::vector<uint32_t>>&, uint32_t,
                                                     const PositionBox&);
extern template bool CollectPointIndicesInBox<double>(const ZubPCDispatcher::Batch&,
                                                      std::vector<std::vector<uint32_t>>&, uint32_t,
                                                      const PositionBox&);
extern template bool CollectPointIndicesInBox2D<float>(const ZubPCDispatcher::Batch&,
                                                       std::vector<std::vector<uint32_t>>&, uint32_t,
                                                       const PositionBox&);
extern template bool CollectPointIndicesInBox2D<double>(const ZubPCDispatcher::Batch&,
                                                        std::vector<std::vector<uint32_t>>&, uint32_t,
                                                        const PositionBox&);

}  // namespace zubpc
