// The last phases of a build: the metadata columns in the final point order, the refit and storage
// of the accelerator table, and its hand-over to the cloud.
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <new>

#include "builder/accel_node_record.h"
#include "builder/mapped_allocator.h"
#include "builder/build_stream_io.h"
#include "builder/node_cache_seam.h"
#include "builder/octree_builder.h"
#include "builder/point_moments.h"
#include "core/accelerator_container.h"
#include "core/byte_io.h"
#include "core/content_manager.h"
#include "core/data_repository.h"
#include "core/metadata_info.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "core/update_records.h"
#include "host/batch_pipeline.h"
#include "host/task_order.h"

using namespace zubpc::builder;

namespace {
constexpr uint64_t kMaxNodeCount = uint64_t{1} << 32;
constexpr uint64_t kRecordSize = ZubPCOctreeAccelNodeV5::SIZE;
// Bytes of the records of one batch of the column split, at most.
constexpr uint64_t kColumnBatchBytes = 4u << 20;
// Records whose columns are gathered together, within the cache.
constexpr uint64_t kGatherRecords = 1024;

template <uint32_t kSize>
void GatherFixed(char* to, const char* from, uint64_t n, uint32_t stride) {
    for (uint64_t p = 0; p < n; ++p) std::memcpy(to + p * kSize, from + p * stride, kSize);
}

// Children precede their parent and lie one level deeper, so a refit that follows only such links
// ends within 21 levels and never leaves the table.
bool IsChildRecord(const std::vector<ZubPCOctreeAccelNodeV5>& table, uint64_t parent, uint64_t child) {
    return child < parent && table[child].depth == table[parent].depth + 1;
}

// One value of `size` bytes from each of n records, packed; the usual value sizes are inlined.
void GatherColumn(char* to, const char* from, uint64_t n, uint32_t size, uint32_t stride) {
    switch (size) {
        case 1: return GatherFixed<1>(to, from, n, stride);
        case 2: return GatherFixed<2>(to, from, n, stride);
        case 4: return GatherFixed<4>(to, from, n, stride);
        case 8: return GatherFixed<8>(to, from, n, stride);
        case 12: return GatherFixed<12>(to, from, n, stride);
        case 24: return GatherFixed<24>(to, from, n, stride);
        default:
            for (uint64_t p = 0; p < n; ++p) std::memcpy(to + p * size, from + p * stride, size);
    }
}
}  // namespace

namespace {

// One batch of the column split: a run of "SORTED" positions, its records when they are read from
// "SORTED", and its values column by column.
struct ColumnBatch {
    uint64_t first = 0;
    uint64_t count = 0;
    uint64_t point = 0;  // the cloud index of its first point
    zubpc::builder::MappedVector<char> records;
    std::vector<zubpc::builder::MappedVector<char>> columns;
    std::vector<ZubPCLeafBoxPart> boxes;  // of the leaves it holds points of, in point order
};

void EmptyBox(double boxMin[3], double boxMax[3]) {
    for (int a = 0; a < 3; ++a) {
        boxMin[a] = DBL_MAX;
        boxMax[a] = -DBL_MAX;
    }
}

}  // namespace

