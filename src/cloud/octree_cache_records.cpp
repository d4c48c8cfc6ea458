#include "cloud/octree_cache_records.h"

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
        ZUB_RETURN_IF_FAILED(column.container->Write(source, n));
        done += n;
    }
    return S_OK;
}

HRESULT ZubPCPageRecords::ReadColumns(uint64_t first, uint32_t count, char* planar) {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    for (Column& column : m_columns)
        ZUB_RETURN_IF_FAILED(ReadColumn(column, first, count, planar + uint64_t{column.offset} * count, column.size));
    return S_OK;
}

HRESULT ZubPCPageRecords::ReadRecords(uint64_t first, uint32_t count, char* records) {
    if (!m_interleaved) return ReadColumns(first, count, records);
    std::lock_guard<std::mutex> lock(m_ioMutex);
    for (Column& column : m_columns)
        ZUB_RETURN_IF_FAILED(ReadColumn(column, first, count, records + column.offset, GetRecordSize()));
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
    }
    return result;
}

void ZubPCPageRecords::ColumnsToRecords(const char* planar, uint32_t count, char* records) const {
    const uint64_t recordSize = GetRecordSize();
    if (!m_interleaved) {
        std::memcpy(records, planar, recordSize * count);
        return;
    }
    for (const Column& column : m_columns)
        CopyValues(planar + uint64_t{column.offset} * count, column.size, records + column.offset, recordSize, count,
                   column.size);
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
