#include "core/accelerator_container.h"

#include <new>
#include <string>

#include "core/byte_io.h"
#include "core/chunk_codec.h"
#include "core/data_repository.h"
#include "core/result_codes.h"
#include "core/streams.h"

namespace {

using Universal = ZubPCAcceleratorContainerUniversalHeader;
using CurrentLayout = ZubPCAcceleratorContainerChunkHeader;
using LegacyLayout = ZubPCAcceleratorContainerChunkHeader_legacy;
using VersionedLayout = ZubPCAcceleratorWithVersionningContainerChunkHeader_legacy;

enum class Layout { None, Legacy, Versioned, Current };

Layout LayoutOf(uint32_t type) {
    switch (type) {
        case zubpc::CHUNK_ACCEL_V1:
        case zubpc::CHUNK_ACCEL_V3: return Layout::Legacy;
        case zubpc::CHUNK_ACCEL_V2:
        case zubpc::CHUNK_ACCEL_V4: return Layout::Versioned;
        case zubpc::CHUNK_ACCEL_V5:
        case zubpc::CHUNK_ACCEL_V6: return Layout::Current;
        default: return Layout::None;
    }
}

uint32_t LayoutSize(Layout layout) {
    switch (layout) {
        case Layout::Legacy: return LegacyLayout::SIZE;
        case Layout::Versioned: return VersionedLayout::SIZE;
        case Layout::Current: return CurrentLayout::SIZE;
        default: return 0;
    }
}

uint8_t KindOf(Layout layout) {
    switch (layout) {
        case Layout::Legacy: return Universal::KIND_LEGACY;
        case Layout::Versioned: return Universal::KIND_LEGACY_VERSIONED;
        case Layout::Current: return Universal::KIND_CURRENT;
        default: return Universal::KIND_UNKNOWN;
    }
}

// The record size the legacy chunk types imply.
uint16_t LegacyRecordSize(uint32_t type) {
    switch (type) {
        case zubpc::CHUNK_ACCEL_V1: return 112;
        case zubpc::CHUNK_ACCEL_V2: return 144;
        case zubpc::CHUNK_ACCEL_V3: return 136;
        case zubpc::CHUNK_ACCEL_V4: return 168;
        default: return 0;
    }
}

// Parses the header of the chunk's layout into the universal form; false when the chunk is too
// short for the header, or for the name and extended data it announces.
bool ParseHeader(Layout layout, zubpc::ByteReader& r, Universal& out, uint8_t& versionByte) {
    bool ok = false;
    if (layout == Layout::Legacy) {
        LegacyLayout h;
        ok = h.Read(r);
        out = h;
        versionByte = h.version;
    } else if (layout == Layout::Versioned) {
        VersionedLayout h;
        ok = h.Read(r);
        out = h;
        versionByte = h.version;
    } else if (layout == Layout::Current) {
        CurrentLayout h;
        ok = h.Read(r);
        out = h;
        versionByte = h.version;
    }
    return ok && uint64_t{out.nameLength} + out.extendedSize <= r.remaining();
}

// The fields that every layout carries under the same names.
template <typename LayoutHeader>
Universal CommonFields(const LayoutHeader& l, uint8_t kind) {
    Universal h;
    h.kind = kind;
    h.builderKind = l.builderKind;
    h.recordSize = l.recordSize;
    h.nameLength = l.nameLength;
    h.extendedSize = l.extendedSize;
    h.nodeCount = l.nodeCount;
    return h;
}

}  // namespace

uint16_t ZubPCAcceleratorRecordSize(ZubPCAcceleratorNodeType type) {
    static constexpr uint16_t kSizes[] = {0, 112, 144, 136, 168, 160};
    return type < std::size(kSizes) ? kSizes[type] : 0;
}

// ---- chunk layouts ------------------------------------------------------------------------------

ZubPCAcceleratorContainerChunkHeader::ZubPCAcceleratorContainerChunkHeader(const Universal& h)
    : version(h.kind),
      builderKind(h.builderKind),
      nodeCount(h.nodeCount),
      nodeType(static_cast<uint8_t>(h.nodeType)),
      recordSize(h.recordSize),
      nameLength(h.nameLength),
      extendedSize(h.extendedSize) {}

ZubPCAcceleratorContainerChunkHeader::operator Universal() const {
    Universal h = CommonFields(*this, version == 3 ? Universal::KIND_CURRENT : Universal::KIND_UNKNOWN);
    h.nodeType = nodeType;
    return h;
}

