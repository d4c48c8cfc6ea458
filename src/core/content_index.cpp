#include "core/content_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/accelerator_container.h"
#include "core/byte_io.h"
#include "core/data_repository.h"
#include "core/lod_container.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "core/storage_paths.h"
#include "core/stream_locks.h"
#include "core/streams.h"
#include "core/string_repository_container.h"
#include "core/update_iteration_container.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Header and chunks

void ZubContentIndexHeader::Write(zubpc::ByteWriter& out) const {
    out.Bytes(magic, 4);
    out.U8(version);
    out.U64(pointCount);
    for (double v : center) out.F64(v);
    for (double v : halfExtents) out.F64(v);
    out.U32(acceleratorChunkSize);
    out.U16(extraLength);
}

bool ZubContentIndexHeader::Read(zubpc::ByteReader& in) {
    if (in.remaining() < kSize) return false;
    in.Bytes(magic, 4);
    in.U8(version);
    in.U64(pointCount);
    for (double& v : center) in.F64(v);
    for (double& v : halfExtents) in.F64(v);
    in.U32(acceleratorChunkSize);
    return in.U16(extraLength);
}

bool ZubContentIndexHeader::HasSignature() const {
    return std::memcmp(magic, "MrLx", 4) == 0 && version == kVersion;
}

bool ZubContentIndexHeader::SameBox(const ZubContentIndexHeader& other) const {
    for (int i = 0; i < 3; ++i) {
        if (std::bit_cast<uint64_t>(center[i]) != std::bit_cast<uint64_t>(other.center[i])) return false;
        if (std::bit_cast<uint64_t>(halfExtents[i]) != std::bit_cast<uint64_t>(other.halfExtents[i])) return false;
    }
    return true;
}

ZubIndexChunk::ZubIndexChunk(uint32_t type_, const void* bytes, uint32_t size_) : type(type_), size(size_) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    data.assign(p, p + size_);
}

// ---------------------------------------------------------------------------------------------
// Selection

ZubChunkSelection::ZubChunkSelection() = default;
ZubChunkSelection::~ZubChunkSelection() = default;
ZubChunkSelection::ZubChunkSelection(ZubChunkSelection&&) noexcept = default;
ZubChunkSelection& ZubChunkSelection::operator=(ZubChunkSelection&&) noexcept = default;

bool ZubChunkSelection::HasUuid() const {
    for (uint8_t b : uuid) {
        if (b) return true;
    }
    return false;
}

bool ZubChunkSelection::HasMortonSeed() const {
    for (double v : mortonSeed) {
        if (std::bit_cast<uint64_t>(v) != 0) return true;
    }
    return false;
}

void ZubChunkSelection::Reset() {
    std::memset(uuid, 0, sizeof(uuid));
    for (double& v : mortonSeed) v = 0;
    metadataChunks.clear();
    unmanagedChunks.clear();
    accelerator.reset();
    iterations.reset();
    lod.reset();
    positions.reset();
    stringRepository.reset();
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

enum CompetingKind : size_t { kAccelerator = 0, kLOD = 1, kIterations = 2, kKindCount = 3 };

struct Competitor {
    HRESULT (*isEligible)(const zubpc::ChunkView&);
    bool (*compare)(const zubpc::ChunkView&, const zubpc::ChunkView&);
};

const Competitor& CompetitorOf(size_t kind) {
    static const Competitor table[kKindCount] = {
        {&ZubPCAcceleratorContainer::IsEligibleChunk, &ZubPCAcceleratorContainer::CompareChunks},
        {&ZubPCLODContainer::IsEligibleChunk, &ZubPCLODContainer::CompareChunks},
        {&ZubPCUpdateIterationContainer::IsEligibleChunk, &ZubPCUpdateIterationContainer::CompareChunks},
    };
    return table[kind];
}

bool CompetingKindOf(uint32_t type, size_t& kind) {
    if (zubpc::IsAcceleratorChunkType(type)) {
        kind = kAccelerator;
    } else if (type == zubpc::CHUNK_LOD) {
        kind = kLOD;
    } else if (type == zubpc::CHUNK_UPDATE_ITERATIONS) {
        kind = kIterations;
    } else {
        return false;
    }
    return true;
}

std::unique_ptr<ZubIndexChunk>* SlotOf(size_t kind, std::unique_ptr<ZubIndexChunk>* accelerator,
                                       std::unique_ptr<ZubIndexChunk>* lod,
                                       std::unique_ptr<ZubIndexChunk>* iterations) {
    return kind == kAccelerator ? accelerator : kind == kLOD ? lod : iterations;
}

}  // namespace

