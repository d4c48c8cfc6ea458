#include "builder/lod_node_cache_builder.h"
#include "builder/mapped_allocator.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <memory>

#include "builder/lod_builder.h"
#include "core/byte_io.h"
#include "core/content_manager.h"
#include "core/data_repository.h"
#include "core/lod_container.h"
#include "core/metadata_containers.h"
#include "core/point_cloud_settings.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "host/task_order.h"

using namespace zubpc::lod;

namespace {

// Runs shorter than this read their values one by one.
constexpr uint64_t kShortRun = 10;

std::unique_ptr<ZubPCMetaDataContainer> CloneSource(const ZubPCMetaDataContainer& source) {
    std::unique_ptr<ZubPCMetaDataContainer> clone(dynamic_cast<ZubPCMetaDataContainer*>(source.Clone()));
    if (auto* positions = dynamic_cast<ZubPCStaticPositionsContainer*>(clone.get())) {
        positions->SetCastToFloat(false);  // the companion keeps the stored coordinates
        positions->SetTranslate(false);
    }
    return clone;
}

// The LOD point entries of a block, read in pages.
class EntryReader {
public:
    EntryReader(ZubPCInputStream& stream, uint64_t begin, uint64_t count, uint64_t page)
        : m_stream(stream), m_begin(begin), m_count(count), m_page(std::max<uint64_t>(page, 1)) {}

    void Rewind(uint64_t index) {
        m_next = index;
        m_pageFirst = m_pageEnd = 0;
    }
    // The next entry; READ_FAIL on a short read of its page.
    HRESULT Next(ZubPCLODPointEntry& out) {
        if (m_next >= m_pageEnd || m_next < m_pageFirst) ZUB_RETURN_IF_FAILED(ReadPage());
        zubpc::ByteReader r(m_bytes.data() + (m_next - m_pageFirst) * kEntrySize, kEntrySize);
        out.Read(r);
        ++m_next;
        return S_OK;
    }

private:
    HRESULT ReadPage() {
        m_pageFirst = m_next;
        m_pageEnd = std::min(m_count, m_next + m_page);
        m_bytes.resize((m_pageEnd - m_pageFirst) * kEntrySize);
        ZUB_RETURN_IF_FAILED(m_stream.Seek(m_begin + m_pageFirst * kEntrySize));
        const int64_t got = m_stream.Read(m_bytes.data(), m_bytes.size());
        if (got != static_cast<int64_t>(m_bytes.size())) return ZUBPCLOD_E_READ_FAIL;
        return S_OK;
    }

    ZubPCInputStream& m_stream;
    uint64_t m_begin, m_count, m_page;
    uint64_t m_next = 0, m_pageFirst = 0, m_pageEnd = 0;
    std::vector<uint8_t> m_bytes;
};

// Values of a source column for slots of an output buffer, read run by run: sources in ascending
// order that lie within a page of the run's first are read with one read, short runs value by value.
class RunReader {
public:
    RunReader(ZubPCMetaDataContainer& source, uint8_t* out, uint64_t pageValues)
        : m_source(source), m_out(out), m_size(source.GetDataSize()), m_pageValues(pageValues),
          m_page(pageValues * m_size) {}

    HRESULT Add(uint64_t source, uint64_t slot) {
        if (!m_run.empty() && source - m_run.front().source >= m_pageValues) ZUB_RETURN_IF_FAILED(Flush());
        m_run.push_back({source, slot});
        return S_OK;
    }
    HRESULT Flush() {
        if (m_run.empty()) return S_OK;
        if (m_run.size() < kShortRun) {
            for (const Slot& e : m_run) {
                m_source.Seek(e.source);
                ZUB_RETURN_IF_FAILED(m_source.Read(m_out + e.slot * m_size, 1));
            }
        } else {
            const uint64_t a = m_run.front().source, values = m_run.back().source - a + 1;
            m_source.Seek(a);
            ZUB_RETURN_IF_FAILED(m_source.Read(m_page.data(), values));
            for (const Slot& e : m_run) std::copy_n(m_page.data() + (e.source - a) * m_size, m_size, m_out + e.slot * m_size);
        }
        m_run.clear();
        return S_OK;
    }

private:
    struct Slot {
        uint64_t source;
        uint64_t slot;
    };
    ZubPCMetaDataContainer& m_source;
    uint8_t* m_out;
    uint64_t m_size;
    uint64_t m_pageValues;
    std::vector<uint8_t> m_page;
    std::vector<Slot> m_run;
};

}  // namespace

