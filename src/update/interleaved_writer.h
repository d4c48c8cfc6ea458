#pragma once
// The per-thread writer of a merge: full point records of the existing cloud's layout gathered in a
// buffer in front of a temporary stream of the existing cloud's repository. Each worker thread has
// its own writer (and stream), so the write path takes no lock and the records of one node lie
// contiguously in one stream.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tbb/cache_aligned_allocator.h>
#include <tbb/enumerable_thread_specific.h>

#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "update/update_overlay.h"

class ZubPCIDataRepository;
class ZubPCStream;

class ZUBPC_API ZubPCUpdInterleavedWriter {
public:
    static constexpr const char* kStreamPrefix = "T_UPD_INTERLEAVED_";

    // One per metadata of the existing layout, in layout order: whether the new-scan record holds
    // it, where, and its size in the full record.
    struct Field {
        bool mapped = false;
        uint32_t offset = 0;  // in the new-scan record
        uint32_t size = 0;
    };

    // A capacity of 0 is taken as 1 (a writer always holds at least the record being filled).
    ZubPCUpdInterleavedWriter(uint32_t recordStride, uint64_t capacity, ZubPCIDataRepository* repository,
                              const char* prefix = kStreamPrefix);
    ZubPCUpdInterleavedWriter(const ZubPCUpdInterleavedWriter&) = delete;
    ZubPCUpdInterleavedWriter& operator=(const ZubPCUpdInterleavedWriter&) = delete;
    // Flushes and closes the stream; a stream that never received a record is removed.
    ~ZubPCUpdInterleavedWriter();

    // Copies a full record to the cursor; the cursor.
    char* CopyRecord(const char* record);
    // Builds the full record at the cursor from a new-scan record (zero bytes for a metadata the
    // new scan lacks); null when the sizes do not add up to the record stride.
    char* MapRecord(const char* record, const std::vector<Field>& fields);
    // Counts the record at the cursor and moves on; a full buffer is flushed. False when the buffer
    // is already full or the flush failed.
    bool Advance();
    // Writes the buffered records; false without repository, stream or records, or when the disk
    // space check or the write fails.
    bool Flush();

    bool HasStream() const { return m_stream != nullptr; }
    const std::string& GetName() const { return m_name; }
    uint64_t GetFlushed() const { return m_flushed; }
    uint64_t GetBuffered() const { return m_buffered; }
    // Index in the stream of the next record written.
    uint64_t GetNextRecord() const { return m_flushed + m_buffered; }
    uint64_t GetCapacity() const { return m_capacity; }
    uint32_t GetRecordStride() const { return m_stride; }

    // Nodes this thread made and the overlay nodes it rewrote; the merge gathers both.
    ZubPCUpdOverlay::NodeStorage& GetNodes() { return m_nodes; }
    std::vector<ZubPCUpdOverlayNode*>& GetWritten() { return m_written; }
    std::vector<ZubPCUpdOverlayNode*>& GetWrittenOther() { return m_writtenOther; }

private:
    ZubPCUpdOverlay::NodeStorage m_nodes;
    std::vector<ZubPCUpdOverlayNode*> m_written;
    std::vector<ZubPCUpdOverlayNode*> m_writtenOther;  // kept empty
    std::unique_ptr<ZubPCStream> m_stream;
    std::string m_name;
    std::vector<char, tbb::cache_aligned_allocator<char>> m_buffer;
    char* m_cursor = nullptr;
    uint64_t m_buffered = 0;
    uint64_t m_flushed = 0;
    ZubPCIDataRepository* m_repository;
    uint64_t m_capacity;
    uint32_t m_stride;
};

// The writers of one merge, one per thread on its first use, and the names of every stream they
// created (also of writers whose stream could not be prepared), so that all can be removed.
class ZUBPC_API ZubPCUpdInterleavedWriters {
public:
    ZubPCUpdInterleavedWriters(ZubPCIDataRepository* repository, uint64_t capacity, uint32_t recordStride);
    ZubPCUpdInterleavedWriters(const ZubPCUpdInterleavedWriters&) = delete;
    ZubPCUpdInterleavedWriters& operator=(const ZubPCUpdInterleavedWriters&) = delete;
    ~ZubPCUpdInterleavedWriters();

    // min(leaf-point limit, byte budget / record size), at least 1.
    static uint64_t CapacityFor(uint32_t maxLeafPoints, uint64_t maxBytes, uint32_t recordStride);

    // The calling thread's writer; `created` tells whether this call made it.
    ZubPCUpdInterleavedWriter& Local(bool& created);
    template <typename F>
    void ForEach(F&& f) {
        for (auto& w : m_writers) f(*w);
    }
    // Destroys every writer (their streams stay, unless empty).
    void DestroyWriters();
    std::vector<std::string> GetStreamNames() const;
    // Removes every stream a writer created that still exists; goes on past a failure and answers
    // the first one.
    HRESULT RemoveStreams();

private:
    ZubPCIDataRepository* m_repository;
    uint64_t m_capacity;
    uint32_t m_stride;
    tbb::enumerable_thread_specific<std::unique_ptr<ZubPCUpdInterleavedWriter>> m_writers;
    mutable std::mutex m_namesMutex;  // taken once per writer, on its creation
    std::vector<std::string> m_names;
};