HRESULT ZubContentIndex::Compete(size_t kind, ZubIndexChunk&& chunk) {
    const Competitor& c = CompetitorOf(kind);
    const HRESULT eligible = c.isEligible(chunk.View());
    if (eligible != S_OK) {
        selection.unmanagedChunks.push_back(std::move(chunk));
        return FAILED(eligible) ? eligible : S_OK;
    }
    std::unique_ptr<ZubIndexChunk>& slot = *SlotOf(kind, &m_accelerator, &m_lod, &m_iterations);
    const bool wins = !slot || chunk.type > slot->type ||
                      (chunk.type == slot->type && c.compare(slot->View(), chunk.View()));
    if (!wins) {
        selection.unmanagedChunks.push_back(std::move(chunk));
        return S_OK;
    }
    if (slot) selection.unmanagedChunks.push_back(std::move(*slot));
    slot = std::make_unique<ZubIndexChunk>(std::move(chunk));
    return S_OK;
}

HRESULT ZubContentIndex::TakeChunk(const ZubIndexChunk& chunk) {
    size_t kind;
    if (CompetingKindOf(chunk.type, kind)) return Compete(kind, ZubIndexChunk(chunk));
    switch (chunk.type) {
        case zubpc::CHUNK_STATIC_METADATA:
        case zubpc::CHUNK_DYNAMIC_METADATA:
            selection.metadataChunks.push_back(chunk);
            return S_OK;
        case zubpc::CHUNK_STATIC_POSITIONS:
            if (m_positions) return ZUBPCIMPL_E_DUPLICATE_POS_CONT;
            m_positions = std::make_unique<ZubIndexChunk>(chunk);
            return S_OK;
        case zubpc::CHUNK_STRING_REPOSITORY:
            if (m_stringRepository) return ZUBPCIMPL_E_DUPLICATE_STRING_REPOSITORY;
            m_stringRepository = std::make_unique<ZubIndexChunk>(chunk);
            return S_OK;
        case zubpc::CHUNK_UUID:
            if (m_hasUuid) return ZUBPCIMPL_E_DUPLICATE_UUID;
            // The writer always writes 16 bytes; a shorter chunk is damaged, and nothing past it is read.
            if (chunk.size < sizeof(selection.uuid)) return ZUBPCIMPL_E_READ_FAIL;
            std::memcpy(selection.uuid, chunk.data.data(), sizeof(selection.uuid));
            m_hasUuid = true;
            return S_OK;
        case zubpc::CHUNK_MORTON_SEED: {
            if (m_hasSeed) return ZUBPCIMPL_E_DUPLICATE_MORTON_SEED;
            zubpc::ByteReader in(chunk.data);
            if (chunk.size < 48) return ZUBPCIMPL_E_READ_FAIL;
            for (double& v : selection.mortonSeed) in.F64(v);
            m_hasSeed = true;
            return S_OK;
        }
        case zubpc::CHUNK_REPOSITORY_INFO:
            if (m_hasInformation) return ZUBPCIMPL_E_DUPLICATE_REPO_INFO;
            m_hasInformation = true;
            return repositoryInformation.LoadFromChunk(chunk.data.data(), chunk.size);
        default:
            selection.unmanagedChunks.push_back(chunk);
            return S_OK;
    }
}