// Batches of "SORTED" are read in order, split into their columns on every thread, and written
// column by column, each column to its own stream, side by side.
template <typename T>
HRESULT ZubPCOctreeBuilder<T>::WriteMetaDataColumns(uint64_t budget) {
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    if (!m_layout || m_recordSize == 0) return ZUBPCBUILDER_E_INVALIDARG;
    HRESULT hr = WriteColumns(budget);
    // The records are done with: the later phases need little memory, the LOD build more.
    m_store.Reset(m_store.RecordSize());
    decltype(m_keys)().swap(m_keys);
    ReleaseScratch();
    RemoveSortedParts();
    return hr;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::WriteColumns(uint64_t budget) {
    ZubPCSortedParts sorted;
    if (!m_inMemoryBuild && FAILED(sorted.Open(*m_repository, kSorted, m_sortedParts))) return ZUBPCBUILDER_E_OPEN_FAIL;
    const uint32_t columnCount = m_layout->GetMetaDataCount();
    std::vector<std::unique_ptr<ZubPCStream>> columns;
    std::vector<uint32_t> offsets, sizes;
    for (uint32_t i = 0; i < columnCount; ++i) {
        columns.emplace_back(m_repository->CreateStream(JexUnicodeString(m_layout->GetMetaDataName(i))));
        if (!columns.back()) return ZUBPCBUILDER_E_OPEN_FAIL;
        // Emptied first: a column of an earlier, larger cloud must not keep its tail.
        ZUB_RETURN_IF_FAILED(columns.back()->Truncate());
        ZUB_RETURN_IF_FAILED(columns.back()->Seek(0));
        offsets.push_back(m_layout->GetMetaDataOffset(i));
        sizes.push_back(m_layout->GetMetaDataSize(i));
    }
    // The batches in flight, their records and their columns, share half the budget; small
    // batches, a few more than threads, keep the columns' buffers few, so that their fresh pages
    // are touched once.
    const uint64_t tokens = static_cast<uint64_t>(tbb::this_task_arena::max_concurrency()) + 2;
    const uint64_t batchBytes = std::min<uint64_t>(kColumnBatchBytes, budget / 4 / tokens);
    const uint64_t batch = std::max<uint64_t>(1, batchBytes / m_recordSize);
    // The leaves' boxes are made from the position column while its values are in the cache.
    const uint32_t boxColumn = PrepareLeafBoxes();
    const bool boxing = boxColumn < columnCount;
    // Kept positions lie before, between and after the dropped ranges.
    size_t range = 0;
    uint64_t position = 0, skipped = 0;
    const uint64_t end = m_pointCount + m_dropped;
    auto fill = [&](ColumnBatch& b) -> HRESULT {
        while (range < m_droppedRanges.size() && position == m_droppedRanges[range].start) {
            const ZubPCDroppedRange& dropped = m_droppedRanges[range++];
            if (dropped.end < dropped.start) return ZUBPCBUILDER_E_INVALIDARG;
            if (!m_inMemoryBuild) ZUB_RETURN_IF_FAILED(sorted.Skip((dropped.end - dropped.start) * m_recordSize));
            skipped += dropped.end - dropped.start;
            position = dropped.end;
        }
        if (range < m_droppedRanges.size() && m_droppedRanges[range].start < position) return ZUBPCBUILDER_E_INVALIDARG;
        if (position >= end) return S_FALSE;
        const uint64_t segmentEnd = range < m_droppedRanges.size() ? m_droppedRanges[range].start : end;
        b.first = position;
        b.count = std::min(batch, segmentEnd - position);
        b.point = position - skipped;
        position += b.count;
        if (m_inMemoryBuild) return S_OK;
        b.records.resize(b.count * m_recordSize);
        return sorted.Read(b.records.data(), b.records.size());
    };
    // A run of records is gathered piece by piece, each piece's columns one after another while
    // its records stay in the cache.
    auto gather = [&](ColumnBatch& b, uint64_t at, const char* records, uint64_t n) {
        for (uint64_t p = 0; p < n; p += kGatherRecords) {
            const uint64_t piece = std::min(kGatherRecords, n - p);
            for (uint32_t i = 0; i < columnCount; ++i)
                GatherColumn(b.columns[i].data() + (at + p) * sizes[i], records + p * m_recordSize + offsets[i], piece,
                             sizes[i], m_recordSize);
        }
    };
    auto split = [&](ColumnBatch& b) {
        b.columns.resize(columnCount);
        for (uint32_t i = 0; i < columnCount; ++i) b.columns[i].resize(b.count * sizes[i]);
        if (!m_inMemoryBuild) return gather(b, 0, b.records.data(), b.count);
        // The sorted store's records, run by run within its blocks.
        for (uint64_t p = 0; p < b.count;) {
            const uint64_t at = b.first + p;
            const uint64_t run = std::min(b.count - p, m_store.BlockRecords() - at % m_store.BlockRecords());
            gather(b, p, m_store.At(at), run);
            p += run;
        }
        if (boxing) BoxLeaves(b.point, b.count, b.columns[boxColumn].data(), b.boxes);
    };
    auto write = [&](ColumnBatch& b) -> HRESULT {
        ZUB_RETURN_IF_FAILED(m_repository->CheckDiskSpace(b.count * m_recordSize));
        // In point order, so that each box is the one a read of its leaf's positions gives.
        for (const ZubPCLeafBoxPart& part : b.boxes) {
            ZubPCOctreeAccelNodeV5& leaf = m_table[m_boxedLeaves[part.leaf].record];
            for (int a = 0; a < 3; ++a) {
                leaf.boxMin[a] = std::min(leaf.boxMin[a], part.boxMin[a]);
                leaf.boxMax[a] = std::max(leaf.boxMax[a], part.boxMax[a]);
            }
        }
        std::vector<HRESULT> results(columnCount, S_OK);
        zub::TaskOrder loop;
        tbb::parallel_for(uint32_t{0}, columnCount, loop.Tasks([&](uint32_t i) {
            results[i] = WriteAll(*columns[i], b.columns[i].data(), b.columns[i].size(), ZUBPCBUILDER_E_WRITE_FAIL);
        }));
        loop.Joined();
        for (HRESULT hr : results) ZUB_RETURN_IF_FAILED(hr);
        if (m_observer) m_observer->Update(b.count);
        return S_OK;
    };
    HRESULT hr = zub::BatchPipeline<ColumnBatch>::Run(static_cast<size_t>(tokens), fill, split, write);
    if (hr == E_OUTOFMEMORY) hr = ZUBPCBUILDER_E_OUTOFMEMORY;
    ZUB_RETURN_IF_FAILED(hr);
    for (auto& c : columns) ZUB_RETURN_IF_FAILED(FlushAll(*c, ZUBPCBUILDER_E_WRITE_FAIL));
    m_leavesBoxed = boxing;
    return S_OK;
}

template <typename T>
uint32_t ZubPCOctreeBuilder<T>::PrepareLeafBoxes() {
    const uint32_t columnCount = m_layout->GetMetaDataCount();
    m_leavesBoxed = false;
    m_boxedLeaves.clear();
    if (!m_inMemoryBuild || m_table.size() != m_nodeCount) return columnCount;
    uint32_t column = 0;
    while (column < columnCount && !(std::strcmp(m_layout->GetMetaDataName(column), kPositionStream) == 0 &&
                                     m_layout->GetMetaDataSize(column) == 3 * sizeof(T)))
        ++column;
    if (column == columnCount) return columnCount;
    try {
        for (uint64_t i = 0; i < m_table.size(); ++i)
            if (m_table[i].IsLeaf()) m_boxedLeaves.push_back({i, m_table[i].firstPoint, m_table[i].pointCount});
    } catch (const std::bad_alloc&) {
        m_boxedLeaves.clear();
        return columnCount;  // the refit reads the positions instead
    }
    std::sort(m_boxedLeaves.begin(), m_boxedLeaves.end(),
              [](const ZubPCLeafRun& a, const ZubPCLeafRun& b) { return a.firstPoint < b.firstPoint; });
    // Only leaves that the refit would accept and that tile the points one after another.
    uint64_t next = 0;
    for (const ZubPCLeafRun& leaf : m_boxedLeaves) {
        if (leaf.firstPoint != next || leaf.pointCount == 0 || leaf.pointCount > m_maxLeafPoints) {
            m_boxedLeaves.clear();
            return columnCount;
        }
        next += leaf.pointCount;
    }
    if (next != m_pointCount || m_boxedLeaves.empty()) {
        m_boxedLeaves.clear();
        return columnCount;
    }
    for (const ZubPCLeafRun& leaf : m_boxedLeaves) EmptyBox(m_table[leaf.record].boxMin, m_table[leaf.record].boxMax);
    return column;
}

// Each part is the fold of its points in order, as the refit's read of the leaf folds them.
template <typename T>
void ZubPCOctreeBuilder<T>::BoxLeaves(uint64_t first, uint64_t n, const char* positions,
                                      std::vector<ZubPCLeafBoxPart>& parts) const {
    parts.clear();
    auto leaf = std::upper_bound(m_boxedLeaves.begin(), m_boxedLeaves.end(), first,
                                 [](uint64_t p, const ZubPCLeafRun& run) { return p < run.firstPoint; }) - 1;
    for (; leaf != m_boxedLeaves.end() && leaf->firstPoint < first + n; ++leaf) {
        ZubPCLeafBoxPart part;
        part.leaf = static_cast<uint64_t>(leaf - m_boxedLeaves.begin());
        EmptyBox(part.boxMin, part.boxMax);
        const uint64_t to = std::min(leaf->firstPoint + leaf->pointCount, first + n);
        for (uint64_t p = std::max(leaf->firstPoint, first); p < to; ++p) {
            T xyz[3];
            std::memcpy(xyz, positions + (p - first) * sizeof(xyz), sizeof(xyz));
            for (int a = 0; a < 3; ++a) {
                part.boxMin[a] = std::min(part.boxMin[a], static_cast<double>(xyz[a]));
                part.boxMax[a] = std::max(part.boxMax[a], static_cast<double>(xyz[a]));
            }
        }
        parts.push_back(part);
    }
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::WriteAcceleratorTable(ZubPCPointMoments* moments) {
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    std::unique_ptr<ZubPCInputStream> nodes;
    if (!m_inMemoryBuild) nodes.reset(m_repository->CreateTemporaryInputStream(JexUnicodeString(kOctreeNodes)));
    std::unique_ptr<ZubPCInputStream> positions(m_repository->CreateInputStream(JexUnicodeString(kPositionStream)));
    std::unique_ptr<ZubPCStream> table(m_repository->CreateStream(JexUnicodeString(kAcceleratorTable)));
    if ((!nodes && !m_inMemoryBuild) || !positions || !table) return ZUBPCBUILDER_E_OPEN_FAIL;
    ZUB_RETURN_IF_FAILED(table->Truncate());
    ZUB_RETURN_IF_FAILED(table->Seek(0));
    if (m_nodeCount == 0) return ZUBPCBUILDER_E_NOPOINT;
    if (m_nodeCount >= kMaxNodeCount) return ZUBPCBUILDER_E_REFITNODES;
    const uint64_t bytes = m_nodeCount * kRecordSize;
    std::vector<ZubPCOctreeAccelNodeV5> records;
    std::vector<uint8_t> raw;
    std::vector<T> buffer;
    // The boxes that the column split made are used once.
    const bool leavesBoxed = m_leavesBoxed && m_inMemoryBuild;
    m_leavesBoxed = false;
    decltype(m_boxedLeaves)().swap(m_boxedLeaves);
    try {
        if (m_inMemoryBuild) {
            if (m_table.size() != m_nodeCount) return ZUBPCBUILDER_E_REFITNODES;
            records.swap(m_table);
        } else {
            if (nodes->GetSize() < bytes) return ZUBPCBUILDER_E_READ_FAIL;  // checked before the table is allocated
            raw.resize(bytes);
            ZUB_RETURN_IF_FAILED(ReadAll(*nodes, raw.data(), bytes));
            records.resize(m_nodeCount);
            zubpc::ByteReader reader(raw);
            for (uint64_t i = 0; i < m_nodeCount; ++i)
                if (!records[i].Read(reader) || records[i].index != i) return ZUBPCBUILDER_E_REFITNODES;
        }
        buffer.reserve((uint64_t{m_maxLeafPoints} + 1) * 3);
    } catch (const std::bad_alloc&) {
        return ZUBPCBUILDER_E_OUTOFMEMORY;
    }
    const uint64_t rootIndex = m_nodeCount - 1;
    ZubPCOctreeAccelNodeV5& root = records[rootIndex];
    if (root.depth != -1) return ZUBPCBUILDER_E_REFITNODES;
    std::copy(m_boxMin, m_boxMin + 3, root.boxMin);
    std::copy(m_boxMax, m_boxMax + 3, root.boxMax);
    if (!moments) {
        ZUB_RETURN_IF_FAILED(RefitInParallel(records, rootIndex, leavesBoxed));
        if (m_observer)
            for (uint32_t c = 0; c < 8; ++c) m_observer->Update(1);
    }
    for (uint32_t c = 0; c < 8 && moments; ++c) {
        if (root.HasChild(c)) {
            if (!IsChildRecord(records, rootIndex, root.children[c])) return ZUBPCBUILDER_E_REFITNODES;
            ZUB_RETURN_IF_FAILED(RefitNode(records, root.children[c], rootIndex, buffer, *positions, moments));
        }
        if (m_observer) m_observer->Update(1);
    }
    if (root.IsLeaf() && moments) {
        ZubPCOctreeAccelNodeV5 copy = root;  // its box stays the builder's box
        ZUB_RETURN_IF_FAILED(RefitLeaf(copy, buffer, *positions, moments));
    }
    ZUB_RETURN_IF_FAILED(m_repository->CheckDiskSpace(bytes));
    raw.clear();
    zubpc::ByteWriter writer(raw);
    for (const auto& record : records) record.Write(writer);
    ZUB_RETURN_IF_FAILED(WriteAll(*table, raw.data(), raw.size(), ZUBPCBUILDER_E_WRITE_FAIL));
    return FlushAll(*table, ZUBPCBUILDER_E_WRITE_FAIL);
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::RefitNode(std::vector<ZubPCOctreeAccelNodeV5>& table, uint64_t record, uint64_t parent,
                                         std::vector<T>& positions, ZubPCInputStream& positionStream,
                                         ZubPCPointMoments* moments) {
    ZubPCOctreeAccelNodeV5& node = table[record];
    node.parent = parent;
    if (node.IsLeaf()) return RefitLeaf(node, positions, positionStream, moments);
    for (int a = 0; a < 3; ++a) {
        node.boxMin[a] = DBL_MAX;
        node.boxMax[a] = -DBL_MAX;
    }
    for (uint32_t c = 0; c < 8; ++c) {
        if (!node.HasChild(c)) continue;
        const uint64_t child = node.children[c];
        if (!IsChildRecord(table, record, child)) return ZUBPCBUILDER_E_REFITNODES;
        ZUB_RETURN_IF_FAILED(RefitNode(table, child, record, positions, positionStream, moments));
        for (int a = 0; a < 3; ++a) {
            node.boxMin[a] = std::min(node.boxMin[a], table[child].boxMin[a]);
            node.boxMax[a] = std::max(node.boxMax[a], table[child].boxMax[a]);
        }
    }
    return S_OK;
}

// RefitNode's walk without the reads: parents set, leaves listed and interior nodes listed after
// their children in the walk's order, up to the first record that RefitNode would refuse.
template <typename T>
HRESULT ZubPCOctreeBuilder<T>::WalkTable(std::vector<ZubPCOctreeAccelNodeV5>& table, uint64_t record, uint64_t parent,
                                         std::vector<uint64_t>& leaves, std::vector<uint64_t>& interiors) const {
    ZubPCOctreeAccelNodeV5& node = table[record];
    node.parent = parent;
    if (node.IsLeaf()) {
        const uint64_t count = node.pointCount;
        if (count == 0 || count > m_maxLeafPoints || node.firstPoint > m_pointCount || count > m_pointCount - node.firstPoint)
            return ZUBPCBUILDER_E_REFITNODES;
        leaves.push_back(record);
        return S_OK;
    }
    for (uint32_t c = 0; c < 8; ++c) {
        if (!node.HasChild(c)) continue;
        if (!IsChildRecord(table, record, node.children[c])) return ZUBPCBUILDER_E_REFITNODES;
        ZUB_RETURN_IF_FAILED(WalkTable(table, node.children[c], record, leaves, interiors));
    }
    interiors.push_back(record);
    return S_OK;
}

// The refit of the root's subtrees with the leaves' boxes read on every thread, or made already by
// the column split. A read failure of a leaf that the walk reached before a refused record is the
// answer, as it is for RefitNode.
template <typename T>
HRESULT ZubPCOctreeBuilder<T>::RefitInParallel(std::vector<ZubPCOctreeAccelNodeV5>& table, uint64_t rootIndex,
                                               bool leavesBoxed) {
    std::vector<uint64_t> leaves, interiors;
    HRESULT walked = S_OK;
    try {
        const ZubPCOctreeAccelNodeV5& root = table[rootIndex];
        for (uint32_t c = 0; c < 8 && SUCCEEDED(walked); ++c) {
            if (!root.HasChild(c)) continue;
            walked = IsChildRecord(table, rootIndex, root.children[c])
                         ? WalkTable(table, root.children[c], rootIndex, leaves, interiors)
                         : ZUBPCBUILDER_E_REFITNODES;
        }
    } catch (const std::bad_alloc&) {
        return ZUBPCBUILDER_E_OUTOFMEMORY;
    }
    if (leavesBoxed) leaves.clear();
    std::vector<HRESULT> results(leaves.size(), S_OK);
    struct Reader {
        std::unique_ptr<ZubPCInputStream> stream;
        std::vector<T> positions;
    };
    tbb::enumerable_thread_specific<Reader> readers;
    zub::TaskOrder loop;
    tbb::parallel_for(size_t{0}, leaves.size(), loop.Tasks([&](size_t i) {
        Reader& reader = readers.local();
        if (!reader.stream) reader.stream.reset(m_repository->CreateInputStream(JexUnicodeString(kPositionStream)));
        results[i] = reader.stream ? RefitLeaf(table[leaves[i]], reader.positions, *reader.stream, nullptr)
                                   : ZUBPCBUILDER_E_OPEN_FAIL;
    }));
    loop.Joined();
    for (HRESULT hr : results) ZUB_RETURN_IF_FAILED(hr);
    ZUB_RETURN_IF_FAILED(walked);
    // Children come before their parents in the walk: each box is the union of finished ones.
    for (uint64_t record : interiors) {
        ZubPCOctreeAccelNodeV5& node = table[record];
        for (int a = 0; a < 3; ++a) {
            node.boxMin[a] = DBL_MAX;
            node.boxMax[a] = -DBL_MAX;
        }
        for (uint32_t c = 0; c < 8; ++c) {
            if (!node.HasChild(c)) continue;
            for (int a = 0; a < 3; ++a) {
                node.boxMin[a] = std::min(node.boxMin[a], table[node.children[c]].boxMin[a]);
                node.boxMax[a] = std::max(node.boxMax[a], table[node.children[c]].boxMax[a]);
            }
        }
    }
    return S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::RefitLeaf(ZubPCOctreeAccelNodeV5& node, std::vector<T>& positions,
                                         ZubPCInputStream& positionStream, ZubPCPointMoments* moments) {
    const uint64_t count = node.pointCount;
    if (count == 0 || count > m_maxLeafPoints || node.firstPoint > m_pointCount || count > m_pointCount - node.firstPoint)
        return ZUBPCBUILDER_E_REFITNODES;
    ZUB_RETURN_IF_FAILED(positionStream.Seek(node.firstPoint * 3 * sizeof(T)));
    positions.resize(count * 3);
    ZUB_RETURN_IF_FAILED(ReadAll(positionStream, positions.data(), count * 3 * sizeof(T)));
    for (int a = 0; a < 3; ++a) {
        node.boxMin[a] = DBL_MAX;
        node.boxMax[a] = -DBL_MAX;
    }
    for (uint64_t p = 0; p < count; ++p) {
        const T* xyz = positions.data() + 3 * p;
        for (int a = 0; a < 3; ++a) {
            node.boxMin[a] = std::min(node.boxMin[a], static_cast<double>(xyz[a]));
            node.boxMax[a] = std::max(node.boxMax[a], static_cast<double>(xyz[a]));
        }
        if (moments) moments->Add(xyz[0], xyz[1], xyz[2]);
    }
    return S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::HandOverAccelerator(ZubContentManager& content, ZubPCUpdateIteration* currentRecord,
                                                   ZubPCBuilderNodeCacheSeam& nodeCache) {
    if (m_nodeCount == 0) return ZUBPCBUILDER_E_NOPOINT;
    if (m_nodeCount >= kMaxNodeCount) return ZUBPCBUILDER_E_REFITNODES;
    if (!currentRecord) return ZUBPCBUILDER_E_INVALID_ITERATION;
    auto container = std::make_unique<ZubPCAcceleratorContainer>(zubpc::CHUNK_ACCEL_V6, m_repository);
    ZubPCAcceleratorContainerUniversalHeader header;
    header.kind = ZubPCAcceleratorContainerUniversalHeader::KIND_CURRENT;
    header.builderKind = kBuilderKind;
    header.recordSize = static_cast<uint16_t>(kRecordSize);
    header.nodeCount = m_nodeCount;
    header.nodeType = ZubPCOctreeAccelNodeV5::NODE_TYPE;
    ZUB_RETURN_IF_FAILED(container->Load(header, kAcceleratorTable));
    ZUB_RETURN_IF_FAILED(content.AddAcceleratorContainer(std::move(container)));  // the cloud owns it from here
    ZubPCAcceleratorContainer* stored = content.GetAcceleratorContainer();
    if (!stored) return ZUBPCBUILDER_E_OUTOFMEMORY;
    ZUB_RETURN_IF_FAILED(nodeCache.ReplaceNodeCache(*stored));
    ZubPCUpdItrAcceleratorPayload payload;
    payload.firstByte = 0;
    payload.endByte = m_nodeCount * kRecordSize;
    payload.nodeCount = static_cast<uint32_t>(m_nodeCount);
    payload.appendedNodes = static_cast<uint32_t>(m_nodeCount);
    payload.addedPoints = m_pointCount;
    currentRecord->SetAcceleratorPayload(payload);
    return nodeCache.LoadFirstIteration();
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::WriteAccelerator(ZubPCBuilderCloudSeam* cloud, ZubPCUpdateIteration* currentRecord,
                                                ZubPCPointMoments* moments) {
    if (!cloud) return ZUBPCBUILDER_E_NO_POINTCLOUD;
    ZUB_RETURN_IF_FAILED(WriteAcceleratorTable(moments));
    return HandOverAccelerator(cloud->GetBuildContent(), currentRecord, *cloud);
}

#define ZUB_INSTANTIATE_ACCEL(T)                                                                             \
    template HRESULT ZubPCOctreeBuilder<T>::WriteMetaDataColumns(uint64_t);                                  \
    template HRESULT ZubPCOctreeBuilder<T>::WriteColumns(uint64_t);                                          \
    template HRESULT ZubPCOctreeBuilder<T>::WriteAcceleratorTable(ZubPCPointMoments*);                       \
    template HRESULT ZubPCOctreeBuilder<T>::RefitNode(std::vector<ZubPCOctreeAccelNodeV5>&, uint64_t, uint64_t, \
                                                      std::vector<T>&, ZubPCInputStream&, ZubPCPointMoments*); \
    template HRESULT ZubPCOctreeBuilder<T>::RefitLeaf(ZubPCOctreeAccelNodeV5&, std::vector<T>&,              \
                                                      ZubPCInputStream&, ZubPCPointMoments*);                \
    template HRESULT ZubPCOctreeBuilder<T>::WalkTable(std::vector<ZubPCOctreeAccelNodeV5>&, uint64_t, uint64_t, \
                                                      std::vector<uint64_t>&, std::vector<uint64_t>&) const; \
    template HRESULT ZubPCOctreeBuilder<T>::RefitInParallel(std::vector<ZubPCOctreeAccelNodeV5>&, uint64_t, bool); \
    template uint32_t ZubPCOctreeBuilder<T>::PrepareLeafBoxes();                                             \
    template void ZubPCOctreeBuilder<T>::BoxLeaves(uint64_t, uint64_t, const char*,                          \
                                                   std::vector<ZubPCLeafBoxPart>&) const;                    \
    template HRESULT ZubPCOctreeBuilder<T>::WriteAccelerator(ZubPCBuilderCloudSeam*, ZubPCUpdateIteration*,    \
                                                             ZubPCPointMoments*);                            \
    template HRESULT ZubPCOctreeBuilder<T>::HandOverAccelerator(ZubContentManager&, ZubPCUpdateIteration*,   \
                                                                ZubPCBuilderNodeCacheSeam&);
ZUB_INSTANTIATE_ACCEL(float)
ZUB_INSTANTIATE_ACCEL(double)
