// The LAS and LAZ importer against the shared fixtures and against small files written here:
// columns by point format, record values checked against the file's own bytes, colours,
// options, batches, CRS, counts, previews and damaged files.
#include "importers/las_importer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/input_buffer.h"
#include "cloud/point_cloud.h"
#include "core/byte_io.h"
#include "core/data_repository.h"
#include "core/local_storage.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/streams.h"
#include "formats/las/las_file.h"
#include "formats/las/las_header.h"
#include "formats/las/laz_chunk_decoder.h"
#include "host/component.h"
#include "host/record.h"
#include "importer_test_support.h"
#include "importers/importer_factory.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// A cloud that keeps every batch, with an optional byte budget, read back column by column.

using importertest::CapturingImpl;
using importertest::OpenStream;

class LasCloud {
public:
    explicit LasCloud(uint64_t budget = 0) {
        EXPECT_TRUE(SUCCEEDED(impl.AttachDataRepository(
            std::make_shared<ZubPCLocalDataRepository>(JexUnicodeString(repo.path().string()), false))));
        if (budget) impl.GetSettings().SetMaxImporterBytes(budget);
        EXPECT_EQ(impl.CreateInputBuffer(buffer), S_OK);
    }
    ~LasCloud() {
        if (buffer) impl.ReleaseInputBuffer(buffer, nullptr);
    }
    HRESULT Import(ZubPCImporter& importer, ZubPCImportObserver* observer = nullptr) {
        return importer.Import(&impl, buffer, observer, nullptr);
    }

    const ZubPCMetaDataInfo& Layout() const { return impl.GetMetaDataInfo(); }
    size_t RecordSize() const { return Layout().GetTotalMetaDataSize(); }
    std::vector<std::string> Columns() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < Layout().GetMetaDataCount(); ++i) out.emplace_back(Layout().GetMetaDataName(i));
        return out;
    }
    // Every record appended, in order.
    std::vector<char> Records() const {
        std::vector<char> out;
        for (const auto& b : impl.batches) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    size_t PointCount() const { return RecordSize() ? Records().size() / RecordSize() : 0; }
    // The bytes of one column of one record.
    Bytes Column(const std::vector<char>& records, size_t point, const char* name) const {
        const char* at = records.data() + point * RecordSize() + Layout().GetMetaDataOffset(name);
        return Bytes(at, at + Layout().GetMetaDataSize(name));
    }
    void Position(const std::vector<char>& records, size_t point, double (&xyz)[3]) const {
        const Bytes b = Column(records, point, "DEF_POSITION");
        zubpc::ByteReader r(b.data(), b.size());
        for (double& v : xyz) {
            if (b.size() == 24) {
                r.F64(v);
            } else {
                float f = 0;
                r.F32(f);
                v = f;
            }
        }
    }

    zubtest::TempDir repo;
    CapturingImpl impl;
    ZubPCInputBuffer* buffer = nullptr;
};

std::unique_ptr<ZubPCLASImporter> Over(const std::vector<fs::path>& paths) {
    auto importer = std::make_unique<ZubPCLASImporter>();
    for (const fs::path& p : paths) importer->AddInputStream(OpenStream(p));
    return importer;
}
std::unique_ptr<ZubPCLASImporter> Over(const fs::path& path) { return Over(std::vector<fs::path>{path}); }

// A translation by d along every axis.
JexMathTransformation Shift(double d) {
    const double values[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, d, d, d, 1};
    return JexMathTransformation(values);
}

