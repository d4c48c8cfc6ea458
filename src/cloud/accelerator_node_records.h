#pragma once
// The node records of an accelerator table. Five kinds exist, fixed per table by its node type:
// kinds 1 to 4 are the layouts of older releases (u32 backward child offsets or u64 child indices,
// single- or double-precision boxes), kind 5 (`ZubPCOctreeAccelNodeV5`) is the current 160-byte
// record written by the builder and the updater. Every record starts with its own index in the table.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "builder/accel_node_record.h"

namespace zubpc {
class ByteReader;
class ByteWriter;
}  // namespace zubpc

// What the node cache takes from a record of any kind, with the child references resolved to
// record indices.
struct ZubPCAcceleratorNodeFields {
    static constexpr uint64_t NO_CHILD = ~uint64_t{0};

    uint64_t ownIndex = 0;
    uint64_t child[8] = {NO_CHILD, NO_CHILD, NO_CHILD, NO_CHILD, NO_CHILD, NO_CHILD, NO_CHILD, NO_CHILD};
    uint64_t firstPoint = 0;
    uint64_t pointCount = 0;
    uint8_t color[4] = {};
    double min[3] = {};
    double max[3] = {};
};

// Record size of a kind (1 to 5), 0 for any other value.
uint32_t ZubPCAcceleratorNodeRecordSize(uint32_t kind);

// Reads one record of `kind` from `size` bytes. False for an unknown kind, a short buffer, or a
// backward child offset that points before the start of the table.
bool ReadAcceleratorNodeFields(uint32_t kind, const uint8_t* record, size_t size,
                                         ZubPCAcceleratorNodeFields& out);

// Appends one record of `kind` holding the fields (the bytes no reader looks at are zero; kind 5
// gets parent ROOT_PARENT, code 0 and depth -1). False for an unknown kind or a child that an
// offset kind cannot express (not below the own index, or more than 2^32 - 1 records back).
bool WriteAcceleratorNodeFields(uint32_t kind, const ZubPCAcceleratorNodeFields& fields,
                                          std::vector<uint8_t>& out);
