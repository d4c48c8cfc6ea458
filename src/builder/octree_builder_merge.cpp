// The k-way merge of a build's sorted chunks into "SORTED". A large merge is cut into ranges of
// the sort key, whose splitters are taken from samples of the sorted chunks: each range merges its
// segment of every chunk into a part of "SORTED" of its own ("SORTED", "SORTED_1", ...), the
// ranges side by side. Records equal by the key fall into one range, where they leave in chunk
// order, so the parts one after another hold what one merge would have written.
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <new>
#include <system_error>

#include "builder/build_stream_io.h"
#include "builder/mapped_allocator.h"
#include "builder/octree_builder.h"
#include "builder/record_copy.h"
#include "builder/sort_workspace.h"
#include "core/data_repository.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "host/task_order.h"

using namespace zubpc::builder;

namespace {

// Merges smaller than this stay in one range: their ranges would be too short to pay.
constexpr uint64_t kMinRangedMergeBytes = 1u << 20;
constexpr uint64_t kRangeBytes = 512u << 10;

// Writes one block at a time on a thread of its own, so that the merge goes on filling the other
// half of its output buffer meanwhile. The stream is touched by one thread at a time: the writer's
// between Start and Wait, the caller's otherwise. Progress is reported on the caller's thread.
class BackgroundWriter {
public:
    BackgroundWriter(ZubPCStream& stream, ZubPCBuilderObserver* observer) : m_stream(stream), m_observer(observer) {}
    ~BackgroundWriter() { Wait(); }
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    HRESULT Start(const char* data, uint64_t bytes) {
        ZUB_RETURN_IF_FAILED(Wait());
        m_bytes = bytes;
        try {
            m_pending = std::async(std::launch::async,
                                   [this, data, bytes] { return WriteAll(m_stream, data, bytes, ZUBPCBUILDER_E_WRITE_FAIL); });
        } catch (const std::system_error&) {  // no thread to be had: write here
            return Finish(WriteAll(m_stream, data, bytes, ZUBPCBUILDER_E_WRITE_FAIL));
        }
        return S_OK;
    }
    HRESULT Wait() { return m_pending.valid() ? Finish(m_pending.get()) : S_OK; }

private:
    HRESULT Finish(HRESULT hr) {
        if (SUCCEEDED(hr) && m_observer && m_bytes) m_observer->Update(m_bytes);
        m_bytes = 0;
        return hr;
    }

    ZubPCStream& m_stream;
    ZubPCBuilderObserver* m_observer;
    std::future<HRESULT> m_pending;
    uint64_t m_bytes = 0;
};



}  // namespace

// ---- samples and splitters ----

template <typename T>
void ZubPCOctreeBuilder<T>::RecordSamples(uint32_t chunk, const char* records, const ZubPCSortWorkspace& sorted) {
    if (chunk >= m_chunkSamples.size()) return;
    std::vector<ChunkSample>& samples = m_chunkSamples[chunk];
    samples.clear();
    const auto order = Order();
    const uint64_t count = sorted.Count();
    for (uint64_t at = kSampleStride - 1; at < count; at += kSampleStride) {
        const char* record = sorted.SortedRecord(records, at);
        ChunkSample s;
        s.code = order.Code(record);
        order.Position(record, s.position);
        s.at = at;
        samples.push_back(s);
    }
}

template <typename T>
bool ZubPCOctreeBuilder<T>::RecordBefore(const char* record, const ChunkSample& key) const {
    const auto order = Order();
    const uint64_t code = order.Code(record);
    if (code != key.code) return code < key.code;
    T p[3];
    order.Position(record, p);
    for (int i = 0; i < 3; ++i) {
        if (p[i] < key.position[i]) return true;
        if (!(p[i] == key.position[i])) return false;
    }
    return false;
}