void ZubPCAcceleratorContainerChunkHeader::Write(zubpc::ByteWriter& w) const {
    w.U8(version);
    w.U16(builderKind);
    w.U64(nodeCount);
    w.U8(nodeType);
    w.U16(recordSize);
    w.U16(nameLength);
    w.U32(extendedSize);
}

bool ZubPCAcceleratorContainerChunkHeader::Read(zubpc::ByteReader& r) {
    return r.U8(version) && r.U16(builderKind) && r.U64(nodeCount) && r.U8(nodeType) && r.U16(recordSize) &&
           r.U16(nameLength) && r.U32(extendedSize);
}

ZubPCAcceleratorContainerChunkHeader_legacy::ZubPCAcceleratorContainerChunkHeader_legacy(const Universal& h)
    : version(h.kind == Universal::KIND_LEGACY ? 1 : 0),
      legacyStart(h.legacyStart),
      builderKind(h.builderKind),
      nodeCount(static_cast<uint32_t>(h.nodeCount)),
      recordSize(h.recordSize),
      nameLength(h.nameLength),
      extendedSize(h.extendedSize) {}

ZubPCAcceleratorContainerChunkHeader_legacy::operator Universal() const {
    Universal h = CommonFields(*this, version == 1 ? Universal::KIND_LEGACY : Universal::KIND_UNKNOWN);
    h.legacyStart = legacyStart;
    h.versionCount = 1;
    h.nodeType = recordSize == 112 ? 1 : 3;
    return h;
}

void ZubPCAcceleratorContainerChunkHeader_legacy::Write(zubpc::ByteWriter& w) const {
    w.U8(version);
    w.U64(legacyStart);
    w.U16(builderKind);
    w.U32(nodeCount);
    w.U16(recordSize);
    w.U16(nameLength);
    w.U32(extendedSize);
}

bool ZubPCAcceleratorContainerChunkHeader_legacy::Read(zubpc::ByteReader& r) {
    return r.U8(version) && r.U64(legacyStart) && r.U16(builderKind) && r.U32(nodeCount) && r.U16(recordSize) &&
           r.U16(nameLength) && r.U32(extendedSize);
}

ZubPCAcceleratorWithVersionningContainerChunkHeader_legacy::ZubPCAcceleratorWithVersionningContainerChunkHeader_legacy(
    const Universal& h)
    : version(h.kind == Universal::KIND_LEGACY_VERSIONED ? 1 : 0),
      versionCount(h.versionCount),
      nodeCount(h.nodeCount),
      builderKind(h.builderKind),
      recordSize(h.recordSize),
      nameLength(h.nameLength),
      extendedSize(h.extendedSize) {}

ZubPCAcceleratorWithVersionningContainerChunkHeader_legacy::operator Universal() const {
    Universal h = CommonFields(*this, version == 1 ? Universal::KIND_LEGACY_VERSIONED : Universal::KIND_UNKNOWN);
    h.versionCount = versionCount;
    h.nodeType = recordSize == 144 ? 2 : 4;
    return h;
}

void ZubPCAcceleratorWithVersionningContainerChunkHeader_legacy::Write(zubpc::ByteWriter& w) const {
    w.U8(version);
    w.U64(versionCount);
    w.U64(nodeCount);
    w.U16(builderKind);
    w.U16(recordSize);
    w.U16(nameLength);
    w.U32(extendedSize);
}

bool ZubPCAcceleratorWithVersionningContainerChunkHeader_legacy::Read(zubpc::ByteReader& r) {
    return r.U8(version) && r.U64(versionCount) && r.U64(nodeCount) && r.U16(builderKind) && r.U16(recordSize) &&
           r.U16(nameLength) && r.U32(extendedSize);
}

// ---- container ----------------------------------------------------------------------------------

ZubPCAcceleratorContainer::ZubPCAcceleratorContainer(zubpc::ContainerChunkType type, ZubPCIDataRepository* repository)
    : ZubPCContainer(type), m_repository(repository) {}

ZubPCAcceleratorContainer::ZubPCAcceleratorContainer(const ZubPCAcceleratorContainer& other)
    : ZubPCContainer(other), m_repository(other.m_repository), m_header(other.m_header) {}

ZubPCAcceleratorContainer::~ZubPCAcceleratorContainer() = default;

