#include "builder/lod_node_record.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "core/byte_io.h"
#include "core/result_codes.h"
#include "core/streams.h"

using namespace zubpc::lod;

void ZubPCLODNodeCacheHeader::Write(zubpc::ByteWriter& w) const {
    w.U16(version);
    w.U32(lodCount);
    w.U32(pointCount);
    w.U32(pointSize);
    w.I32(depth);
    w.U64(extendedSize);
}

bool ZubPCLODNodeCacheHeader::Read(zubpc::ByteReader& r) {
    return r.U16(version) && r.U32(lodCount) && r.U32(pointCount) && r.U32(pointSize) && r.I32(depth) &&
           r.U64(extendedSize);
}

void ZubPCLODHeaderChunk::Write(zubpc::ByteWriter& w) const {
    w.F64(spacing);
    for (double v : origin) w.F64(v);
}

bool ZubPCLODHeaderChunk::Read(zubpc::ByteReader& r) {
    return r.F64(spacing) && r.F64(origin[0]) && r.F64(origin[1]) && r.F64(origin[2]);
}

std::vector<uint8_t> ZubPCLODBlockHead::Serialize() const {
    zubpc::ByteWriter w;
    header.Write(w);
    w.Bytes(extended.data(), extended.size());
    chunk.Write(w);
    w.U64(streamNumber);
    return w.Take();
}

namespace {
// Reads exactly n bytes; false on a short read or a failure.
bool ReadExactly(ZubPCInputStream& stream, void* out, uint64_t n) {
    if (n == 0) return true;
    const int64_t got = stream.Read(out, n);
    return got >= 0 && static_cast<uint64_t>(got) == n;
}
}  // namespace

HRESULT ZubPCLODBlockHead::Read(ZubPCInputStream& stream, uint64_t limit) {
    uint8_t raw[ZubPCLODNodeCacheHeader::SIZE];
    if (!ReadExactly(stream, raw, sizeof(raw))) return ZUBPCLOD_E_READ_FAIL;
    zubpc::ByteReader hr(raw, sizeof(raw));
    header.Read(hr);
    if (header.version == 0 || header.version > kCurrentVersion) return ZUBPCLOD_E_INVALID_LOD_VERSION;
    // The blob must fit in the block beside the fixed parts; a damaged size is never allocated.
    if (limit < kBlockFixedSize || header.extendedSize > limit - kBlockFixedSize)
        return ZUBPCLOD_E_INVALID_NODE_CACHE_SIZE;
    extended.assign(static_cast<size_t>(header.extendedSize), 0);
    if (!ReadExactly(stream, extended.data(), extended.size())) return ZUBPCLOD_E_READ_FAIL;
    uint8_t tail[ZubPCLODHeaderChunk::SIZE + 8];
    if (!ReadExactly(stream, tail, sizeof(tail))) return ZUBPCLOD_E_READ_FAIL;
    zubpc::ByteReader tr(tail, sizeof(tail));
    chunk.Read(tr);
    tr.U64(streamNumber);
    return S_OK;
}

void ZubPCLODPointEntry::Write(zubpc::ByteWriter& w) const {
    uint8_t raw[kEntrySize];
    Store(raw);
    w.Bytes(raw, sizeof(raw));
}

void ZubPCLODPointEntry::Store(uint8_t* at) const {
    std::memcpy(at, &sourceIndex, 8);  // the host is little-endian (core/byte_io.h checks it)
    std::memcpy(at + 8, &nodeId, 4);
    std::memcpy(at + 12, &rank, 4);
}

bool ZubPCLODPointEntry::Read(zubpc::ByteReader& r) { return r.U64(sourceIndex) && r.U32(nodeId) && r.U32(rank); }

ZubPCOctreeLODNodeV5::ZubPCOctreeLODNodeV5() {
    for (uint32_t& c : child) c = kNoChild;
    for (int a = 0; a < 3; ++a) {
        min[a] = DBL_MAX;
        max[a] = -DBL_MAX;
    }
    smallestRadius = DBL_MAX;
    largestRadius = -DBL_MAX;
}

uint32_t ZubPCOctreeLODNodeV5::Stream(uint8_t* buffer, uint64_t size) const {
    if (!buffer || size < SIZE) return 0;
    std::vector<uint8_t> out;
    out.reserve(SIZE);
    zubpc::ByteWriter w(out);
    w.U32(prefix);
    w.I32(depth);
    w.U32(id);
    for (uint32_t c : child) w.U32(c);
    w.U32(pointCount);
    for (double v : min) w.F64(v);
    for (double v : max) w.F64(v);
    w.F64(smallestRadius);
    w.F64(largestRadius);
    w.U64(firstPoint);
    std::copy(out.begin(), out.end(), buffer);
    return SIZE;
}

uint32_t ZubPCOctreeLODNodeV5::Unstream(const uint8_t* buffer, uint64_t size) {
    if (!buffer || size < SIZE) return 0;
    zubpc::ByteReader r(buffer, SIZE);
    r.U32(prefix);
    r.I32(depth);
    r.U32(id);
    for (uint32_t& c : child) r.U32(c);
    r.U32(pointCount);
    for (double& v : min) r.F64(v);
    for (double& v : max) r.F64(v);
    r.F64(smallestRadius);
    r.F64(largestRadius);
    r.U64(firstPoint);
    return SIZE;
}

void ZubPCOctreeLODNodeV5::Widen(const double (&p)[3], double radius) {
    for (int a = 0; a < 3; ++a) {
        if (p[a] < min[a]) min[a] = p[a];
        if (p[a] > max[a]) max[a] = p[a];
    }
    if (radius < smallestRadius) smallestRadius = radius;
    if (radius > largestRadius) largestRadius = radius;
}

bool ZubPCOctreeLODNodeV5::IsConsistent(uint32_t index, uint64_t nodeCount, uint64_t points) const {
    if (id != index || depth < -1 || depth > kMaxNodeDepth) return false;
    if (firstPoint > points || pointCount > points - firstPoint) return false;
    // The prefix holds 3 x (depth + 1) bits; anything above them is damage.
    const int bits = 3 * (depth + 1);
    if (bits < 32 && (uint64_t{prefix} >> bits) != 0) return false;
    for (uint32_t c : child) {
        if (c == kNoChild) continue;
        if (c <= index || c >= nodeCount || depth >= kMaxNodeDepth) return false;
    }
    return true;
}

std::string zubpc::lod::NodeStreamName(uint64_t streamNumber) {
    return "DEF_OCTREE_LOD_NODES_" + std::to_string(streamNumber);
}