// Up to `ranges` - 1 distinct keys from the samples, at even steps of their order.
template <typename T>
std::vector<typename ZubPCOctreeBuilder<T>::ChunkSample> ZubPCOctreeBuilder<T>::ChooseSplitters(uint32_t ranges) const {
    std::vector<ChunkSample> all;
    for (const auto& samples : m_chunkSamples) all.insert(all.end(), samples.begin(), samples.end());
    auto before = [this](const ChunkSample& a, const ChunkSample& b) { return SampleBefore(a, b); };
    std::sort(all.begin(), all.end(), before);
    std::vector<ChunkSample> splitters;
    for (uint32_t r = 1; r < ranges && !all.empty(); ++r) {
        const ChunkSample& s = all[all.size() * r / ranges];
        if (splitters.empty() || before(splitters.back(), s)) splitters.push_back(s);
    }
    return splitters;
}

// The first record of each chunk that is not before each splitter: the samples narrow it down to
// one stride of records, which are read from the chunk.
template <typename T>
HRESULT ZubPCOctreeBuilder<T>::SplitterPositions(const std::vector<ChunkSample>& splitters,
                                                 const std::vector<uint64_t>& chunkPoints,
                                                 std::vector<std::vector<uint64_t>>& positions) {
    const uint32_t chunks = static_cast<uint32_t>(chunkPoints.size());
    positions.assign(chunks, std::vector<uint64_t>(splitters.size() + 2, 0));
    std::vector<HRESULT> results(chunks, S_OK);
    zub::TaskOrder loop;
    tbb::parallel_for(uint32_t{0}, chunks, loop.Tasks([&](uint32_t c) {
        std::vector<uint64_t>& at = positions[c];
        at.back() = chunkPoints[c];
        const std::vector<ChunkSample>& samples = m_chunkSamples[c];
        std::unique_ptr<ZubPCInputStream> in(m_repository->CreateTemporaryInputStream(NumberedName(kSortedChunkPrefix, c)));
        if (!in) {
            results[c] = ZUBPCBUILDER_E_OPEN_FAIL;
            return;
        }
        std::vector<char> stride;
        for (size_t j = 0; j < splitters.size() && SUCCEEDED(results[c]); ++j) {
            const ChunkSample& key = splitters[j];
            size_t m = 0;
            while (m < samples.size() && SampleBefore(samples[m], key)) ++m;
            const uint64_t lo = std::max(at[j], m > 0 ? samples[m - 1].at + 1 : 0);
            const uint64_t hi = m < samples.size() ? samples[m].at : chunkPoints[c];
            uint64_t p = lo;
            if (hi > lo) {
                stride.resize((hi - lo) * m_recordSize);
                results[c] = in->Seek(lo * m_recordSize);
                if (SUCCEEDED(results[c])) results[c] = ReadAll(*in, stride.data(), stride.size());
                while (SUCCEEDED(results[c]) && p < hi && RecordBefore(stride.data() + (p - lo) * m_recordSize, key)) ++p;
            }
            at[j + 1] = p;
        }
    }));
    loop.Joined();
    for (HRESULT hr : results) ZUB_RETURN_IF_FAILED(hr);
    return S_OK;
}

