#pragma once
// Per-point attribute columns. The value of point i occupies bytes [i*s, (i+1)*s) of one stream, s
// being the attribute's data size. Readers position a container with Seek and read or write runs of
// consecutive points; reads and writes do not move the position.
//
// A container is used by one thread at a time: its position and stream are not guarded. Only the
// volatile containers' shared holder count is atomic, because clones held by different owners are
// destroyed independently.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/cloud_types.h"
#include "core/container.h"
#include "core/streams.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "host/unicode_string.h"
#include "host/uuid.h"

class ZubPCIDataRepository;
namespace zubpc {
class ByteReader;
class ByteWriter;
}  // namespace zubpc

// Chunk header of a static column: u16 data size, u16 name length, u32 extended size.
struct ZUBPC_API ZubPCStaticMetaDataContainerChunkHeader {
    static constexpr uint32_t SIZE = 8;
    uint16_t dataSize = 0;
    uint16_t nameLength = 0;
    uint32_t extendedSize = 0;

    void Write(zubpc::ByteWriter& w) const;
    bool Read(zubpc::ByteReader& r);
};

// Chunk header of the positions column: u16 data size, u32 coordinate system, u16 name length,
// u32 extended size.
struct ZUBPC_API ZubPCStaticPositionsContainerChunkHeader {
    static constexpr uint32_t SIZE = 12;
    uint16_t dataSize = 0;
    uint32_t coordinateSystem = zubpc::DOUBLE_PRECISION;
    uint16_t nameLength = 0;
    uint32_t extendedSize = 0;

    void Write(zubpc::ByteWriter& w) const;
    bool Read(zubpc::ByteReader& r);
};

class ZUBPC_API ZubPCMetaDataContainer : public ZubPCContainer {
public:
    explicit ZubPCMetaDataContainer(zubpc::ContainerChunkType type) : ZubPCContainer(type) {}
    ZubPCMetaDataContainer(zubpc::ContainerChunkType type, const char* name) : ZubPCContainer(type, name) {}
    ~ZubPCMetaDataContainer() override = default;

    // The column of the same attribute for the points of LOD set n, owned by the caller; null only
    // when allocation fails.
    virtual ZubPCMetaDataContainer* CreateLODMetadataContainer(uint64_t lodIndex) = 0;
    // Bytes stored per point.
    virtual uint16_t GetDataSize() const = 0;
    // Fills the column for `count` points with the value (data-size bytes) or with zeros.
    virtual HRESULT Initialize(uint64_t count, const char* defaultValue) = 0;
    virtual HRESULT Read(void* destination, uint64_t count) = 0;
    virtual HRESULT Write(const void* source, uint64_t count) = 0;
    virtual HRESULT ReadAsync(void* destination, uint64_t count) = 0;
    virtual HRESULT WaitAsyncRead() = 0;
    virtual HRESULT Flush() = 0;

    void Seek(uint64_t pointIndex) { m_pointIndex = pointIndex; }
    uint64_t Tell() const { return m_pointIndex; }

protected:
    ZubPCMetaDataContainer(const ZubPCMetaDataContainer&) = default;
    ZubPCMetaDataContainer& operator=(const ZubPCMetaDataContainer&) = default;

private:
    uint64_t m_pointIndex = 0;
};

// A column kept in one repository stream, opened on first use.
class ZUBPC_API ZubPCStaticMetaDataContainerBase : public ZubPCMetaDataContainer {
public:
    ZubPCStaticMetaDataContainerBase(zubpc::ContainerChunkType type, ZubPCIDataRepository* repository)
        : ZubPCMetaDataContainer(type), m_repository(repository) {}
    ~ZubPCStaticMetaDataContainerBase() override;

