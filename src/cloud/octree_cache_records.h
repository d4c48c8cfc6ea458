#pragma once
// The records of the point page cache's pages as they are read from and written to the metadata
// containers, and the two layouts a page takes in memory:
// - planar: one column per metadata of the layout, in layout order, each (metadata size x page
//   point count) bytes, so a metadata's column starts at (its layout offset x page point count);
// - interleaved: point-major records of the layout's size, each metadata at its layout offset.
// Second-level buffers are always planar; first-level buffers are interleaved or planar.
//
// The records work on copies of the cloud's containers that belong to one cache configuration: the
// loader never shares a container object (its position, its stream, its buffers) with another
// reader or writer of the cloud, and the position conversions it asks for are set on its own copy
// of the positions container, where nobody else sees them.
//
// Threads: every operation that uses a container holds m_ioMutex, so a load on the loader thread and
// a write-back or flush on a client thread never use a container at the same time. The layout
// conversions touch nothing but the buffers they are given.
//
// A planar read of a page may run on several threads of the caller's task arena: each column is
// cut into pieces, and each piece is read by a copy of the column's container of its own (its own
// position and file handle), straight into its place in the page, so no staging is involved. The
// copies are made once a column's own container has read from its stream, and a column written
// since its last flush is read by its own container alone, which sees its own pending writes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/metadata_info.h"
#include "host/hresult.h"

class ZubContentManager;
class ZubPCMetaDataContainer;

class ZubPCPageRecords {
public:
    struct Options {
        bool interleaved = true;
        bool castToFloat = false;  // double positions read as floats
        bool translate = false;    // positions read relative to `origin`
        double origin[3] = {0, 0, 0};
    };

    // Copies the containers that the layout names. A name without container is kept and fails at
    // use with "ZUBPCCACHE_E_METADATA_CONT_NOT_FOUND"; a layout size that differs from what its
    // container delivers gives "ZUBPCCACHE_E_INVALIDARG". `pointsPerPage` bounds the staging.
    static HRESULT Create(const ZubContentManager& content, const ZubPCMetaDataInfo& layout, const Options& options,
                          uint32_t pointsPerPage, std::unique_ptr<ZubPCPageRecords>& out);
    ~ZubPCPageRecords();
    ZubPCPageRecords(const ZubPCPageRecords&) = delete;
    ZubPCPageRecords& operator=(const ZubPCPageRecords&) = delete;

    const ZubPCMetaDataInfo& GetLayout() const { return m_layout; }
    bool IsInterleaved() const { return m_interleaved; }
    uint32_t GetRecordSize() const { return m_layout.GetTotalMetaDataSize(); }
    // Bytes held for moving columns in and out of interleaved records.
    uint64_t GetStagingBytes() const { return m_staging.size(); }

    // Container transfers of `count` records from point `first`: planar columns, or the records in
    // the first-level layout. Positions (chunk type 2) are never written back.
    HRESULT ReadColumns(uint64_t first, uint32_t count, char* planar);
    // Planar reads of several pages at once; each page gets the first failure of its columns.
    struct PageRead {
        uint64_t first = 0;
        uint32_t count = 0;
        char* planar = nullptr;
        HRESULT result = S_OK;
    };
    void ReadPages(std::vector<PageRead>& pages);
    HRESULT ReadRecords(uint64_t first, uint32_t count, char* records);
    HRESULT WriteColumns(uint64_t first, uint32_t count, const char* planar);
    HRESULT WriteRecords(uint64_t first, uint32_t count, const char* records);
    // Flushes every written container; the first failure is returned. A name without container
    // counts as "ZUBPCCACHE_E_METADATA_CONT_NOT_FOUND" when `missingFails`.
    HRESULT FlushContainers(bool missingFails);

    // Conversions between the planar columns and the first-level layout; ColumnsToRecords runs
    // in pieces on the caller's task arena for a large page.
    void ColumnsToRecords(const char* planar, uint32_t count, char* records) const;
    void RecordsToColumns(const char* records, uint32_t count, char* planar) const;

    // Threads that read one page's columns at most, and the least bytes of a piece read beside
    // the column's own container (a read of the file buffer's size or more bypasses that buffer).
    static constexpr uint32_t kMaxReaders = 8;
    static constexpr uint64_t kMinPieceBytes = 64 * 1024;

private:
    struct Column {
        uint32_t offset = 0;                                // in the layout
        uint32_t size = 0;                                  // bytes per point in the cache
        std::unique_ptr<ZubPCMetaDataContainer> container;  // null when the cloud has none
        bool writable = false;                              // positions are never written back
        bool converts = false;                              // positions read narrowed or translated
        bool opened = false;   // `container` has read from its stream
        bool written = false;  // written since its last flush
        // Copies of `container` that read pieces of a page beside it, made on first use.
        std::vector<std::unique_ptr<ZubPCMetaDataContainer>> readers;
    };
    // The points of one page a reader reads, and its answer.
    struct Segment {
        size_t page = 0;
        uint64_t from = 0;  // points into the page
        uint32_t count = 0;
        HRESULT result = S_OK;
    };
    // What one container reads, in page order: reader 0 is the column's own container.
    struct ReadJob {
        uint32_t column = 0;
        uint32_t reader = 0;
        std::vector<Segment> segments;
    };

    ZubPCPageRecords() = default;
    // `dst` receives point i's value at dst + i * stride.
    HRESULT ReadColumn(Column& column, uint64_t first, uint32_t count, char* dst, uint64_t stride);
    HRESULT WriteColumn(Column& column, uint64_t first, uint32_t count, const char* src, uint64_t stride);
    // Points moved per container call: the staging (or a converting read's own buffer) stays small.
    uint64_t PiecePoints(const Column& column) const;
    // The jobs of a planar read of the pages on up to `readers` threads: each page's column cut
    // into equal pieces of kMinPieceBytes or more, piece k of every page read by container k. A
    // copy thus never reads less than its file buffer, which it therefore never fills.
    std::vector<ReadJob> CutJobs(const std::vector<PageRead>& pages, uint32_t readers);
    // Gives the column `wanted` - 1 copies beside its own container; false when it keeps fewer.
    bool PrepareReaders(Column& column, uint32_t wanted);
    void RunJob(ReadJob& job, const std::vector<PageRead>& pages);

    ZubPCMetaDataInfo m_layout;
    bool m_interleaved = true;
    std::vector<Column> m_columns;  // in layout order
    uint64_t m_pieceBytes = 0;
    std::mutex m_ioMutex;         // guards the containers and m_staging
    std::vector<char> m_staging;  // interleaved layouts only
};