ZubPCContainer* ZubPCAcceleratorContainer::Clone() const { return new (std::nothrow) ZubPCAcceleratorContainer(*this); }

Universal ZubPCAcceleratorContainer::GetHeader() const {
    Universal h = m_header;
    h.nameLength = static_cast<uint16_t>(std::min<uint64_t>(GetNameString().size(), zubpc::kMaxChunkNameLength));
    h.extendedSize = GetExtendedSize();
    return h;
}

bool ZubPCAcceleratorContainer::IsLegacy() const { return IsLegacyNoVersioning() || IsLegacyWithVersioning(); }
bool ZubPCAcceleratorContainer::IsLegacyNoVersioning() const { return LayoutOf(GetChunkType()) == Layout::Legacy; }
bool ZubPCAcceleratorContainer::IsLegacyWithVersioning() const { return LayoutOf(GetChunkType()) == Layout::Versioned; }

uint32_t ZubPCAcceleratorContainer::GetChunkSize() const {
    const uint32_t header = LayoutSize(LayoutOf(GetChunkType()));
    return header ? zubpc::ChunkSize32(zubpc::ChunkSize64(header, *this)) : 0;
}

HRESULT ZubPCAcceleratorContainer::SaveToChunk(void* buffer, uint32_t size) const {
    const Layout layout = LayoutOf(GetChunkType());
    if (layout == Layout::None) return E_FAIL;
    if (!buffer) return ZUBPCCONTAINER_E_NULL_CHUNK;
    if (zubpc::ChunkSize64(LayoutSize(layout), *this) > size) return ZUBPCCONTAINER_E_INVALID_CHUNK;
    if (GetNameString().size() > zubpc::kMaxChunkNameLength) return ZUBPCCONTAINER_E_NAME_TOO_LONG;
    const Universal h = GetHeader();
    // A value that the layout's field cannot hold is refused, never cut.
    zubpc::ByteWriter w;
    if (layout == Layout::Legacy) {
        if (h.nodeCount > UINT32_MAX) return E_FAIL;
        LegacyLayout(h).Write(w);
    } else if (layout == Layout::Versioned) {
        VersionedLayout(h).Write(w);
    } else {
        if (h.nodeType > UINT8_MAX) return E_FAIL;
        CurrentLayout(h).Write(w);
    }
    zubpc::WriteChunkTail(w, *this);
    return zubpc::CopyChunkOut(w, buffer);
}

HRESULT ZubPCAcceleratorContainer::LoadFromChunk(const void* chunk, uint32_t size) {
    if (!chunk) return ZUBPCCONTAINER_E_NULL_CHUNK;
    const Layout layout = LayoutOf(GetChunkType());
    if (layout == Layout::None) return E_FAIL;
    zubpc::ByteReader r(chunk, size);
    Universal header;
    uint8_t versionByte = 0;
    zubpc::ChunkTail tail;
    if (!ParseHeader(layout, r, header, versionByte) ||
        !zubpc::ReadChunkTail(r, header.nameLength, header.extendedSize, tail))
        return ZUBPCCONTAINER_E_INVALID_CHUNK;
    m_header = header;
    m_nodeStream.reset();
    ForgetRecordsFrom(0);
    SetName(std::move(tail.name));
    AssignExtendedBytes(tail.extended.data(), tail.extended.size());
    return m_header.kind == KindOf(layout) ? S_OK : E_FAIL;
}

HRESULT ZubPCAcceleratorContainer::Load(const Universal& header, const char* name) {
    m_header = header;
    m_nodeStream.reset();
    ForgetRecordsFrom(0);
    Universal& h = m_header;
    switch (h.kind) {
        case Universal::KIND_LEGACY:
            if (h.nodeCount == 0 || h.legacyStart >= h.nodeCount) return E_FAIL;
            if (h.recordSize != 112 && h.recordSize != 136) return E_FAIL;
            h.versionCount = 1;
            h.nodeType = h.recordSize == 112 ? 1 : 3;
            break;
        case Universal::KIND_LEGACY_VERSIONED:
            if (h.nodeCount == 0 || h.versionCount > h.nodeCount) return E_FAIL;
            if (h.recordSize != 144 && h.recordSize != 168) return E_FAIL;
            h.nodeType = h.recordSize == 144 ? 2 : 4;
            break;
        case Universal::KIND_CURRENT:
            if (h.nodeCount == 0 || ZubPCAcceleratorRecordSize(h.nodeType) != h.recordSize) return E_FAIL;
            break;
        default: return E_FAIL;
    }
    const std::string text = name ? name : "";
    if (text.size() > zubpc::kMaxChunkNameLength) return ZUBPCCONTAINER_E_NAME_TOO_LONG;
    SetName(text);
    return S_OK;
}

