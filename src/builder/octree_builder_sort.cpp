// The external sort of a build: chunk sort of "T_RAWDATA" on oneTBB workers, k-way merge into
// "SORTED" and the removal of records at repeated positions.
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
#include "builder/octree_builder.h"
#include "builder/sort_workspace.h"
#include "core/data_repository.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/streams.h"

using namespace zubpc::builder;

namespace {

JexUnicodeString ChunkName(uint32_t number) {
    char name[32];
    std::snprintf(name, sizeof(name), "%s%u", kSortedChunkPrefix, number);
    return JexUnicodeString(name);
}

// One chunk travelling through the pipeline, in a slot of chunk bytes of the builder's scratch
// memory; numbered by the serial read stage, so that the chunk streams do not depend on the thread
// count. Each stage hands the slot on with a release store that the next stage acquires, so that
// the hand-over is visible to the memory model whatever the scheduler does underneath.
struct ChunkSlot {
    char* data = nullptr;
    uint64_t bytes = 0;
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
    workspace.Sort(records, count, Order());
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
        m_repository->RemoveTemporaryStream(JexUnicodeString(kRawData));
        hr = S_OK;
    }
    if (m_observer) m_observer->End(hr);
    return hr;
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::RunChunkPipeline(uint32_t chunkCount, uint64_t pointsPerChunk, uint32_t threads) {
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    std::unique_ptr<ZubPCInputStream> raw(m_repository->CreateTemporaryInputStream(JexUnicodeString(kRawData)));
    if (!raw) return ZUBPCBUILDER_E_OPEN_FAIL;
    const uint32_t tokens = std::min(chunkCount, threads);
    const uint64_t chunkBytes = pointsPerChunk * m_recordSize;
    FirstFailure failure;
    try {
        // Buffers and workspaces are all made before the pipeline and circulate through it: the
        // pipeline holds at most `tokens` chunks, each in one slot.
        char* memory = Scratch(uint64_t{tokens} * chunkBytes);
        std::vector<ChunkSlot> slots(tokens);
        FreeSlots free;
        for (uint32_t i = 0; i < tokens; ++i) {
            slots[i].data = memory + uint64_t{i} * chunkBytes;
            free.Push(&slots[i]);
        }
        ZubPCSortWorkspacePool workspaces(m_recordSize, pointsPerChunk, tokens);
        std::mutex readMutex;  // the read stage is serial; the lock makes its state's hand-over explicit
        uint64_t pointsRead = 0;
        uint32_t chunksRead = 0;
        // Released once everything above is set up, acquired first by every stage on its worker.
        std::atomic<bool> started{false};

        auto read = [&](tbb::flow_control& fc) -> ChunkSlot* {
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
            const HRESULT hr = ReadAll(*raw, slot->data, slot->bytes);
            if (FAILED(hr)) {
                failure.Set(hr);
                free.Push(slot);
                fc.stop();
                return nullptr;
            }
            pointsRead += n;
            slot->number = chunksRead++;
            slot->HandOn(1);
            return slot;
        };
        auto sort = [&](ChunkSlot* slot) -> ChunkSlot* {
            if (!slot) return nullptr;
            (void)started.load(std::memory_order_acquire);
            slot->TakeOver();
            if (!failure.Failed()) SortChunk(slot->data, slot->bytes / m_recordSize, workspaces.Local());
            slot->HandOn(2);
            return slot;
        };
        auto write = [&](ChunkSlot* slot) {
            if (!slot) return;
            (void)started.load(std::memory_order_acquire);
            slot->TakeOver();
            if (!failure.Failed()) {
                const HRESULT hr = WriteChunk(slot->number, slot->data, slot->bytes);
                if (FAILED(hr)) failure.Set(hr);
            }
            free.Push(slot);
        };
        started.store(true, std::memory_order_release);
        tbb::task_arena arena(static_cast<int>(tokens), 1);
        arena.execute([&] {
            tbb::parallel_pipeline(tokens,
                                   tbb::make_filter<void, ChunkSlot*>(tbb::filter_mode::serial_in_order, read) &
                                       tbb::make_filter<ChunkSlot*, ChunkSlot*>(tbb::filter_mode::parallel, sort) &
                                       tbb::make_filter<ChunkSlot*, void>(tbb::filter_mode::parallel, write));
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
HRESULT ZubPCOctreeBuilder<T>::WriteChunk(uint32_t number, const char* data, uint64_t bytes) {
    ZUB_RETURN_IF_FAILED(m_repository->CheckDiskSpace(bytes));
    std::unique_ptr<ZubPCStream> out(m_repository->CreateTemporaryStream(ChunkName(number)));
    if (!out) return ZUBPCBUILDER_E_OPEN_FAIL;
    ZUB_RETURN_IF_FAILED(WriteAll(*out, data, bytes, ZUBPCBUILDER_E_WRITE_FAIL));
    ZUB_RETURN_IF_FAILED(FlushAll(*out, ZUBPCBUILDER_E_WRITE_FAIL));
    if (m_observer) m_observer->Update(bytes);
    return S_OK;
}

namespace {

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

// The merge's view of one chunk: its current batch in memory and how far it has been consumed.
struct MergeEntry {
    uint32_t chunk;
    uint64_t chunkPoints;   // records of the whole chunk
    uint64_t consumed = 0;  // records of the chunk taken so far
    uint64_t cursor = 0;    // record index in the batch
    uint64_t batchEnd = 0;  // records in the batch
    uint64_t code = 0;      // code of the cursor record
    char* batch = nullptr;  // room for one batch in the builder's scratch memory
};

}  // namespace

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
    const uint64_t outputPoints = std::min(budget / 2, std::max<uint64_t>(kMaxBatchBytes, m_recordSize)) / m_recordSize;
    const uint64_t perChunkPoints = outputPoints / chunkCount;
    if (perChunkPoints == 0) return ZUBPCBUILDER_E_CHUNKSORT;  // batches of no record would never end
    const uint32_t fullChunks = lastChunkPoints ? chunkCount - 1 : chunkCount;
    const auto order = Order();
    const uint32_t rs = m_recordSize;
    try {
        // The output buffer and every chunk's batch, carved from one block.
        uint64_t batchBytes = 0;
        for (uint32_t i = 0; i < chunkCount; ++i)
            batchBytes += std::min(i < fullChunks ? pointsPerChunk : lastChunkPoints, perChunkPoints) * rs;
        char* output = Scratch(outputPoints * rs + batchBytes);
        char* nextBatch = output + outputPoints * rs;
        std::unique_ptr<ZubPCStream> sorted(m_repository->CreateTemporaryStream(JexUnicodeString(kSorted)));
        if (!sorted) return ZUBPCBUILDER_E_OPEN_FAIL;
        std::vector<MergeEntry> entries(chunkCount);
        auto fill = [&](MergeEntry& e) -> HRESULT {
            std::unique_ptr<ZubPCInputStream> in(m_repository->CreateTemporaryInputStream(ChunkName(e.chunk)));
            if (!in) return ZUBPCBUILDER_E_OPEN_FAIL;
            ZUB_RETURN_IF_FAILED(in->Seek(e.consumed * rs));
            e.batchEnd = std::min(perChunkPoints, e.chunkPoints - e.consumed);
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
        for (uint32_t i = 0; i < chunkCount; ++i) {
            MergeEntry& e = entries[i];
            e.chunk = i;
            e.chunkPoints = i < fullChunks ? pointsPerChunk : lastChunkPoints;
            e.batch = nextBatch;
            nextBatch += std::min(e.chunkPoints, perChunkPoints) * rs;
            if (e.chunkPoints == 0) continue;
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
        // The output buffer is used in two halves: one is written while the other fills.
        const uint64_t halfPoints = outputPoints >= 2 ? outputPoints / 2 : outputPoints;
        char* halves[2] = {output, outputPoints >= 2 ? output + halfPoints * rs : output};
        int current = 0;
        uint64_t filled = 0;
        BackgroundWriter writer(*sorted, m_observer);
        auto flushOutput = [&]() -> HRESULT {
            ZUB_RETURN_IF_FAILED(writer.Start(halves[current], filled * rs));
            if (halves[0] == halves[1]) ZUB_RETURN_IF_FAILED(writer.Wait());  // a single buffer is reused at once
            current ^= 1;
            filled = 0;
            return S_OK;
        };
        while (!heap.empty()) {
            MergeEntry& e = *heap.front();
            std::memcpy(halves[current] + filled * rs, e.batch + e.cursor * rs, rs);
            ++e.consumed;
            if (++filled == halfPoints) ZUB_RETURN_IF_FAILED(flushOutput());
            if (++e.cursor < e.batchEnd) {
                e.code = order.Code(e.batch + e.cursor * rs);
            } else if (e.consumed == e.chunkPoints) {
                heap.front() = heap.back();  // the chunk is finished
                heap.pop_back();
            } else {
                ZUB_RETURN_IF_FAILED(fill(e));
            }
            siftDown();
        }
        ZUB_RETURN_IF_FAILED(flushOutput());
        ZUB_RETURN_IF_FAILED(writer.Wait());
        return FlushAll(*sorted, ZUBPCBUILDER_E_WRITE_FAIL);
    } catch (const std::bad_alloc&) {
        return ZUBPCBUILDER_E_OUTOFMEMORY;
    }
}

template <typename T>
HRESULT ZubPCOctreeBuilder<T>::RemoveDuplicatePoints(uint64_t pointsPerChunk, uint64_t& kept) {
    kept = 0;
    if (m_observer) m_observer->Begin(m_pointCount, ZubPCBuilderObserver::kRemoveDuplicates);
    if (!m_repository) return ZUBPCBUILDER_E_NO_REPOSITORY;
    if (m_inMemoryBuild) return RemoveDuplicatesInMemory(kept);
    if (pointsPerChunk == 0 || m_recordSize == 0) return ZUBPCBUILDER_E_RMDUPLICATE;
    std::unique_ptr<ZubPCInputStream> in(m_repository->CreateTemporaryInputStream(JexUnicodeString(kSorted)));
    std::unique_ptr<ZubPCStream> out(m_repository->CreateTemporaryStream(JexUnicodeString(kSortedTmp)));
    if (!in || !out) return ZUBPCBUILDER_E_RMDUPLICATE;
    const uint32_t rs = m_recordSize;
    const auto order = Order();
    try {
        const uint64_t batchPoints = std::min(pointsPerChunk, m_pointCount);
        char* batch = Scratch(2 * batchPoints * rs);
        char* output = batch + batchPoints * rs;
        std::vector<char> previous(rs);
        bool hasPrevious = false;
        for (uint64_t done = 0; done < m_pointCount;) {
            const uint64_t n = std::min(m_pointCount - done, batchPoints);
            ZUB_RETURN_IF_FAILED(ReadAll(*in, batch, n * rs));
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
            ZUB_RETURN_IF_FAILED(WriteAll(*out, output, outCount * rs, ZUBPCBUILDER_E_RMDUPLICATE));
            kept += outCount;
            done += n;
            if (m_observer) m_observer->Update(n);
        }
    } catch (const std::bad_alloc&) {
        return ZUBPCBUILDER_E_OUTOFMEMORY;
    }
    return FlushAll(*out, ZUBPCBUILDER_E_RMDUPLICATE);
}

#define ZUB_INSTANTIATE_SORT(T)                                                                        \
    template void ZubPCOctreeBuilder<T>::SortChunk(char*, uint64_t, ZubPCSortWorkspace&) const;        \
    template HRESULT ZubPCOctreeBuilder<T>::SortChunks(uint32_t, uint64_t, uint64_t, uint32_t);        \
    template HRESULT ZubPCOctreeBuilder<T>::RunChunkPipeline(uint32_t, uint64_t, uint32_t);            \
    template HRESULT ZubPCOctreeBuilder<T>::WriteChunk(uint32_t, const char*, uint64_t);               \
    template HRESULT ZubPCOctreeBuilder<T>::MergeChunks(uint64_t, uint32_t, uint64_t, uint64_t);       \
    template HRESULT ZubPCOctreeBuilder<T>::RemoveDuplicatePoints(uint64_t, uint64_t&);
ZUB_INSTANTIATE_SORT(float)
ZUB_INSTANTIATE_SORT(double)
