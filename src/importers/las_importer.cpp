#include "importers/las_importer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <tbb/task_arena.h>

#include "cloud/input_buffer.h"
#include "cloud/point_cloud_impl.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/storage_paths.h"
#include "core/streams.h"
#include "formats/las/las_reader.h"
#include "host/batch_pipeline.h"
#include "host/record.h"
#include "importers/record_cursor.h"

namespace {

using zubpc::RecordCursor;

// ---- the attribute columns ----

bool Always(const LASheader&) { return true; }
bool HeaderHasUserData(const LASheader& h) { return h.user_data_in_header_size != 0; }
bool Legacy(const LASheader& h) { return !h.is_extended(); }
bool Extended(const LASheader& h) { return h.is_extended(); }
bool GpsTime(const LASheader& h) { return h.has_gps_time(); }
bool WavePacket(const LASheader& h) { return h.has_wave_packet(); }
bool NearInfrared(const LASheader& h) { return h.has_nir(); }

// One named attribute: its size in the cloud, the point formats that have it, and how a point's
// value is written. Formats 6 to 10 give their extended returns and classification.
struct LasAttribute {
    const char* name;
    uint32_t size;
    bool (*has)(const LASheader&);
    void (*put)(const LASpoint&, RecordCursor&);
};

const LasAttribute kAttributes[] = {
    {"Intensity", 2, &Always, [](const LASpoint& p, RecordCursor& w) { w.U16(p.intensity); }},
    {"Return_Number", 1, &Always,
     [](const LASpoint& p, RecordCursor& w) {
         w.U8(p.is_extended_point_type() ? p.extended_return_number : p.return_number);
     }},
    {"Number_of_Returns", 1, &Always,
     [](const LASpoint& p, RecordCursor& w) {
         w.U8(p.is_extended_point_type() ? p.extended_number_of_returns : p.number_of_returns);
     }},
    {"Classification", 1, &Always,
     [](const LASpoint& p, RecordCursor& w) {
         w.U8(p.is_extended_point_type() ? p.extended_classification : p.classification);
     }},
    {"Point_Source_ID", 2, &Always, [](const LASpoint& p, RecordCursor& w) { w.U16(p.point_source_ID); }},
    {"Scan_Direction_Flag", 1, &Always,
     [](const LASpoint& p, RecordCursor& w) { w.U8(p.scan_direction_flag); }},
    {"Edge_of_Flight_Line", 1, &Always,
     [](const LASpoint& p, RecordCursor& w) { w.U8(p.edge_of_flight_line); }},
    {"User_Data", 1, &HeaderHasUserData, [](const LASpoint& p, RecordCursor& w) { w.U8(p.user_data); }},
    {"Scan_Angle_Rank", 1, &Legacy,
     [](const LASpoint& p, RecordCursor& w) { w.Put<int8_t>(p.scan_angle_rank); }},
    {"Classification_Flags", 1, &Extended,
     [](const LASpoint& p, RecordCursor& w) { w.U8(p.extended_classification_flags & 15); }},
    {"Scanner_Channel", 1, &Extended,
     [](const LASpoint& p, RecordCursor& w) { w.U8(p.extended_scanner_channel); }},
    {"Scan_Angle", 2, &Extended,
     [](const LASpoint& p, RecordCursor& w) { w.Put<int16_t>(p.extended_scan_angle); }},
    {"GPS_Time", 8, &GpsTime, [](const LASpoint& p, RecordCursor& w) { w.F64(p.gps_time); }},
    {"Wave_Packet_Index", 1, &WavePacket,
     [](const LASpoint& p, RecordCursor& w) { w.U8(p.wavepacket.getIndex()); }},
    {"Wave_Packet_Offset", 8, &WavePacket,
     [](const LASpoint& p, RecordCursor& w) { w.U64(p.wavepacket.getOffset()); }},
    {"Wave_Packet_Size", 4, &WavePacket,
     [](const LASpoint& p, RecordCursor& w) { w.U32(p.wavepacket.getSize()); }},
    {"Wave_Packet_Location", 4, &WavePacket,
     [](const LASpoint& p, RecordCursor& w) { w.F32(p.wavepacket.getLocation()); }},
    {"Xt", 4, &WavePacket, [](const LASpoint& p, RecordCursor& w) { w.F32(p.wavepacket.getXt()); }},
    {"Yt", 4, &WavePacket, [](const LASpoint& p, RecordCursor& w) { w.F32(p.wavepacket.getYt()); }},
    {"Zt", 4, &WavePacket, [](const LASpoint& p, RecordCursor& w) { w.F32(p.wavepacket.getZt()); }},
    {"NIR", 2, &NearInfrared, [](const LASpoint& p, RecordCursor& w) { w.U16(p.get_NIR()); }},
};

// The cloud columns of one file, in record order, and the bytes of one cloud record.
struct LasColumns {
    bool doublePrecision = false;
    std::vector<const LasAttribute*> attributes;
    std::vector<std::string> names;
    uint64_t recordSize = 0;
};

LasColumns ChooseColumns(const LASheader& header, bool doublePrecision, const std::set<std::string>& discarded) {
    LasColumns c;
    c.doublePrecision = doublePrecision;
    c.names = {"DEF_POSITION", "DEF_COLOR"};
    c.recordSize = (doublePrecision ? 24 : 12) + 4;
    for (const LasAttribute& a : kAttributes) {
        if (!a.has(header) || discarded.count(a.name)) continue;
        c.attributes.push_back(&a);
        c.names.emplace_back(a.name);
        c.recordSize += a.size;
    }
    return c;
}

// ---- options ----

struct LasOptions {
    bool doublePrecision = false;
    bool discardWithheld = false;
    bool discardOutsideBox = false;
    bool hasDefaultColor = false;
    uint8_t defaultColor[4] = {0, 0, 0, 0};
    std::set<std::string> discarded;
};

// ---- opening a file by its stream's path ----

struct ReaderCloser {
    void operator()(LASreader* reader) const {
        reader->close();
        delete reader;
    }
};
using LasReaderPtr = std::unique_ptr<LASreader, ReaderCloser>;

// Opens the stream's file by its path. `inactiveCode` answers a name the opener cannot use; an
// observer, when given, may cancel before the file is opened. Reading only the header needs
// one decoding thread; a whole import decodes on every processor.
HRESULT OpenLas(ZubPCInputStream& stream, unsigned threads, HRESULT inactiveCode, LasReaderPtr& out,
                ZubPCImportObserver* cancelBeforeOpen = nullptr) {
    const std::vector<char> path = zubpc::StringToUTF8(stream.GetPath());
    LASreadOpener opener;
    opener.set_file_name(path.data());
    if (!opener.active()) return inactiveCode;
    if (cancelBeforeOpen && cancelBeforeOpen->GetInterruption()) return ZUBPCIMPORTER_E_ABORT;
    opener.set_decode_threads(threads);
    out.reset(opener.open());
    return out ? S_OK : ZUBPCIMPORTER_E_OPEN_FAIL;
}

// The header's box in the order x min, x max, y min, y max, z min, z max.
JexMathBox HeaderBox(const LASheader& h) {
    JexMathBox box;
    box.SetExtremities(h.min_x, h.max_x, h.min_y, h.max_y, h.min_z, h.max_z);
    return box;
}

// ---- the points ----

bool OutsideHeaderBox(const LASpoint& p, const LASheader& h) {
    const double x = p.get_x(), y = p.get_y(), z = p.get_z();
    return x > h.max_x || x < h.min_x || y > h.max_y || y < h.min_y || z > h.max_z || z < h.min_z;
}

bool Skipped(const LASpoint& p, const LASheader& h, const LasOptions& o) {
    return (o.discardWithheld && p.get_withheld_flag()) || (o.discardOutsideBox && OutsideHeaderBox(p, h));
}

// 16-bit channels above 255 keep their high byte; files that store 8-bit values keep them.
uint8_t Channel(uint16_t v) { return static_cast<uint8_t>(v > 255 ? v >> 8 : v); }

void PutColor(const LASpoint& p, const LasOptions& o, RecordCursor& w) {
    if (p.have_rgb) {
        const uint8_t rgba[4] = {Channel(p.get_R()), Channel(p.get_G()), Channel(p.get_B()), 255};
        w.Bytes(rgba, 4);
    } else if (o.hasDefaultColor) {
        w.Bytes(o.defaultColor, 4);
    } else {
        const auto grey = static_cast<uint8_t>(p.intensity & 0xFF);
        const uint8_t rgba[4] = {grey, grey, grey, 255};
        w.Bytes(rgba, 4);
    }
}

// File records per batch: as many as the byte budget holds, at most the file's points, at least
// one, and no more than one fill can take.
uint64_t BatchPoints(uint64_t budget, const LASheader& h) {
    const uint64_t length = h.point_data_record_length;
    uint64_t n = length ? budget / length : budget;
    const uint64_t points = h.get_number_of_point_records();
    if (points != 0 && points < n) n = points;
    n = std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max());
    return std::max<uint64_t>(n, 1);
}

