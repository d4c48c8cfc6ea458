#pragma once
// The octree node table of a cloud: a stream of fixed-size node records, one per node of every
// update iteration, appended iteration after iteration. The container holds only the table's
// header; it is saved in the index in one of three header layouts chosen by its chunk type, and
// moves node records as opaque blocks of the record size.
#include <cstdint>
#include <memory>

#include "core/container.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"

class ZubPCIDataRepository;
class ZubPCInputStream;
class ZubPCStream;
namespace zubpc {
class ByteReader;
class ByteWriter;
}  // namespace zubpc

// The node record kinds: 1..5 with records of 112, 144, 136, 168 and 160 bytes.
using ZubPCAcceleratorNodeType = uint32_t;
// Record size of a node type, 0 for an unknown type.
ZUBPC_API uint16_t ZubPCAcceleratorRecordSize(ZubPCAcceleratorNodeType type);

// The header in memory, converted from and to the three chunk layouts.
struct ZUBPC_API ZubPCAcceleratorContainerUniversalHeader {
    enum Kind : uint8_t { KIND_UNKNOWN = 0, KIND_LEGACY = 1, KIND_LEGACY_VERSIONED = 2, KIND_CURRENT = 3 };
    static constexpr uint16_t BUILDER_KIND = 20;

    uint8_t kind = KIND_CURRENT;
    uint16_t builderKind = BUILDER_KIND;
    uint16_t recordSize = 0;
    uint16_t nameLength = 0;
    uint32_t extendedSize = 0;
    uint64_t legacyStart = 0;   // legacy layout only; below the node count
    uint64_t versionCount = 0;  // legacy versioned layout; 1 for the legacy layout
    uint64_t nodeCount = 0;
    ZubPCAcceleratorNodeType nodeType = 0;
};

// Current layout, 20 bytes (chunk types 0x50000 and 0x60000).
struct ZUBPC_API ZubPCAcceleratorContainerChunkHeader {
    static constexpr uint32_t SIZE = 20;
    static constexpr uint32_t MAX_ZubNodeType = 5;
    uint8_t version = 3;
    uint16_t builderKind = ZubPCAcceleratorContainerUniversalHeader::BUILDER_KIND;
    uint64_t nodeCount = 0;
    uint8_t nodeType = 0;
    uint16_t recordSize = 0;
    uint16_t nameLength = 0;
    uint32_t extendedSize = 0;

    ZubPCAcceleratorContainerChunkHeader() = default;
    explicit ZubPCAcceleratorContainerChunkHeader(const ZubPCAcceleratorContainerUniversalHeader& h);
    operator ZubPCAcceleratorContainerUniversalHeader() const;
    uint64_t GetChunkSize() const { return uint64_t{SIZE} + nameLength + extendedSize; }
    void Write(zubpc::ByteWriter& w) const;
    bool Read(zubpc::ByteReader& r);
};

// Legacy layout, 23 bytes (chunk types 0x10000 and 0x30000).
struct ZUBPC_API ZubPCAcceleratorContainerChunkHeader_legacy {
    static constexpr uint32_t SIZE = 23;
    uint8_t version = 1;
    uint64_t legacyStart = 0;
    uint16_t builderKind = ZubPCAcceleratorContainerUniversalHeader::BUILDER_KIND;
    uint32_t nodeCount = 0;
    uint16_t recordSize = 0;
    uint16_t nameLength = 0;
    uint32_t extendedSize = 0;

    ZubPCAcceleratorContainerChunkHeader_legacy() = default;
    explicit ZubPCAcceleratorContainerChunkHeader_legacy(const ZubPCAcceleratorContainerUniversalHeader& h);
    operator ZubPCAcceleratorContainerUniversalHeader() const;
    uint64_t GetChunkSize() const { return uint64_t{SIZE} + nameLength + extendedSize; }
    void Write(zubpc::ByteWriter& w) const;
    bool Read(zubpc::ByteReader& r);
};

// Legacy versioned layout, 27 bytes (chunk types 0x20000 and 0x40000).
struct ZUBPC_API ZubPCAcceleratorWithVersionningContainerChunkHeader_legacy {
    static constexpr uint32_t SIZE = 27;
    uint8_t version = 1;
    uint64_t versionCount = 0;
    uint64_t nodeCount = 0;
    uint16_t builderKind = ZubPCAcceleratorContainerUniversalHeader::BUILDER_KIND;
    uint16_t recordSize = 0;
    uint16_t nameLength = 0;
    uint32_t extendedSize = 0;

