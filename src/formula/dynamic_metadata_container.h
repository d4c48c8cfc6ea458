#pragma once
// A per-point attribute that is not stored: its values are computed whenever points are read, by
// a formula over other attributes of the same points. Its index chunk (type 0x200) holds the value
// type, the name, the formula and the type words of the attributes the formula reads, in the order
// in which they first occur in it. Level-of-detail copies (chunk type 0) read their inputs from the
// levels of detail.
//
// A read gathers the inputs through clones of their columns (so reads may run on several threads
// at once beside each other's positions), parses the formula once into its evaluable form and
// evaluates it point by point: by the full grammar for a float or double column whose inputs are
// all float or double, by the simple grammar of the column's own type otherwise.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"

class ZubPCDynamicMetaDataSource;
namespace zubpc {
class ByteReader;
class ByteWriter;
}  // namespace zubpc

// u16 value size, u16 name length, u16 formula length, u16 meta type, u16 type-list length; then
// the name, the formula and the type list, without terminators.
struct ZUBPC_API ZubPCDynamicMetaDataContainerChunkHeader {
    static constexpr uint32_t SIZE = 10;
    uint16_t valueSize = 0;
    uint16_t nameLength = 0;
    uint16_t formulaLength = 0;
    uint16_t metaType = 0;
    uint16_t typeListLength = 0;

    void Write(zubpc::ByteWriter& w) const;
    bool Read(zubpc::ByteReader& r);
};

class ZUBPC_API ZubPCDynamicMetaDataContainer : public ZubPCMetaDataContainer {
public:
    enum MetaType : uint16_t { UCHAR = 0, CHAR = 1, USHORT = 2, SHORT = 3, UNSIGNED = 4, INT = 5, FLOAT = 6, DOUBLE = 7 };

    explicit ZubPCDynamicMetaDataContainer(ZubPCDynamicMetaDataSource* source)
        : ZubPCDynamicMetaDataContainer(source, zubpc::CHUNK_DYNAMIC_METADATA) {}
    ZubPCDynamicMetaDataContainer(ZubPCDynamicMetaDataSource* source, zubpc::ContainerChunkType type)
        : ZubPCMetaDataContainer(type), m_source(source) {}
    ~ZubPCDynamicMetaDataContainer() override;

    HRESULT MergeWith(const ZubPCContainer& other) override { return S_FALSE; }
    ZubPCContainer* Clone() const override;
    uint32_t GetChunkSize() const override;
    // Refuses a chunk shorter than its header and texts (INVALID_CHUNK), a meta type outside 0 to 7
    // (INVALID_DATA_TYPE), one other than short, int, float or double or a value size other than
    // that type's (BAD_METADATA_SIZE); the container is then left as it was.
    HRESULT LoadFromChunk(const void* chunk, uint32_t size) override;
    HRESULT SaveToChunk(void* buffer, uint32_t size) const override;
    // A copy of chunk type 0 named after this one, "_LOD_" and the level, reading the levels of
    // detail; null when allocation fails.
    ZubPCMetaDataContainer* CreateLODMetadataContainer(uint64_t level) override;
    uint16_t GetDataSize() const override { return m_valueSize; }
    HRESULT Initialize(uint64_t count, const char* defaultValue) override { return S_FALSE; }
    // Computes `count` values from the current point on into `destination` (value-size bytes each).
    HRESULT Read(void* destination, uint64_t count) override;
    HRESULT Write(const void* source, uint64_t count) override { return S_FALSE; }  // values are computed
    HRESULT ReadAsync(void* destination, uint64_t count) override { return ZUBPCCONTAINER_E_NOTIMPL; }
    HRESULT WaitAsyncRead() override { return ZUBPCCONTAINER_E_NOTIMPL; }
    HRESULT Flush() override { return S_FALSE; }
    // Whether these input types need the simple grammar: one of them is neither float nor double.
    virtual bool IsSimpleParse(const std::vector<MetaType>& types) const;

    // Takes the value size and meta type of the header and, from the pointers, at most the
    // header's length of each text (fewer when a text ends before). Refuses what LoadFromChunk
    // refuses.
    HRESULT Load(const ZubPCDynamicMetaDataContainerChunkHeader& header, const char* name, const char* formula,
                 const char* typeList);
    // The header; its lengths are always those of the texts the container holds.
    ZubPCDynamicMetaDataContainerChunkHeader GetHeader() const;
    const std::string& GetFormula() const { return m_formula; }
    const std::string& GetInvolvedMetas() const { return m_typeList; }
    MetaType GetMetaType() const { return static_cast<MetaType>(m_metaType); }
    bool IsLODCopy() const { return m_lod; }
    ZubPCDynamicMetaDataSource* GetSource() const { return m_source; }

    // The attribute names in the formula, once each in the order of their first occurrence: words
    // between the characters ( ) { } + - * / > < = ! , ? : and ASCII white space that name a column
    // of the cloud, or DEF_POSITION_X, _Y or _Z.
    HRESULT ExtractMetaDatasInFormula(std::vector<std::string>& names) const;
    // The type words of the type list; a word that is not a type word counts as uchar.
    HRESULT ExtractMetaDatasTypes(std::vector<MetaType>& types) const;
    // Reads `count` values of one attribute (from the levels of detail for a copy) from point
    // `first` into `out`, through its own clone of the column.
    HRESULT ReadMetadata(std::string_view name, uint64_t first, uint64_t count, void* out) const;

    static HRESULT GetMetaType(uint16_t value, MetaType& type);
    // The meta type of a type word ("uchar" ... "double"); false for any other word.
    static bool GetMetaTypeOfWord(std::string_view word, MetaType& type);
    // The size of a meta type in bytes; 0 outside 0 to 7.
    static uint16_t GetMetaTypeSize(uint16_t type);

protected:
    ZubPCDynamicMetaDataContainer(const ZubPCDynamicMetaDataContainer&) = default;

private:
    // A chunk or a registration's texts, checked before anything is taken.
    static HRESULT CheckValueType(uint16_t metaType, uint16_t valueSize);
    void Adopt(const ZubPCDynamicMetaDataContainerChunkHeader& header, std::string name, std::string formula,
               std::string typeList);

    ZubPCDynamicMetaDataSource* m_source;  // not owned; may be null
    uint16_t m_valueSize = 0;
    uint16_t m_metaType = 0;
    std::string m_formula;
    std::string m_typeList;
    bool m_lod = false;
};
