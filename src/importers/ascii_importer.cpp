#include "importers/ascii_importer.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "cloud/input_buffer.h"
#include "core/byte_io.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "host/batch_pipeline.h"
#include "host/record.h"
#include "importers/record_cursor.h"
#include "importers/text_lines.h"

using namespace zubpc::text;

namespace {

using Analyser = ZubPCFileAnalyser;

// The layout the analyser calls "x y z intensity" is read as "x y z intensity r g b".
uint32_t ReadingLayout(uint32_t analysed) { return analysed == Analyser::XYZ_I ? Analyser::XYZ_I_RGB : analysed; }

bool CarriesIntensity(uint32_t layout) {
    return layout == Analyser::XYZ_I || layout == Analyser::XYZ_I_RGB || layout == Analyser::XYZ_RGB_I ||
           layout == Analyser::I_XYZ;
}

bool Readable(uint32_t layout) {
    return layout == Analyser::XYZ || layout == Analyser::XYZ_RGB || layout == Analyser::XYZ_I_RGB ||
           layout == Analyser::XYZ_RGB_I || layout == Analyser::RGB_XYZ || layout == Analyser::I_XYZ;
}

// Each field is converted on its own: what a conversion leaves of a field ("255.0", "0.5") is
// skipped, so the fields after it are not shifted.
const char* EndOfField(const char* p) {
    while (*p && !IsSeparator(*p)) ++p;
    return p;
}

struct TextPoint {
    double xyz[3] = {0, 0, 0};
    bool hasColor = false;
    unsigned char rgb[3] = {0, 0, 0};
    float realIntensity = 0.0f;
    int32_t integerIntensity = 0;
};

void ReadXYZ(const char*& p, TextPoint& pt) {
    for (double& v : pt.xyz) {
        v = ParseReal(p);
        p = EndOfField(p);
    }
}

void ReadColor(const char*& p, TextPoint& pt) {
    for (unsigned char& c : pt.rgb) {
        c = static_cast<unsigned char>(ParseInteger(p) & 0xFF);  // the low eight bits
        p = EndOfField(p);
    }
    pt.hasColor = true;
}

void ReadIntensity(const char*& p, bool real, TextPoint& pt) {
    if (real)
        pt.realIntensity = zubpc::NarrowToFloat(ParseReal(p));
    else
        pt.integerIntensity = ParseWholeInteger(p);
    p = EndOfField(p);
}

// One point line by the reading layout; PTX intensities are reals, the others integers.
void ParsePoint(const char* p, uint32_t layout, bool ptx, TextPoint& pt) {
    pt = TextPoint();
    switch (layout) {
        case Analyser::XYZ_RGB:
            ReadXYZ(p, pt);
            if (!AtLineEnd(p)) ReadColor(p, pt);
            break;
        case Analyser::XYZ_I_RGB:
            ReadXYZ(p, pt);
            ReadIntensity(p, ptx, pt);
            if (!AtLineEnd(p)) ReadColor(p, pt);
            break;
        case Analyser::XYZ_RGB_I:
            ReadXYZ(p, pt);
            ReadColor(p, pt);
            ReadIntensity(p, ptx, pt);
            break;
        case Analyser::RGB_XYZ:
            ReadColor(p, pt);
            ReadXYZ(p, pt);
            break;
        case Analyser::I_XYZ:
            ReadIntensity(p, false, pt);
            ReadXYZ(p, pt);
            if (!AtLineEnd(p)) ReadColor(p, pt);
            break;
        default: ReadXYZ(p, pt); break;
    }
}

bool IsZero(const TextPoint& pt) { return pt.xyz[0] == 0.0 && pt.xyz[1] == 0.0 && pt.xyz[2] == 0.0; }

// The point lines of a file after its header; for PTX it recognises every scan header (a scan
// ends after columns x rows lines) and keeps the pose of the scan being read.
class PointLines {
public:
    PointLines(ZubPCInputStream& stream, const ZubPCFileAnalyser& analyser, uint32_t mode)
        : m_lines(stream), m_analyser(analyser), m_mode(mode) {}