fs::path Fixture(const std::string& name) { return zubtest::FixturePath("las/" + name); }

Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteAll(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------------------------
// The file's own bytes, read here without the LAS library, as the reference for every value.

uint64_t Le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}
double LeF64(const uint8_t* p) {
    const uint64_t bits = Le(p, 8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

struct RawLas {
    explicit RawLas(const fs::path& path) : bytes(ReadAll(path)) {
        const uint8_t* h = bytes.data();
        minor = h[25];
        headerSize = static_cast<uint32_t>(Le(h + 94, 2));
        pointOffset = Le(h + 96, 4);
        format = h[104] & 0x3F;
        recordLength = static_cast<uint32_t>(Le(h + 105, 2));
        points = Le(h + 107, 4);
        if (points == 0 && minor >= 4) points = Le(h + 247, 8);
        for (int a = 0; a < 3; ++a) {
            scale[a] = LeF64(h + 131 + 8 * a);
            offset[a] = LeF64(h + 155 + 8 * a);
            max[a] = LeF64(h + 179 + 16 * a);
            min[a] = LeF64(h + 187 + 16 * a);
        }
        const uint32_t standard = minor >= 4 ? 375 : minor == 3 ? 235 : 227;
        userData = headerSize > standard;
    }
    const uint8_t* Record(uint64_t i) const { return bytes.data() + pointOffset + i * recordLength; }
    double Coordinate(uint64_t i, int axis) const {
        return static_cast<int32_t>(Le(Record(i) + 4 * axis, 4)) * scale[axis] + offset[axis];
    }
    bool Extended() const { return format >= 6; }

    Bytes bytes;
    uint8_t minor = 0, format = 0;
    uint32_t headerSize = 0, recordLength = 0;
    uint64_t pointOffset = 0, points = 0;
    double scale[3] = {}, offset[3] = {}, min[3] = {}, max[3] = {};
    bool userData = false;
};

bool HasRgb(uint8_t f) { return f == 2 || f == 3 || f == 5 || f == 7 || f == 8 || f == 10; }
bool HasGps(uint8_t f) { return f != 0 && f != 2; }
bool HasWave(uint8_t f) { return f == 4 || f == 5 || f == 9 || f == 10; }
bool HasNir(uint8_t f) { return f == 8 || f == 10; }
uint32_t RgbOffset(uint8_t f) { return f >= 6 ? 30 : f == 2 ? 20 : 28; }
uint32_t WaveOffset(uint8_t f) {
    switch (f) {
        case 4: return 28;
        case 5: return 34;
        case 9: return 30;
        default: return 38;
    }
}

// The columns a point format gives, with their sizes, in record order.
std::vector<std::pair<std::string, uint32_t>> ExpectedColumns(uint8_t f, bool userData, bool doublePrecision = false) {
    std::vector<std::pair<std::string, uint32_t>> c = {{"DEF_POSITION", doublePrecision ? 24u : 12u},
                                                       {"DEF_COLOR", 4},
                                                       {"Intensity", 2},
                                                       {"Return_Number", 1},
                                                       {"Number_of_Returns", 1},
                                                       {"Classification", 1},
                                                       {"Point_Source_ID", 2},
                                                       {"Scan_Direction_Flag", 1},
                                                       {"Edge_of_Flight_Line", 1}};
    if (userData) c.push_back({"User_Data", 1});
    if (f < 6) c.push_back({"Scan_Angle_Rank", 1});
    if (f >= 6) {
        c.push_back({"Classification_Flags", 1});
        c.push_back({"Scanner_Channel", 1});
        c.push_back({"Scan_Angle", 2});
    }
    if (HasGps(f)) c.push_back({"GPS_Time", 8});
    if (HasWave(f)) {
        for (const char* n : {"Wave_Packet_Index"}) c.push_back({n, 1});
        c.push_back({"Wave_Packet_Offset", 8});
        c.push_back({"Wave_Packet_Size", 4});
        for (const char* n : {"Wave_Packet_Location", "Xt", "Yt", "Zt"}) c.push_back({n, 4});
    }
    if (HasNir(f)) c.push_back({"NIR", 2});
    return c;
}

Bytes Slice(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// The bytes a column must hold for one file record, taken straight from the record.
Bytes ExpectedValue(const std::string& name, const uint8_t* r, uint8_t f) {
    const bool ext = f >= 6;
    if (name == "Intensity") return Slice(r + 12, 2);
    if (name == "Return_Number") return {static_cast<uint8_t>(ext ? r[14] & 15 : r[14] & 7)};
    if (name == "Number_of_Returns") return {static_cast<uint8_t>(ext ? r[14] >> 4 : (r[14] >> 3) & 7)};
    if (name == "Classification") return {static_cast<uint8_t>(ext ? r[16] : r[15] & 31)};
    if (name == "Point_Source_ID") return Slice(r + (ext ? 20 : 18), 2);
    if (name == "Scan_Direction_Flag") return {static_cast<uint8_t>((r[ext ? 15 : 14] >> 6) & 1)};
    if (name == "Edge_of_Flight_Line") return {static_cast<uint8_t>(r[ext ? 15 : 14] >> 7)};
    if (name == "User_Data") return {r[17]};
    if (name == "Scan_Angle_Rank") return {r[16]};
    if (name == "Classification_Flags") return {static_cast<uint8_t>(r[15] & 15)};
    if (name == "Scanner_Channel") return {static_cast<uint8_t>((r[15] >> 4) & 3)};
    if (name == "Scan_Angle") return Slice(r + 18, 2);
    if (name == "GPS_Time") return Slice(r + (ext ? 22 : 20), 8);
    const uint8_t* w = r + WaveOffset(f);
    if (name == "Wave_Packet_Index") return {w[0]};
    if (name == "Wave_Packet_Offset") return Slice(w + 1, 8);
    if (name == "Wave_Packet_Size") return Slice(w + 9, 4);
    if (name == "Wave_Packet_Location") return Slice(w + 13, 4);
    if (name == "Xt") return Slice(w + 17, 4);
    if (name == "Yt") return Slice(w + 21, 4);
    if (name == "Zt") return Slice(w + 25, 4);
    if (name == "NIR") return Slice(r + 36, 2);
    ADD_FAILURE() << "no expectation for " << name;
    return {};
}

uint8_t Channel(uint16_t v) { return static_cast<uint8_t>(v > 255 ? v >> 8 : v); }

Bytes ExpectedColor(const uint8_t* r, uint8_t f) {
    if (HasRgb(f)) {
        const uint8_t* c = r + RgbOffset(f);
        return {Channel(static_cast<uint16_t>(Le(c, 2))), Channel(static_cast<uint16_t>(Le(c + 2, 2))),
                Channel(static_cast<uint16_t>(Le(c + 4, 2))), 255};
    }
    return {r[12], r[12], r[12], 255};
}

// Every column of every imported record against the file's bytes.
void ExpectRecordsMatchFile(const LasCloud& cloud, const RawLas& raw) {
    const std::vector<char> records = cloud.Records();
    ASSERT_EQ(cloud.PointCount(), raw.points);
    const auto columns = ExpectedColumns(raw.format, raw.userData);
    for (uint64_t i = 0; i < raw.points; ++i) {
        const uint8_t* r = raw.Record(i);
        double xyz[3];
        cloud.Position(records, i, xyz);
        for (int a = 0; a < 3; ++a)
            ASSERT_EQ(xyz[a], static_cast<double>(static_cast<float>(raw.Coordinate(i, a)))) << i;
        ASSERT_EQ(cloud.Column(records, i, "DEF_COLOR"), ExpectedColor(r, raw.format)) << i;
        for (size_t c = 2; c < columns.size(); ++c)
            ASSERT_EQ(cloud.Column(records, i, columns[c].first.c_str()),
                      ExpectedValue(columns[c].first, r, raw.format))
                << columns[c].first << " of point " << i;
    }
}

void ExpectColumns(const LasCloud& cloud, const std::vector<std::pair<std::string, uint32_t>>& expected) {
    std::vector<std::string> names;
    size_t size = 0;
    for (const auto& [name, bytes] : expected) {
        names.push_back(name);
        size += bytes;
        EXPECT_EQ(cloud.Layout().GetMetaDataSize(name.c_str()), bytes) << name;
    }
    EXPECT_EQ(cloud.Columns(), names);
    EXPECT_EQ(cloud.RecordSize(), size);
}

// ---------------------------------------------------------------------------------------------
// Every uncompressed fixture: columns, every value, progress, count, box and preview.

struct LasFixture {
    const char* name;
    uint8_t format;
    uint64_t points;
};

class LasFixtures : public ::testing::TestWithParam<LasFixture> {};

TEST_P(LasFixtures, ImportsEveryRecordWithTheColumnsOfItsFormat) {
    const LasFixture& c = GetParam();
    const RawLas raw(Fixture(c.name));
    ASSERT_EQ(raw.format, c.format);
    ASSERT_EQ(raw.points, c.points);
    auto importer = Over(Fixture(c.name));
    LasCloud cloud;
    ZubPCImportObserver observer;
    ASSERT_EQ(cloud.Import(*importer, &observer), S_OK);
    if (c.points == 0) {
        EXPECT_TRUE(cloud.impl.batches.empty());
    } else {
        ExpectColumns(cloud, ExpectedColumns(c.format, raw.userData));
        ExpectRecordsMatchFile(cloud, raw);
    }
    // The sizing pass counts the point records; the reader reports them all.
    EXPECT_EQ(observer.GetTotal(), c.points * raw.recordLength);
    EXPECT_EQ(observer.GetProgress(), c.points * raw.recordLength);
    EXPECT_TRUE(observer.GetAllErrors().empty());

    uint64_t count = 7;
    EXPECT_EQ(importer->GetPointCount(count), c.points ? S_OK : S_FALSE);
    EXPECT_EQ(count, c.points);

    uint64_t points = 0, scans = 0;
    bool images = true;
    JexMathBox box;
    EXPECT_EQ(importer->Preview(points, scans, images, box, nullptr, 0), S_OK);
    EXPECT_EQ(points, c.points);
    EXPECT_EQ(scans, 1u);
    EXPECT_FALSE(images);
    JexMathBox header;
    header.SetExtremities(raw.min[0], raw.max[0], raw.min[1], raw.max[1], raw.min[2], raw.max[2]);
    EXPECT_EQ(box.GetMin().x, header.GetMin().x);
    EXPECT_EQ(box.GetMax().z, header.GetMax().z);
    JexMathBox all;
    all.SetEmpty();
    EXPECT_EQ(importer->GetBoundingBox(all, 5), S_OK);
    EXPECT_EQ(all.GetMin().y, raw.min[1]);
    EXPECT_EQ(all.GetMax().x, raw.max[0]);
}

// The LAS 1.4 files whose legacy count is 0 (1_4_w_evlr, unregistered_extra_bytes) are counted,
// previewed and read by their 64-bit count.
INSTANTIATE_TEST_SUITE_P(
    All, LasFixtures,
    ::testing::Values(LasFixture{"100-points.las", 3, 100}, LasFixture{"1815.las", 1, 1247},
                      LasFixture{"1_4_w_evlr.las", 6, 1000}, LasFixture{"autzen_trim.las", 3, 110000},
                      LasFixture{"extrabytes.las", 3, 1065}, LasFixture{"no-points-1.3.las", 0, 0},
                      LasFixture{"point-color-time.las", 3, 1065}, LasFixture{"point-color.las", 2, 1065},
                      LasFixture{"point-time.las", 1, 1065}, LasFixture{"point10-1.0.las", 0, 1},
                      LasFixture{"point10.las", 0, 1065}, LasFixture{"rand1_6.las", 6, 50000},
                      LasFixture{"simple.las", 3, 1065}, LasFixture{"simple1_3.las", 4, 999},
                      LasFixture{"simple1_4.las", 7, 22600}, LasFixture{"test1_4.las", 6, 1000},
                      LasFixture{"test_epsg_4326.las", 3, 10}, LasFixture{"test_utm17.las", 3, 10},
                      LasFixture{"unregistered_extra_bytes.las", 6, 4},
                      LasFixture{"vegetation_1_3.las", 1, 10683}),
    [](const ::testing::TestParamInfo<LasFixture>& info) {
        std::string n = info.param.name;
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return n;
    });

// ---------------------------------------------------------------------------------------------
// Every LAZ fixture gives the cloud the same records as its LAS twin.

struct LazTwin {
    const char* laz;
    const char* las;
};

class LazTwins : public ::testing::TestWithParam<LazTwin> {};

TEST_P(LazTwins, GiveTheRecordsOfTheirLasTwin) {
    const LazTwin& c = GetParam();
    auto lazImporter = Over(Fixture(c.laz));
    auto lasImporter = Over(Fixture(c.las));
    LasCloud laz, las;
    ZubPCImportObserver observer;
    ASSERT_EQ(laz.Import(*lazImporter, &observer), S_OK);
    ASSERT_EQ(las.Import(*lasImporter), S_OK);
    EXPECT_EQ(laz.Columns(), las.Columns());
    EXPECT_EQ(laz.PointCount(), RawLas(Fixture(c.las)).points);
    EXPECT_TRUE(laz.Records() == las.Records());
    EXPECT_EQ(observer.GetProgress(), observer.GetTotal());
    uint64_t count = 0;
    lazImporter->GetPointCount(count);
    EXPECT_EQ(count, laz.PointCount());
}

INSTANTIATE_TEST_SUITE_P(
    All, LazTwins,
    ::testing::Values(LazTwin{"1815.laz", "1815.las"}, LazTwin{"1_4_w_evlr.laz", "1_4_w_evlr.las"},
                      LazTwin{"autzen_trim.laz", "autzen_trim.las"}, LazTwin{"extrabytes.laz", "extrabytes.las"},
                      LazTwin{"no-points-1.3.laz", "no-points-1.3.las"},
                      LazTwin{"point-color-time.las.laz", "point-color-time.las"},
                      LazTwin{"point-color.las.laz", "point-color.las"},
                      LazTwin{"point-time.las.laz", "point-time.las"},
                      LazTwin{"point-time-1.4.las.laz", "point-time.las"},
                      LazTwin{"point10-1.0.laz", "point10-1.0.las"}, LazTwin{"point10.las.laz", "point10.las"},
                      LazTwin{"simple.laz", "simple.las"}, LazTwin{"ch_rgb_f7.laz", "ch_rgb_f7.las"},
                      LazTwin{"ch_eb_f8.laz", "ch_eb_f8.las"}, LazTwin{"ch_wave_f10.laz", "ch_wave_f10.las"}),
    [](const ::testing::TestParamInfo<LazTwin>& info) {
        std::string n = info.param.laz;
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return n;
    });

// The chunked format 7 file holds the points of simple.las in another order, with RGB.
TEST(LasImporter, ChunkedFormat7FileHoldsThePointsOfItsFormat3Twin) {
    auto importer = Over(Fixture("simple.copc.laz"));
    LasCloud copc, las;
    ASSERT_EQ(copc.Import(*importer), S_OK);
    ExpectColumns(copc, ExpectedColumns(7, false));
    auto twin = Over(Fixture("simple.las"));
    ASSERT_EQ(las.Import(*twin), S_OK);
    ASSERT_EQ(copc.PointCount(), 1065u);
    auto positionsAndColours = [](const LasCloud& cloud) {
        std::multiset<Bytes> out;
        const std::vector<char> records = cloud.Records();
        for (size_t i = 0; i < cloud.PointCount(); ++i) {
            Bytes key = cloud.Column(records, i, "DEF_POSITION");
            const Bytes colour = cloud.Column(records, i, "DEF_COLOR");
            key.insert(key.end(), colour.begin(), colour.end());
            out.insert(key);
        }
        return out;
    };
    EXPECT_TRUE(positionsAndColours(copc) == positionsAndColours(las));
}

// ---------------------------------------------------------------------------------------------
// Small files written here, for the fields and options the fixtures do not cover.

struct LasWriter {
    uint8_t format = 0;
    uint8_t minor = 2;
    int64_t legacyCount = -1;  // -1: the number of records
    uint32_t userDataInHeader = 0;
    double min[3] = {0, 0, 0}, max[3] = {10, 10, 10};
    std::vector<Bytes> vlrs;
    std::vector<Bytes> records;

    uint32_t RecordLength() const {
        static constexpr uint16_t kLengths[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
        return kLengths[format];
    }
    // A zeroed record with the coordinates in hundredths and the intensity.
    Bytes& Add(int32_t x, int32_t y, int32_t z, uint16_t intensity = 0) {
        Bytes r(RecordLength(), 0);
        for (int a = 0; a < 3; ++a) Set(r, 4 * a, static_cast<uint32_t>(a == 0 ? x : a == 1 ? y : z), 4);
        Set(r, 12, intensity, 2);
        records.push_back(r);
        return records.back();
    }
    static void Set(Bytes& r, size_t at, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // A GeoKey directory with the given (key id, value) entries.
    void GeoKeys(const std::vector<std::pair<uint16_t, uint16_t>>& keys) {
        zubpc::ByteWriter w;
        for (uint16_t v : {1, 1, 0}) w.U16(v);
        w.U16(static_cast<uint16_t>(keys.size()));
        for (const auto& [id, value] : keys) {
            w.U16(id);
            w.U16(0);
            w.U16(1);
            w.U16(value);
        }
        zubpc::ByteWriter v;
        v.U16(0);
        char user[16] = "LASF_Projection";
        v.Bytes(user, 16);
        v.U16(34735);
        v.U16(static_cast<uint16_t>(w.size()));
        v.Zeros(32);
        v.Bytes(w.data().data(), w.size());
        vlrs.push_back(v.Take());
    }

    Bytes Build() const {
        const uint32_t standard = minor >= 4 ? 375 : 227;
        const uint32_t headerSize = standard + userDataInHeader;
        uint64_t vlrBytes = 0;
        for (const Bytes& v : vlrs) vlrBytes += v.size();
        zubpc::ByteWriter w;
        w.Bytes("LASF", 4);
        w.Zeros(4 + 16);
        w.U8(1);
        w.U8(minor);
        w.Zeros(64 + 4);
        w.U16(static_cast<uint16_t>(headerSize));
        w.U32(static_cast<uint32_t>(headerSize + vlrBytes));
        w.U32(static_cast<uint32_t>(vlrs.size()));
        w.U8(format);
        w.U16(static_cast<uint16_t>(RecordLength()));
        w.U32(static_cast<uint32_t>(legacyCount < 0 ? records.size() : legacyCount));
        w.Zeros(20);
        for (int a = 0; a < 3; ++a) w.F64(0.01);
        w.Zeros(24);
        for (int a = 0; a < 3; ++a) {
            w.F64(max[a]);
            w.F64(min[a]);
        }
        if (minor >= 4) {
            w.Zeros(8 + 8 + 4);
            w.U64(records.size());
            w.Zeros(15 * 8);
        }
        w.Zeros(userDataInHeader);
        for (const Bytes& v : vlrs) w.Bytes(v.data(), v.size());
        for (const Bytes& r : records) w.Bytes(r.data(), r.size());
        return w.Take();
    }
    fs::path Write(const zubtest::TempDir& dir, const std::string& name) const {
        WriteAll(dir / name, Build());
        return dir / name;
    }
};

// Point formats absent from the fixtures (5, 8, 9, 10) and header user data: columns and values
// against the written bytes.
TEST(LasImporter, WrittenFilesOfEveryPointFormatGiveTheirColumnsAndValues) {
    for (uint8_t format = 0; format <= 10; ++format) {
        SCOPED_TRACE(static_cast<int>(format));
        zubtest::TempDir dir;
        LasWriter las;
        las.format = format;
        las.minor = format >= 6 ? 4 : 2;
        las.userDataInHeader = format % 2 ? 6 : 0;  // odd formats carry user data in the header
        for (int i = 0; i < 5; ++i) {
            Bytes& r = las.Add(100 * i, 200 + i, 300, static_cast<uint16_t>(0x1200 + i));
            // Every byte after the coordinates differs, so a field read from a wrong offset shows.
            for (size_t b = 14; b < r.size(); ++b) r[b] = static_cast<uint8_t>(b * 7 + i * 13 + 1);
        }
        const fs::path path = las.Write(dir, "f.las");
        const RawLas raw(path);
        ASSERT_EQ(raw.userData, las.userDataInHeader != 0);
        auto importer = Over(path);
        LasCloud cloud;
        ASSERT_EQ(cloud.Import(*importer), S_OK);
        ExpectColumns(cloud, ExpectedColumns(format, raw.userData));
        ExpectRecordsMatchFile(cloud, raw);
    }
}

struct ColourCase {
    const char* name;
    uint8_t format;
    uint16_t rgb[3];
    uint16_t intensity;
    std::vector<unsigned char> defaultColor;  // empty: no option
    Bytes expected;
};

TEST(LasImporter, ColourComesFromRgbThenTheDefaultColourThenTheIntensity) {
    const ColourCase cases[] = {
        {"16-bit channels keep their high byte", 2, {65535, 256, 255}, 0, {}, {255, 1, 255, 255}},
        {"RGB wins over a default colour", 3, {65535, 256, 255}, 0, {1, 2, 3, 4}, {255, 1, 255, 255}},
        {"extended format with RGB", 7, {0x8000, 17, 0}, 0, {}, {0x80, 17, 0, 255}},
        {"grey from the intensity's low byte", 0, {}, 0x1234, {}, {0x34, 0x34, 0x34, 0xFF}},
        {"default colour without RGB", 1, {}, 0x1234, {9, 8, 7, 6, 5}, {9, 8, 7, 6}},
        {"a default colour too short is not used", 6, {}, 0x1234, {9, 8}, {0x34, 0x34, 0x34, 0xFF}},
    };
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.name);
        zubtest::TempDir dir;
        LasWriter las;
        las.format = c.format;
        las.minor = c.format >= 6 ? 4 : 2;
        Bytes& r = las.Add(1, 2, 3, c.intensity);
        if (HasRgb(c.format))
            for (int k = 0; k < 3; ++k) LasWriter::Set(r, RgbOffset(c.format) + 2 * k, c.rgb[k], 2);
        auto importer = Over(las.Write(dir, "c.las"));
        if (!c.defaultColor.empty()) importer->SetOption("DefaultColor", c.defaultColor);
        LasCloud cloud;
        ASSERT_EQ(cloud.Import(*importer), S_OK);
        EXPECT_EQ(cloud.Column(cloud.Records(), 0, "DEF_COLOR"), c.expected);
    }
}

// Five points of format 1 (legacy) or 6 (extended): the second withheld, the third exactly on the
// header's max x, the fourth a little beyond it, the fifth below min y.
LasWriter FilterFile(uint8_t format) {
    LasWriter las;
    las.format = format;
    las.minor = format >= 6 ? 4 : 2;
    las.Add(100, 100, 100, 1);
    Bytes& withheld = las.Add(200, 200, 200, 2);
    if (format >= 6) withheld[15] = 1 << 2;
    else withheld[15] = 1 << 7;
    las.Add(1000, 300, 300, 3);   // x = 10.00 = max x
    las.Add(1001, 300, 300, 4);   // x = 10.01
    las.Add(500, -1, 300, 5);     // y = -0.01 < min y
    return las;
}

std::vector<uint16_t> Intensities(const LasCloud& cloud) {
    std::vector<uint16_t> out;
    const std::vector<char> records = cloud.Records();
    for (size_t i = 0; i < cloud.PointCount(); ++i)
        out.push_back(static_cast<uint16_t>(Le(cloud.Column(records, i, "Intensity").data(), 2)));
    return out;
}

TEST(LasImporter, DiscardOptionsSkipWithheldPointsAndPointsOutsideTheHeaderBox) {
    struct Case {
        const char* name;
        bool withheld, outside;
        std::vector<uint16_t> kept;
    };
    const Case cases[] = {
        {"no filter", false, false, {1, 2, 3, 4, 5}},
        {"withheld", true, false, {1, 3, 4, 5}},
        {"outside the box (a bound is inside)", false, true, {1, 2, 3}},
        {"both", true, true, {1, 3}},
    };
    for (uint8_t format : {1, 6}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(format));
            zubtest::TempDir dir;
            auto importer = Over(FilterFile(format).Write(dir, "w.las"));
            importer->SetOption("DiscardWithheld", c.withheld);
            importer->SetOption("DiscardOutsideBB", c.outside);
            // The box test uses the file's coordinates: a transformation does not move points in.
            importer->SetOption("Transformation", Shift(-100));
            LasCloud cloud;
            ZubPCImportObserver observer;
            ASSERT_EQ(cloud.Import(*importer, &observer), S_OK);
            EXPECT_EQ(Intensities(cloud), c.kept);
            // Skipped points are neither written nor reported.
            EXPECT_EQ(observer.GetProgress(), c.kept.size() * FilterFile(format).RecordLength());
            double xyz[3];
            cloud.Position(cloud.Records(), 0, xyz);
            EXPECT_FLOAT_EQ(xyz[0], 1.0 - 100);
        }
    }
}

TEST(LasImporter, OptionsOfAnotherTypeAreIgnored) {
    zubtest::TempDir dir;
    auto importer = Over(FilterFile(1).Write(dir, "w.las"));
    importer->SetOption("DiscardWithheld", 1);
    importer->SetOption("DiscardOutsideBB", std::string("yes"));
    importer->SetOption("DoublePrecision", 1);
    importer->SetOption("discard metas", std::vector<std::string>{"GPS_Time"});
    LasCloud cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    EXPECT_EQ(cloud.PointCount(), 5u);
    ExpectColumns(cloud, ExpectedColumns(1, false));
    std::set<std::string> discarded{"kept"};
    EXPECT_FALSE(importer->GetOption("discard metas", discarded));
    EXPECT_EQ(discarded, std::set<std::string>{"kept"});
}

TEST(LasImporter, DiscardMetasLeavesNamedAttributesOut) {
    auto importer = Over(Fixture("point-time.las"));
    importer->SetOption("discard metas", std::set<std::string>{"GPS_Time", "Unknown"});
    std::set<std::string> discarded;
    EXPECT_TRUE(importer->GetOption("discard metas", discarded));
    EXPECT_EQ(discarded.size(), 2u);
    LasCloud cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    EXPECT_EQ(cloud.RecordSize(), 26u);
    EXPECT_FALSE(cloud.Layout().IsRegistered("GPS_Time"));
    EXPECT_EQ(cloud.PointCount(), 1065u);

    auto more = Over(Fixture("simple1_4.las"));
    more->SetOption("discard metas", std::set<std::string>{"Intensity", "Scan_Angle", "DEF_COLOR"});
    LasCloud other;
    ASSERT_EQ(other.Import(*more), S_OK);
    auto expected = ExpectedColumns(7, false);
    std::erase_if(expected, [](const auto& c) { return c.first == "Intensity" || c.first == "Scan_Angle"; });
    ExpectColumns(other, expected);  // the colour is not an attribute: it stays
}

TEST(LasImporter, DoublePrecisionKeepsTheScaledCoordinatesExactly) {
    auto importer = Over(Fixture("autzen_trim.las"));
    importer->SetOption("DoublePrecision", true);
    LasCloud cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    const RawLas raw(Fixture("autzen_trim.las"));
    ExpectColumns(cloud, ExpectedColumns(3, false, true));
    const std::vector<char> records = cloud.Records();
    for (uint64_t i : {uint64_t{0}, uint64_t{54321}, raw.points - 1}) {
        double xyz[3];
        cloud.Position(records, i, xyz);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(xyz[a], raw.Coordinate(i, a)) << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Batches.

TEST(LasImporter, BatchesHoldAsManyPointsAsTheByteBudgetHoldsFileRecords) {
    struct Case {
        const char* file;
        uint64_t budget;
        size_t batchPoints;
        uint64_t points;
    };
    // 34-byte records of format 3; a budget below one record still moves one point at a time;
    // a budget above the file gives one batch of the file's points; a LAS 1.4 file whose legacy
    // count is 0 is batched by its 64-bit count.
    const Case cases[] = {
        {"autzen_trim.las", 34 * 1000 + 33, 1000, 110000},
        {"autzen_trim.laz", 34 * 4096, 4096, 110000},
        {"100-points.las", 10, 1, 100},
        {"simple.las", uint64_t{1} << 30, 1065, 1065},
        {"1_4_w_evlr.laz", 30 * 300, 300, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const uint64_t points = c.points;
        auto importer = Over(Fixture(c.file));
        LasCloud cloud(c.budget);
        ZubPCImportObserver observer;
        ASSERT_EQ(cloud.Import(*importer, &observer), S_OK);
        ASSERT_EQ(cloud.impl.batches.size(), (points + c.batchPoints - 1) / c.batchPoints);
        for (size_t b = 0; b + 1 < cloud.impl.batches.size(); ++b)
            ASSERT_EQ(cloud.impl.batches[b].size(), c.batchPoints * cloud.RecordSize()) << b;
        EXPECT_EQ(cloud.PointCount(), points);
        EXPECT_EQ(observer.GetProgress(), observer.GetTotal());
    }
}

TEST(LasImporter, CancellationEndsTheReaderAfterABatchOnlyWhileRecording) {
    struct Case {
        JexRecord::Mode mode;
        HRESULT result;
        size_t batches;
    };
    const Case cases[] = {
        {JexRecord::Mode::Recording, ZUBPCIMPORTER_E_ABORT, 1},
        {JexRecord::Mode::Replaying, S_OK, 11},
        {JexRecord::Mode::None, S_OK, 11},
    };
    const JexRecord::Mode before = JexRecord::GetMainMode();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        JexRecord::SetMainMode(c.mode);
        auto importer = Over(Fixture("simple.las"));
        LasCloud cloud(34 * 100);
        ZubPCImportObserver observer;
        observer.ToggleInterruption();
        EXPECT_EQ(cloud.Import(*importer, &observer), c.result);
        EXPECT_EQ(cloud.impl.batches.size(), c.batches);
        if (FAILED(c.result)) {
            EXPECT_EQ(observer.GetErrors(importer->GetInputStreams()[0]->GetPath()),
                      std::vector<HRESULT>{c.result});
        }
    }
    JexRecord::SetMainMode(before);
}

// Files of different point formats in one import: the second registers a new column after the
// first one's batches and cancels the build.
TEST(LasImporter, ASecondFileWithNewColumnsCancelsTheBuild) {
    zubtest::TempDir dir;
    fs::copy_file(Fixture("point10.las"), dir / "a.las");
    fs::copy_file(Fixture("point-time.las"), dir / "b.las");
    auto importer = Over({dir / "a.las", dir / "b.las"});
    LasCloud cloud;
    ZubPCImportObserver observer;
    EXPECT_EQ(cloud.Import(*importer, &observer), ZUBPCIMPORTER_E_REGISTER_METADATA);
    EXPECT_EQ(cloud.impl.batches.size(), 1u);
    EXPECT_EQ(observer.GetErrors(JexUnicodeString((dir / "b.las").string())),
              std::vector<HRESULT>{ZUBPCIMPORTER_E_REGISTER_METADATA});
    EXPECT_EQ(cloud.buffer->Append(), ZUBPCINPUTBUFFER_E_BUILD_CANCELLED);
}

TEST(LasImporter, FilesOfOneFormatImportTogether) {
    zubtest::TempDir dir;
    fs::copy_file(Fixture("simple.laz"), dir / "a.laz");
    fs::copy_file(Fixture("100-points.las"), dir / "b.las");
    fs::copy_file(Fixture("simple.las"), dir / "c.LAS");  // sized by its bytes: the driver's test is case-sensitive
    auto importer = Over({dir / "a.laz", dir / "b.las", dir / "c.LAS"});
    LasCloud cloud;
    ZubPCImportObserver observer;
    ASSERT_EQ(cloud.Import(*importer, &observer), S_OK);
    EXPECT_EQ(cloud.PointCount(), 1065u + 100 + 1065);
    EXPECT_EQ(observer.GetTotal(), (1065u + 100) * 34 + fs::file_size(dir / "c.LAS"));
    EXPECT_EQ(observer.GetProgress(), (1065u + 100 + 1065) * 34);
    uint64_t count = 0;
    EXPECT_EQ(importer->GetPointCount(count), S_OK);
    EXPECT_EQ(count, 1065u + 100 + 1065);
}

// ---------------------------------------------------------------------------------------------
// CRS, unit, previews.

TEST(LasImporter, CrsIsTheProjectedCodeElseTheGeographicOne) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, uint16_t>> keys;
        bool directory;
        HRESULT result;
        const char* crs;
    };
    const Case cases[] = {
        {"geographic then projected", {{1024, 1}, {2048, 4326}, {3072, 32631}}, true, S_OK, "32631"},
        {"projected then geographic", {{3072, 32631}, {2048, 4326}}, true, S_OK, "32631"},
        {"geographic only", {{2048, 4326}, {4096, 5703}}, true, S_OK, "4326"},
        {"no CRS key", {{1024, 1}}, true, S_FALSE, ""},
        {"no directory", {}, false, S_FALSE, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zubtest::TempDir dir;
        LasWriter las;
        las.Add(1, 1, 1);
        if (c.directory) las.GeoKeys(c.keys);
        auto importer = Over(las.Write(dir, "g.las"));
        JexUnicodeString crs("stale");
        EXPECT_EQ(importer->GetCRS(crs), c.result);
        EXPECT_EQ(crs, JexUnicodeString(c.crs));
    }
    struct FixtureCrs {
        const char* file;
        const char* crs;
    };
    for (const FixtureCrs& f : {FixtureCrs{"test_utm17.las", "32617"}, FixtureCrs{"test_epsg_4326.las", "4326"},
                                FixtureCrs{"point10.las.laz", "26910"}, FixtureCrs{"simple.las", ""}}) {
        JexUnicodeString crs;
        EXPECT_EQ(Over(Fixture(f.file))->GetCRS(crs), *f.crs ? S_OK : S_FALSE) << f.file;
        EXPECT_EQ(crs, JexUnicodeString(f.crs)) << f.file;
    }
}

TEST(LasImporter, QueriesWithoutAUsableFirstStream) {
    ZubPCLASImporter none;
    JexUnicodeString crs("x"), unit("metre");
    EXPECT_EQ(none.GetCRS(crs), ZUBPCIMPORTER_E_NO_CRS);
    EXPECT_TRUE(crs.IsEmpty());
    EXPECT_EQ(none.GetUnit(unit), ZUBPCIMPORTER_E_NO_BASE_UNIT);
    EXPECT_EQ(unit, JexUnicodeString("metre"));
    uint64_t count = 5;
    EXPECT_EQ(none.GetPointCount(count), S_FALSE);
    EXPECT_EQ(count, 0u);
    JexMathPoint points[5] = {JexMathPoint(1, 1, 1)};
    EXPECT_EQ(none.Preview(points), ZUBPCIMPORTER_E_NO_PREVIEW);
    EXPECT_EQ(points[0].x, 0.0);

    ZubPCLASImporter nullFirst;
    nullFirst.AddInputStream(nullptr);
    nullFirst.AddInputStream(OpenStream(Fixture("simple.las")));
    EXPECT_EQ(nullFirst.GetCRS(crs), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
    EXPECT_EQ(nullFirst.Preview(points), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
    EXPECT_EQ(nullFirst.GetPointCount(count), S_OK);  // null entries add nothing
    EXPECT_EQ(count, 1065u);

    LasCloud cloud;
    EXPECT_EQ(nullFirst.Import(nullptr, cloud.buffer, nullptr), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
    EXPECT_EQ(nullFirst.Import(nullFirst.GetInputStreams()[1], nullptr, nullptr), ZUBPCIMPORTER_E_NO_INPUT_BUFFER);
    uint64_t points64 = 0, scans = 0;
    bool images = false;
    JexMathBox box;
    EXPECT_EQ(nullFirst.Preview(nullptr, points64, scans, images, box, nullptr, 0), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
    EXPECT_EQ(nullFirst.GetStreamBoundingBox(nullptr, box, 0), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
}

TEST(LasImporter, FivePointPreviewGivesTheFirstPointsUntransformed) {
    const RawLas raw(Fixture("simple.laz").parent_path() / "simple.las");
    auto importer = Over(Fixture("simple.laz"));
    importer->SetOption("Transformation", Shift(5));
    JexMathPoint points[5];
    ASSERT_EQ(importer->Preview(points), S_OK);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(points[i].x, raw.Coordinate(i, 0)) << i;
        EXPECT_EQ(points[i].z, raw.Coordinate(i, 2)) << i;
    }
    // A one-point file fills the first entry and leaves the others as they were.
    auto one = Over(Fixture("point10-1.0.laz"));
    JexMathPoint few[5] = {JexMathPoint(), JexMathPoint(7, 7, 7), JexMathPoint(7, 7, 7), JexMathPoint(7, 7, 7),
                           JexMathPoint(7, 7, 7)};
    ASSERT_EQ(one->Preview(few), S_OK);
    EXPECT_EQ(few[0].x, 1.0);
    EXPECT_EQ(few[0].y, 2.0);
    EXPECT_EQ(few[0].z, 3.0);
    EXPECT_EQ(few[1].x, 7.0);
    EXPECT_EQ(few[4].z, 7.0);
}

TEST(LasImporter, PreviewReportsProgressAndStopsWhenCancelled) {
    auto importer = Over({Fixture("simple.las"), Fixture("1_4_w_evlr.laz")});
    uint64_t points = 0, scans = 0;
    bool images = true;
    JexMathBox box;
    ZubPCImportObserver observer;
    ASSERT_EQ(importer->Preview(points, scans, images, box, &observer, 0), S_OK);
    EXPECT_EQ(points, 1065u + 1000);
    EXPECT_EQ(scans, 2u);
    EXPECT_FALSE(images);
    EXPECT_EQ(observer.GetTotal(), 1065u * 34 + 1000 * 30);
    EXPECT_EQ(observer.GetProgress(), observer.GetTotal());
    EXPECT_EQ(box.GetMin().x, RawLas(Fixture("simple.las")).min[0]);
    EXPECT_EQ(box.GetMax().x, RawLas(Fixture("1_4_w_evlr.las")).max[0]);

    // Cancelled: the one-stream preview answers before opening the file.
    auto one = Over(Fixture("simple.las"));
    ZubPCImportObserver cancelled;
    cancelled.ToggleInterruption();
    JexMathBox untouched;
    untouched.SetEmpty();
    EXPECT_EQ(one->Preview(one->GetInputStreams()[0], points, scans, images, untouched, &cancelled, 0),
              ZUBPCIMPORTER_E_ABORT);
    EXPECT_EQ(points, 0u);
    EXPECT_TRUE(untouched.IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Damaged and unreadable files.

TEST(LasImporter, DamagedFilesGiveClearErrors) {
    struct Case {
        const char* name;
        HRESULT import;  // the driver's answer
        size_t points;   // appended before the error (or all of them)
    };
    const Case cases[] = {
        {"bad_vlr_count.las", ZUBPCIMPORTER_E_OPEN_FAIL, 0},
        {"garbage_nVariableLength.las", ZUBPCIMPORTER_E_OPEN_FAIL, 0},
        {"gps-time-nan.las", S_OK, 1},
        {"no-points.las", S_OK, 0},
        {"zero-x-scale.las", ZUBPCIMPORTER_E_OPEN_FAIL, 0},
        {"nan-scale.las", ZUBPCIMPORTER_E_OPEN_FAIL, 0},
        // Damaged compressed points: the chunks before the damaged one are appended.
        {"laz-symbol-overflow-point10.laz", ZUBPCIMPORTER_E_READ_FAIL, 0},
        {"laz-symbol-overflow-point14.laz", ZUBPCIMPORTER_E_READ_FAIL, 273},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto importer = Over(zubtest::FixturePath(std::string("las-bad/") + c.name));
        LasCloud cloud;
        ZubPCImportObserver observer;
        EXPECT_EQ(cloud.Import(*importer, &observer), c.import);
        EXPECT_EQ(cloud.PointCount(), c.points);
        const JexUnicodeString path = importer->GetInputStreams()[0]->GetPath();
        if (FAILED(c.import)) {
            EXPECT_EQ(observer.GetErrors(path), std::vector<HRESULT>{c.import});
        }
        if (c.import == ZUBPCIMPORTER_E_OPEN_FAIL) {
            // The sizing pass refuses the file before any point is read.
            uint64_t count = 9;
            EXPECT_EQ(importer->GetPointCount(count), S_FALSE);
            EXPECT_EQ(count, 0u);
            JexMathBox box;
            EXPECT_EQ(importer->GetBoundingBox(box, 0), ZUBPCIMPORTER_E_OPEN_FAIL);
            JexUnicodeString crs;
            EXPECT_EQ(importer->GetCRS(crs), ZUBPCIMPORTER_E_OPEN_FAIL);
        }
    }
}

// Copies of a fixture cut short: the header refuses point records or a chunk table that the
// file cannot hold, before any point is read.
TEST(LasImporter, TruncatedFilesAreRefusedAtOpening) {
    struct Case {
        const char* source;
        uint64_t keep;  // bytes kept
    };
    const RawLas simple(Fixture("simple.las"));
    const Case cases[] = {
        {"simple.las", 100},
        {"simple.las", simple.pointOffset + 34 * 500 + 7},
        {"simple.laz", 6000},
        {"autzen_trim.laz", 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " cut at " + std::to_string(c.keep));
        zubtest::TempDir dir;
        Bytes bytes = ReadAll(Fixture(c.source));
        bytes.resize(c.keep);
        const std::string name = std::string("cut.") + (std::string(c.source).ends_with("laz") ? "laz" : "las");
        WriteAll(dir / name, bytes);
        auto importer = Over(dir / name);
        LasCloud cloud;
        ZubPCImportObserver observer;
        EXPECT_EQ(cloud.Import(*importer, &observer), ZUBPCIMPORTER_E_OPEN_FAIL);
        EXPECT_EQ(observer.GetErrors(JexUnicodeString((dir / name).string())),
                  std::vector<HRESULT>{ZUBPCIMPORTER_E_OPEN_FAIL});
        LasCloud quiet;
        EXPECT_EQ(quiet.Import(*importer), ZUBPCIMPORTER_E_OPEN_FAIL);
        EXPECT_TRUE(quiet.impl.batches.empty());
        JexMathPoint points[5];
        EXPECT_EQ(importer->Preview(points), ZUBPCIMPORTER_E_OPEN_FAIL);
    }
}

// A damaged chunk in the middle of a compressed file: the points before it reach the cloud, then
// the file fails with a read error instead of ending early as if whole.
TEST(LasImporter, ADamagedChunkEndsTheFileWithAReadError) {
    zubtest::TempDir dir;
    const fs::path file = dir / "damaged.laz";
    fs::copy_file(Fixture("simple.copc.laz"), file);
    uint64_t damagedFirstPoint = 0;
    {
        zublas::LasFile f;
        std::string error;
        ASSERT_TRUE(f.open(file.string(), error)) << error;
        LASheader h;
        ASSERT_TRUE(h.read(f, error)) << error;
        std::vector<zublas::LazChunk> chunks;
        ASSERT_TRUE(zublas::ReadLazChunks(f, h, h.get_number_of_point_records(), chunks, error)) << error;
        ASSERT_GT(chunks.size(), 10u);
        damagedFirstPoint = chunks[9].firstPoint;
        // The size of chunk 9's Z layer, after its raw first record and point count.
        Bytes bytes = ReadAll(file);
        LasWriter::Set(bytes, chunks[9].offset + h.point_data_record_length + 8, 0x7FFFFFFF, 4);
        WriteAll(file, bytes);
    }
    auto whole = Over(Fixture("simple.copc.laz"));
    LasCloud reference;
    ASSERT_EQ(reference.Import(*whole), S_OK);

    auto importer = Over(file);
    LasCloud cloud;
    ZubPCImportObserver observer;
    EXPECT_EQ(cloud.Import(*importer, &observer), ZUBPCIMPORTER_E_READ_FAIL);
    EXPECT_EQ(observer.GetErrors(JexUnicodeString(file.string())), std::vector<HRESULT>{ZUBPCIMPORTER_E_READ_FAIL});
    ASSERT_EQ(cloud.PointCount(), damagedFirstPoint);
    const std::vector<char> records = cloud.Records(), all = reference.Records();
    EXPECT_TRUE(std::equal(records.begin(), records.end(), all.begin()));
    EXPECT_EQ(observer.GetProgress(), damagedFirstPoint * 36);
}

TEST(LasImporter, FilesThatAreNotLasAreRefusedAndThePreviewGoesOn) {
    zubtest::TempDir dir;
    WriteAll(dir / "text.las", Bytes{'h', 'e', 'l', 'l', 'o'});
    WriteAll(dir / "empty.laz", Bytes{});
    fs::copy_file(Fixture("simple.las"), dir / "z.las");
    auto importer = Over({dir / "empty.laz", dir / "text.las", dir / "z.las"});
    uint64_t points = 0, scans = 0;
    bool images = false;
    JexMathBox box;
    ZubPCImportObserver observer;
    EXPECT_EQ(importer->Preview(points, scans, images, box, &observer, 0), ZUBPCIMPORTER_E_OPEN_FAIL);
    EXPECT_EQ(points, 1065u);
    EXPECT_EQ(scans, 1u);
    EXPECT_EQ(observer.GetErrors(JexUnicodeString((dir / "text.las").string())),
              std::vector<HRESULT>{ZUBPCIMPORTER_E_OPEN_FAIL});
    EXPECT_EQ(observer.GetErrors(JexUnicodeString((dir / "empty.laz").string())),
              std::vector<HRESULT>{ZUBPCIMPORTER_E_OPEN_FAIL});

    LasCloud cloud;
    ZubPCImportObserver importObserver;
    EXPECT_EQ(cloud.Import(*importer, &importObserver), ZUBPCIMPORTER_E_OPEN_FAIL);
    EXPECT_TRUE(cloud.impl.batches.empty());
    // Without an observer there is no sizing pass: the reader itself refuses the file.
    LasCloud quiet;
    EXPECT_EQ(quiet.Import(*importer), ZUBPCIMPORTER_E_OPEN_FAIL);
}

// ---------------------------------------------------------------------------------------------
// Registration and the file-name rule.

TEST(LasImporter, IsCreatedByNameAndChosenForLasAndLazFiles) {
    std::unique_ptr<ZubPCImporter> byName(static_cast<ZubPCImporter*>(JexCreateExternalObject("ZubPCLASImporter")));
    ASSERT_NE(byName, nullptr);
    EXPECT_NE(dynamic_cast<ZubPCLASImporter*>(byName.get()), nullptr);
    std::unique_ptr<ZubPCImporter> exported(fctCreateZubPCLASImporter());
    EXPECT_NE(dynamic_cast<ZubPCLASImporter*>(exported.get()), nullptr);
    JexUnicodeString name, extensions;
    EXPECT_EQ(exported->GetDescription(name, extensions), S_OK);
    EXPECT_EQ(name, JexUnicodeString("Lidar las importer"));
    EXPECT_EQ(extensions, JexUnicodeString("las;laz"));

    for (const char* file : {"a.las", "B.LAZ", "dir.x/scan.Las"}) {
        std::unique_ptr<ZubPCImporter> chosen(ZubPCImporter::CreateImporter(JexUnicodeString(file)));
        EXPECT_NE(dynamic_cast<ZubPCLASImporter*>(chosen.get()), nullptr) << file;
    }
    std::unique_ptr<ZubPCImporter> none(ZubPCImporter::CreateImporter(JexUnicodeString("a.las.bak")));
    EXPECT_EQ(dynamic_cast<ZubPCLASImporter*>(none.get()), nullptr);

    std::unique_ptr<ZubPCImporter> fromFile(
        ZubPCImporter::CreateImporterFromFile(JexUnicodeString(Fixture("simple.laz").string()), JexUnicodeString()));
    ASSERT_NE(dynamic_cast<ZubPCLASImporter*>(fromFile.get()), nullptr);
    uint64_t count = 0;
    EXPECT_EQ(fromFile->GetPointCount(count), S_OK);
    EXPECT_EQ(count, 1065u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// End to end: a fixture built into a cloud, and the repository reopened.

namespace {

TEST(LasImporterBuild, AFixtureIsBuiltIntoACloudThatReopensWithItsPointsAndBox) {
    for (const char* file : {"autzen_trim.laz", "test1_4.las"}) {
        SCOPED_TRACE(file);
        zubtest::TempDir repo;
        const RawLas raw(Fixture(std::string(file) == "autzen_trim.laz" ? "autzen_trim.las" : file));
        {
            ZubPointCloud cloud(0);
            ASSERT_TRUE(SUCCEEDED(cloud.AttachLocalDataRepository(JexUnicodeString(repo.path().string()))));
            cloud.GetSettings().SetSkipPointSize(true);
            auto importer = Over(Fixture(file));
            importer->SetOption("DoublePrecision", true);  // the box is compared exactly
            ZubPCImportObserver importObserver;
            ZubPCBuilderObserver builderObserver;
            ASSERT_EQ(cloud.Import(*importer, &importObserver, &builderObserver), S_OK);
            EXPECT_EQ(cloud.GetPointCount(), raw.points);
        }
        ZubPointCloud reopened(0);
        ASSERT_TRUE(SUCCEEDED(reopened.AttachLocalDataRepository(JexUnicodeString(repo.path().string()))));
        EXPECT_EQ(reopened.GetPointCount(), raw.points);
        // The columns of the point format, in their sizes.
        for (const auto& [name, size] : ExpectedColumns(raw.format, false, true))
            EXPECT_EQ(reopened.GetMetaDataSize(name.c_str()), size) << name;
        JexMathBox box;
        ASSERT_EQ(reopened.GetBoundingBox(box), S_OK);
        for (int a = 0; a < 3; ++a) {
            const double lo = a == 0 ? box.GetMin().x : a == 1 ? box.GetMin().y : box.GetMin().z;
            const double hi = a == 0 ? box.GetMax().x : a == 1 ? box.GetMax().y : box.GetMax().z;
            EXPECT_NEAR(lo, raw.min[a], 1e-6) << a;
            EXPECT_NEAR(hi, raw.max[a], 1e-6) << a;
        }
    }
}

}  // namespace
