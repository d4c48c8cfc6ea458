#include "builder/lod_cache.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "builder/lod_node_cache.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"

ZubPCLODCacheImpl::ZubPCLODCacheImpl(ZubPCLODCacheCloudSeam& cloud, ZubPCLODNodeCache& lodNodes)
    : m_cloud(cloud), m_lodNodes(lodNodes) {}

ZubPCLODCacheImpl::~ZubPCLODCacheImpl() {
    {
        std::unique_lock lock(m_workerMutex);
        if (m_busy.load()) {
            m_abort.store(true);
            m_workerWake.wait(lock, [this] { return !m_busy.load(); });
        }
    }
    {
        std::lock_guard lock(m_entryMutex);
        m_entries.clear();
    }
    {
        std::lock_guard lock(m_workerMutex);
        m_stop.store(true);
    }
    m_workerWake.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

// ---- requests ----

HRESULT ZubPCLODCacheImpl::SetMetadataList(const std::vector<std::string>& names) {
    std::lock_guard lock(m_requestMutex);
    m_names = names;
    return S_OK;
}

HRESULT ZubPCLODCacheImpl::RefreshQuery() {
    if (KeepsFilter()) return S_FALSE;
    std::unique_ptr<ZubPCLODPointFilter> made;
    const HRESULT hr = m_cloud.MakeLODCacheFilter(made);
    // A pass under way keeps the filter it took; the next one takes this.
    std::shared_ptr<const ZubPCLODPointFilter> next(std::move(made));
    std::lock_guard lock(m_filterMutex);
    m_filter = std::move(next);
    return hr;
}

uint32_t ZubPCLODCacheImpl::GetPointSize() const {
    const uint32_t size = m_layout.GetTotalMetaDataSize();
    return size ? size : m_lodNodes.GetPointSize();
}

void ZubPCLODCacheImpl::RequestRefresh() {
    std::lock_guard lock(m_requestMutex);
    m_refreshRequested = true;
}

void ZubPCLODCacheImpl::AddNode(uint64_t code, int32_t depth) {
    std::lock_guard lock(m_requestMutex);
    m_changedNodes.emplace_back(code, depth);
}

bool ZubPCLODCacheImpl::NeedsUpdate() const {
    std::lock_guard lock(m_requestMutex);
    return m_names.empty() || m_busy.load() || !m_changedNodes.empty() || m_refreshRequested;
}

uint32_t ZubPCLODCacheImpl::CompareMetadataList(const std::vector<std::string>& names) const {
    std::lock_guard lock(m_requestMutex);
    if (names != m_names) return kOtherList;
    return m_changedNodes.empty() ? kSameList : kSameListNodesPending;
}

// ---- entries ----

HRESULT ZubPCLODCacheImpl::GetLODNodePoints(uint32_t id, const char*& records, uint32_t& count) const {
    Records held;
    const HRESULT hr = GetLODNodePoints(id, held, count);
    // The entry keeps its own reference until it is invalidated; only the worker's pass for an
    // unloaded entry publishes new records, and this entry is loaded.
    records = held ? held->data() : nullptr;
    return hr;
}

HRESULT ZubPCLODCacheImpl::GetLODNodePoints(uint32_t id, Records& records, uint32_t& count) const {
    records.reset();
    count = 0;
    std::lock_guard lock(m_entryMutex);
    if (id >= m_entries.size()) return ZUBPCLOD_E_LOD_NOT_FOUND;
    const Entry& entry = m_entries[id];
    if (entry.loaded == 0) return S_FALSE;
    records = entry.keptRecords;
    count = entry.kept;
    return S_OK;
}

uint64_t ZubPCLODCacheImpl::GetUnloadedNodes(std::vector<uint32_t>& ids) const {
    ids.clear();
    std::lock_guard lock(m_entryMutex);
    for (uint32_t id = 0; id < m_entries.size(); ++id)
        if (m_entries[id].loaded == 0) ids.push_back(id);
    return m_entries.size();
}

HRESULT ZubPCLODCacheImpl::Process() {
    // The worker mutex keeps StartAsync out until the entries are consistent again.
    std::lock_guard worker(m_workerMutex);
    if (m_busy.load()) return ZUBPCLOD_E_ASYNC_LOD_BUILD_IN_PROGRESS;
    std::lock_guard requests(m_requestMutex);
    const uint32_t mode = m_mode.load();
    if (mode == kProcessNothing) return S_FALSE;
    if (mode == kProcessRebuild) return MakeEntries();
    InvalidatePending();
    return S_OK;
}

HRESULT ZubPCLODCacheImpl::MakeEntries() {
    {
        std::lock_guard lock(m_entryMutex);
        m_entries.clear();
    }
    m_changedNodes.clear();
    m_refreshRequested = false;
    // Every LOD node is listed: a load of the LOD nodes under way is finished first.
    ZUB_RETURN_IF_FAILED(m_lodNodes.WaitUntilReady());
    std::vector<Entry> entries;
    try {
        entries.resize(m_lodNodes.GetLODCount());
    } catch (const std::bad_alloc&) {
        return ZUBPCLOD_E_OUTOFMEMORY;
    }
    for (uint32_t id = 0; id < entries.size(); ++id) {
        uint64_t code = 0;
        int32_t depth = 0;
        ZUB_RETURN_IF_FAILED(m_lodNodes.GetLODNodeMortonAndDepth(id, code, depth));
        ZUB_RETURN_IF_FAILED(m_cloud.FindLODCacheOctreeNode(code, depth, entries[id].octreeNode));
    }
    {
        std::lock_guard lock(m_entryMutex);
        m_entries = std::move(entries);
    }
    m_layout.Clear();
    const ZubPCMetaDataInfo& cloudLayout = m_cloud.GetLODCacheCloudLayout();
    for (const std::string& name : m_names) {
        if (!cloudLayout.IsRegistered(name)) continue;
        ZUB_RETURN_IF_FAILED(m_layout.RegisterMetaData(name, cloudLayout.GetMetaDataSize(name)));
    }
    return S_OK;
}

void ZubPCLODCacheImpl::InvalidatePending() {
    uint32_t count = 0;
    {
        std::lock_guard lock(m_entryMutex);
        count = static_cast<uint32_t>(m_entries.size());
    }
    if (m_refreshRequested) {
        for (uint32_t id = 0; id < count; ++id) Invalidate(id);
    } else {
        for (const auto& [code, depth] : m_changedNodes) {
            for (int32_t d = std::min(depth, m_lodNodes.GetDepth()); d >= -1; --d) {
                uint32_t id = 0;
                if (SUCCEEDED(m_lodNodes.FindLODNode(code, d, id)) && id < count) Invalidate(id);
            }
        }
    }
    m_changedNodes.clear();
    m_refreshRequested = false;
}

void ZubPCLODCacheImpl::Invalidate(uint32_t id) {
    std::lock_guard lock(m_entryMutex);
    Entry& entry = m_entries[id];
    entry.keptRecords.reset();
    entry.loaded = 0;
    entry.kept = 0;
}

HRESULT ZubPCLODCacheImpl::Reset() {
    std::lock_guard worker(m_workerMutex);
    if (m_busy.load()) return ZUBPCLOD_E_ASYNC_LOD_BUILD_IN_PROGRESS;
    {
        std::lock_guard requests(m_requestMutex);
        m_changedNodes.clear();
        m_refreshRequested = false;
        m_names.clear();
    }
    {
        std::lock_guard lock(m_entryMutex);
        m_entries.clear();
    }
    m_layout.Clear();
    std::lock_guard lock(m_filterMutex);
    m_filter.reset();
    return S_OK;
}

// ---- the worker ----

HRESULT ZubPCLODCacheImpl::StartAsync() {
    {
        std::lock_guard lock(m_workerMutex);
        if (m_busy.load()) return ZUBPCLOD_E_ASYNC_LOD_BUILD_IN_PROGRESS;
        if (!m_worker.joinable()) {
            try {
                m_worker = std::thread([this] { RunWorker(); });
            } catch (const std::system_error&) {
                return ZUBPCLOD_E_OUTOFMEMORY;
            }
        }
        m_busy.store(true);
        m_lastResult = 1;
    }
    m_workerWake.notify_all();
    return S_OK;
}

HRESULT ZubPCLODCacheImpl::Abort() {
    std::lock_guard lock(m_workerMutex);
    if (!m_worker.joinable() || !m_busy.load()) return S_FALSE;
    m_abort.store(true);
    return S_OK;
}

HRESULT ZubPCLODCacheImpl::Wait() {
    std::unique_lock lock(m_workerMutex);
    if (!m_worker.joinable()) return S_FALSE;
    m_workerWake.wait(lock, [this] { return !m_busy.load(); });
    m_abort.store(false);
    return m_lastResult;
}

void ZubPCLODCacheImpl::RunWorker() {
    std::unique_lock lock(m_workerMutex);
    for (;;) {
        m_workerWake.wait(lock, [this] { return m_busy.load() || m_stop.load(); });
        if (m_stop.load()) return;
        lock.unlock();
        const HRESULT result = LoadNodes();
        lock.lock();
        m_lastResult = result;
        m_busy.store(false);
        m_workerWake.notify_all();
    }
}

HRESULT ZubPCLODCacheImpl::LoadNodes() {
    if (!m_lodNodes.IsReady()) return S_FALSE;
    std::shared_ptr<const ZubPCLODPointFilter> filter;
    {
        std::lock_guard lock(m_filterMutex);
        filter = m_filter;
    }
    uint32_t count = 0;
    {
        std::lock_guard lock(m_entryMutex);
        count = static_cast<uint32_t>(m_entries.size());
    }
    std::vector<Column> columns;
    bool prepared = false;
    HRESULT hr = S_OK;
    for (uint32_t id = 0; id < count && !m_abort.load(); ++id) {
        hr = LoadEntry(id, filter.get(), columns, prepared);
        if (FAILED(hr)) break;
    }
    m_abort.store(false);
    return hr;
}

HRESULT ZubPCLODCacheImpl::PrepareColumns(std::vector<Column>& columns) const {
    columns.clear();
    for (uint32_t i = 0; i < m_layout.GetMetaDataCount(); ++i) {
        ZubPCMetaDataContainer* companion = nullptr;
        ZUB_RETURN_IF_FAILED(m_lodNodes.GetLODMetaDataContainer(m_layout.GetMetaDataName(i), companion));
        if (!companion) return ZUBPCLOD_E_INVALID_LOD_METADATA_CONTAINER;
        Column column;
        column.reader.reset(dynamic_cast<ZubPCMetaDataContainer*>(companion->Clone()));
        if (!column.reader) return ZUBPCLOD_E_INVALID_METADATA_CONTAINER;
        column.offset = m_layout.GetMetaDataOffset(i);
        column.size = m_layout.GetMetaDataSize(i);
        // A companion of another value size would not fill its slot of the record.
        if (column.reader->GetDataSize() != column.size) return ZUBPCLOD_E_INVALID_LOD_METADATA_CONTAINER;
        columns.push_back(std::move(column));
    }
    return S_OK;
}

HRESULT ZubPCLODCacheImpl::LoadEntry(uint32_t id, const ZubPCLODPointFilter* filter, std::vector<Column>& columns,
                                     bool& prepared) {
    uint64_t first = 0;
    uint32_t count = 0;
    ZUB_RETURN_IF_FAILED(m_lodNodes.GetLODNodePointRange(id, first, count));
    if (count == 0) return S_OK;
    // While the worker is busy nobody else changes the vector or the unpublished fields.
    Entry* entry = nullptr;
    {
        std::lock_guard lock(m_entryMutex);
        entry = &m_entries[id];
        if (entry->loaded != 0) return S_OK;  // its kept records stand as they are
    }
    const uint32_t pointSize = m_layout.GetTotalMetaDataSize();
    if (entry->raw.size() != uint64_t{count} * pointSize) {
        if (!prepared) {
            ZUB_RETURN_IF_FAILED(PrepareColumns(columns));
            prepared = true;
        }
        ZUB_RETURN_IF_FAILED(ReadRaw(first, count, columns, entry->raw));
    }
    ZUB_RETURN_IF_FAILED(ApplyFilter(filter, *entry, count));
    uint32_t kept = 0;
    for (uint8_t bit : entry->keep) kept += bit;
    std::shared_ptr<std::vector<char>> records;
    try {
        records = std::make_shared<std::vector<char>>(uint64_t{kept} * pointSize);
    } catch (const std::bad_alloc&) {
        return ZUBPCLOD_E_OUTOFMEMORY;
    }
    char* out = records->data();
    for (uint32_t j = 0; j < count; ++j) {
        if (!entry->keep[j]) continue;
        std::memcpy(out, entry->raw.data() + uint64_t{j} * pointSize, pointSize);
        out += pointSize;
    }
    std::lock_guard lock(m_entryMutex);
    entry->keptRecords = std::move(records);
    entry->kept = kept;
    entry->loaded = count;
    return S_OK;
}

HRESULT ZubPCLODCacheImpl::ReadRaw(uint64_t first, uint32_t count, std::vector<Column>& columns,
                                   std::vector<char>& raw) {
    const uint32_t pointSize = m_layout.GetTotalMetaDataSize();
    try {
        raw.assign(uint64_t{count} * pointSize, 0);
    } catch (const std::bad_alloc&) {
        raw.clear();
        return ZUBPCLOD_E_OUTOFMEMORY;
    }
    for (Column& column : columns) {
        try {
            m_scratch.resize(uint64_t{count} * column.size);
        } catch (const std::bad_alloc&) {
            raw.clear();
            return ZUBPCLOD_E_OUTOFMEMORY;
        }
        column.reader->Seek(first);
        const HRESULT hr = column.reader->Read(m_scratch.data(), count);
        if (FAILED(hr)) {
            raw.clear();  // read again on the next pass
            return hr;
        }
        for (uint64_t j = 0; j < count; ++j)
            std::memcpy(raw.data() + j * pointSize + column.offset, m_scratch.data() + j * column.size, column.size);
    }
    return S_OK;
}

HRESULT ZubPCLODCacheImpl::ApplyFilter(const ZubPCLODPointFilter* filter, Entry& entry, uint32_t count) const {
    try {
        entry.keep.assign(count, 1);
    } catch (const std::bad_alloc&) {
        return ZUBPCLOD_E_OUTOFMEMORY;
    }
    if (!filter) return S_OK;
    return filter->Apply(entry.octreeNode, m_layout, entry.raw.data(), count, entry.keep);
}
