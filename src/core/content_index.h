#pragma once
// The "index" stream: a 67-byte header, an optional extra header block, then typed chunk records
// {u32 type, u32 size, payload} to the end of the stream. It lists the repository information, one
// chunk per container, the repository's UUID and the Morton seed; chunks this library does not
// interpret are kept and written back unchanged.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/cloud_types.h"
#include "core/container.h"
#include "core/repository_information.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"

class ZubPCIDataRepository;
class ZubPCAcceleratorContainer;
class ZubPCUpdateIterationContainer;
class ZubPCLODContainer;
class ZubPCStaticPositionsContainer;
class ZubPCStringRepositoryContainer;

namespace zubpc {
class ByteReader;
class ByteWriter;
}  // namespace zubpc

struct ZUBPC_API ZubContentIndexHeader {
    static constexpr uint32_t kSize = 67;
    static constexpr uint8_t kVersion = 1;

    uint8_t magic[4] = {'M', 'r', 'L', 'x'};
    uint8_t version = kVersion;
    uint64_t pointCount = 0;      // over all versions of the cloud
    double center[3] = {0, 0, 0};
    double halfExtents[3] = {0, 0, 0};
    uint32_t acceleratorChunkSize = 0;  // when the last update was written
    uint16_t extraLength = 0;

    void Write(zubpc::ByteWriter& out) const;
    bool Read(zubpc::ByteReader& in);
    bool HasSignature() const;
    // Bit-for-bit equality of the six box values.
    bool SameBox(const ZubContentIndexHeader& other) const;
};

// One chunk held in memory.
struct ZUBPC_API ZubIndexChunk {
    ZubIndexChunk() = default;
    ZubIndexChunk(uint32_t type_, const void* bytes, uint32_t size_);
    zubpc::ChunkView View() const { return {data.data(), size, static_cast<zubpc::ContainerChunkType>(type)}; }
    bool operator==(const ZubIndexChunk&) const = default;

    uint32_t type = 0;
    uint32_t size = 0;
    std::vector<uint8_t> data;  // size bytes
};

// The containers an index selects, and the chunks it keeps uninterpreted. Ownership of a container
// passes to whoever takes it out (moving the pointer away); the rest goes with the selection.
class ZUBPC_API ZubChunkSelection {
public:
    ZubChunkSelection();
    ~ZubChunkSelection();
    ZubChunkSelection(ZubChunkSelection&&) noexcept;
    ZubChunkSelection& operator=(ZubChunkSelection&&) noexcept;

    bool HasUuid() const;
    bool HasMortonSeed() const;
    bool NeedsRebuildLOD() const { return !lod; }
    void Reset();

    uint8_t uuid[16] = {};
    double mortonSeed[6] = {};
    std::vector<ZubIndexChunk> metadataChunks;   // types 1 and 0x200, in stream order
    std::vector<ZubIndexChunk> unmanagedChunks;  // in stream order
    std::unique_ptr<ZubPCAcceleratorContainer> accelerator;
    std::unique_ptr<ZubPCUpdateIterationContainer> iterations;
    std::unique_ptr<ZubPCLODContainer> lod;
    std::unique_ptr<ZubPCStaticPositionsContainer> positions;
    std::unique_ptr<ZubPCStringRepositoryContainer> stringRepository;
};

class ZUBPC_API ZubContentIndex {
public:
    static constexpr const char* kLegacyIndexName = "index.mrlx";

    // S_OK with the index filled; S_FALSE when the repository has no index (a new repository). An
    // index that exists but cannot be read or does not parse is a failure, never a new repository.
    HRESULT ParseContentIndex(ZubPCIDataRepository& repository, zubpc::Usage usage);
    // The chunk walk alone, over the bytes of an index stream.
    HRESULT ParseBytes(const std::vector<uint8_t>& bytes);
    // Creates the selected containers on the repository and loads them from their chunks.
    HRESULT BuildContainers(ZubPCIDataRepository& repository);

    ZubContentIndexHeader header;
    ZubPCRepositoryInformation repositoryInformation;
    ZubChunkSelection selection;
    std::vector<uint8_t> extraHeader;

private:
    HRESULT TakeChunk(const ZubIndexChunk& chunk);
    HRESULT Compete(size_t kind, ZubIndexChunk&& chunk);

    // The chunks that won their competition or role, until BuildContainers turns them into containers.
    std::unique_ptr<ZubIndexChunk> m_accelerator, m_iterations, m_lod, m_positions, m_stringRepository;
    bool m_hasUuid = false, m_hasSeed = false, m_hasInformation = false;
};

namespace zubpc {

// The name of the temporary stream a save writes before it replaces "index".
ZUBPC_API const char* IndexTemporaryName();

// Writes a complete index: into the repository's dedicated index stream when it has one, else into
// "index_tmp", which is flushed and synced to disk, renamed over "index", and whose directory is
// then synced. The previous index stays whole until the new one has replaced it.
ZUBPC_API HRESULT WriteIndexStream(ZubPCIDataRepository& repository, const std::vector<uint8_t>& bytes);

// Renames the data streams of the older layout (extensions ".wmtnq", ".WMTNQ", ".dat", ".DAT") and
// "index.mrlx" to "index", under the write lock of "DEF_ALL". An existing target is never replaced.
ZUBPC_API HRESULT ConvertLegacyLayout(ZubPCIDataRepository& repository);

namespace detail {
// Test seam: asked before each step of an index save ("open", "write", "flush", "sync", "close",
// "rename", "syncdir"); a true answer fails that step.
using IndexSaveStepHook = bool (*)(const char* step);
ZUBPC_API void SetIndexSaveStepHook(IndexSaveStepHook hook);
}  // namespace detail

}  // namespace zubpc
