// The external sort of a build: chunk sort of "T_RAWDATA" on oneTBB workers, k-way merge into
// "SORTED" and the removal of records at repeated positions.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <new>
#include <string>

#include "builder/build_stream_io.h"
#include "builder/mapped_allocator.h"
#include "builder/octree_builder.h"
#include "builder/sort_workspace.h"
#include "core/data_repository.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "host/task_order.h"

using namespace zubpc::builder;

namespace {

JexUnicodeString ChunkName(uint32_t number) {
    char name[32];
    std::snprintf(name, sizeof(name), "%s%u", kSortedChunkPrefix, number);
    return JexUnicodeString(name);
}

// One chunk travelling through the pipeline, in a slot of chunk bytes of the builder's scratch
// memory; numbered by the serial claim stage, so that the chunk streams do not depend on the thread
// count. Each stage hands the slot on with a release store that the next stage acquires, so that
// the hand-over is visible to the memory model whatever the scheduler does underneath.
struct ChunkSlot {
    char* data = nullptr;
    uint64_t bytes = 0;
    uint64_t offset = 0;  // of its records in the raw dump
    uint32_t number = 0;
    std::atomic<uint32_t> stage{0};

    void HandOn(uint32_t next) { stage.store(next, std::memory_order_release); }
    void TakeOver() const { (void)stage.load(std::memory_order_acquire); }
};

// The slots not in the pipeline.
class FreeSlots {
public:
    void Push(ChunkSlot* slot) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(slot);
    }
    ChunkSlot* Pop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_free.empty()) return nullptr;
        ChunkSlot* slot = m_free.back();
        m_free.pop_back();
        return slot;
    }

private:
    std::mutex m_mutex;
    std::vector<ChunkSlot*> m_free;
};

// The first failure of any stage; later stages skip their work once it is set.
class FirstFailure {
public:
    void Set(HRESULT hr) {
        HRESULT expected = S_OK;
        m_value.compare_exchange_strong(expected, hr);
    }
    HRESULT Get() const { return m_value.load(); }
    bool Failed() const { return FAILED(Get()); }

private:
    std::atomic<HRESULT> m_value{S_OK};
};

void RemoveChunkStreams(ZubPCIDataRepository& repository, uint32_t chunkCount) {
    for (uint32_t n = 0; n < chunkCount; ++n) repository.RemoveTemporaryStream(ChunkName(n));
}

}  // namespace

