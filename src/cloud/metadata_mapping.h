#pragma once
// Where each metadata of one layout lies in the records of another: the merge copies point
// records between two clouds' layouts through it.
#include <cstdint>
#include <vector>

#include "core/zubpc_export.h"

class ZubPCMetaDataInfo;

class ZUBPC_API ZubPCMetaDataMapping {
public:
    struct Entry {
        uint8_t mapped = 0;
        uint32_t offset = 0;
    };

    // One entry per source metadata; an entry maps when the target has a metadata of the same name
    // and size. Answers the number of mapped entries.
    uint32_t Build(const ZubPCMetaDataInfo* source, const ZubPCMetaDataInfo* target);
    // Marks the entry mapped at `offset`; the count grows only for an entry not mapped yet.
    void Map(uint32_t sourceIndex, uint32_t offset);
    void Clear();

    uint32_t GetCount() const { return m_count; }
    const ZubPCMetaDataInfo* GetSource() const { return m_source; }
    const ZubPCMetaDataInfo* GetTarget() const { return m_target; }
    const std::vector<Entry>& GetEntries() const { return m_entries; }
    const Entry& operator[](uint32_t sourceIndex) const { return m_entries[sourceIndex]; }

private:
    uint32_t m_count = 0;
    const ZubPCMetaDataInfo* m_source = nullptr;  // not owned
    const ZubPCMetaDataInfo* m_target = nullptr;  // not owned
    std::vector<Entry> m_entries;
};