    // Accepts only a static column (chunk type 1) of the same name and data size; the other's
    // extended data wins when it differs.
    HRESULT MergeWith(const ZubPCContainer& other) override;
    HRESULT Initialize(uint64_t count, const char* defaultValue) override;
    HRESULT Read(void* destination, uint64_t count) override;
    HRESULT Write(const void* source, uint64_t count) override;
    HRESULT ReadAsync(void* destination, uint64_t count) override;
    HRESULT WaitAsyncRead() override;
    HRESULT Flush() override;

    ZubPCIDataRepository* GetRepository() const { return m_repository; }
    bool HasStream() const { return m_stream != nullptr; }

protected:
    // Copies everything but the stream.
    ZubPCStaticMetaDataContainerBase(const ZubPCStaticMetaDataContainerBase& other)
        : ZubPCMetaDataContainer(other), m_repository(other.m_repository) {}
    ZubPCStaticMetaDataContainerBase& operator=(const ZubPCStaticMetaDataContainerBase&) = delete;

    // "S_FALSE" when the stream is open; opens the repository stream named like the container.
    virtual HRESULT InitializeStream();
    void AdoptStream(ZubPCStream* stream) { m_stream.reset(stream); }
    void ClearStreams() { m_stream.reset(); }
    // Closes the stream and takes a new name and exactly `size` extended bytes (none when null).
    void AdoptNameAndExtendedData(std::string name, const void* extended, uint64_t size);

private:
    // Opens the stream and positions it on the current point; `bytes` is count * data size.
    HRESULT PrepareTransfer(uint64_t count, uint64_t& bytes);

    ZubPCIDataRepository* m_repository;
    std::unique_ptr<ZubPCStream> m_stream;
};

class ZUBPC_API ZubPCStaticMetaDataContainer : public ZubPCStaticMetaDataContainerBase {
public:
    explicit ZubPCStaticMetaDataContainer(ZubPCIDataRepository* repository)
        : ZubPCStaticMetaDataContainer(zubpc::CHUNK_STATIC_METADATA, repository) {}
    ZubPCStaticMetaDataContainer(zubpc::ContainerChunkType type, ZubPCIDataRepository* repository)
        : ZubPCStaticMetaDataContainerBase(type, repository) {}

    ZubPCContainer* Clone() const override;
    uint32_t GetChunkSize() const override;
    HRESULT LoadFromChunk(const void* chunk, uint32_t size) override;
    HRESULT SaveToChunk(void* buffer, uint32_t size) const override;
    ZubPCMetaDataContainer* CreateLODMetadataContainer(uint64_t lodIndex) override;
    uint16_t GetDataSize() const override { return m_header.dataSize; }

    // Closes the stream and takes the name (at most the header's name-length bytes of it), the data
    // size and exactly the header's extended-size bytes of extended data.
    void Load(const ZubPCStaticMetaDataContainerChunkHeader& header, const char* name, const void* extendedData);
    // The header; its name and extended lengths are always those of the bytes the container holds.
    ZubPCStaticMetaDataContainerChunkHeader GetHeader() const;

protected:
    ZubPCStaticMetaDataContainer(const ZubPCStaticMetaDataContainer&) = default;

private:
    void Adopt(const ZubPCStaticMetaDataContainerChunkHeader& header, std::string name, const void* extended);

    ZubPCStaticMetaDataContainerChunkHeader m_header;
};

// A scratch column in a temporary stream named after the container, "_" and a UUID, never written to
// the index. Clones share one holder count; the holder that drops it to zero removes the stream and
// the streams of every LOD companion that any of them made.
class ZUBPC_API ZubPCVolatileMetaDataContainer : public ZubPCStaticMetaDataContainer {
public:
    explicit ZubPCVolatileMetaDataContainer(ZubPCIDataRepository* repository);
    // Holder counting exists only for the volatile chunk type; companions (type 0) never remove.
    ZubPCVolatileMetaDataContainer(zubpc::ContainerChunkType type, ZubPCIDataRepository* repository,
                                   const JexUuid& uuid);
    ~ZubPCVolatileMetaDataContainer() override;