bool MayAskForCancel() {
    const JexRecord* main = JexRecord::GetMain();
    return main && !main->IsReplay();
}

// One batch on its way through the pipeline: the file's records as read, then the cloud records
// of the points that are kept.
struct LasBatch {
    std::vector<uint8_t> file;
    uint64_t first = 0;  // index of the batch's first point, when the records are read by the batch
    uint64_t read = 0;
    bool readFailed = false;
    std::vector<char> records;  // handed to the input buffer, which gives back the memory of its last batch
    uint64_t kept = 0;
    std::vector<double> x, y, z;  // the kept points' coordinates while they are transformed
    HRESULT conversion = S_OK;
};

// Reads the file's records batch by batch on one thread (an uncompressed file's are only claimed
// there, and read with the conversion), turns them into cloud records on every thread (decoding,
// filtering, transformation, colour and attributes), and hands the batches' records over to the
// input buffer (taken, not copied) and appends them in file order on one thread again. `transform` applies the importer's change of
// coordinates to a batch's points (null when there is none); `conversion` takes a batch's
// conversion status into the file's and answers the file's.
template <typename TransformFn, typename ConversionFn>
class LasBatchReader {
public:
    LasBatchReader(LASreader& reader, const LasOptions& options, const LasColumns& columns, ZubPCInputBuffer& buffer,
                   ZubPCImportObserver* observer, const TransformFn* transform, ConversionFn conversion)
        : m_reader(reader), m_options(options), m_columns(columns), m_buffer(buffer), m_observer(observer),
          m_transform(transform), m_conversion(conversion) {}

