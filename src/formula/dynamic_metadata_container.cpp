#include "formula/dynamic_metadata_container.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "core/byte_io.h"
#include "core/chunk_codec.h"
#include "formula/dynamic_metadata_source.h"

namespace {

const char* const kTypeWords[] = {"uchar", "char", "ushort", "short", "unsigned", "int", "float", "double"};
constexpr uint16_t kTypeSizes[] = {1, 1, 2, 2, 4, 4, 4, 8};

// At most `length` bytes of a text, fewer when it ends before.
std::string TextFromLoad(const char* text, uint16_t length) { return text ? std::string(text, strnlen(text, length)) : ""; }

}  // namespace

void ZubPCDynamicMetaDataContainerChunkHeader::Write(zubpc::ByteWriter& w) const {
    w.U16(valueSize);
    w.U16(nameLength);
    w.U16(formulaLength);
    w.U16(metaType);
    w.U16(typeListLength);
}

bool ZubPCDynamicMetaDataContainerChunkHeader::Read(zubpc::ByteReader& r) {
    return r.U16(valueSize) && r.U16(nameLength) && r.U16(formulaLength) && r.U16(metaType) && r.U16(typeListLength);
}

ZubPCDynamicMetaDataContainer::~ZubPCDynamicMetaDataContainer() = default;

HRESULT ZubPCDynamicMetaDataContainer::GetMetaType(uint16_t value, MetaType& type) {
    if (value > DOUBLE) return ZUBPCCONTAINER_E_INVALID_DATA_TYPE;
    type = static_cast<MetaType>(value);
    return S_OK;
}

uint16_t ZubPCDynamicMetaDataContainer::GetMetaTypeSize(uint16_t type) { return type <= DOUBLE ? kTypeSizes[type] : 0; }

bool ZubPCDynamicMetaDataContainer::GetMetaTypeOfWord(std::string_view word, MetaType& type) {
    for (uint16_t t = 0; t <= DOUBLE; ++t) {
        if (word == kTypeWords[t]) {
            type = static_cast<MetaType>(t);
            return true;
        }
    }
    return false;
}

bool ZubPCDynamicMetaDataContainer::IsSimpleParse(const std::vector<MetaType>& types) const {
    for (MetaType t : types)
        if (t != FLOAT && t != DOUBLE) return true;
    return false;
}

HRESULT ZubPCDynamicMetaDataContainer::CheckValueType(uint16_t metaType, uint16_t valueSize) {
    MetaType type;
    ZUB_RETURN_IF_FAILED(GetMetaType(metaType, type));
    if (type != SHORT && type != INT && type != FLOAT && type != DOUBLE) return ZUBPCCONTAINER_E_BAD_METADATA_SIZE;
    // Results are copied value-size bytes at a time: any other size would cut or overrun them.
    return valueSize == GetMetaTypeSize(type) ? S_OK : ZUBPCCONTAINER_E_BAD_METADATA_SIZE;
}

ZubPCContainer* ZubPCDynamicMetaDataContainer::Clone() const { return new (std::nothrow) ZubPCDynamicMetaDataContainer(*this); }

ZubPCDynamicMetaDataContainerChunkHeader ZubPCDynamicMetaDataContainer::GetHeader() const {
    ZubPCDynamicMetaDataContainerChunkHeader h;
    h.valueSize = m_valueSize;
    h.nameLength = static_cast<uint16_t>(std::min<size_t>(GetNameString().size(), zubpc::kMaxChunkNameLength));
    h.formulaLength = static_cast<uint16_t>(m_formula.size());  // both come from 16-bit lengths
    h.metaType = m_metaType;
    h.typeListLength = static_cast<uint16_t>(m_typeList.size());
    return h;
}

uint32_t ZubPCDynamicMetaDataContainer::GetChunkSize() const {
    return zubpc::ChunkSize32(uint64_t{ZubPCDynamicMetaDataContainerChunkHeader::SIZE} + GetNameString().size() +
                              m_formula.size() + m_typeList.size());
}

HRESULT ZubPCDynamicMetaDataContainer::SaveToChunk(void* buffer, uint32_t size) const {
    if (!buffer) return ZUBPCCONTAINER_E_NULL_CHUNK;
    if (size < GetChunkSize()) return ZUBPCCONTAINER_E_INVALID_CHUNK;
    if (GetNameString().size() > zubpc::kMaxChunkNameLength) return ZUBPCCONTAINER_E_NAME_TOO_LONG;
    zubpc::ByteWriter w;
    GetHeader().Write(w);
    w.Bytes(GetNameString().data(), GetNameString().size());
    w.Bytes(m_formula.data(), m_formula.size());
    w.Bytes(m_typeList.data(), m_typeList.size());
    return zubpc::CopyChunkOut(w, buffer);
}

HRESULT ZubPCDynamicMetaDataContainer::LoadFromChunk(const void* chunk, uint32_t size) {
    if (!chunk) return ZUBPCCONTAINER_E_NULL_CHUNK;
    zubpc::ByteReader r(chunk, size);
    ZubPCDynamicMetaDataContainerChunkHeader h;
    // The header is read whole before any length in it is used.
    if (!h.Read(r)) return ZUBPCCONTAINER_E_INVALID_CHUNK;
    std::string name, formula, typeList;
    if (!r.String(name, h.nameLength) || !r.String(formula, h.formulaLength) || !r.String(typeList, h.typeListLength))
        return ZUBPCCONTAINER_E_INVALID_CHUNK;
    ZUB_RETURN_IF_FAILED(CheckValueType(h.metaType, h.valueSize));
    Adopt(h, std::move(name), std::move(formula), std::move(typeList));
    return S_OK;
}

HRESULT ZubPCDynamicMetaDataContainer::Load(const ZubPCDynamicMetaDataContainerChunkHeader& header, const char* name,
                                            const char* formula, const char* typeList) {
    ZUB_RETURN_IF_FAILED(CheckValueType(header.metaType, header.valueSize));
    Adopt(header, TextFromLoad(name, header.nameLength), TextFromLoad(formula, header.formulaLength),
          TextFromLoad(typeList, header.typeListLength));
    return S_OK;
}

// The texts are exactly the chunk's, so that a saved chunk always describes what is held.
void ZubPCDynamicMetaDataContainer::Adopt(const ZubPCDynamicMetaDataContainerChunkHeader& header, std::string name,
                                          std::string formula, std::string typeList) {
    m_valueSize = header.valueSize;
    m_metaType = header.metaType;
    SetName(std::move(name));
    m_formula = std::move(formula);
    m_typeList = std::move(typeList);
}

ZubPCMetaDataContainer* ZubPCDynamicMetaDataContainer::CreateLODMetadataContainer(uint64_t level) {
    if (FAILED(CheckValueType(m_metaType, m_valueSize))) return nullptr;
    auto* copy = new (std::nothrow) ZubPCDynamicMetaDataContainer(*this);
    if (!copy) return nullptr;
    copy->SetChunkType(zubpc::CHUNK_NONE);
    copy->SetName(GetNameString() + "_LOD_" + std::to_string(level));
    copy->Seek(0);
    copy->m_lod = true;
    return copy;
}
