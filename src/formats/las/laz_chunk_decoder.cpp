#include "formats/las/laz_chunk_decoder.h"

#include <cstring>
#include <memory>

#include "formats/las/las_byte_reader.h"
#include "formats/las/las_file.h"
#include "formats/las/laz_arithmetic_decoder.h"
#include "formats/las/laz_integer_decompressor.h"
#include "formats/las/laz_item_decoder.h"

namespace zublas {

namespace {

constexpr uint16_t kPointwise = 1;
constexpr uint16_t kPointwiseChunked = 2;
constexpr uint16_t kLayeredChunked = 3;
// A chunk-table entry takes at most two 32-bit correctors and their bit lengths (about ten
// bytes); reading more than that for the table bounds the read by the chunk count.
constexpr uint64_t kMaxTableEntryBytes = 16;

// End of the point data: the extended records when they follow it, else the file's end.
uint64_t PointDataEnd(const LasFile& file, const LASheader& h) {
    uint64_t evlr = h.start_of_first_extended_variable_length_record;
    if (h.number_of_extended_variable_length_records > 0 && evlr > h.offset_to_point_data && evlr <= file.size())
        return evlr;
    return file.size();
}

bool ReadTableStart(const LasFile& file, const LASheader& h, uint64_t& start, std::string& error) {
    uint8_t b[8];
    if (!file.read(h.offset_to_point_data, b, 8)) {
        error = "point data too short for the chunk table position";
        return false;
    }
    int64_t pos = static_cast<int64_t>(LoadU64(b));
    // A writer that could not seek back leaves -1 and stores the position at the file's end.
    if (pos == -1) {
        if (file.size() < 8 || !file.read(file.size() - 8, b, 8)) {
            error = "chunk table position missing at the end of the file";
            return false;
        }
        pos = static_cast<int64_t>(LoadU64(b));
    }
    const uint64_t first = static_cast<uint64_t>(h.offset_to_point_data) + 8;
    if (pos < 0 || static_cast<uint64_t>(pos) < first || static_cast<uint64_t>(pos) > file.size() ||
        file.size() - static_cast<uint64_t>(pos) < 8) {
        error = "chunk table position " + std::to_string(pos) + " lies outside the file";
        return false;
    }
    start = static_cast<uint64_t>(pos);
    return true;
}

bool DecodeTable(const LasFile& file, uint64_t tableStart, uint32_t count, bool variable,
                 std::vector<uint64_t>& points, std::vector<uint64_t>& bytes, std::string& error) {
    uint64_t avail = file.size() - (tableStart + 8);
    uint64_t want = std::min<uint64_t>(avail, static_cast<uint64_t>(count) * kMaxTableEntryBytes + 64);
    std::vector<uint8_t> data;
    if (!file.read(tableStart + 8, static_cast<size_t>(want), data)) {
        error = "cannot read the chunk table";
        return false;
    }
    LazArithmeticDecoder dec;
    dec.init(data.data(), data.size());
    LazIntegerDecompressor ic(dec, 32, 2);
    points.assign(count, 0);
    bytes.assign(count, 0);
    int32_t lastPoints = 0, lastBytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (variable) points[i] = static_cast<uint32_t>(lastPoints = ic.decompress(lastPoints, 0));
        bytes[i] = static_cast<uint32_t>(lastBytes = ic.decompress(lastBytes, 1));
        if (dec.damaged()) {
            error = "chunk table is damaged or truncated";
            return false;
        }
    }
    return true;
}

}  // namespace

bool ReadLazChunks(const LasFile& file, const LASheader& h, uint64_t pointCount, std::vector<LazChunk>& chunks,
                   std::string& error) {
    chunks.clear();
    const LAScompression& z = *h.compression;
    const uint64_t dataEnd = PointDataEnd(file, h);
    if (pointCount == 0) return true;
    if (z.compressor == kPointwise) {
        chunks.push_back({h.offset_to_point_data, dataEnd - h.offset_to_point_data, 0, pointCount});
        return true;
    }
    const bool variable = z.chunk_size == LAScompression::kVariableChunkSize;
    if (!variable && z.chunk_size == 0) {
        error = "chunk size 0 in the compression record";
        return false;
    }
    uint64_t tableStart = 0;
    if (!ReadTableStart(file, h, tableStart, error)) return false;
    uint8_t head[8];
    if (!file.read(tableStart, head, 8)) {
        error = "cannot read the chunk table header";
        return false;
    }
    uint32_t count = LoadU32(head + 4);
    const uint64_t first = static_cast<uint64_t>(h.offset_to_point_data) + 8;
    // Each chunk starts with one raw record, which bounds how many the data can hold.
    if (count == 0) {
        error = "chunk table lists no chunks for " + std::to_string(pointCount) + " points";
        return false;
    }
    if (static_cast<uint64_t>(count) > (tableStart - first) / h.point_data_record_length + 1) {
        error = "chunk table announces " + std::to_string(count) + " chunks, more than the point data can hold";
        return false;
    }
    std::vector<uint64_t> points, bytes;
    if (!DecodeTable(file, tableStart, count, variable, points, bytes, error)) return false;
    uint64_t offset = first, firstPoint = 0;
    for (uint32_t i = 0; i < count && firstPoint < pointCount; ++i) {
        uint64_t n = variable ? points[i] : z.chunk_size;
        n = std::min(n, pointCount - firstPoint);
        if (bytes[i] > tableStart - offset) {
            error = "chunk " + std::to_string(i) + " extends past the chunk table";
            return false;
        }
        if (n > 0) chunks.push_back({offset, bytes[i], firstPoint, n});
        offset += bytes[i];
        firstPoint += n;
    }
    if (firstPoint < pointCount) {
        error = "chunk table holds " + std::to_string(firstPoint) + " points, the header announces " +
                std::to_string(pointCount);
        return false;
    }
    return true;
}