HRESULT ZubPCLODNodeCacheBuilder::BuildIteration(uint64_t iteration, ZubPCUpdItrLODPayload& payload,
                                                 ZubPCBuilderObserver* observer) {
    ZUB_RETURN_IF_FAILED(WaitUntilReady());
    Clear();
    ZubPCLODBuilder builder(*m_cloud, *this);
    return builder.Run(iteration, payload, observer);
}

HRESULT ZubPCLODNodeCacheBuilder::UpdateIteration(ZubPCUpdItrLODPayload payload,
                                                  const std::vector<std::string>& names) {
    ZUB_RETURN_IF_FAILED(WaitUntilReady());
    return FillLODColumns(payload, names);
}

HRESULT ZubPCLODNodeCacheBuilder::WriteNodeStream() {
    ZubPCIDataRepository* repository = GetRepository();
    if (!repository) return ZUBPCLOD_E_NO_REPOSITORY;
    const auto& nodes = Nodes();
    std::vector<uint8_t> buffer(nodes.size() * ZubPCOctreeLODNodeV5::SIZE);
    for (size_t i = 0; i < nodes.size(); ++i)
        nodes[i].Stream(buffer.data() + i * ZubPCOctreeLODNodeV5::SIZE, ZubPCOctreeLODNodeV5::SIZE);
    ZUB_RETURN_IF_FAILED(repository->CheckDiskSpace(buffer.size()));
    std::unique_ptr<ZubPCStream> out(repository->CreateStream(JexUnicodeString(NodeStreamName(GetLODStreamNumber()))));
    if (!out) return ZUBPCLOD_E_FILE_NOT_FOUND;
    ZUB_RETURN_IF_FAILED(out->Truncate());  // no tail of an earlier, longer node stream
    ZUB_RETURN_IF_FAILED(out->Seek(0));
    if (!buffer.empty() && out->Write(buffer.data(), buffer.size()) != static_cast<int64_t>(buffer.size()))
        return ZUBPCLOD_E_WRITE_FAIL;
    return out->Flush();
}

HRESULT ZubPCLODNodeCacheBuilder::FillLODColumns(const ZubPCUpdItrLODPayload& payload,
                                                 const std::vector<std::string>& names,
                                                 std::span<const ZubPCLODPointEntry> entries) {
    ZubContentManager* content = GetContentManager();
    if (!content) return ZUBPCLOD_E_NO_OCTREE;
    ZubPCIDataRepository* repository = GetRepository();
    if (!repository) return ZUBPCLOD_E_NO_REPOSITORY;
    uint64_t valueBytes = 0;
    for (const std::string& name : names) valueBytes += content->GetMetaDataSize(name);
    ZUB_RETURN_IF_FAILED(repository->CheckDiskSpace(uint64_t{GetPointCount()} * valueBytes));
    // Each column reads the block's entries and its source on its own and writes its own
    // companion, so the columns are gathered side by side; they share the output buffer's memory
    // by their value sizes. The first failure in name order counts.
    const uint64_t half = GatherBufferBytes(m_cloud->GetBuildSettings().GetMaxBuilderBytes());
    std::vector<HRESULT> results(names.size(), S_OK);
    zub::TaskOrder loop;
    tbb::parallel_for(size_t{0}, names.size(), loop.Tasks([&](size_t i) {
        const uint64_t share = valueBytes ? half / valueBytes * content->GetMetaDataSize(names[i]) : half;
        results[i] = FillLODColumn(payload, names[i], share, entries);
    }));
    loop.Joined();
    for (HRESULT hr : results) ZUB_RETURN_IF_FAILED(hr);
    return S_OK;
}

HRESULT ZubPCLODNodeCacheBuilder::FillLODColumn(const ZubPCUpdItrLODPayload& payload, const std::string& name,
                                                uint64_t bufferBytes, std::span<const ZubPCLODPointEntry> entries) {
    ZubContentManager* content = GetContentManager();
    std::unique_ptr<ZubPCInputStream> lod(GetContainer() ? GetContainer()->CreateLODInputStream() : nullptr);
    if (!lod) return ZUBPCLOD_E_FILE_NOT_FOUND;
    ZUB_RETURN_IF_FAILED(lod->Seek(payload.offset));
    ZubPCMetaDataContainer* companion = FindCompanion(name);
    if (!companion) return ZUBPCLOD_E_FILE_NOT_FOUND;
    companion->Seek(0);
    ZubPCMetaDataContainer* source = content->GetMetaDataContainer(name);
    if (!source) return S_OK;
    std::unique_ptr<ZubPCMetaDataContainer> reader = CloneSource(*source);
    if (!reader) return ZUBPCLOD_E_INVALID_METADATA_CONTAINER;
    if (!entries.empty() && entries.size() == GetPointCount() && reader->GetDataSize() * entries.size() < bufferBytes)
        ZUB_RETURN_IF_FAILED(GatherColumnFromEntries(entries, *reader, *companion));
    else
        ZUB_RETURN_IF_FAILED(
            GatherColumn(*lod, payload.offset + GetHeaderSize(GetHeader()), *reader, *companion, bufferBytes));
    return companion->Flush();
}