// ---- the merge ----

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::MergeChunks(uint64_t budget, uint32_t chunkCount, uint64_t lastChunkPoints,
                                           uint64_t pointsPerChunk) {
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    if (m_inMemoryBuild) {  // the sorted keys are already the merged order
        if (m_observer) m_observer->Update(uint64_t{m_recordSize} * m_pointCount);
        return S_OK;
    }
    if (chunkCount == 0 || m_recordSize == 0) return ZUBPCBUILDER_E_CHUNKSORT;
    ZUB_RETURN_IF_FAILED(m_repository->CheckDiskSpace(uint64_t{m_recordSize} * m_pointCount));
    const uint32_t fullChunks = lastChunkPoints ? chunkCount - 1 : chunkCount;
    std::vector<uint64_t> chunkPoints(chunkCount);
    for (uint32_t i = 0; i < chunkCount; ++i) chunkPoints[i] = i < fullChunks ? pointsPerChunk : lastChunkPoints;
    m_sortedParts = 1;
    const uint64_t bytes = uint64_t{m_recordSize} * m_pointCount;
    const uint64_t threads = static_cast<uint64_t>(tbb::this_task_arena::max_concurrency());
    if (bytes >= kMinRangedMergeBytes && threads > 1 && m_chunkSamples.size() == chunkCount) {
        const uint32_t ranges = static_cast<uint32_t>(std::clamp<uint64_t>(bytes / kRangeBytes, 2, 4 * threads));
        return MergeInRanges(budget, chunkPoints, ranges);
    }
    const uint64_t outputPoints = std::min(budget / 2, std::max<uint64_t>(kMaxBatchBytes, m_recordSize)) / m_recordSize;
    const uint64_t perChunkPoints = outputPoints / chunkCount;
    if (perChunkPoints == 0) return ZUBPCBUILDER_E_CHUNKSORT;  // batches of no record would never end
    std::vector<ChunkSegment> segments;
    for (uint32_t i = 0; i < chunkCount; ++i) segments.push_back({i, 0, chunkPoints[i]});
    try {
        std::unique_ptr<ZubPCStream> sorted(m_repository->CreateTemporaryStream(JexUnicodeString(kSorted)));
        if (!sorted) return ZUBPCBUILDER_E_OPEN_FAIL;
        char* memory = Scratch(MergeMemory(segments, outputPoints, perChunkPoints));
        ZUB_RETURN_IF_FAILED(MergeSegments(segments, *sorted, outputPoints, perChunkPoints, memory, true));
        return FlushAll(*sorted, ZUBPCBUILDER_E_WRITE_FAIL);
    } catch (const std::bad_alloc&) {
        return ZUBPCBUILDER_E_OUTOFMEMORY;
    }
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::MergeInRanges(uint64_t budget, const std::vector<uint64_t>& chunkPoints, uint32_t ranges) {
    const uint32_t chunks = static_cast<uint32_t>(chunkPoints.size());
    // The ranges have memory of their own: the sort's is given back first.
    ReleaseScratch();
    std::vector<std::vector<uint64_t>> positions;
    try {
        const std::vector<ChunkSample> splitters = ChooseSplitters(ranges);
        ZUB_RETURN_IF_FAILED(SplitterPositions(splitters, chunkPoints, positions));
        m_sortedParts = static_cast<uint32_t>(splitters.size() + 1);
    } catch (const std::bad_alloc&) {
        return ZUBPCBUILDER_E_OUTOFMEMORY;
    }
    // The ranges at work share half the budget: a third of a range's share for its output, the
    // rest for the batches of its chunks.
    const uint64_t threads = static_cast<uint64_t>(tbb::this_task_arena::max_concurrency());
    const uint64_t share = budget / 2 / std::min<uint64_t>(threads, m_sortedParts) / m_recordSize;
    const uint64_t outputPoints = std::max<uint64_t>(1, std::min(share / 3, kMaxBatchBytes / m_recordSize));
    const uint64_t perChunkPoints = std::max<uint64_t>(1, share * 2 / 3 / chunks);
    std::vector<HRESULT> results(m_sortedParts, S_OK);
    // Each thread keeps its range's memory for its next range: fresh pages for every range would
    // cost the system more than the merge of a range's records. Every byte of it is read into or
    // merged into before it is used.
    tbb::enumerable_thread_specific<zubpc::builder::UnfilledVector<char>> memories;
    zub::TaskOrder loop;
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, m_sortedParts, 1), loop.Tasks([&](const tbb::blocked_range<uint32_t>& r) {
        for (uint32_t part = r.begin(); part != r.end(); ++part) {
            std::vector<ChunkSegment> segments;
            for (uint32_t c = 0; c < chunks; ++c) segments.push_back({c, positions[c][part], positions[c][part + 1]});
            try {
                std::unique_ptr<ZubPCStream> out(m_repository->CreateTemporaryStream(PartName(kSorted, part)));
                if (!out) {
                    results[part] = ZUBPCBUILDER_E_OPEN_FAIL;
                    continue;
                }
                zubpc::builder::UnfilledVector<char>& memory = memories.local();
                const uint64_t bytes = MergeMemory(segments, outputPoints, perChunkPoints);
                if (memory.size() < bytes) {
                    zubpc::builder::UnfilledVector<char>().swap(memory);
                    memory.resize(bytes);
                }
                results[part] = MergeSegments(segments, *out, outputPoints, perChunkPoints, memory.data(), false);
                if (SUCCEEDED(results[part])) results[part] = FlushAll(*out, ZUBPCBUILDER_E_WRITE_FAIL);
            } catch (const std::bad_alloc&) {
                results[part] = ZUBPCBUILDER_E_OUTOFMEMORY;
            }
        }
    }), tbb::simple_partitioner());
    loop.Joined();
    for (HRESULT hr : results) ZUB_RETURN_IF_FAILED(hr);
    return S_OK;
}