    // S_OK, S_FALSE when the data ends within the header, ZUBPCIMPORTER_E_READ_FAIL on failure.
    HRESULT DropHeader() {
        for (int32_t i = 0; i < m_analyser.GetHeaderLines(); ++i) {
            const int r = m_lines.Next();
            if (r < 0) return ZUBPCIMPORTER_E_READ_FAIL;
            if (r == 0) return S_FALSE;
        }
        if (m_mode == Analyser::PTX) {
            m_remaining = m_analyser.GetScanPointCount();
            m_pose = m_analyser.GetTransformation();
            m_scans = 1;
        }
        return S_OK;
    }

    // 1 with a point line in Fields(), 0 at the end, -1 on a stream failure or a truncated scan header.
    int Next() {
        for (;;) {
            const int r = m_lines.Next();
            if (r != 1) return r;
            char* line = m_lines.Line();
            if (m_mode == Analyser::PTX) {
                if (m_remaining == 0) {
                    if (CountFields(line) == 0) continue;  // blank lines between scans
                    if (FAILED(NextScan(line))) return -1;
                    continue;
                }
                --m_remaining;
            } else if (m_mode == Analyser::OBJ) {
                const char* rest = nullptr;
                if (!IsOBJVertexLine(line, &rest)) continue;
                m_fields = rest;
                return 1;
            }
            if (!IsPointLine(line)) continue;
            m_fields = line;
            return 1;
        }
    }

    const char* Fields() const { return m_fields; }
    const JexMathTransformation& Pose() const { return m_pose; }
    uint64_t ScanCount() const { return m_scans; }
    uint64_t Consumed() const { return m_lines.Consumed(); }

private:
    HRESULT NextScan(const char* columnLine) {
        PTXScanHeader header;
        ZUB_RETURN_IF_FAILED(ReadPTXScanHeader(columnLine, m_lines, header));
        m_remaining = header.PointCount();
        m_pose = JexMathTransformation(header.pose);
        ++m_scans;
        return S_OK;
    }

    LineReader m_lines;
    const ZubPCFileAnalyser& m_analyser;
    uint32_t m_mode;
    const char* m_fields = "";
    uint64_t m_remaining = 0;
    JexMathTransformation m_pose;
    uint64_t m_scans = 0;
};

bool MayAskForCancel() {
    const JexRecord* main = JexRecord::GetMain();
    return main && !main->IsReplay();
}

}  // namespace

struct ZubPCASCIIImporter::Record {
    bool doublePrecision = false;
    bool intensity = false;
    uint32_t layout = Analyser::XYZ;
    unsigned char color[4] = {0, 0, 0, 255};

    uint64_t Size() const { return (doublePrecision ? 24 : 12) + 4 + (intensity ? 4 : 0); }
};

ZubPCASCIIImporter::ZubPCASCIIImporter(uint32_t mode) : m_mode(mode) {}

ZubPCASCIIImporter::~ZubPCASCIIImporter() = default;

HRESULT ZubPCASCIIImporter::GetDescription(JexUnicodeString& name, JexUnicodeString& extensions) {
    switch (m_mode) {
        case Analyser::ASC: name = "ASC"; extensions = "asc;xyzrgb;xyz_rgb"; break;
        case Analyser::OBJ: name = "Wavefront OBJ importer"; extensions = "obj"; break;
        case Analyser::XYZ_MODE: name = "XYZ Loader"; extensions = "xyz;sxyz;csv"; break;
        case Analyser::PTX: name = "Leica PTX importer"; extensions = "ptx"; break;
        default: name = "Leica PTS importer"; extensions = "pts"; break;
    }
    return S_OK;
}

HRESULT ZubPCASCIIImporter::GetFileAnalyser(ZubPCFileAnalyser& analyser) {
    analyser = m_analyser;
    return S_OK;
}

// ---- the reader ----

HRESULT ZubPCASCIIImporter::Import(ZubPCInputStream* stream, ZubPCInputBuffer* buffer, ZubPCImportObserver* observer) {
    if (!stream) return ZUBPCIMPORTER_E_NO_INPUT_STREAM;
    if (!buffer) return ZUBPCIMPORTER_E_NO_INPUT_BUFFER;
    NumericLocaleGuard locale;
    Record record;
    DoublePrecision(record.doublePrecision);
    std::vector<unsigned char> color;
    // A default colour shorter than four bytes is ignored.
    if (DefaultColor(color) && color.size() >= 4) std::copy_n(color.begin(), 4, record.color);
    ZUB_RETURN_IF_FAILED(m_analyser.Analyse(*stream, static_cast<int>(m_mode)));
    record.layout = ReadingLayout(m_analyser.GetLayout());
    record.intensity = CarriesIntensity(m_analyser.GetLayout());
    ZUB_RETURN_IF_FAILED(RegisterPosition(record.doublePrecision ? zubpc::DOUBLE_PRECISION : zubpc::SINGLE_PRECISION));
    ZUB_RETURN_IF_FAILED(RegisterColor());
    if (record.intensity) ZUB_RETURN_IF_FAILED(RegisterMetaData("Intensity", 4));
    return ReadPoints(*stream, *buffer, observer, record);
}

