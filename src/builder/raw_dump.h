#pragma once
// The records of a build that do not stay in memory, in arrival order ("T_RAWDATA"). The system
// writes one file from one thread at a time, so a dump of several parts ("T_RAWDATA",
// "T_RAWDATA_1", ...) is written in segments, one part per segment in turn, each part on a thread
// of its own; the table of segments gives back the arrival order to the reader.
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "host/hresult.h"

class ZubPCIDataRepository;
class ZubPCInputStream;
class ZubPCStream;

class ZubPCRawDump {
public:
    ZubPCRawDump() = default;
    ~ZubPCRawDump();
    ZubPCRawDump(const ZubPCRawDump&) = delete;
    ZubPCRawDump& operator=(const ZubPCRawDump&) = delete;

    // The repository and the number of parts of a dump not begun yet (at least 1).
    void Configure(ZubPCIDataRepository* repository, uint32_t parts);
    uint32_t Parts() const { return m_parts; }
    bool Begun() const { return !m_outputs.empty(); }
    uint64_t Bytes() const { return m_bytes; }

    // Appends `bytes` from `data` on this thread.
    HRESULT Write(const char* data, uint64_t bytes);
    // Appends the bytes of `buffer` on a thread of its own and hands back an empty buffer (the
    // allocation of a written one, when there is one) in its place: at most one buffer per part
    // is in flight. The failure of an earlier write comes back here, or from Finish.
    HRESULT WriteBehind(std::vector<char>& buffer);
    // Appends the blocks one after another, the parts side by side; returns when all are written.
    struct Block {
        const char* data;
        uint64_t bytes;
    };
    HRESULT WriteBlocks(const std::vector<Block>& blocks);
    // Waits for the writes in flight; their first failure.
    HRESULT Wait();
    // Waits for the writes in flight and flushes every part; the dump can then be read.
    HRESULT Finish();
    // Waits for the writes in flight and closes the parts, which stay.
    void Close();
    // Waits for the writes in flight and removes every part: the dump is empty and not begun.
    void Remove();
    // The buffers of the writes behind are given back.
    void ReleaseBuffers();

    // Reads the dump's bytes [offset, offset + bytes) through streams of its own, so that several
    // readers may read one dump side by side; ZUBPCBUILDER_E_READ_FAIL past its end.
    class Reader {
    public:
        explicit Reader(const ZubPCRawDump& dump);
        ~Reader();
        HRESULT Read(uint64_t offset, uint64_t bytes, char* out);

    private:
        const ZubPCRawDump& m_dump;
        std::vector<std::unique_ptr<ZubPCInputStream>> m_inputs;
    };

private:
    struct Segment {
        uint64_t start;       // offset in the dump
        uint64_t bytes;
        uint32_t part;
        uint64_t partOffset;  // offset in its part
    };
    HRESULT Begin();
    // The part the next segment goes to, once its write in flight is done.
    HRESULT NextPart(uint32_t& part);
    void AddSegment(uint32_t part, uint64_t bytes);

    ZubPCIDataRepository* m_repository = nullptr;
    uint32_t m_parts = 1;
    std::vector<std::unique_ptr<ZubPCStream>> m_outputs;  // by part
    std::vector<std::future<HRESULT>> m_writes;           // by part: the write in flight
    std::vector<std::vector<char>> m_pending;             // by part: the buffer it writes
    std::vector<uint64_t> m_partBytes;
    std::vector<Segment> m_segments;
    uint64_t m_bytes = 0;
    uint32_t m_next = 0;  // the part of the next segment
};