template <typename T>
uint64_t ZubPCOctreeBuilder<T>::MergeMemory(const std::vector<ChunkSegment>& segments, uint64_t outputPoints,
                                            uint64_t perChunkPoints) const {
    uint64_t points = outputPoints;
    for (const ChunkSegment& s : segments) points += std::min(s.end - s.begin, perChunkPoints);
    return points * m_recordSize;
}

namespace {

// The merge's view of one chunk's segment: its current batch in memory and how far it has been
// consumed.
struct MergeEntry {
    uint32_t chunk;
    uint64_t end;           // record index in the chunk where the segment ends
    uint64_t consumed = 0;  // record index in the chunk of the next record not taken
    uint64_t cursor = 0;    // record index in the batch
    uint64_t batchEnd = 0;  // records in the batch
    uint64_t code = 0;      // code of the cursor record
    char* batch = nullptr;  // room for one batch
};

}  // namespace

// The k-way merge of the segments into `out`; `memory` holds MergeMemory bytes. With `background`
// the output is written in two halves, one on a thread of its own while the other fills.
template <typename T>
HRESULT ZubPCOctreeBuilder<T>::MergeSegments(const std::vector<ChunkSegment>& segments, ZubPCStream& out,
                                             uint64_t outputPoints, uint64_t perChunkPoints, char* memory,
                                             bool background) {
    const auto order = Order();
    const uint32_t rs = m_recordSize;
    char* output = memory;
    char* nextBatch = output + outputPoints * rs;
    std::vector<MergeEntry> entries(segments.size());
    auto fill = [&](MergeEntry& e) -> HRESULT {
        std::unique_ptr<ZubPCInputStream> in(m_repository->CreateTemporaryInputStream(NumberedName(kSortedChunkPrefix, e.chunk)));
        if (!in) return ZUBPCBUILDER_E_OPEN_FAIL;
        ZUB_RETURN_IF_FAILED(in->Seek(e.consumed * rs));
        e.batchEnd = std::min(perChunkPoints, e.end - e.consumed);
        e.cursor = 0;
        ZUB_RETURN_IF_FAILED(ReadAll(*in, e.batch, e.batchEnd * rs));
        e.code = order.Code(e.batch);
        return S_OK;
    };
    // The heap's top is the first record by the sort key, the lower chunk number among equals.
    auto first = [&](const MergeEntry* a, const MergeEntry* b) {
        if (a->code != b->code) return a->code < b->code;
        const char* ra = a->batch + a->cursor * rs;
        const char* rb = b->batch + b->cursor * rs;
        if (order.PositionBefore(ra, rb)) return true;
        if (order.PositionBefore(rb, ra)) return false;
        return a->chunk < b->chunk;
    };
    std::vector<MergeEntry*> heap;
    for (size_t i = 0; i < segments.size(); ++i) {
        MergeEntry& e = entries[i];
        e.chunk = segments[i].chunk;
        e.consumed = segments[i].begin;
        e.end = segments[i].end;
        e.batch = nextBatch;
        nextBatch += std::min(e.end - e.consumed, perChunkPoints) * rs;
        if (e.end == e.consumed) continue;
        ZUB_RETURN_IF_FAILED(fill(e));
        heap.push_back(&e);
    }
    std::sort(heap.begin(), heap.end(), first);  // a sorted array is a heap
    // The top moves down after each record; most of the time it stays where it is.
    auto siftDown = [&]() {
        const size_t n = heap.size();
        for (size_t i = 0;;) {
            size_t best = i;
            const size_t l = 2 * i + 1, r = l + 1;
            if (l < n && first(heap[l], heap[best])) best = l;
            if (r < n && first(heap[r], heap[best])) best = r;
            if (best == i) return;
            std::swap(heap[i], heap[best]);
            i = best;
        }
    };
    // The output buffer is used in two halves when a background write is wanted.
    const uint64_t halfPoints = background && outputPoints >= 2 ? outputPoints / 2 : outputPoints;
    char* halves[2] = {output, halfPoints < outputPoints ? output + halfPoints * rs : output};
    int current = 0;
    uint64_t filled = 0;
    BackgroundWriter writer(out, m_observer);
    auto flushOutput = [&]() -> HRESULT {
        if (background) {
            ZUB_RETURN_IF_FAILED(writer.Start(halves[current], filled * rs));
            if (halves[0] == halves[1]) ZUB_RETURN_IF_FAILED(writer.Wait());  // a single buffer is reused at once
        } else {
            ZUB_RETURN_IF_FAILED(WriteAll(out, halves[current], filled * rs, ZUBPCBUILDER_E_WRITE_FAIL));
            if (m_observer && filled) m_observer->Update(filled * rs);
        }
        current ^= 1;
        filled = 0;
        return S_OK;
    };
    const RecordCopy copy(rs);
    while (!heap.empty()) {
        MergeEntry& e = *heap.front();
        copy(halves[current] + filled * rs, e.batch + e.cursor * rs);
        ++e.consumed;
        if (++filled == halfPoints) ZUB_RETURN_IF_FAILED(flushOutput());
        if (++e.cursor < e.batchEnd) {
            e.code = order.Code(e.batch + e.cursor * rs);
        } else if (e.consumed == e.end) {
            heap.front() = heap.back();  // the segment is finished
            heap.pop_back();
        } else {
            ZUB_RETURN_IF_FAILED(fill(e));
        }
        siftDown();
    }
    ZUB_RETURN_IF_FAILED(flushOutput());
    return writer.Wait();
}