HRESULT ZubContentIndex::ParseBytes(const std::vector<uint8_t>& bytes) {
    zubpc::ByteReader in(bytes);
    if (!header.Read(in)) return ZUBPCIMPL_E_BAD_SIGNATURE;  // shorter than its header: damaged
    if (!header.HasSignature()) return ZUBPCIMPL_E_BAD_SIGNATURE;
    extraHeader.resize(std::min<size_t>(header.extraLength, in.remaining()));
    if (!in.Bytes(extraHeader.data(), header.extraLength)) return ZUBPCIMPL_E_BAD_SIGNATURE;
    selection.Reset();
    while (in.remaining() > 0) {
        uint32_t type = 0, size = 0;
        // A record header cut short, or a payload reaching past the end, means a damaged index.
        if (!in.U32(type) || !in.U32(size) || size > in.remaining()) return ZUBPCIMPL_E_READ_FAIL;
        const ZubIndexChunk chunk(type, in.current(), size);
        in.Skip(size);
        ZUB_RETURN_IF_FAILED(TakeChunk(chunk));
    }
    return S_OK;
}

namespace {

constexpr const char* kIndexName = "index";
constexpr const char* kIndexTemporaryName = "index_tmp";
// An index lists one chunk per container; anything this large is not an index.
constexpr uint64_t kMaxIndexSize = uint64_t{256} << 20;

// The absence of "index" is told apart from an index that is there but cannot be read.
HRESULT MissingOrUnreadable(ZubPCIDataRepository& repository) {
    return repository.StreamExists(kIndexName) == ZUBPCREPOSITORY_E_FILE_NOT_FOUND ? S_FALSE : ZUBPCIMPL_E_READ_FAIL;
}

HRESULT ReadWholeStream(ZubPCInputStream& stream, std::vector<uint8_t>& out) {
    if (FAILED(stream.Open())) return ZUBPCIMPL_E_READ_FAIL;
    const uint64_t size = stream.GetSize();
    if (size > kMaxIndexSize) return ZUBPCIMPL_E_READ_FAIL;
    out.resize(static_cast<size_t>(size));
    if (FAILED(stream.Seek(0))) return ZUBPCIMPL_E_READ_FAIL;
    uint64_t done = 0;
    while (done < size) {
        const int64_t n = stream.Read(out.data() + done, size - done);
        if (n <= 0 || static_cast<uint64_t>(n) > size - done) return ZUBPCIMPL_E_READ_FAIL;
        done += static_cast<uint64_t>(n);
    }
    return S_OK;
}

}  // namespace

HRESULT ZubContentIndex::ParseContentIndex(ZubPCIDataRepository& repository, zubpc::Usage usage) {
    *this = ZubContentIndex();
    std::unique_ptr<ZubPCInputStream> stream(repository.CreateIndexInputStream());
    const bool dedicated = stream != nullptr;
    if (!dedicated) {
        if (repository.StreamExists(kLegacyIndexName) == S_OK) {
            ZUB_RETURN_IF_FAILED(zubpc::ConvertLegacyLayout(repository));
        }
        stream.reset(repository.CreateInputStream(kIndexName));
        if (!stream) return MissingOrUnreadable(repository);
    }
    std::vector<uint8_t> bytes;
    const HRESULT read = ReadWholeStream(*stream, bytes);
    stream.reset();
    if (FAILED(read)) return dedicated ? read : (MissingOrUnreadable(repository) == S_FALSE ? S_FALSE : read);
    // A dedicated index stream cannot be absent; empty, it stands for a repository without index.
    if (dedicated && bytes.empty()) return S_FALSE;
    ZUB_RETURN_IF_FAILED(ParseBytes(bytes));
    if (!m_accelerator) return ZUBPCIMPL_E_NO_ACCEL_CONT;
    if (!m_positions) return ZUBPCIMPL_E_NO_POS_CONT;
    if (usage > 2) return ZUBPCIMPL_E_NOTIMPL;
    return BuildContainers(repository);
}