    ZubPCContainer* Clone() const override;
    ZubPCMetaDataContainer* CreateLODMetadataContainer(uint64_t lodIndex) override;

    const JexUuid& GetUuid() const { return m_uuid; }
    // One more than the highest LOD index any holder passed to CreateLODMetadataContainer.
    uint64_t GetLODCompanionCount() const;
    // The temporary stream that holds this column.
    JexUnicodeString GetStreamName() const { return GetUniqueFileName(GetNameString()); }

protected:
    ZubPCVolatileMetaDataContainer(const ZubPCVolatileMetaDataContainer& other);
    HRESULT InitializeStream() override;

private:
    struct SharedState {
        std::atomic<uint32_t> holders{1};
        std::mutex lodMutex;            // guards lodIndices
        std::set<uint64_t> lodIndices;  // the companions made, removed with the last holder
    };

    JexUnicodeString GetUniqueFileName(const std::string& name) const;
    std::string GetLODMetadataName(uint64_t index) const;
    void RemoveStreams();

    SharedState* m_shared = nullptr;  // shared by clones of a 0x400 container, freed by the last one
    JexUuid m_uuid;
};

// The point positions: three f32 (12 bytes) or three f64 (24 bytes) per point. Reads can narrow
// doubles to floats and subtract an origin.
class ZUBPC_API ZubPCStaticPositionsContainer : public ZubPCStaticMetaDataContainerBase {
public:
    explicit ZubPCStaticPositionsContainer(ZubPCIDataRepository* repository)
        : ZubPCStaticPositionsContainer(zubpc::CHUNK_STATIC_POSITIONS, repository) {}
    ZubPCStaticPositionsContainer(zubpc::ContainerChunkType type, ZubPCIDataRepository* repository)
        : ZubPCStaticMetaDataContainerBase(type, repository) {}

    ZubPCContainer* Clone() const override;
    uint32_t GetChunkSize() const override;
    // Also refuses a coordinate system other than 0 or 1 and a data size that does not fit it.
    HRESULT LoadFromChunk(const void* chunk, uint32_t size) override;
    HRESULT SaveToChunk(void* buffer, uint32_t size) const override;
    ZubPCMetaDataContainer* CreateLODMetadataContainer(uint64_t lodIndex) override;
    uint16_t GetDataSize() const override { return m_header.dataSize; }
    // With cast-to-float or translate set, the destination receives the converted values (12 bytes
    // per point when narrowed to floats) and the read is synchronous.
    HRESULT Read(void* destination, uint64_t count) override;
    HRESULT ReadAsync(void* destination, uint64_t count) override;

    void Load(const ZubPCStaticPositionsContainerChunkHeader& header, const char* name, const void* extendedData);
    ZubPCStaticPositionsContainerChunkHeader GetHeader() const;

    zubpc::CoordinateSystem GetCoordinateSystem() const {
        return static_cast<zubpc::CoordinateSystem>(m_header.coordinateSystem);
    }
    bool CastToFloat() const { return m_castToFloat; }
    void SetCastToFloat(bool on) { m_castToFloat = on; }
    bool Translate() const { return m_translate; }
    void SetTranslate(bool on) { m_translate = on; }
    double (&GetOrigin())[3] { return m_origin; }
    const double (&GetOrigin() const)[3] { return m_origin; }
    void SetOrigin(double x, double y, double z) {
        m_origin[0] = x;
        m_origin[1] = y;
        m_origin[2] = z;
    }

protected:
    ZubPCStaticPositionsContainer(const ZubPCStaticPositionsContainer& other);

private:
    void Adopt(const ZubPCStaticPositionsContainerChunkHeader& header, std::string name, const void* extended);
    bool Converts() const;
    HRESULT ReadConverted(void* destination, uint64_t count);

    ZubPCStaticPositionsContainerChunkHeader m_header;
    bool m_castToFloat = false;
    bool m_translate = false;
    double m_origin[3] = {0.0, 0.0, 0.0};
    std::vector<uint8_t> m_conversion;
};