    ZubPCAcceleratorWithVersionningContainerChunkHeader_legacy() = default;
    explicit ZubPCAcceleratorWithVersionningContainerChunkHeader_legacy(
        const ZubPCAcceleratorContainerUniversalHeader& h);
    operator ZubPCAcceleratorContainerUniversalHeader() const;
    uint64_t GetChunkSize() const { return uint64_t{SIZE} + nameLength + extendedSize; }
    void Write(zubpc::ByteWriter& w) const;
    bool Read(zubpc::ByteReader& r);
};

// Not thread-safe: the node input stream has one position, so reads must not run concurrently on one
// container (the cached subclass is for concurrent single-node reads).
class ZUBPC_API ZubPCAcceleratorContainer : public ZubPCContainer {
public:
    using UniversalHeader = ZubPCAcceleratorContainerUniversalHeader;
    static constexpr const char* CURRENT_NAME = "DEF_OCTREE_ACCEL_WSTRICTERMORTON";

    ZubPCAcceleratorContainer(zubpc::ContainerChunkType type, ZubPCIDataRepository* repository);
    ~ZubPCAcceleratorContainer() override;

    HRESULT MergeWith(const ZubPCContainer& other) override;
    ZubPCContainer* Clone() const override;
    uint32_t GetChunkSize() const override;
    HRESULT LoadFromChunk(const void* chunk, uint32_t size) override;
    HRESULT SaveToChunk(void* buffer, uint32_t size) const override;
    // Records [first, last) into the buffer; ranges past the node count are refused.
    virtual HRESULT Read(void* buffer, uint64_t first, uint64_t last);
    // One record; an index at or past the node count is refused.
    virtual HRESULT ReadNode(uint64_t index, void* buffer);

    HRESULT Load(const UniversalHeader& header, const char* name);
    // Writes the records behind the table's last one and counts them once they are flushed.
    HRESULT Append(const void* records, uint64_t count);
    // Drops the last n records; the stream keeps its bytes until the next Append overwrites them.
    HRESULT Truncate(uint64_t n);
    // Re-labels the table as `type` under `name`, with records of `recordSize` bytes: the chunk is
    // saved through the new type's layout and loaded back, so the node type follows the record
    // size. On failure the container is as it was.
    HRESULT Relabel(zubpc::ContainerChunkType type, const char* name, uint16_t recordSize);

    // The companion stream named like the table followed by "_ITABLE", owned by the caller.
    ZubPCStream* InstantiateIndexStream() const;
    ZubPCInputStream* InstantiateInputIndexStream() const;

    // The header with its name and extended lengths as held now.
    UniversalHeader GetHeader() const;
    ZubPCIDataRepository* GetRepository() const { return m_repository; }
    uint64_t GetNodeCount() const { return m_header.nodeCount; }
    uint64_t GetTotalNodeCount() const { return m_header.nodeCount; }
    uint16_t GetNodeSize() const { return m_header.recordSize; }
    ZubPCAcceleratorNodeType GetZubNodeType() const { return m_header.nodeType; }
    uint64_t GetVersionCount() const {
        return m_header.kind < UniversalHeader::KIND_CURRENT ? m_header.versionCount : 0;
    }
    bool IsLegacy() const;
    bool IsLegacyNoVersioning() const;
    bool IsLegacyWithVersioning() const;

    static HRESULT IsEligibleChunk(const zubpc::ChunkView& chunk);
    // True when the second chunk supersedes the first.
    static bool CompareChunks(const zubpc::ChunkView& first, const zubpc::ChunkView& second);

protected:
    // Copies name, type, extended data, header and repository; the copy opens its own stream.
    ZubPCAcceleratorContainer(const ZubPCAcceleratorContainer& other);
    HRESULT InstantiateInputStream();
    // Called whenever the records behind `count`, or the record size, stop being what was read.
    virtual void ForgetRecordsFrom(uint64_t count);
    // The byte offset of record `index` and the byte count of `count` records, false on overflow.
    bool RecordBytes(uint64_t index, uint64_t count, uint64_t& offset, uint64_t& bytes) const;

private:
    ZubPCIDataRepository* m_repository;
    UniversalHeader m_header;
    std::unique_ptr<ZubPCInputStream> m_nodeStream;
};
