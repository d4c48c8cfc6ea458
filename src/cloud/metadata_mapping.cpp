#include "cloud/metadata_mapping.h"

#include <map>
#include <string>

#include "core/metadata_info.h"

uint32_t ZubPCMetaDataMapping::Build(const ZubPCMetaDataInfo* source, const ZubPCMetaDataInfo* target) {
    m_entries.clear();
    m_source = source;
    m_target = target;
    m_count = 0;
    if (!source) return 0;
    std::map<std::string, uint32_t> byName;  // a name met twice keeps its last index
    for (uint32_t i = 0; i < source->GetMetaDataCount(); ++i) byName[source->GetMetaDataName(i)] = i;
    m_entries.assign(source->GetMetaDataCount(), Entry{});
    if (!target) return 0;
    for (uint32_t j = 0; j < target->GetMetaDataCount(); ++j) {
        const auto it = byName.find(target->GetMetaDataName(j));
        if (it == byName.end() || source->GetMetaDataSize(it->second) != target->GetMetaDataSize(j)) continue;
        m_entries[it->second] = Entry{1, target->GetMetaDataOffset(j)};
        ++m_count;
    }
    return m_count;
}

void ZubPCMetaDataMapping::Map(uint32_t sourceIndex, uint32_t offset) {
    if (sourceIndex >= m_entries.size()) return;
    Entry& entry = m_entries[sourceIndex];
    if (!entry.mapped) ++m_count;
    entry = Entry{1, offset};
}

void ZubPCMetaDataMapping::Clear() {
    m_source = nullptr;
    m_target = nullptr;
    m_count = 0;
    std::vector<Entry>().swap(m_entries);
}
