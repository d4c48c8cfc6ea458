#include "cloud/octree_cache_records.h"

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/content_manager.h"
#include "core/metadata_containers.h"
#include "core/result_codes.h"

namespace {

// Converting reads and interleaved transfers move at most this many bytes per container call.
constexpr uint64_t kMaxPieceBytes = 256 * 1024;

template <size_t N>
void CopyFixed(const char* src, uint64_t srcStride, char* dst, uint64_t dstStride, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) std::memcpy(dst + i * dstStride, src + i * srcStride, N);
}

// Copies n values of `size` bytes between two strided sequences; the usual sizes get a fixed copy.
void CopyValues(const char* src, uint64_t srcStride, char* dst, uint64_t dstStride, uint64_t n, uint32_t size) {
    switch (size) {
        case 1:
            return CopyFixed<1>(src, srcStride, dst, dstStride, n);
        case 2:
            return CopyFixed<2>(src, srcStride, dst, dstStride, n);
        case 4:
            return CopyFixed<4>(src, srcStride, dst, dstStride, n);
        case 8:
            return CopyFixed<8>(src, srcStride, dst, dstStride, n);
        case 12:
            return CopyFixed<12>(src, srcStride, dst, dstStride, n);
        case 16:
            return CopyFixed<16>(src, srcStride, dst, dstStride, n);
        case 24:
            return CopyFixed<24>(src, srcStride, dst, dstStride, n);
        default:
            for (uint64_t i = 0; i < n; ++i) std::memcpy(dst + i * dstStride, src + i * srcStride, size);
    }
}

// Points of a conversion to records below which it is not cut further.
constexpr uint64_t kMinConversionPoints = 16 * 1024;

// The threads a piece of work may use here: the caller's task arena, within the process's limit.
uint32_t AvailableThreads() {
    const int64_t arena = tbb::this_task_arena::max_concurrency();
    const auto allowed =
        static_cast<int64_t>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    return static_cast<uint32_t>(std::clamp<int64_t>(std::min(arena, allowed), 1, UINT32_MAX));
}

// Runs f(0) ... f(n - 1) on the caller's arena; the caller takes no other work while it waits.
template <typename F>
void RunPieces(size_t n, const F& f) {
    if (n == 1) return f(0);
    tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t{0}, n, [&](size_t i) { f(i); }); });
}

// The cache's own copy of a container; null when the copy cannot be made.
std::unique_ptr<ZubPCMetaDataContainer> CopyContainer(const ZubPCMetaDataContainer& shared) {
    std::unique_ptr<ZubPCContainer> copy(shared.Clone());
    auto* metadata = dynamic_cast<ZubPCMetaDataContainer*>(copy.get());
    if (!metadata) return nullptr;
    copy.release();
    return std::unique_ptr<ZubPCMetaDataContainer>(metadata);
}

}  // namespace

ZubPCPageRecords::~ZubPCPageRecords() = default;

HRESULT ZubPCPageRecords::Create(const ZubContentManager& content, const ZubPCMetaDataInfo& layout,
                                 const Options& options, uint32_t pointsPerPage,
                                 std::unique_ptr<ZubPCPageRecords>& out) {
    out.reset();
    std::unique_ptr<ZubPCPageRecords> records(new (std::nothrow) ZubPCPageRecords);
    if (!records) return ZUBPCCACHE_E_OUTOFMEMORY;
    records->m_layout = layout;
    records->m_interleaved = options.interleaved;
    uint64_t widest = 0;
    for (uint32_t i = 0; i < layout.GetMetaDataCount(); ++i) {
        Column column;
        column.offset = layout.GetMetaDataOffset(i);
        column.size = layout.GetMetaDataSize(i);
        widest = std::max<uint64_t>(widest, column.size);
        if (const ZubPCMetaDataContainer* shared = content.GetMetaDataContainer(layout.GetMetaDataName(i))) {
            column.container = CopyContainer(*shared);
            if (!column.container) return ZUBPCCACHE_E_OUTOFMEMORY;
            uint32_t delivered = column.container->GetDataSize();
            if (auto* positions = dynamic_cast<ZubPCStaticPositionsContainer*>(column.container.get())) {
                positions->SetCastToFloat(options.castToFloat);
                positions->SetTranslate(options.translate);
                positions->SetOrigin(options.origin[0], options.origin[1], options.origin[2]);
                const bool narrows = options.castToFloat && positions->GetCoordinateSystem() == zubpc::DOUBLE_PRECISION;
                if (narrows) delivered = 12;
                column.converts = narrows || options.translate;
            }
            // A column of another width would read past its place in the page.
            if (delivered != column.size) return ZUBPCCACHE_E_INVALIDARG;
            column.writable = column.container->GetChunkType() != zubpc::CHUNK_STATIC_POSITIONS;
        }
        records->m_columns.push_back(std::move(column));
    }
    records->m_pieceBytes = std::max(widest, std::min(kMaxPieceBytes, widest * pointsPerPage));
    if (options.interleaved) {
        try {
            records->m_staging.resize(records->m_pieceBytes);
        } catch (const std::bad_alloc&) {
            return ZUBPCCACHE_E_OUTOFMEMORY;
        }
    }
    out = std::move(records);
    return S_OK;
}