HRESULT ZubPCLODNodeCacheBuilder::GatherColumnFromEntries(std::span<const ZubPCLODPointEntry> entries,
                                                          ZubPCMetaDataContainer& source,
                                                          ZubPCMetaDataContainer& companion) {
    const auto& nodes = Nodes();
    const uint64_t pointCount = entries.size();
    const uint64_t s = source.GetDataSize();
    if (s == 0 || pointCount == 0) return S_OK;
    if (companion.GetDataSize() != s) return ZUBPCLOD_E_INVALID_LOD_METADATA_CONTAINER;
    const uint64_t pageValues = std::max<uint32_t>(m_cloud->GetBuildSettings().GetPointPerPage(), 1);
    zubpc::builder::MappedVector<uint8_t> out(pointCount * s);
    // A point's slot is its node's first LOD point plus its rank, so ranges of entries are
    // gathered on their own, each with a reader of its own.
    const uint64_t ranges = std::clamp<uint64_t>(pointCount / 4096, 1, 4 * static_cast<uint64_t>(tbb::this_task_arena::max_concurrency()));
    std::vector<HRESULT> results(ranges, S_OK);
    zub::TaskOrder loop;
    tbb::parallel_for(uint64_t{0}, ranges, loop.Tasks([&](uint64_t r) {
        const uint64_t from = pointCount * r / ranges, to = pointCount * (r + 1) / ranges;
        std::unique_ptr<ZubPCMetaDataContainer> reader = CloneSource(source);
        if (!reader) {
            results[r] = ZUBPCLOD_E_INVALID_METADATA_CONTAINER;
            return;
        }
        RunReader runs(*reader, out.data(), pageValues);
        for (uint64_t i = from; i < to && SUCCEEDED(results[r]); ++i) {
            const ZubPCLODPointEntry& e = entries[i];
            if (e.nodeId >= nodes.size() || e.rank >= nodes[e.nodeId].pointCount ||
                (i > 0 && e.sourceIndex <= entries[i - 1].sourceIndex))
                results[r] = ZUBPCLOD_E_INVALID_LOD_NODE;
            else
                results[r] = runs.Add(e.sourceIndex, nodes[e.nodeId].firstPoint + e.rank);
        }
        if (SUCCEEDED(results[r])) results[r] = runs.Flush();
    }));
    loop.Joined();
    for (HRESULT hr : results) ZUB_RETURN_IF_FAILED(hr);
    companion.Seek(0);
    return companion.Write(out.data(), pointCount);
}