#define ZUB_INSTANTIATE_MERGE(T)                                                                            \
    template void ZubPCOctreeBuilder<T>::RecordSamples(uint32_t, const char*, const ZubPCSortWorkspace&);                  \
    template HRESULT ZubPCOctreeBuilder<T>::MergeChunks(uint64_t, uint32_t, uint64_t, uint64_t);            \
    template HRESULT ZubPCOctreeBuilder<T>::MergeInRanges(uint64_t, const std::vector<uint64_t>&, uint32_t);     \
    template bool ZubPCOctreeBuilder<T>::RecordBefore(const char*, const ChunkSample&) const;              \
    template std::vector<ZubPCOctreeBuilder<T>::ChunkSample> ZubPCOctreeBuilder<T>::ChooseSplitters(uint32_t) const; \
    template HRESULT ZubPCOctreeBuilder<T>::SplitterPositions(const std::vector<ChunkSample>&,              \
                                                              const std::vector<uint64_t>&,                 \
                                                              std::vector<std::vector<uint64_t>>&);         \
    template uint64_t ZubPCOctreeBuilder<T>::MergeMemory(const std::vector<ChunkSegment>&, uint64_t, uint64_t) const; \
    template HRESULT ZubPCOctreeBuilder<T>::MergeSegments(const std::vector<ChunkSegment>&, ZubPCStream&,  \
                                                          uint64_t, uint64_t, char*, bool);
ZUB_INSTANTIATE_MERGE(float)
ZUB_INSTANTIATE_MERGE(double)