uint64_t ZubPCPageRecords::PiecePoints(const Column& column) const {
    return std::max<uint64_t>(1, m_pieceBytes / std::max<uint32_t>(column.size, 1));
}

HRESULT ZubPCPageRecords::ReadColumn(Column& column, uint64_t first, uint32_t count, char* dst, uint64_t stride) {
    if (!column.container) return ZUBPCCACHE_E_METADATA_CONT_NOT_FOUND;
    if (count == 0) return S_OK;
    const bool inPlace = stride == column.size;
    const uint64_t piece = (inPlace && !column.converts) ? count : PiecePoints(column);
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min<uint64_t>(piece, count - done);
        char* target = inPlace ? dst + done * column.size : m_staging.data();
        column.container->Seek(first + done);
        ZUB_RETURN_IF_FAILED(column.container->Read(target, n));
        if (!inPlace) CopyValues(target, column.size, dst + done * stride, stride, n, column.size);
        done += n;
    }
    return S_OK;
}

HRESULT ZubPCPageRecords::WriteColumn(Column& column, uint64_t first, uint32_t count, const char* src,
                                      uint64_t stride) {
    if (!column.container) return ZUBPCCACHE_E_METADATA_CONT_NOT_FOUND;
    if (!column.writable || count == 0) return S_OK;
    const bool inPlace = stride == column.size;
    const uint64_t piece = inPlace ? count : PiecePoints(column);
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min<uint64_t>(piece, count - done);
        const char* source = src + done * stride;
        if (!inPlace) {
            CopyValues(source, stride, m_staging.data(), column.size, n, column.size);
            source = m_staging.data();
        }
        column.container->Seek(first + done);
        column.written = true;
        ZUB_RETURN_IF_FAILED(column.container->Write(source, n));
        done += n;
    }
    return S_OK;
}

bool ZubPCPageRecords::PrepareReaders(Column& column, uint32_t wanted) {
    while (column.readers.size() + 1 < wanted) {
        std::unique_ptr<ZubPCMetaDataContainer> copy = CopyContainer(*column.container);
        if (!copy) return false;
        // The copy opens its stream here, on this thread: the streams of a column are all opened
        // one after the other, and only once the column's own container has opened the same file.
        char none = 0;
        copy->Seek(0);
        if (FAILED(copy->Read(&none, 0))) return false;
        column.readers.push_back(std::move(copy));
    }
    return true;
}

std::vector<ZubPCPageRecords::ReadJob> ZubPCPageRecords::CutJobs(const std::vector<PageRead>& pages,
                                                                 uint32_t readers) {
    std::vector<ReadJob> jobs;
    for (uint32_t c = 0; c < m_columns.size(); ++c) {
        Column& column = m_columns[c];
        if (!column.container) continue;  // its pages fail in ReadPages
        // A piece of at least `least` points holds kMinPieceBytes or more.
        const uint64_t least = (kMinPieceBytes + column.size - 1) / std::max<uint32_t>(column.size, 1);
        const bool splits = column.opened && !column.converts && !column.written;
        uint64_t most = 1;
        for (const PageRead& page : pages)
            if (splits) most = std::max<uint64_t>(most, std::min<uint64_t>(readers, page.count / least));
        if (most > 1 && !PrepareReaders(column, static_cast<uint32_t>(most))) most = column.readers.size() + 1;
        std::vector<ReadJob> own(most);
        for (uint64_t r = 0; r < most; ++r) own[r] = {c, static_cast<uint32_t>(r), {}};
        for (size_t p = 0; p < pages.size(); ++p) {
            const uint64_t count = pages[p].count;
            const uint64_t parts = std::clamp<uint64_t>(count / least, 1, most);
            for (uint64_t k = 0; k < parts; ++k) {
                const uint64_t from = count * k / parts, to = count * (k + 1) / parts;
                if (from < to) own[k].segments.push_back({p, from, static_cast<uint32_t>(to - from), S_OK});
            }
        }
        for (ReadJob& job : own)
            if (!job.segments.empty()) jobs.push_back(std::move(job));
    }
    return jobs;
}