    HRESULT Run(uint64_t budget) {
        m_batch = BatchPoints(budget, m_reader.header);
        const uint64_t length = m_reader.header.point_data_record_length;
        // A batch is a file block and its cloud records; a few more batches than threads are in
        // flight, within 32 MiB unless one batch alone is larger.
        const uint64_t batchBytes = std::max<uint64_t>(1, m_batch * (length + m_columns.recordSize));
        const uint64_t concurrency = static_cast<uint64_t>(tbb::this_task_arena::max_concurrency());
        const size_t tokens = static_cast<size_t>(std::clamp<uint64_t>((32ull << 20) / batchBytes, 1, concurrency + 2));
        const HRESULT hr = zub::BatchPipeline<LasBatch>::Run(
            tokens, [this](LasBatch& b) { return Read(b); }, [this](LasBatch& b) { Convert(b); },
            [this](LasBatch& b) { return Deliver(b); });
        if (hr == E_OUTOFMEMORY) return ZUBPCIMPORTER_E_OUTOFMEMORY;
        ZUB_RETURN_IF_FAILED(hr);
        // Damaged point data ends the file with an error; the sound points before it are in.
        return m_reader.has_error() ? ZUBPCIMPORTER_E_READ_FAIL : S_OK;
    }

private:
    // Records of an uncompressed file are only claimed here, in file order, and read by the
    // conversion on every thread; the others are decoded by the reader and copied here.
    HRESULT Read(LasBatch& b) {
        if (m_reader.reads_directly()) {
            b.read = m_reader.claim_records(m_batch, b.first);
            return b.read ? S_OK : S_FALSE;
        }
        const uint64_t length = m_reader.header.point_data_record_length;
        b.file.resize(static_cast<size_t>(m_batch * length));
        b.read = m_reader.read_records(b.file.data(), m_batch);
        return b.read ? S_OK : S_FALSE;
    }

    void Convert(LasBatch& b) {
        const LASheader& h = m_reader.header;
        const uint64_t length = h.point_data_record_length;
        b.readFailed = false;
        if (m_reader.reads_directly()) {
            b.file.resize(static_cast<size_t>(b.read * length));
            if (!m_reader.read_claimed(b.first, b.read, b.file.data())) {
                b.readFailed = true;
                return;
            }
        }
        b.records.resize(static_cast<size_t>(b.read * m_columns.recordSize));
        b.x.resize(b.read);
        b.y.resize(b.read);
        b.z.resize(b.read);
        b.kept = 0;
        b.conversion = S_OK;
        LASpoint p;
        const uint32_t positionBytes = m_columns.doublePrecision ? 24 : 12;
        for (uint64_t i = 0; i < b.read; ++i) {
            p.load(b.file.data() + i * length, h);
            if (Skipped(p, h, m_options)) continue;
            b.x[b.kept] = p.get_x();
            b.y[b.kept] = p.get_y();
            b.z[b.kept] = p.get_z();
            RecordCursor w(reinterpret_cast<uint8_t*>(b.records.data()) + b.kept * m_columns.recordSize + positionBytes);
            PutColor(p, m_options, w);
            for (const LasAttribute* a : m_columns.attributes) a->put(p, w);
            ++b.kept;
        }
        if (m_transform) (*m_transform)(b.x.data(), b.y.data(), b.z.data(), static_cast<unsigned>(b.kept), b.conversion);
        for (uint64_t i = 0; i < b.kept; ++i) {
            RecordCursor w(reinterpret_cast<uint8_t*>(b.records.data()) + i * m_columns.recordSize);
            if (m_columns.doublePrecision) {
                w.F64(b.x[i]);
                w.F64(b.y[i]);
                w.F64(b.z[i]);
            } else {
                w.F32(static_cast<float>(b.x[i]));
                w.F32(static_cast<float>(b.y[i]));
                w.F32(static_cast<float>(b.z[i]));
            }
        }
    }