namespace {

// A batch of point lines on its way through the pipeline: the lines as read (one scan's, with
// that scan's transformation), then the packed records of their points.
struct TextBatch {
    std::vector<char> text;        // the lines, each ended by a NUL
    std::vector<uint32_t> starts;  // where each line begins in `text`
    JexMathTransformation transformation;
    bool transforms = false;
    uint64_t consumed = 0;  // bytes of the stream consumed once the batch was read
    std::vector<uint8_t> records;
    uint32_t count = 0;  // records made
    std::vector<double> x, y, z;
    HRESULT conversion = S_OK;
};

}  // namespace

// Lines are read and sorted out on one thread, batch by batch (a batch never spans two PTX scans);
// their numbers are parsed, transformed and packed on every thread; the batches are filled and
// appended in file order on one thread again.
HRESULT ZubPCASCIIImporter::ReadPoints(ZubPCInputStream& stream, ZubPCInputBuffer& buffer,
                                       ZubPCImportObserver* observer, const Record& record) {
    const uint64_t budgetPoints = std::max<uint64_t>(1, GetMaxImporterBytes() / record.Size());
    const uint64_t capacity = std::min<uint64_t>(budgetPoints, std::numeric_limits<uint32_t>::max());
    std::vector<std::string> names{"DEF_POSITION", "DEF_COLOR"};
    if (record.intensity) names.emplace_back("Intensity");
    if (observer) observer->Update(0);
    PointLines lines(stream, m_analyser, m_mode);
    HRESULT hr = lines.DropHeader();
    if (FAILED(hr)) return hr;
    if (!Readable(record.layout)) return ZUBPCIMPORTER_E_BAD_SCAN_LAYOUT;
    // Each PTX scan starts again from the transformation the options gave the file.
    const JexMathTransformation base = GetTransformation();
    const bool baseApplies = TransformationApplies();
    uint64_t scan = 0, reported = 0;
    int r = hr == S_FALSE ? 0 : 1;
    bool pending = false;  // a line read but not yet taken: the first of the next scan
    auto read = [&](TextBatch& b) -> HRESULT {
        b.text.clear();
        b.starts.clear();
        while (b.starts.size() < capacity) {
            if (!pending) {
                if (r != 1 || (r = lines.Next()) != 1) break;
                pending = true;
            }
            if (IsPTX() && lines.ScanCount() != scan) {
                if (!b.starts.empty()) break;  // the new scan starts the next batch
                scan = lines.ScanCount();
                const bool pose = !lines.Pose().IsIdentity();
                SetTransformation(base, baseApplies || pose);
                if (pose) Compose(lines.Pose());
            }
            const char* fields = lines.Fields();
            b.starts.push_back(static_cast<uint32_t>(b.text.size()));
            b.text.insert(b.text.end(), fields, fields + std::strlen(fields) + 1);
            pending = false;
        }
        // A stream failure drops the unfinished batch, as it ends the file.
        if (r < 0 || b.starts.empty()) return S_FALSE;
        b.transformation = GetTransformation();
        b.transforms = TransformationApplies();
        b.consumed = lines.Consumed();
        return S_OK;
    };
    auto parse = [&](TextBatch& b) {
        const size_t n = b.starts.size();
        b.x.resize(n);
        b.y.resize(n);
        b.z.resize(n);
        b.records.resize(n * record.Size());
        b.count = 0;
        b.conversion = S_OK;
        const uint64_t positionBytes = record.doublePrecision ? 24 : 12;
        for (size_t i = 0; i < n; ++i) {
            TextPoint pt;
            ParsePoint(b.text.data() + b.starts[i], record.layout, IsPTX(), pt);
            if (IsPTX() && IsZero(pt)) continue;  // a missing point of the scan grid
            b.x[b.count] = pt.xyz[0];
            b.y[b.count] = pt.xyz[1];
            b.z[b.count] = pt.xyz[2];
            zubpc::RecordCursor w(b.records.data() + b.count * record.Size() + positionBytes);
            if (pt.hasColor) {
                w.Bytes(pt.rgb, 3);
                w.U8(255);
            } else {
                w.Bytes(record.color, 4);
            }
            if (record.intensity) IsPTX() ? w.F32(pt.realIntensity) : w.I32(pt.integerIntensity);
            ++b.count;
        }
        TransformPoints(b.x.data(), b.y.data(), b.z.data(), b.count, b.transformation, b.transforms, b.conversion);
        for (uint32_t i = 0; i < b.count; ++i) {
            zubpc::RecordCursor w(b.records.data() + i * record.Size());
            if (record.doublePrecision) {
                w.F64(b.x[i]);
                w.F64(b.y[i]);
                w.F64(b.z[i]);
            } else {
                w.F32(zubpc::NarrowToFloat(b.x[i]));
                w.F32(zubpc::NarrowToFloat(b.y[i]));
                w.F32(zubpc::NarrowToFloat(b.z[i]));
            }
        }
    };
    auto deliver = [&](TextBatch& b) -> HRESULT {
        // No unconverted point is appended.
        NoteConversionStatus(b.conversion);
        ZUB_RETURN_IF_FAILED(GetConversionStatus());
        if (b.count) {
            ZUB_RETURN_IF_FAILED(buffer.Fill(reinterpret_cast<const char*>(b.records.data()), names, b.count));
            ZUB_RETURN_IF_FAILED(buffer.Append());
        }
        if (observer) observer->Update(b.consumed - reported);
        reported = b.consumed;
        if (observer && MayAskForCancel() && observer->GetInterruption()) return ZUBPCIMPORTER_E_ABORT;
        return S_OK;
    };
    // A few more batches than threads are in flight, within 32 MiB unless one batch alone is larger.
    const uint64_t batchBytes = std::max<uint64_t>(1, capacity * (record.Size() + 64));
    const uint64_t concurrency = static_cast<uint64_t>(tbb::this_task_arena::max_concurrency());
    const size_t tokens = static_cast<size_t>(std::clamp<uint64_t>((32ull << 20) / batchBytes, 1, concurrency + 2));
    hr = zub::BatchPipeline<TextBatch>::Run(tokens, read, parse, deliver);
    if (hr == E_OUTOFMEMORY) hr = ZUBPCIMPORTER_E_OUTOFMEMORY;
    ZUB_RETURN_IF_FAILED(hr);
    if (r < 0) return ZUBPCIMPORTER_E_READ_FAIL;
    if (observer) observer->Update(lines.Consumed() - reported);
    return S_OK;
}

