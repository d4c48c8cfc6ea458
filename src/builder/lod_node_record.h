#pragma once
// The stored records of a cloud's levels of detail: the head of one iteration's LOD data block
// (header, extended blob, spacing and origin, stream number), its LOD point entries, and the LOD
// node records of the node stream "DEF_OCTREE_LOD_NODES_<n>".
//
// Everything read from a stream is checked here before anyone uses it: sizes against what the
// block can hold, depths against what the 32-bit code prefix can carry, ids and child ids against
// the node count.
#include <cstdint>
#include <string>
#include <vector>

#include "core/zubpc_export.h"
#include "host/hresult.h"

class ZubPCInputStream;
namespace zubpc {
class ByteReader;
class ByteWriter;
}  // namespace zubpc

namespace zubpc::lod {
inline constexpr uint32_t kNoChild = 0xFFFFFFFFu;
inline constexpr uint16_t kCurrentVersion = 5;
// The deepest LOD node whose 3 x (depth + 1) code bits fit the 32-bit prefix.
inline constexpr int32_t kMaxNodeDepth = 9;
inline constexpr uint32_t kEntrySize = 16;
inline constexpr uint32_t kBlockFixedSize = 66;  // header, HeaderChunk, stream number
inline constexpr uint32_t kAcceleratorType = 0x50000000u;
// Morton bit count below the cell of a node of depth d is 57 - 3d (d from -1 to 19).
inline constexpr int MortonShift(int32_t depth) { return 57 - 3 * depth; }
}  // namespace zubpc::lod

// The 26-byte header of a LOD data block.
struct ZUBPC_API ZubPCLODNodeCacheHeader {
    static constexpr uint32_t SIZE = 26;
    uint16_t version = 0;
    uint32_t lodCount = 0;
    uint32_t pointCount = 0;
    uint32_t pointSize = 0;
    int32_t depth = 0;
    uint64_t extendedSize = 0;

    void Write(zubpc::ByteWriter& w) const;
    bool Read(zubpc::ByteReader& r);
    bool operator==(const ZubPCLODNodeCacheHeader&) const = default;
};

// Spacing of the cloud's LOD points and the origin the viewer draws them around.
struct ZUBPC_API ZubPCLODHeaderChunk {
    static constexpr uint32_t SIZE = 32;
    double spacing = 0.0;
    double origin[3] = {0.0, 0.0, 0.0};

    void Write(zubpc::ByteWriter& w) const;
    bool Read(zubpc::ByteReader& r);
    bool operator==(const ZubPCLODHeaderChunk&) const = default;
};

// The part of a LOD data block before its point entries.
struct ZUBPC_API ZubPCLODBlockHead {
    ZubPCLODNodeCacheHeader header;
    std::vector<uint8_t> extended;
    ZubPCLODHeaderChunk chunk;
    uint64_t streamNumber = 0;

    uint64_t GetHeaderSize() const { return header.extendedSize + zubpc::lod::kBlockFixedSize; }
    uint64_t GetStreamSize() const {
        return GetHeaderSize() + uint64_t{zubpc::lod::kEntrySize} * header.pointCount;
    }

    // Serialises header, blob, HeaderChunk and stream number; the header's extended size must be
    // the blob's.
    std::vector<uint8_t> Serialize() const;
    // Reads a head from the stream's position. `limit` is the byte count the block may hold (the
    // payload's size): an extended size that would not fit in it is refused before anything is
    // allocated. READ_FAIL on a short read, INVALID_LOD_VERSION for version 0 or above 5,
    // INVALID_NODE_CACHE_SIZE for a blob larger than the block.
    HRESULT Read(ZubPCInputStream& stream, uint64_t limit);
};

// One LOD point: its position in the cloud's columns, its LOD node and its rank there.
struct ZUBPC_API ZubPCLODPointEntry {
    uint64_t sourceIndex = 0;
    uint32_t nodeId = 0;
    uint32_t rank = 0;

    void Write(zubpc::ByteWriter& w) const;
    // The same 16 bytes at `at`.
    void Store(uint8_t* at) const;
    bool Read(zubpc::ByteReader& r);
    bool operator==(const ZubPCLODPointEntry&) const = default;
};

// One node of a LOD tree, 120 bytes stored.
struct ZUBPC_API ZubPCOctreeLODNodeV5 {
    static constexpr uint32_t SIZE = 120;

    uint32_t prefix = 0;
    int32_t depth = 0;
    uint32_t id = 0;
    uint32_t child[8];
    uint32_t pointCount = 0;
    double min[3];
    double max[3];
    double smallestRadius;
    double largestRadius;
    uint64_t firstPoint = 0;

    ZubPCOctreeLODNodeV5();

    // 120, or 0 when the buffer is shorter than a record.
    uint32_t Stream(uint8_t* buffer, uint64_t size) const;
    uint32_t Unstream(const uint8_t* buffer, uint64_t size);
    static constexpr uint32_t GetStreamSize() { return SIZE; }

    uint64_t GetCode() const { return uint64_t{prefix} << zubpc::lod::MortonShift(depth); }
    void Widen(const double (&p)[3], double radius);
    // A record read from a stream of `nodeCount` nodes at `index` of a block of `pointCount` LOD
    // points: its id is the index, its depth fits the prefix, its children are later nodes (ids
    // run breadth-first) that exist, and its points lie inside the block.
    bool IsConsistent(uint32_t index, uint64_t nodeCount, uint64_t pointCount) const;
    bool operator==(const ZubPCOctreeLODNodeV5&) const = default;
};

namespace zubpc::lod {
// "DEF_OCTREE_LOD_NODES_" followed by the stream number in decimal.
std::string NodeStreamName(uint64_t streamNumber);
}  // namespace zubpc::lod