void ZubPCPageRecords::RunJob(ReadJob& job, const std::vector<PageRead>& pages) {
    Column& column = m_columns[job.column];
    for (Segment& s : job.segments) {
        const PageRead& page = pages[s.page];
        char* dst = page.planar + uint64_t{column.offset} * page.count + s.from * column.size;
        if (job.reader == 0) {
            s.result = ReadColumn(column, page.first + s.from, s.count, dst, column.size);
            if (SUCCEEDED(s.result)) column.opened = true;
            continue;
        }
        ZubPCMetaDataContainer& reader = *column.readers[job.reader - 1];
        reader.Seek(page.first + s.from);
        s.result = reader.Read(dst, s.count);
    }
}

// The jobs run at once; a page answers its first failure in column order, as one after another.
void ZubPCPageRecords::ReadPages(std::vector<PageRead>& pages) {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    for (PageRead& page : pages) page.result = S_OK;
    std::vector<ReadJob> jobs = CutJobs(pages, std::min(kMaxReaders, AvailableThreads()));
    if (!jobs.empty()) RunPieces(jobs.size(), [&](size_t j) { RunJob(jobs[j], pages); });
    size_t next = 0;
    for (uint32_t c = 0; c < m_columns.size(); ++c) {
        if (!m_columns[c].container) {
            // A name without container fails every page, also one of no points.
            for (PageRead& page : pages)
                if (SUCCEEDED(page.result)) page.result = ZUBPCCACHE_E_METADATA_CONT_NOT_FOUND;
            continue;
        }
        for (; next < jobs.size() && jobs[next].column == c; ++next)
            for (const Segment& s : jobs[next].segments)
                if (FAILED(s.result) && SUCCEEDED(pages[s.page].result)) pages[s.page].result = s.result;
    }
}

HRESULT ZubPCPageRecords::ReadColumns(uint64_t first, uint32_t count, char* planar) {
    std::vector<PageRead> pages{{first, count, planar, S_OK}};
    ReadPages(pages);
    return pages.front().result;
}

HRESULT ZubPCPageRecords::ReadRecords(uint64_t first, uint32_t count, char* records) {
    if (!m_interleaved) return ReadColumns(first, count, records);
    std::lock_guard<std::mutex> lock(m_ioMutex);
    for (Column& column : m_columns) {
        ZUB_RETURN_IF_FAILED(ReadColumn(column, first, count, records + column.offset, GetRecordSize()));
        if (count > 0) column.opened = true;
    }
    return S_OK;
}

HRESULT ZubPCPageRecords::WriteColumns(uint64_t first, uint32_t count, const char* planar) {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    for (Column& column : m_columns)
        ZUB_RETURN_IF_FAILED(WriteColumn(column, first, count, planar + uint64_t{column.offset} * count, column.size));
    return S_OK;
}

HRESULT ZubPCPageRecords::WriteRecords(uint64_t first, uint32_t count, const char* records) {
    if (!m_interleaved) return WriteColumns(first, count, records);
    std::lock_guard<std::mutex> lock(m_ioMutex);
    for (Column& column : m_columns)
        ZUB_RETURN_IF_FAILED(WriteColumn(column, first, count, records + column.offset, GetRecordSize()));
    return S_OK;
}

HRESULT ZubPCPageRecords::FlushContainers(bool missingFails) {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    HRESULT result = S_OK;
    for (Column& column : m_columns) {
        const HRESULT hr = !column.container ? (missingFails ? ZUBPCCACHE_E_METADATA_CONT_NOT_FOUND : S_OK)
                           : column.writable ? column.container->Flush()
                                             : S_OK;
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        if (SUCCEEDED(hr) && column.written) {
            // The file holds the writes now; copies made before them start afresh.
            column.written = false;
            column.readers.clear();
        }
    }
    return result;
}

void ZubPCPageRecords::ColumnsToRecords(const char* planar, uint32_t count, char* records) const {
    const uint64_t recordSize = GetRecordSize();
    if (!m_interleaved) {
        std::memcpy(records, planar, recordSize * count);
        return;
    }
    const uint64_t parts = std::clamp<uint64_t>(count / kMinConversionPoints, 1, AvailableThreads());
    RunPieces(parts, [&](size_t k) {
        const uint64_t from = count * k / parts, n = count * (k + 1) / parts - from;
        for (const Column& column : m_columns)
            CopyValues(planar + uint64_t{column.offset} * count + from * column.size, column.size,
                       records + from * recordSize + column.offset, recordSize, n, column.size);
    });
}

void ZubPCPageRecords::RecordsToColumns(const char* records, uint32_t count, char* planar) const {
    const uint64_t recordSize = GetRecordSize();
    if (!m_interleaved) {
        std::memcpy(planar, records, recordSize * count);
        return;
    }
    for (const Column& column : m_columns)
        CopyValues(records + column.offset, recordSize, planar + uint64_t{column.offset} * count, column.size, count,
                   column.size);
}