HRESULT ZubPCLODNodeCacheBuilder::GatherColumn(ZubPCInputStream& lod, uint64_t entriesOffset,
                                               ZubPCMetaDataContainer& source, ZubPCMetaDataContainer& companion,
                                               uint64_t bufferBytes) {
    const auto& nodes = Nodes();
    const uint64_t pointCount = GetPointCount();
    const uint64_t s = source.GetDataSize();
    if (s == 0 || pointCount == 0) return S_OK;
    if (companion.GetDataSize() != s) return ZUBPCLOD_E_INVALID_LOD_METADATA_CONTAINER;
    const ZubPointCloudSettings& settings = m_cloud->GetBuildSettings();
    const uint64_t half = bufferBytes;
    const uint64_t pageValues = std::max<uint32_t>(settings.GetPointPerPage(), 1);
    const bool single = s * pointCount < half;
    const uint64_t capacity = single ? pointCount : std::max<uint64_t>(1, half / s);
    zubpc::builder::MappedVector<uint8_t> out(capacity * s);
    std::vector<uint64_t> start(nodes.size()), running(nodes.size());
    for (size_t k = 0; k < nodes.size(); ++k) start[k] = running[k] = nodes[k].firstPoint;
    std::vector<uint64_t> offset(nodes.size()), placed(nodes.size()), inBatch(nodes.size());
    EntryReader entries(lod, entriesOffset, pointCount, pageValues);
    RunReader runs(source, out.data(), pageValues);

    for (uint64_t batchBegin = 0; batchBegin < pointCount; batchBegin += capacity) {
        const uint64_t batch = std::min(capacity, pointCount - batchBegin);
        std::fill(placed.begin(), placed.end(), 0);
        if (single) {
            offset = start;
        } else {
            // The batch's own per-node counts give its offsets.
            std::fill(inBatch.begin(), inBatch.end(), 0);
            entries.Rewind(batchBegin);
            for (uint64_t i = 0; i < batch; ++i) {
                ZubPCLODPointEntry e;
                ZUB_RETURN_IF_FAILED(entries.Next(e));
                if (e.nodeId >= nodes.size()) return ZUBPCLOD_E_INVALID_LOD_NODE;
                ++inBatch[e.nodeId];
            }
            uint64_t sum = 0;
            for (size_t k = 0; k < nodes.size(); ++k) {
                offset[k] = sum;
                sum += inBatch[k];
            }
        }
        entries.Rewind(batchBegin);
        uint64_t previous = 0;
        for (uint64_t i = 0; i < batch; ++i) {
            ZubPCLODPointEntry e;
            ZUB_RETURN_IF_FAILED(entries.Next(e));
            // Damaged entries would address slots outside the node's run: they are refused.
            if (e.nodeId >= nodes.size() || running[e.nodeId] - start[e.nodeId] + placed[e.nodeId] >=
                                                nodes[e.nodeId].pointCount)
                return ZUBPCLOD_E_INVALID_LOD_NODE;
            if ((batchBegin + i > 0 && e.sourceIndex <= previous)) return ZUBPCLOD_E_INVALID_LOD_NODE;
            previous = e.sourceIndex;
            ZUB_RETURN_IF_FAILED(runs.Add(e.sourceIndex, offset[e.nodeId] + placed[e.nodeId]++));
        }
        ZUB_RETURN_IF_FAILED(runs.Flush());
        if (single) {
            companion.Seek(0);
            ZUB_RETURN_IF_FAILED(companion.Write(out.data(), pointCount));
            break;
        }
        for (size_t k = 0; k < nodes.size(); ++k) {
            if (inBatch[k] == 0) continue;
            companion.Seek(running[k]);
            ZUB_RETURN_IF_FAILED(companion.Write(out.data() + offset[k] * s, inBatch[k]));
            running[k] += inBatch[k];
        }
    }
    return S_OK;
}

HRESULT ZubPCLODNodeCacheBuilder::RegisterMetadata(const char* name, const char* defaultValue) {
    if (GetPointCount() == 0) return S_FALSE;
    ZubContentManager* content = GetContentManager();
    if (!content) return ZUBPCLOD_E_NO_OCTREE;
    if (!GetRepository()) return ZUBPCLOD_E_NO_REPOSITORY;
    if (!name) return ZUBPCLOD_E_INVALID_METADATA_CONTAINER;
    std::unique_ptr<ZubPCInputStream> lod(GetContainer() ? GetContainer()->CreateLODInputStream() : nullptr);
    if (!lod) return ZUBPCLOD_E_FILE_NOT_FOUND;
    const uint64_t size = lod->GetSize();
    uint64_t blockOffset = 0;
    for (uint64_t i = 0; i < m_cloud->GetUpdateIterationCount(); ++i) {
        ZubPCMetaDataContainer* source = content->GetMetaDataContainer(name);
        if (!source) return ZUBPCLOD_E_INVALID_METADATA_CONTAINER;
        std::unique_ptr<ZubPCMetaDataContainer> companion(source->CreateLODMetadataContainer(i));
        if (!companion) return ZUBPCLOD_E_INVALID_LOD_METADATA_CONTAINER;
        if (blockOffset > size) return ZUBPCLOD_E_READ_FAIL;
        ZUB_RETURN_IF_FAILED(lod->Seek(blockOffset));
        ZubPCLODBlockHead head;
        ZUB_RETURN_IF_FAILED(head.Read(*lod, size - blockOffset));
        // A point count that the stream cannot hold would fill the disk with default values.
        if (head.GetStreamSize() > size - blockOffset) return ZUBPCLOD_E_INVALID_NODE_CACHE_SIZE;
        ZUB_RETURN_IF_FAILED(companion->Initialize(head.header.pointCount, defaultValue));
        if (i == GetLODStreamNumber()) AddCompanion(name, std::move(companion));
        blockOffset += head.GetStreamSize();
    }
    return S_OK;
}