    HRESULT Deliver(LasBatch& b) {
        // Nothing after records that could not be read is handed on, nor any unconverted point.
        if (b.readFailed) return ZUBPCIMPORTER_E_READ_FAIL;
        ZUB_RETURN_IF_FAILED(m_conversion(b.conversion));
        if (b.kept == 0) return S_OK;
        const auto count = static_cast<uint32_t>(b.kept);
        b.records.resize(static_cast<size_t>(b.kept * m_columns.recordSize));
        ZubPointCloudImpl* owner = m_buffer.GetOwner();
        ZUB_RETURN_IF_FAILED(owner ? owner->FillTaking(&m_buffer, b.records, m_columns.names, count)
                                   : m_buffer.Fill(b.records.data(), m_columns.names, count));
        ZUB_RETURN_IF_FAILED(m_buffer.Append());
        if (!m_observer) return S_OK;
        m_observer->Update(uint64_t{count} * m_reader.header.point_data_record_length);
        if (MayAskForCancel() && m_observer->GetInterruption()) return ZUBPCIMPORTER_E_ABORT;
        return S_OK;
    }

    LASreader& m_reader;
    const LasOptions& m_options;
    const LasColumns& m_columns;
    ZubPCInputBuffer& m_buffer;
    ZubPCImportObserver* m_observer;
    const TransformFn* m_transform;
    ConversionFn m_conversion;
    uint64_t m_batch = 1;
};

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

HRESULT ZubPCLASImporter::GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) {
    name = "Lidar las importer";
    extensions = "las;laz";
    return S_OK;
}

bool ZubPCLASImporter::GetOption(const std::string& name, std::set<std::string>& out) const {
    const auto it = GetOptions().find(name);
    if (it == GetOptions().end()) return false;
    try {
        out = zub::any_cast<std::set<std::string>>(it->second);
        return true;
    } catch (const zub::bad_any_cast&) {
        return false;  // another type is the same as an absent option
    }
}

HRESULT ZubPCLASImporter::Import(ZubPCInputStream* stream, ZubPCInputBuffer* buffer, ZubPCImportObserver* observer) {
    if (!stream) return ZUBPCIMPORTER_E_NO_INPUT_STREAM;
    if (!buffer) return ZUBPCIMPORTER_E_NO_INPUT_BUFFER;
    LasReaderPtr reader;
    ZUB_RETURN_IF_FAILED(OpenLas(*stream, 0, ZUBPCIMPORTER_E_OPEN_FAIL, reader));

    LasOptions options;
    GetOption("DoublePrecision", options.doublePrecision);
    GetOption("DiscardWithheld", options.discardWithheld);
    GetOption("DiscardOutsideBB", options.discardOutsideBox);
    GetOption("discard metas", options.discarded);
    std::vector<unsigned char> color;
    // A default colour of fewer than four bytes cannot give a whole colour: it is not used.
    if (DefaultColor(color) && color.size() >= 4) {
        options.hasDefaultColor = true;
        std::copy_n(color.begin(), 4, options.defaultColor);
    }

    const LasColumns columns = ChooseColumns(reader->header, options.doublePrecision, options.discarded);
    // Every registration is tried; the first failure ends the file before any point is read.
    HRESULT failure = RegisterPosition(options.doublePrecision ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION);
    auto remember = [&failure](HRESULT hr) {
        if (SUCCEEDED(failure)) failure = hr;
    };
    remember(RegisterColor());
    for (const LasAttribute* a : columns.attributes) remember(RegisterMetaData(a->name, a->size));
    if (FAILED(failure)) return failure;

    auto transform = [this](double* x, double* y, double* z, unsigned n, HRESULT& status) {
        TransformPoints(x, y, z, n, status);
    };
    auto conversion = [this](HRESULT batchStatus) {
        NoteConversionStatus(batchStatus);
        return GetConversionStatus();
    };
    LasBatchReader<decltype(transform), decltype(conversion)> points(
        *reader, options, columns, *buffer, observer, TransformsPoints() ? &transform : nullptr, conversion);
    return points.Run(GetMaxImporterBytes());
}