HRESULT ZubPCAcceleratorContainer::MergeWith(const ZubPCContainer& other) {
    const auto* table = dynamic_cast<const ZubPCAcceleratorContainer*>(&other);
    if (!table || other.GetChunkType() != GetChunkType() || other.GetNameString() != GetNameString())
        return E_INVALIDARG;
    Universal& mine = m_header;
    const Universal& theirs = table->m_header;
    if (mine.kind != theirs.kind || mine.builderKind != theirs.builderKind || mine.recordSize != theirs.recordSize)
        return E_ABORT;
    bool changed = false;
    switch (mine.kind) {
        case Universal::KIND_LEGACY:
            if (mine.legacyStart != theirs.legacyStart || mine.nodeCount != theirs.nodeCount) return E_ABORT;
            break;
        case Universal::KIND_LEGACY_VERSIONED:
            if (mine.versionCount > theirs.versionCount || mine.nodeCount > theirs.nodeCount ||
                (mine.versionCount == theirs.versionCount) != (mine.nodeCount == theirs.nodeCount))
                return E_ABORT;
            if (theirs.versionCount > mine.versionCount) {
                mine.versionCount = theirs.versionCount;
                mine.nodeCount = theirs.nodeCount;
                changed = true;
            }
            break;
        case Universal::KIND_CURRENT:
            if (mine.nodeType != theirs.nodeType || mine.nodeCount > theirs.nodeCount) return E_ABORT;
            changed = mine.nodeCount != theirs.nodeCount;
            mine.nodeCount = theirs.nodeCount;
            break;
        default: return E_UNEXPECTED;
    }
    return MergeExtendedData(other, changed ? S_OK : S_FALSE);
}

bool ZubPCAcceleratorContainer::RecordBytes(uint64_t index, uint64_t count, uint64_t& offset, uint64_t& bytes) const {
    return zubpc::CheckedMultiply(index, m_header.recordSize, offset) &&
           zubpc::CheckedMultiply(count, m_header.recordSize, bytes) && offset + bytes >= offset;
}

HRESULT ZubPCAcceleratorContainer::Append(const void* records, uint64_t count) {
    if (!records || count == 0) return E_INVALIDARG;
    if (!m_repository || GetNameString().empty() || m_header.recordSize == 0) return E_FAIL;
    uint64_t offset = 0, bytes = 0;
    if (!RecordBytes(m_header.nodeCount, count, offset, bytes) || m_header.nodeCount + count < count)
        return E_INVALIDARG;
    std::unique_ptr<ZubPCStream> stream(m_repository->CreateStream(JexUnicodeString(GetNameString())));
    if (!stream) return E_ACCESSDENIED;
    if (FAILED(stream->Seek(offset))) return E_FAIL;
    // The records count only once they reached the file: a buffered write can still fail at flush.
    if (stream->Write(records, bytes) != static_cast<int64_t>(bytes) || FAILED(stream->Flush())) return E_FAIL;
    // The reading stream may hold bytes of records that were truncated and have just been rewritten.
    m_nodeStream.reset();
    m_header.nodeCount += count;
    return S_OK;
}

HRESULT ZubPCAcceleratorContainer::Truncate(uint64_t n) {
    if (n == 0) return S_FALSE;
    if (n >= m_header.nodeCount) return E_INVALIDARG;
    if (m_header.kind != Universal::KIND_LEGACY_VERSIONED && m_header.kind != Universal::KIND_CURRENT) return E_ABORT;
    m_header.nodeCount -= n;
    ForgetRecordsFrom(m_header.nodeCount);
    return S_OK;
}