// ---- box, count and previews ----

HRESULT ZubPCASCIIImporter::GetStreamBoundingBox(ZubPCInputStream* stream, JexMathBox& box, int limit) {
    if (!stream) return ZUBPCIMPORTER_E_NO_INPUT_STREAM;
    NumericLocaleGuard locale;
    ZUB_RETURN_IF_FAILED(m_analyser.Analyse(*stream, static_cast<int>(m_mode)));
    PointLines lines(*stream, m_analyser, m_mode);
    box.SetEmpty();
    const HRESULT dropped = lines.DropHeader();
    if (FAILED(dropped)) return dropped;
    const uint32_t layout = ReadingLayout(m_analyser.GetLayout());
    uint64_t seen = 0;
    int r = dropped == S_FALSE ? 0 : 1;
    while (r == 1 && (limit <= 0 || seen < static_cast<uint64_t>(limit)) && (r = lines.Next()) == 1) {
        ++seen;
        TextPoint pt;
        ParsePoint(lines.Fields(), layout, IsPTX(), pt);
        if (IsPTX() && IsZero(pt)) continue;
        JexMathPoint p(pt.xyz);
        if (IsPTX()) p = lines.Pose().Apply(p);
        box.AddInside(p);
    }
    return r < 0 ? ZUBPCIMPORTER_E_READ_FAIL : S_OK;
}