namespace {

template <typename T, typename... Args>
HRESULT LoadContainer(std::unique_ptr<T>& out, const ZubIndexChunk& chunk, Args&&... args) {
    out.reset(new (std::nothrow) T(std::forward<Args>(args)...));
    if (!out) return ZUBPCCONTAINER_E_OUTOFMEMORY;
    return out->LoadFromChunk(chunk.data.data(), chunk.size);
}

}  // namespace

HRESULT ZubContentIndex::BuildContainers(ZubPCIDataRepository& repository) {
    if (!m_accelerator || !m_positions) return !m_accelerator ? ZUBPCIMPL_E_NO_ACCEL_CONT : ZUBPCIMPL_E_NO_POS_CONT;
    ZUB_RETURN_IF_FAILED(LoadContainer(selection.accelerator, *m_accelerator,
                                       static_cast<zubpc::ContainerChunkType>(m_accelerator->type), &repository));
    ZUB_RETURN_IF_FAILED(LoadContainer(selection.positions, *m_positions, &repository));
    if (m_iterations) {
        ZUB_RETURN_IF_FAILED(LoadContainer(selection.iterations, *m_iterations, &repository,
                                           zubpc::CHUNK_UPDATE_ITERATIONS));
    }
    if (m_lod) {
        ZUB_RETURN_IF_FAILED(LoadContainer(selection.lod, *m_lod, &repository, zubpc::CHUNK_LOD, ""));
    }
    if (m_stringRepository) {
        ZUB_RETURN_IF_FAILED(LoadContainer(selection.stringRepository, *m_stringRepository, &repository));
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Legacy layout

namespace {

// The extension of the file name part, from its last '.', a leading '.' not counting.
std::string ExtensionOf(const std::string& name) {
    const size_t slash = name.find_last_of("/\\");
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot <= start) return {};
    return name.substr(dot);
}

bool IsLegacyDataExtension(const std::string& ext) {
    return ext == ".wmtnq" || ext == ".WMTNQ" || ext == ".dat" || ext == ".DAT";
}

// Renames without ever replacing: an existing target ends the conversion.
HRESULT RenameKeepingTarget(ZubPCIDataRepository& repository, const JexUnicodeString& from,
                            const JexUnicodeString& to) {
    if (repository.StreamExists(to) == S_OK) return ZUBPCREPOSITORY_E_RENAME_FAIL;
    return repository.Rename(from, to);
}

}  // namespace

namespace zubpc {

HRESULT ConvertLegacyLayout(ZubPCIDataRepository& repository) {
    ZubPCStreamUniqueLock lock(&repository, JexUnicodeString(ZubPCIDataRepository::GLOBAL_KEYNAME),
                               STREAM_READ_WRITE);
    ZUB_RETURN_IF_FAILED(lock.TryLock(false));
    // Another process may have converted the repository before the lock was ours.
    if (repository.StreamExists(ZubContentIndex::kLegacyIndexName) != S_OK) return S_FALSE;
    std::vector<JexUnicodeString> names;
    // Without the listing the data streams could not be found; going on would open a repository
    // whose index names streams that are not there.
    ZUB_RETURN_IF_FAILED(repository.ListStreams(names));
    for (const JexUnicodeString& name : names) {
        const std::string ext = ExtensionOf(name.str());
        if (!IsLegacyDataExtension(ext)) continue;
        const std::string target = name.str().substr(0, name.str().size() - ext.size());
        ZUB_RETURN_IF_FAILED(RenameKeepingTarget(repository, name, JexUnicodeString(target)));
    }
    return RenameKeepingTarget(repository, ZubContentIndex::kLegacyIndexName, kIndexName);
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

std::atomic<detail::IndexSaveStepHook> g_saveStepHook{nullptr};

bool StepFails(const char* step) {
    const detail::IndexSaveStepHook hook = g_saveStepHook.load();
    return hook && hook(step);
}

bool SyncFile(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Brings a written file (or the block files of a block-split stream) to disk. A path that is not on
// the local file system has nothing this process can sync.
bool SyncToDisk(const fs::path& path) {
    struct stat st {};
    if (path.empty()) return true;
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISREG(st.st_mode)) return SyncFile(path, O_RDONLY);
    if (!S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && !SyncFile(it->path(), O_RDONLY)) return false;
    }
    return !ec && SyncFile(path, O_RDONLY | O_DIRECTORY);
}

HRESULT WriteAll(ZubPCStream& stream, const std::vector<uint8_t>& bytes) {
    uint64_t done = 0;
    while (done < bytes.size()) {
        const int64_t n = stream.Write(bytes.data() + done, bytes.size() - done);
        if (n <= 0 || static_cast<uint64_t>(n) > bytes.size() - done) return ZUBPCIMPL_E_WRITE_FAIL;
        done += static_cast<uint64_t>(n);
    }
    return S_OK;
}

// A repository whose files all go with it keeps nothing worth bringing to disk: a crash leaves
// only what is removed anyway. Syncing would only wait for the disk.
bool IsDisposable(const ZubPCIDataRepository& repository) {
    const auto* owned = dynamic_cast<const ZubPCDataRepository*>(&repository);
    return owned && owned->RemovesAllFiles();
}

// Writes bytes from offset 0 of an emptied stream and, when `durable`, brings them to disk.
HRESULT WriteDurably(ZubPCStream& stream, const std::vector<uint8_t>& bytes, bool durable) {
    if (StepFails("open") || FAILED(stream.Truncate()) || FAILED(stream.Seek(0))) return ZUBPCIMPL_E_WRITE_FAIL;
    if (StepFails("write")) return ZUBPCIMPL_E_WRITE_FAIL;
    ZUB_RETURN_IF_FAILED(WriteAll(stream, bytes));
    if (StepFails("flush") || FAILED(stream.Flush())) return ZUBPCIMPL_E_WRITE_FAIL;
    if (durable && (StepFails("sync") || !SyncToDisk(StringToPath(stream.GetPath())))) return ZUBPCIMPL_E_WRITE_FAIL;
    if (StepFails("close") || FAILED(stream.Close())) return ZUBPCIMPL_E_WRITE_FAIL;
    return S_OK;
}

}  // namespace

const char* IndexTemporaryName() { return kIndexTemporaryName; }

HRESULT WriteIndexStream(ZubPCIDataRepository& repository, const std::vector<uint8_t>& bytes) {
    const bool durable = !IsDisposable(repository);
    // A dedicated index stream is rewritten in place; the old index is not removed first.
    if (std::unique_ptr<ZubPCStream> dedicated{repository.CreateIndexOutputStream()}) {
        return WriteDurably(*dedicated, bytes, durable);
    }
    std::unique_ptr<ZubPCStream> stream(repository.CreateStream(kIndexTemporaryName));
    if (!stream) return ZUBPCIMPL_E_FILE_NOT_FOUND;
    const fs::path directory = StringToPath(stream->GetPath()).parent_path();
    ZUB_RETURN_IF_FAILED(WriteDurably(*stream, bytes, durable));
    stream.reset();
    if (StepFails("rename")) return ZUBPCIMPL_E_WRITE_FAIL;
    ZUB_RETURN_IF_FAILED(repository.RenameStream(kIndexTemporaryName, kIndexName));
    // The rename itself lives in the directory; until the directory is on disk a crash could bring
    // the old name back.
    if (durable && (StepFails("syncdir") || (!directory.empty() && !SyncFile(directory, O_RDONLY | O_DIRECTORY)))) {
        return ZUBPCIMPL_E_WRITE_FAIL;
    }
    return S_OK;
}

namespace detail {
void SetIndexSaveStepHook(IndexSaveStepHook hook) { g_saveStepHook.store(hook); }
}  // namespace detail

}  // namespace zubpc
