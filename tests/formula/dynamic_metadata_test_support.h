#pragma once
// In-memory columns and a source of them, for formula columns tested without a cloud.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/metadata_containers.h"
#include "core/result_codes.h"
#include "formula/dynamic_metadata_source.h"

namespace zubtest {

// A column whose values are held in memory; clones share the values but not the position.
class MemoryColumn : public ZubPCMetaDataContainer {
public:
    MemoryColumn(const std::string& name, uint16_t size, std::vector<uint8_t> bytes)
        : ZubPCMetaDataContainer(zubpc::CHUNK_STATIC_METADATA, name.c_str()), m_size(size),
          m_bytes(std::make_shared<std::vector<uint8_t>>(std::move(bytes))) {}

    // `perPoint` values make one point's value (three for positions).
    template <typename V>
    static std::unique_ptr<MemoryColumn> Of(const std::string& name, const std::vector<V>& values, uint16_t perPoint = 1) {
        std::vector<uint8_t> bytes(values.size() * sizeof(V));
        if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
        return std::make_unique<MemoryColumn>(name, static_cast<uint16_t>(perPoint * sizeof(V)), std::move(bytes));
    }

    HRESULT MergeWith(const ZubPCContainer&) override { return S_FALSE; }
    ZubPCContainer* Clone() const override { return new MemoryColumn(*this); }
    uint32_t GetChunkSize() const override { return 0; }
    HRESULT LoadFromChunk(const void*, uint32_t) override { return E_NOTIMPL; }
    HRESULT SaveToChunk(void*, uint32_t) const override { return E_NOTIMPL; }
    ZubPCMetaDataContainer* CreateLODMetadataContainer(uint64_t) override { return nullptr; }
    uint16_t GetDataSize() const override { return m_size; }
    HRESULT Initialize(uint64_t, const char*) override { return S_FALSE; }
    HRESULT Read(void* destination, uint64_t count) override {
        if ((Tell() + count) * m_size > m_bytes->size()) return ZUBPCCONTAINER_E_READ_FAIL;
        if (count) std::memcpy(destination, m_bytes->data() + Tell() * m_size, count * m_size);
        return S_OK;
    }
    HRESULT Write(const void*, uint64_t) override { return E_NOTIMPL; }
    HRESULT ReadAsync(void*, uint64_t) override { return E_NOTIMPL; }
    HRESULT WaitAsyncRead() override { return E_NOTIMPL; }
    HRESULT Flush() override { return S_FALSE; }

private:
    MemoryColumn(const MemoryColumn&) = default;
    uint16_t m_size;
    std::shared_ptr<std::vector<uint8_t>> m_bytes;
};

// Columns by name, and those of the levels of detail when `hasLOD` is set.
class MemorySource : public ZubPCDynamicMetaDataSource {
public:
    ZubPCMetaDataContainer* FindMetaDataContainer(const std::string& name) const override {
        const auto it = columns.find(name);
        return it == columns.end() ? nullptr : it->second.get();
    }
    HRESULT FindLODMetaDataContainer(const std::string& name, ZubPCMetaDataContainer*& out) const override {
        out = nullptr;
        if (!hasLOD) return ZUBPCCONTAINER_E_NO_LOD_NODE_CACHE;
        const auto it = lod.find(name);
        if (it == lod.end()) return ZUBPCCONTAINER_E_METADATA_NOT_FOUND;
        out = it->second.get();
        return S_OK;
    }
    void Add(std::unique_ptr<ZubPCMetaDataContainer> column) {
        const std::string name = column->GetNameString();
        columns[name] = std::move(column);
    }

    std::map<std::string, std::unique_ptr<ZubPCMetaDataContainer>> columns;
    std::map<std::string, std::unique_ptr<ZubPCMetaDataContainer>> lod;
    bool hasLOD = false;
};

}  // namespace zubtest