HRESULT ZubPCASCIIImporter::GetPointCount(uint64_t& count) {
    count = 0;
    for (ZubPCInputStream* s : GetInputStreams()) {
        if (!s) continue;
        if (FAILED(s->Open())) return ZUBPCIMPORTER_E_OPEN_FAIL;
        const HRESULT analysed = m_analyser.Analyse(*s, static_cast<int>(m_mode));
        if (FAILED(analysed)) {
            s->Close();
            return analysed;
        }
        PointLines lines(*s, m_analyser, m_mode);
        if (lines.DropHeader() == S_OK)
            while (lines.Next() == 1) ++count;
        s->Close();
    }
    return count == 0 ? S_FALSE : S_OK;
}

HRESULT ZubPCASCIIImporter::Preview(ZubPCInputStream* stream, uint64_t& pointCount, uint64_t& scanCount,
                                    bool& hasImages, JexMathBox& box, ZubPCImportObserver* observer, int limit) {
    pointCount = 0;
    scanCount = 1;
    hasImages = false;
    if (!stream || FAILED(stream->Open())) return ZUBPCIMPORTER_E_OPEN_FAIL;
    if (observer && observer->GetInterruption()) return ZUBPCIMPORTER_E_ABORT;
    NumericLocaleGuard locale;
    ZUB_RETURN_IF_FAILED(m_analyser.Analyse(*stream, static_cast<int>(m_mode)));
    if (observer) observer->Update(0);
    PointLines lines(*stream, m_analyser, m_mode);
    const HRESULT dropped = lines.DropHeader();
    if (FAILED(dropped)) return dropped;
    const uint32_t layout = ReadingLayout(m_analyser.GetLayout());
    const uint64_t boxLimit = static_cast<uint64_t>(static_cast<int64_t>(limit));  // negative: every point
    JexMathBox found;
    uint64_t reported = 0;
    int r = dropped == S_FALSE ? 0 : 1;
    while (r == 1) {
        if (observer && observer->GetInterruption()) return ZUBPCIMPORTER_E_ABORT;
        if ((r = lines.Next()) != 1) break;
        TextPoint pt;
        ParsePoint(lines.Fields(), layout, IsPTX(), pt);
        if (IsPTX() && IsZero(pt)) continue;
        if (pointCount <= boxLimit) found.AddInside(IsPTX() ? lines.Pose().Apply(JexMathPoint(pt.xyz)) : JexMathPoint(pt.xyz));
        if (++pointCount % 1000000 == 0 && observer) {
            observer->Update(lines.Consumed() - reported);
            reported = lines.Consumed();
        }
    }
    if (observer) observer->Update(lines.Consumed() - reported);
    box = found;
    if (IsPTX()) scanCount = std::max<uint64_t>(1, lines.ScanCount());
    return r < 0 ? ZUBPCIMPORTER_E_READ_FAIL : S_OK;
}

HRESULT ZubPCASCIIImporter::Preview(JexMathPoint (&points)[5]) {
    if (GetInputStreams().empty()) return ZubPCImporter::Preview(points);
    for (JexMathPoint& p : points) p = JexMathPoint();
    ZubPCInputStream* stream = GetInputStreams().front();
    if (!stream) return ZUBPCIMPORTER_E_NO_INPUT_STREAM;
    ZUB_RETURN_IF_FAILED(stream->Open());
    NumericLocaleGuard locale;
    HRESULT hr = m_analyser.Analyse(*stream, static_cast<int>(m_mode));
    if (FAILED(hr)) {
        stream->Close();
        return hr;
    }
    PointLines lines(*stream, m_analyser, m_mode);
    const uint32_t layout = ReadingLayout(m_analyser.GetLayout());
    unsigned taken = 0;
    hr = lines.DropHeader();
    if (hr == S_OK) {
        while (taken < 5 && lines.Next() == 1) {
            TextPoint pt;
            ParsePoint(lines.Fields(), layout, IsPTX(), pt);
            if (IsPTX() && IsZero(pt)) continue;
            points[taken++] = JexMathPoint(pt.xyz);
        }
    }
    hr = taken == 5 ? S_OK : ZUBPCIMPORTER_E_READ_FAIL;
    const HRESULT closed = stream->Close();
    return FAILED(closed) ? closed : hr;
}

ZubPCImporter* fctCreateZubPCASCIIImporter() { return new (std::nothrow) ZubPCASCIIImporter(ZubPCFileAnalyser::ASC); }