HRESULT ZubPCAcceleratorContainer::Relabel(zubpc::ContainerChunkType type, const char* name, uint16_t recordSize) {
    if (!name || LayoutOf(type) == Layout::None) return E_INVALIDARG;
    const zubpc::ContainerChunkType oldType = GetChunkType();
    const std::string oldName = GetNameString();
    const Universal oldHeader = m_header;
    SetChunkType(type);
    SetName(name);
    m_header.recordSize = recordSize;
    std::vector<uint8_t> chunk(GetChunkSize());
    HRESULT hr = chunk.empty() ? E_FAIL : SaveToChunk(chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (SUCCEEDED(hr)) hr = LoadFromChunk(chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (FAILED(hr)) {
        SetChunkType(oldType);
        SetName(oldName);
        m_header = oldHeader;
        m_nodeStream.reset();
        ForgetRecordsFrom(0);
    }
    return hr;
}

void ZubPCAcceleratorContainer::ForgetRecordsFrom(uint64_t) {}

HRESULT ZubPCAcceleratorContainer::InstantiateInputStream() {
    if (m_nodeStream) return S_FALSE;
    if (!m_repository || GetNameString().empty()) return E_FAIL;
    m_nodeStream.reset(m_repository->CreateInputStream(JexUnicodeString(GetNameString())));
    return m_nodeStream ? S_OK : E_FAIL;
}

ZubPCStream* ZubPCAcceleratorContainer::InstantiateIndexStream() const {
    if (!m_repository || GetNameString().empty()) return nullptr;
    return m_repository->CreateStream(JexUnicodeString(GetNameString() + "_ITABLE"));
}

ZubPCInputStream* ZubPCAcceleratorContainer::InstantiateInputIndexStream() const {
    if (!m_repository || GetNameString().empty()) return nullptr;
    return m_repository->CreateInputStream(JexUnicodeString(GetNameString() + "_ITABLE"));
}

HRESULT ZubPCAcceleratorContainer::Read(void* buffer, uint64_t first, uint64_t last) {
    if (!buffer || last <= first || last > m_header.nodeCount) return E_INVALIDARG;
    uint64_t offset = 0, bytes = 0;
    if (!RecordBytes(first, last - first, offset, bytes)) return E_INVALIDARG;
    if (m_header.recordSize == 0 || FAILED(InstantiateInputStream())) return E_FAIL;
    if (FAILED(m_nodeStream->Seek(offset))) return E_FAIL;
    return m_nodeStream->Read(buffer, bytes) == static_cast<int64_t>(bytes) ? S_OK : E_FAIL;
}

HRESULT ZubPCAcceleratorContainer::ReadNode(uint64_t index, void* buffer) {
    if (!buffer || index >= m_header.nodeCount) return E_INVALIDARG;
    uint64_t offset = 0, bytes = 0;
    if (!RecordBytes(index, 1, offset, bytes)) return E_INVALIDARG;
    if (!m_repository || m_header.recordSize == 0 || FAILED(InstantiateInputStream())) return E_FAIL;
    ZUB_RETURN_IF_FAILED(m_nodeStream->Seek(offset));
    return m_nodeStream->Read(buffer, bytes) == static_cast<int64_t>(bytes) ? S_OK : E_FAIL;
}

HRESULT ZubPCAcceleratorContainer::IsEligibleChunk(const zubpc::ChunkView& chunk) {
    const auto& [data, size, type] = chunk;
    const Layout layout = LayoutOf(type);
    if (!data || layout == Layout::None) return S_FALSE;
    zubpc::ByteReader r(data, size);
    Universal h;
    uint8_t versionByte = 0;
    if (!ParseHeader(layout, r, h, versionByte)) return S_FALSE;
    if (layout != Layout::Current) return versionByte == 1 && h.recordSize == LegacyRecordSize(type) ? S_OK : S_FALSE;
    const bool knownType = h.nodeType >= 1 && h.nodeType <= CurrentLayout::MAX_ZubNodeType;
    return versionByte == 3 && knownType && h.recordSize == ZubPCAcceleratorRecordSize(h.nodeType) ? S_OK : S_FALSE;
}

bool ZubPCAcceleratorContainer::CompareChunks(const zubpc::ChunkView& first, const zubpc::ChunkView& second) {
    const auto& [firstData, firstSize, firstType] = first;
    const auto& [secondData, secondSize, secondType] = second;
    if (secondType != firstType) return secondType > firstType;
    constexpr uint32_t kNodeTypeOffset = 11;
    if (LayoutOf(firstType) != Layout::Current || !firstData || !secondData || firstSize < CurrentLayout::SIZE ||
        secondSize < CurrentLayout::SIZE)
        return false;
    return static_cast<const uint8_t*>(secondData)[kNodeTypeOffset] >
           static_cast<const uint8_t*>(firstData)[kNodeTypeOffset];
}