bool LazChunkDecoder::Check(const LAScompression& z, uint16_t recordLength, std::string& error) {
    if (z.coder != 0) {
        error = "unknown entropy coder " + std::to_string(z.coder);
        return false;
    }
    if (z.compressor != kPointwise && z.compressor != kPointwiseChunked && z.compressor != kLayeredChunked) {
        error = "unknown compressor " + std::to_string(z.compressor);
        return false;
    }
    uint32_t total = 0;
    LazArithmeticDecoder probe;
    for (const auto& it : z.items) {
        bool known = z.compressor == kLayeredChunked ? CreateLayeredItemDecoder(it.type, it.size, it.version) != nullptr
                                                     : CreatePointwiseItemDecoder(probe, it.type, it.size, it.version) != nullptr;
        if (!known) {
            error = "unsupported compressed item type " + std::to_string(it.type) + " size " + std::to_string(it.size) +
                    " version " + std::to_string(it.version);
            return false;
        }
        total += it.size;
    }
    if (z.items.empty() || total != recordLength) {
        error = "compressed items make " + std::to_string(total) + "-byte records, the header says " +
                std::to_string(recordLength);
        return false;
    }
    if (z.compressor == kLayeredChunked && z.items.front().type != static_cast<uint16_t>(LazItemType::Point14)) {
        error = "layered compression without a leading point item";
        return false;
    }
    return true;
}

bool LazChunkDecoder::decode(const uint8_t* data, size_t size, uint64_t points, uint8_t* out, std::string& error) const {
    if (points == 0) return true;
    if (size < m_recordLength) {
        error = "chunk of " + std::to_string(size) + " bytes is too short for its first record";
        return false;
    }
    std::memcpy(out, data, m_recordLength);
    if (points == 1) return true;
    if (m_compression.compressor == kLayeredChunked) return decodeLayered(data, size, points, out, error);
    return decodePointwise(data, size, points, out, error);
}

bool LazChunkDecoder::decodePointwise(const uint8_t* data, size_t size, uint64_t points, uint8_t* out,
                                      std::string& error) const {
    LazArithmeticDecoder dec;
    std::vector<std::unique_ptr<LazItemDecoder>> items;
    std::vector<size_t> offsets;
    size_t off = 0;
    for (const auto& it : m_compression.items) {
        items.push_back(CreatePointwiseItemDecoder(dec, it.type, it.size, it.version));
        items.back()->init(out + off);
        offsets.push_back(off);
        off += it.size;
    }
    dec.init(data + m_recordLength, size - m_recordLength);
    for (uint64_t p = 1; p < points; ++p) {
        uint8_t* rec = out + p * m_recordLength;
        for (size_t i = 0; i < items.size(); ++i) items[i]->decode(rec + offsets[i]);
        if (dec.damaged()) {
            error = "compressed chunk is damaged or truncated after " + std::to_string(p) + " of " +
                    std::to_string(points) + " points";
            return false;
        }
    }
    return true;
}

bool LazChunkDecoder::decodeLayered(const uint8_t* data, size_t size, uint64_t points, uint8_t* out,
                                    std::string& error) const {
    LasByteReader r(data + m_recordLength, size - m_recordLength);
    r.u32();  // the chunk's own point count; the chunk table is authoritative
    std::vector<std::unique_ptr<LazLayeredItemDecoder>> items;
    std::vector<uint64_t> layerSizes;
    for (const auto& it : m_compression.items) {
        items.push_back(CreateLayeredItemDecoder(it.type, it.size, it.version));
        for (uint32_t l = 0; l < items.back()->layerCount(); ++l) layerSizes.push_back(r.u32());
    }
    if (!r.ok()) {
        error = "compressed chunk is truncated in its layer sizes";
        return false;
    }
    const uint8_t* layerData = data + m_recordLength + r.position();
    uint64_t remaining = r.remaining();
    std::vector<std::span<const uint8_t>> spans;
    for (uint64_t s : layerSizes) {
        if (s > remaining) {
            error = "compressed chunk is truncated: a layer of " + std::to_string(s) + " bytes exceeds the chunk";
            return false;
        }
        spans.emplace_back(layerData, static_cast<size_t>(s));
        layerData += s;
        remaining -= s;
    }
    uint32_t context = 0;
    std::vector<size_t> offsets;
    size_t off = 0, layer = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        uint32_t n = items[i]->layerCount();
        items[i]->init(out + off, context, std::span(spans).subspan(layer, n));
        offsets.push_back(off);
        off += m_compression.items[i].size;
        layer += n;
    }
    auto damaged = [&] {
        for (const auto& it : items)
            if (it->damaged()) return true;
        return false;
    };
    for (uint64_t p = 1; p < points; ++p) {
        uint8_t* rec = out + p * m_recordLength;
        for (size_t i = 0; i < items.size(); ++i) items[i]->decode(rec + offsets[i], context);
        // Checked now and then: a damaged chunk must not be decoded to its claimed end.
        if ((p & 1023) == 0 && damaged()) break;
    }
    if (damaged()) {
        error = "compressed chunk is damaged: a layer is unreadable or ends before its " + std::to_string(points) +
                " points";
        return false;
    }
    return true;
}

}  // namespace zublas