template <typename T>
void ZubPCOctreeBuilder<T>::SortChunk(char* records, uint64_t count, ZubPCSortWorkspace& workspace) const {
    if (m_transformOrigin) {
        for (uint64_t i = 0; i < count; ++i) {
            char* position = records + i * m_recordSize + m_positionOffset;
            T p[3];
            std::memcpy(p, position, sizeof(p));
            for (int a = 0; a < 3; ++a) p[a] = m_scale[a] * p[a] + m_shift[a];
            std::memcpy(position, p, sizeof(p));
        }
    }
    workspace.SortKeys(records, count, Order());
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::SortChunks(uint32_t chunkCount, uint64_t pointsPerChunk, uint64_t lastChunkPoints,
                                          uint32_t threads) {
    if (m_inMemoryBuild) {
        if (m_observer) m_observer->Begin(uint64_t{m_recordSize} * m_pointCount, ZubPCBuilderObserver::kChunkSort);
        const HRESULT hr = SortInMemory();
        if (m_observer) m_observer->End(hr);
        return hr;
    }
    if (chunkCount == 0 || pointsPerChunk == 0 || threads == 0) return ZUBPCBUILDER_E_CHUNKSORT;
    // The chunk numbers must come out as the merge will open them.
    const uint64_t expectedChunks = m_pointCount / pointsPerChunk + (m_pointCount % pointsPerChunk ? 1 : 0);
    if (expectedChunks != chunkCount || m_pointCount % pointsPerChunk != lastChunkPoints) return ZUBPCBUILDER_E_CHUNKSORT;
    if (m_observer) m_observer->Begin(uint64_t{m_recordSize} * m_pointCount, ZubPCBuilderObserver::kChunkSort);
    HRESULT hr = RunChunkPipeline(chunkCount, pointsPerChunk, threads);
    if (FAILED(hr)) {
        RemoveChunkStreams(*m_repository, chunkCount);  // nobody else knows how far the pipeline came
    } else {
        m_rawDump.Remove();
        hr = S_OK;
    }
    if (m_observer) m_observer->End(hr);
    return hr;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::RunChunkPipeline(uint32_t chunkCount, uint64_t pointsPerChunk, uint32_t threads) {
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    if (!m_rawDump.Begun()) return ZUBPCBUILDER_E_OPEN_FAIL;
    const uint32_t tokens = std::min(chunkCount, threads);
    m_chunkSamples.assign(chunkCount, {});
    ReleaseScratch();  // what the intake's threads freed is not kept beside the chunks
    const uint64_t chunkBytes = pointsPerChunk * m_recordSize;
    FirstFailure failure;
    try {
        // Buffers and workspaces are all made before the pipeline and circulate through it: the
        // pipeline holds at most `tokens` chunks, each in one slot.
        // Untouched until the chunks are read into it, on the sorting threads.
        zubpc::builder::UnfilledVector<char> slotMemory(uint64_t{tokens} * chunkBytes);
        char* memory = slotMemory.data();
        std::vector<ChunkSlot> slots(tokens);
        FreeSlots free;
        for (uint32_t i = 0; i < tokens; ++i) {
            slots[i].data = memory + uint64_t{i} * chunkBytes;
            free.Push(&slots[i]);
        }
        ZubPCSortWorkspacePool workspaces(m_recordSize, pointsPerChunk, tokens);
        std::mutex readMutex;  // the claim stage is serial; the lock makes its state's hand-over explicit
        uint64_t pointsRead = 0;
        uint32_t chunksRead = 0;
        // Released once everything above is set up, acquired first by every stage on its worker.
        std::atomic<bool> started{false};

        // The serial stage numbers the chunks and gives each its records; each chunk is then read,
        // sorted and written on its own thread, the dump's parts read side by side.
        auto claim = [&](tbb::flow_control& fc) -> ChunkSlot* {
            (void)started.load(std::memory_order_acquire);
            std::lock_guard<std::mutex> lock(readMutex);
            const uint64_t n = std::min(m_pointCount - pointsRead, pointsPerChunk);
            if (n == 0 || failure.Failed() || chunksRead == chunkCount) {
                fc.stop();
                return nullptr;
            }
            ChunkSlot* slot = free.Pop();
            if (!slot) {  // cannot happen while the tokens bound the chunks in flight
                failure.Set(ZUBPCBUILDER_E_CHUNKSORT);
                fc.stop();
                return nullptr;
            }
            slot->bytes = n * m_recordSize;
            slot->offset = pointsRead * m_recordSize;
            pointsRead += n;
            slot->number = chunksRead++;
            slot->HandOn(1);
            return slot;
        };
        auto sort = [&](ChunkSlot* slot) {
            if (!slot) return;
            (void)started.load(std::memory_order_acquire);
            slot->TakeOver();
            HRESULT hr = failure.Failed() ? S_FALSE : ZubPCRawDump::Reader(m_rawDump).Read(slot->offset, slot->bytes, slot->data);
            if (hr == S_OK) {
                ZubPCSortWorkspace& workspace = workspaces.Local();
                SortChunk(slot->data, slot->bytes / m_recordSize, workspace);
                RecordSamples(slot->number, slot->data, workspace);
                hr = WriteChunk(slot->number, slot->data, workspace);
            }
            if (FAILED(hr)) failure.Set(hr);
            free.Push(slot);
        };
        started.store(true, std::memory_order_release);
        tbb::task_arena arena(static_cast<int>(tokens), 1);
        arena.execute([&] {
            tbb::parallel_pipeline(tokens,
                                   tbb::make_filter<void, ChunkSlot*>(tbb::filter_mode::serial_in_order, claim) &
                                       tbb::make_filter<ChunkSlot*, void>(tbb::filter_mode::parallel, sort));
        });
        // Every slot came back through the free list: its lock orders the workers' work before this.
        for (uint32_t i = 0; i < tokens; ++i) free.Pop();
        std::lock_guard<std::mutex> lock(readMutex);
        if (!failure.Failed() && pointsRead != m_pointCount) failure.Set(ZUBPCBUILDER_E_READ_FAIL);
    } catch (const std::bad_alloc&) {
        failure.Set(ZUBPCBUILDER_E_OUTOFMEMORY);
    }
    return failure.Get();
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::WriteChunk(uint32_t number, const char* records, ZubPCSortWorkspace& sorted) {
    const uint64_t count = sorted.Count();
    const uint64_t bytes = count * m_recordSize;
    ZUB_RETURN_IF_FAILED(m_repository->CheckDiskSpace(bytes));
    std::unique_ptr<ZubPCStream> out(m_repository->CreateTemporaryStream(ChunkName(number)));
    if (!out) return ZUBPCBUILDER_E_OPEN_FAIL;
    // Gathered in sorted order a piece at a time: the chunk is not copied in full.
    for (uint64_t first = 0; first < count; first += sorted.PieceRecords()) {
        const uint64_t n = std::min(sorted.PieceRecords(), count - first);
        sorted.Gather(records, first, n, sorted.Piece());
        ZUB_RETURN_IF_FAILED(WriteAll(*out, sorted.Piece(), n * m_recordSize, ZUBPCBUILDER_E_WRITE_FAIL));
    }
    ZUB_RETURN_IF_FAILED(FlushAll(*out, ZUBPCBUILDER_E_WRITE_FAIL));
    if (m_observer) m_observer->Update(bytes);
    return S_OK;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::RemoveDuplicatePoints(uint64_t pointsPerChunk, uint64_t& kept) {
    kept = 0;
    if (m_observer) m_observer->Begin(m_pointCount, ZubPCBuilderObserver::kRemoveDuplicates);
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    if (m_inMemoryBuild) return RemoveDuplicatesInMemory(kept);
    if (pointsPerChunk == 0 || m_recordSize == 0) return ZUBPCBUILDER_E_RMDUPLICATE;
    const uint64_t batchPoints = std::min(pointsPerChunk, m_pointCount);
    if (m_sortedParts <= 1) {
        std::unique_ptr<ZubPCInputStream> in(m_repository->CreateTemporaryInputStream(JexUnicodeString(kSorted)));
        std::unique_ptr<ZubPCStream> out(m_repository->CreateTemporaryStream(JexUnicodeString(kSortedTmp)));
        if (!in || !out) return ZUBPCBUILDER_E_RMDUPLICATE;
        try {
            return RemoveDuplicatesOf(*in, m_pointCount, *out, batchPoints, Scratch(2 * batchPoints * m_recordSize), kept);
        } catch (const std::bad_alloc&) {
            return ZUBPCBUILDER_E_OUTOFMEMORY;
        }
    }
    // Records at one position have one sort key, so they lie in one part: the parts are cleaned
    // side by side, each with its share of half the budget. The first part is left for the driver
    // to rename, the others are renamed here.
    ReleaseScratch();
    const uint64_t concurrency = static_cast<uint64_t>(tbb::this_task_arena::max_concurrency());
    const uint64_t partBatch = std::max<uint64_t>(1, std::min(batchPoints, pointsPerChunk / concurrency));
    std::vector<HRESULT> results(m_sortedParts, S_OK);
    std::vector<uint64_t> keptIn(m_sortedParts, 0);
    zub::TaskOrder loop;
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, m_sortedParts, 1), loop.Tasks([&](const tbb::blocked_range<uint32_t>& r) {
        for (uint32_t part = r.begin(); part != r.end(); ++part) {
            std::unique_ptr<ZubPCInputStream> in(m_repository->CreateTemporaryInputStream(PartName(kSorted, part)));
            std::unique_ptr<ZubPCStream> out(m_repository->CreateTemporaryStream(PartName(kSortedTmp, part)));
            if (!in || !out) {
                results[part] = ZUBPCBUILDER_E_RMDUPLICATE;
                continue;
            }
            try {
                zubpc::builder::UnfilledVector<char> memory(2 * partBatch * m_recordSize);  // read into first
                results[part] = RemoveDuplicatesOf(*in, in->GetSize() / m_recordSize, *out, partBatch, memory.data(),
                                                   keptIn[part]);
            } catch (const std::bad_alloc&) {
                results[part] = ZUBPCBUILDER_E_OUTOFMEMORY;
            }
        }
    }), tbb::simple_partitioner());
    loop.Joined();
    for (uint32_t part = 0; part < m_sortedParts; ++part) {
        ZUB_RETURN_IF_FAILED(results[part]);
        kept += keptIn[part];
    }
    for (uint32_t part = 1; part < m_sortedParts; ++part) {
        ZUB_RETURN_IF_FAILED(m_repository->RemoveTemporaryStream(PartName(kSorted, part)));
        ZUB_RETURN_IF_FAILED(m_repository->RenameTemporaryStream(PartName(kSortedTmp, part), PartName(kSorted, part)));
    }
    return S_OK;
}

// Copies the `records` records of `in` to `out` without those at the position of the record
// before them, `batchPoints` at a time through `memory` (two batches).
template <typename T>
HRESULT ZubPCOctreeBuilder<T>::RemoveDuplicatesOf(ZubPCInputStream& in, uint64_t records, ZubPCStream& out,
                                                  uint64_t batchPoints, char* memory, uint64_t& kept) {
    const uint32_t rs = m_recordSize;
    const auto order = Order();
    char* batch = memory;
    char* output = batch + batchPoints * rs;
    std::vector<char> previous(rs);
    bool hasPrevious = false;
    kept = 0;
    for (uint64_t done = 0; done < records;) {
        const uint64_t n = std::min(records - done, batchPoints);
        ZUB_RETURN_IF_FAILED(ReadAll(in, batch, n * rs));
        uint64_t outCount = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const char* record = batch + i * rs;
            const char* before = i ? record - rs : previous.data();
            if ((i || hasPrevious) && order.SamePosition(record, before)) continue;
            std::memcpy(output + outCount++ * rs, record, rs);
        }
        std::memcpy(previous.data(), batch + (n - 1) * rs, rs);
        hasPrevious = true;
        ZUB_RETURN_IF_FAILED(m_repository->CheckDiskSpace(outCount * rs));
        ZUB_RETURN_IF_FAILED(WriteAll(out, output, outCount * rs, ZUBPCBUILDER_E_RMDUPLICATE));
        kept += outCount;
        done += n;
        if (m_observer) m_observer->Update(n);
    }
    return FlushAll(out, ZUBPCBUILDER_E_RMDUPLICATE);
}

#define ZUB_INSTANTIATE_SORT(T)                                                                        \
    template void ZubPCOctreeBuilder<T>::SortChunk(char*, uint64_t, ZubPCSortWorkspace&) const;        \
    template HRESULT ZubPCOctreeBuilder<T>::SortChunks(uint32_t, uint64_t, uint64_t, uint32_t);        \
    template HRESULT ZubPCOctreeBuilder<T>::RunChunkPipeline(uint32_t, uint64_t, uint32_t);            \
    template HRESULT ZubPCOctreeBuilder<T>::WriteChunk(uint32_t, const char*, ZubPCSortWorkspace&);    \
    template HRESULT ZubPCOctreeBuilder<T>::RemoveDuplicatePoints(uint64_t, uint64_t&);                \
    template HRESULT ZubPCOctreeBuilder<T>::RemoveDuplicatesOf(ZubPCInputStream&, uint64_t, ZubPCStream&, \
                                                               uint64_t, char*, uint64_t&);
ZUB_INSTANTIATE_SORT(float)
ZUB_INSTANTIATE_SORT(double)