HRESULT ZubPCLASImporter::GetStreamBoundingBox(ZubPCInputStream* stream, JexMathBox& box, int) {
    if (!stream) return ZUBPCIMPORTER_E_NO_INPUT_STREAM;
    LasReaderPtr reader;
    ZUB_RETURN_IF_FAILED(OpenLas(*stream, 1, ZUBPCIMPORTER_E_OPEN_FAIL, reader));
    box = HeaderBox(reader->header);
    return S_OK;
}

HRESULT ZubPCLASImporter::Preview(ZubPCInputStream* stream, uint64_t& pointCount, uint64_t& scanCount,
                                  bool& hasImages, JexMathBox& box, ZubPCImportObserver* observer, int) {
    hasImages = false;
    scanCount = 1;
    pointCount = 0;
    if (!stream) return ZUBPCIMPORTER_E_NO_INPUT_STREAM;
    LasReaderPtr reader;
    ZUB_RETURN_IF_FAILED(OpenLas(*stream, 1, ZUBPCIMPORTER_E_INVALID_PATH, reader, observer));
    pointCount = reader->header.get_number_of_point_records();
    box.AddInside(HeaderBox(reader->header));
    if (observer) observer->Update(pointCount * reader->header.point_data_record_length);
    return S_OK;
}

HRESULT ZubPCLASImporter::Preview(JexMathPoint (&points)[5]) {
    if (GetInputStreams().empty()) return ZubPCImporter::Preview(points);
    ZubPCInputStream* stream = GetInputStreams().front();
    if (!stream) return ZUBPCIMPORTER_E_NO_INPUT_STREAM;
    LasReaderPtr reader;
    ZUB_RETURN_IF_FAILED(OpenLas(*stream, 1, ZUBPCIMPORTER_E_OPEN_FAIL, reader));
    for (JexMathPoint& p : points) {
        if (!reader->read_point()) break;
        p = JexMathPoint(reader->get_x(), reader->get_y(), reader->get_z());
    }
    return reader->has_error() ? ZUBPCIMPORTER_E_READ_FAIL : S_OK;
}

HRESULT ZubPCLASImporter::GetCRS(JexUnicodeString& crs) {
    crs = JexUnicodeString();
    if (GetInputStreams().empty()) return ZubPCImporter::GetCRS(crs);
    ZubPCInputStream* stream = GetInputStreams().front();
    if (!stream) return ZUBPCIMPORTER_E_NO_INPUT_STREAM;
    LasReaderPtr reader;
    ZUB_RETURN_IF_FAILED(OpenLas(*stream, 1, ZUBPCIMPORTER_E_OPEN_FAIL, reader));
    const LASheader& h = reader->header;
    if (h.vlr_geo_keys && h.vlr_geo_key_entries) {
        for (uint16_t i = 0; i < h.vlr_geo_keys->number_of_keys; ++i) {
            const LASvlr_key_entry& e = h.vlr_geo_key_entries[i];
            if (e.key_id != 2048 && e.key_id != 3072) continue;
            crs = JexUnicodeString(std::to_string(e.value_offset));
            if (e.key_id == 3072) break;  // a projected system wins over a geographic one
        }
    }
    return crs.IsEmpty() ? S_FALSE : S_OK;
}

HRESULT ZubPCLASImporter::GetUnit(JexUnicodeString&) { return ZUBPCIMPORTER_E_NO_BASE_UNIT; }

HRESULT ZubPCLASImporter::GetPointCount(uint64_t& count) {
    count = 0;
    if (GetInputStreams().empty()) return S_FALSE;
    for (ZubPCInputStream* stream : GetInputStreams()) {
        if (!stream) continue;
        LasReaderPtr reader;
        if (FAILED(OpenLas(*stream, 1, ZUBPCIMPORTER_E_OPEN_FAIL, reader))) continue;  // adds nothing
        count = SaturatingAdd(count, reader->header.get_number_of_point_records());
    }
    return count != 0 ? S_OK : S_FALSE;
}

ZubPCImporter* fctCreateZubPCLASImporter() { return new (std::nothrow) ZubPCLASImporter(); }
