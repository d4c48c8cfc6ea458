// Header values, point fields, seeking and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <cstring>
#include <fstream>
#include <set>

#include <sys/stat.h>

#include "formats/las/las_file.h"
#include "formats/las/laz_chunk_decoder.h"
#include "las_test_util.h"
#include "support/test_support.h"

namespace {

using lastest::CopyFixture;
using lastest::LittleEndian;
using lastest::Patch;
using lastest::ReadWholeFile;

struct Expected {
    const char* file;
    bool reads;  // false: the file must be refused with an error
    int versionMinor;
    int pointFormat;
    int64_t points;
};

// Every file of the fixture directories, with the header values its description gives.
const Expected kFiles[] = {
    {"las/point10-1.0.las", true, 0, 0, 1},
    {"las/point10-1.0.laz", true, 0, 0, 1},
    {"las/point10.las", true, 2, 0, 1065},
    {"las/point10.las.laz", true, 2, 0, 1065},
    {"las/point-time.las", true, 2, 1, 1065},
    {"las/point-time.las.laz", true, 2, 1, 1065},
    {"las/point-color.las", true, 2, 2, 1065},
    {"las/point-color.las.laz", true, 2, 2, 1065},
    {"las/point-color-time.las", true, 2, 3, 1065},
    {"las/point-color-time.las.laz", true, 2, 3, 1065},
    {"las/point-time-1.4.las.laz", true, 4, 1, 1065},
    {"las/1815.las", true, 2, 1, 1247},
    {"las/1815.laz", true, 2, 1, 1247},
    {"las/extrabytes.las", true, 2, 3, 1065},
    {"las/extrabytes.laz", true, 2, 3, 1065},
    {"las/no-points-1.3.las", true, 3, 0, 0},
    {"las/no-points-1.3.laz", true, 3, 0, 0},
    {"las/autzen_trim.las", true, 2, 3, 110000},
    {"las/autzen_trim.laz", true, 2, 3, 110000},
    {"las/simple.las", true, 2, 3, 1065},
    {"las/simple.laz", true, 2, 3, 1065},
    {"las/1_4_w_evlr.las", true, 4, 6, 1000},
    {"las/1_4_w_evlr.laz", true, 4, 6, 1000},
    {"las/simple.copc.laz", true, 4, 7, 1065},
    {"las/rand1_6.las", true, 4, 6, 50000},
    {"las/test1_4.las", true, 4, 6, 1000},
    {"las/simple1_4.las", true, 4, 7, 22600},
    {"las/simple1_3.las", true, 3, 4, 999},
    {"las/unregistered_extra_bytes.las", true, 4, 6, 4},
    {"las/vegetation_1_3.las", true, 3, 1, 10683},
    {"las/test_utm17.las", true, 2, 3, 10},
    {"las/test_epsg_4326.las", true, 2, 3, 10},
    {"las/100-points.las", true, 2, 3, 100},
    {"las/ch_rgb_f7.las", true, 4, 7, 1000},
    {"las/ch_rgb_f7.laz", true, 4, 7, 1000},
    {"las/ch_eb_f8.las", true, 4, 8, 1000},
    {"las/ch_eb_f8.laz", true, 4, 8, 1000},
    {"las/ch_wave_f10.las", true, 4, 10, 1000},
    {"las/ch_wave_f10.laz", true, 4, 10, 1000},
    {"las-bad/bad_vlr_count.las", false, 0, 0, 0},
    {"las-bad/garbage_nVariableLength.las", false, 0, 0, 0},
    {"las-bad/gps-time-nan.las", true, 2, 1, 1},
    {"las-bad/no-points.las", true, 2, 3, 0},
    {"las-bad/laz-symbol-overflow-point10.laz", false, 0, 0, 0},
    {"las-bad/laz-symbol-overflow-point14.laz", false, 0, 0, 0},
    {"las-bad/zero-x-scale.las", false, 0, 0, 0},
    {"las-bad/nan-scale.las", false, 0, 0, 0},
};

class LasFixtureTest : public ::testing::TestWithParam<Expected> {};

TEST_P(LasFixtureTest, ReadsWithTheExpectedHeaderOrFailsWithAnError) {
    const Expected& e = GetParam();
    auto r = ReadWholeFile(zubtest::FixturePath(e.file));
    if (!e.reads) {
        EXPECT_FALSE(r.opened && r.error.empty());
        EXPECT_FALSE(r.error.empty());
        return;
    }
    ASSERT_TRUE(r.opened) << r.error;
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.versionMinor, e.versionMinor);
    EXPECT_EQ(r.pointFormat, e.pointFormat);
    EXPECT_EQ(r.npoints, e.points);
    EXPECT_EQ(static_cast<int64_t>(r.records.size()), e.points * r.recordLength);
}

std::string FixtureName(const ::testing::TestParamInfo<Expected>& info) {
    std::string name = info.param.file;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LasFixtureTest, ::testing::ValuesIn(kFiles), FixtureName);

TEST(LasFixtureTable, CoversEveryFileOfTheFixtureDirectories) {
    std::set<std::string> listed;
    for (const auto& e : kFiles) listed.insert(e.file);
    for (const char* dir : {"las", "las-bad"})
        for (const auto& entry : std::filesystem::directory_iterator(zubtest::FixturePath(dir))) {
            std::string name = std::string(dir) + "/" + entry.path().filename().string();
            if (entry.path().extension() == ".md") continue;
            EXPECT_TRUE(listed.count(name)) << name << " has no expected values";
        }
}

class LazParallelTest : public ::testing::TestWithParam<Expected> {};

TEST_P(LazParallelTest, ParallelDecodeEqualsSerialDecode) {
    auto path = zubtest::FixturePath(GetParam().file);
    auto serial = ReadWholeFile(path, 1);
    ASSERT_TRUE(serial.opened && serial.error.empty()) << serial.error;
    for (unsigned threads : {0u, 2u, 3u}) {
        auto parallel = ReadWholeFile(path, threads);
        EXPECT_TRUE(parallel.error.empty()) << parallel.error;
        EXPECT_TRUE(parallel.records == serial.records) << threads << " threads";
    }
}

std::vector<Expected> CompressedFiles() {
    std::vector<Expected> out;
    for (const auto& e : kFiles)
        if (e.reads && std::string(e.file).ends_with(".laz")) out.push_back(e);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LazParallelTest, ::testing::ValuesIn(CompressedFiles()), FixtureName);

std::unique_ptr<LASreader> Open(const std::filesystem::path& path, std::string* error = nullptr) {
    LASreadOpener opener;
    opener.set_file_name(path.c_str());
    EXPECT_TRUE(opener.active());
    std::unique_ptr<LASreader> r(opener.open());
    EXPECT_FALSE(opener.active());
    if (error) *error = opener.get_error();
    return r;
}

TEST(LasReader, SeekReadsThePointOfThatIndexAcrossChunks) {
    auto whole = ReadWholeFile(zubtest::FixturePath("las/autzen_trim.las"));
    ASSERT_EQ(whole.npoints, 110000);
    for (const char* file : {"las/autzen_trim.laz", "las/autzen_trim.las"}) {
        auto r = Open(zubtest::FixturePath(file));
        ASSERT_TRUE(r);
        for (int64_t index : {109999, 0, 49999, 50000, 1, 50001, 99999, 100000, 77777}) {
            ASSERT_TRUE(r->seek(index));
            ASSERT_TRUE(r->read_point()) << r->get_error();
            EXPECT_EQ(r->p_count, index + 1);
            EXPECT_EQ(0, std::memcmp(r->point.record(), whole.records.data() + index * whole.recordLength,
                                     whole.recordLength))
                << file << " point " << index;
        }
        ASSERT_TRUE(r->seek(110000));
        EXPECT_FALSE(r->read_point());
        EXPECT_FALSE(r->has_error());
        EXPECT_FALSE(r->seek(110001));
    }
}

// Claimed points of an uncompressed file are read out of order, as the threads of an import read
// them, and give the records that a whole read gives; a compressed file is not read this way.
TEST(LasReader, ClaimedRecordsReadInAnyOrderEqualTheWholeRead) {
    auto whole = ReadWholeFile(zubtest::FixturePath("las/autzen_trim.las"));
    ASSERT_EQ(whole.npoints, 110000);
    auto r = Open(zubtest::FixturePath("las/autzen_trim.las"));
    ASSERT_TRUE(r && r->reads_directly());
    struct Claim {
        uint64_t first, count;
    };
    std::vector<Claim> claims;
    for (uint64_t first = 0, n; (n = r->claim_records(30840, first)) != 0;) claims.push_back({first, n});
    ASSERT_EQ(claims.size(), 4u);
    EXPECT_EQ(claims.back().first + claims.back().count, 110000u);
    EXPECT_EQ(r->p_count, 110000);
    uint64_t none = 7;
    EXPECT_EQ(r->claim_records(1, none), 0u);
    std::vector<uint8_t> records(whole.records.size());
    for (auto c = claims.rbegin(); c != claims.rend(); ++c)
        ASSERT_TRUE(r->read_claimed(c->first, c->count, records.data() + c->first * whole.recordLength));
    EXPECT_EQ(records, whole.records);
    EXPECT_FALSE(r->read_claimed(109999, 2, records.data()));  // beyond the last point

    auto laz = Open(zubtest::FixturePath("las/autzen_trim.laz"));
    ASSERT_TRUE(laz);
    EXPECT_FALSE(laz->reads_directly());
    uint64_t first = 0;
    EXPECT_EQ(laz->claim_records(10, first), 0u);
    EXPECT_FALSE(laz->read_claimed(0, 1, records.data()));
}

TEST(LasReader, GeoKeyDirectoryEntries) {
    struct Case {
        const char* file;
        uint16_t key;
        uint16_t value;
    };
    for (const Case& c : {Case{"las/test_utm17.las", 3072, 32617}, Case{"las/test_epsg_4326.las", 2048, 4326}}) {
        auto r = Open(zubtest::FixturePath(c.file));
        ASSERT_TRUE(r);
        ASSERT_NE(r->header.vlr_geo_keys, nullptr);
        bool found = false;
        for (int i = 0; i < r->header.vlr_geo_keys->number_of_keys; ++i) {
            const auto& e = r->header.vlr_geo_key_entries[i];
            if (e.key_id == c.key) {
                found = true;
                EXPECT_EQ(e.value_offset, c.value);
                EXPECT_EQ(e.tiff_tag_location, 0);
            }
        }
        EXPECT_TRUE(found) << c.file;
    }
    auto none = Open(zubtest::FixturePath("las/rand1_6.las"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->header.vlr_geo_keys, nullptr);
}

TEST(LasReader, ScaledCoordinatesAndFieldsOfTheFirstPoint) {
    auto r = Open(zubtest::FixturePath("las/simple1_3.las"));
    ASSERT_TRUE(r && r->read_point());
    const LASpoint& p = r->point;
    EXPECT_DOUBLE_EQ(p.get_x(), p.X * r->header.x_scale_factor + r->header.x_offset);
    EXPECT_NEAR(p.get_x(), -234935.841, 0.0005);
    EXPECT_NEAR(p.get_z(), 265.094, 0.0005);
    EXPECT_EQ(p.wavepacket.getIndex(), 1);
    EXPECT_EQ(p.wavepacket.getOffset(), 316u);
    EXPECT_EQ(p.wavepacket.getSize(), 256u);
    EXPECT_EQ(p.num_extra_bytes, 0u);

    auto ext = Open(zubtest::FixturePath("las/rand1_6.las"));
    ASSERT_TRUE(ext && ext->read_point());
    const LASpoint& q = ext->point;
    const uint8_t* rec = q.record();
    EXPECT_TRUE(q.is_extended_point_type());
    EXPECT_EQ(q.extended_return_number, rec[14] & 15);
    EXPECT_EQ(q.extended_number_of_returns, rec[14] >> 4);
    EXPECT_EQ(q.extended_scanner_channel, (rec[15] >> 4) & 3);
    EXPECT_EQ(q.extended_classification, rec[16]);
    EXPECT_EQ(q.extended_scan_angle, static_cast<int16_t>(rec[18] | (rec[19] << 8)));
    EXPECT_EQ(q.return_number, 7);  // 12 of 2: beyond three bits
    EXPECT_EQ(q.number_of_returns, 2);
}

TEST(LasReader, ExtraBytesAreSkippedByTheRecordLengthAndDescribed) {
    auto r = Open(zubtest::FixturePath("las/extrabytes.las"));
    ASSERT_TRUE(r && r->read_point());
    EXPECT_EQ(r->point.num_extra_bytes, 61u - 34u);
    ASSERT_EQ(r->header.number_attributes, 5u);
    EXPECT_EQ(r->header.attributes[0].name, "Colors");
    EXPECT_EQ(r->header.attributes[4].name, "Time");
    EXPECT_EQ(r->point.rgb[0], 68);

    auto u = Open(zubtest::FixturePath("las/unregistered_extra_bytes.las"));
    ASSERT_TRUE(u && u->read_point());
    EXPECT_EQ(u->point.num_extra_bytes, 4u);
    EXPECT_EQ(u->header.number_attributes, 0u);
}

TEST(LasReader, ExtendedRecordsAfterThePoints) {
    for (const char* file : {"las/1_4_w_evlr.las", "las/1_4_w_evlr.laz"}) {
        auto r = Open(zubtest::FixturePath(file));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->header.evlrs.size(), 1u) << file;
        EXPECT_STREQ(r->header.evlrs[0].user_id, "pylastest");
        EXPECT_EQ(r->header.evlrs[0].record_length_after_header, r->header.evlrs[0].data.size());
    }
}

TEST(LasReader, LegacyCountZeroOfVersion14UsesTheWideCount) {
    auto r = Open(zubtest::FixturePath("las/1_4_w_evlr.las"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.number_of_point_records, 0u);
    EXPECT_EQ(r->header.extended_number_of_point_records, 1000u);
    EXPECT_EQ(r->npoints, 1000);
    EXPECT_EQ(r->header.get_number_of_point_records(), 1000u);
}

TEST(LasReadOpener, MissingFileAndNoNameFailWithAMessage) {
    LASreadOpener opener;
    EXPECT_FALSE(opener.active());
    EXPECT_EQ(opener.open(), nullptr);
    opener.set_file_name("/nonexistent/file.las");
    EXPECT_TRUE(opener.active());
    EXPECT_EQ(opener.open(), nullptr);
    EXPECT_NE(opener.get_error().find("cannot open"), std::string::npos) << opener.get_error();
}

// Offsets in the public header block.
constexpr uint64_t kOffsetToPointData = 96;
constexpr uint64_t kVlrCount = 100;
constexpr uint64_t kRecordLength = 105;
constexpr uint64_t kLegacyCount = 107;
constexpr uint64_t kHeaderSize = 94;
constexpr uint64_t kEvlrStart = 235;
constexpr uint64_t kWideCount = 247;
constexpr uint64_t kScale = 131;   // x, y, z scale factors
constexpr uint64_t kOffset = 155;  // x, y, z offsets

struct Damage {
    const char* name;
    const char* fixture;
    uint64_t offset;
    uint64_t value;
    int bytes;
};

const Damage kDamages[] = {
    {"CountBeyondFile", "las/simple.las", kLegacyCount, 0xFFFFFFFF, 4},
    {"CountOneTooMany", "las/simple.las", kLegacyCount, 1066, 4},
    {"PointOffsetBeyondFile", "las/simple.las", kOffsetToPointData, 0x7FFFFFFF, 4},
    {"PointOffsetInsideHeader", "las/simple.las", kOffsetToPointData, 100, 4},
    {"VlrCountTooLarge", "las/simple.las", kVlrCount, 3, 4},
    {"VlrCountHuge", "las/simple.las", kVlrCount, 0xFFFFFFFF, 4},
    {"RecordLengthBelowFormat", "las/simple.las", kRecordLength, 20, 2},
    {"HeaderSizeBeyondFile", "las/point10-1.0.las", kHeaderSize, 0xFFFF, 2},
    {"HeaderSizeTooSmall", "las/simple.las", kHeaderSize, 100, 2},
    {"UnknownPointFormat", "las/simple.las", 104, 11, 1},
    {"WideCountBeyondFile", "las/1_4_w_evlr.las", kWideCount, 0x00FFFFFFFFFFFFFFull, 8},
    {"EvlrBeyondFile", "las/1_4_w_evlr.las", kEvlrStart, 0x0FFFFFFFFFull, 8},
    {"EvlrCountHuge", "las/1_4_w_evlr.las", kEvlrStart + 8, 0xFFFFFFFF, 4},
    {"LazCountBeyondChunks", "las/simple.laz", kLegacyCount, 5000000, 4},
    {"LazUnknownVersion", "las/simple.laz", 0, 0, 0},  // item version patched below
    {"LazChunkTableBeyondFile", "las/autzen_trim.laz", 0, 0x7FFFFFFFFFFFull, 8},
    {"LazChunkTableInsideData", "las/autzen_trim.laz", 0, 1, 8},
    {"LazChunkTableNegative", "las/point-color.las.laz", 0, 0x8000000000000000ull, 8},
    {"LayeredLayerSizeHuge", "las/1_4_w_evlr.laz", 0, 0xFFFFFFF0, 4},
    {"CompressedWithoutRecord", "las/simple.laz", 0, 0, 0},
    // Scale factors that are 0 or not finite, offsets that are not finite.
    {"YScaleInfinite", "las/simple.las", kScale + 8, 0x7FF0000000000000ull, 8},
    {"ZScaleZero", "las/simple.las", kScale + 16, 0, 8},
    {"XScaleMinusZero", "las/simple.laz", kScale, 0x8000000000000000ull, 8},
    {"XOffsetNaN", "las/simple.las", kOffset, 0x7FF8000000000000ull, 8},
    {"ZOffsetMinusInfinite", "las/1_4_w_evlr.laz", kOffset + 16, 0xFFF0000000000000ull, 8},
};

// The offset of the first chunk table position or layer size, found from the header.
uint64_t PointDataOffset(const std::filesystem::path& file) {
    auto r = Open(file);
    return r ? r->header.offset_to_point_data : 0;
}

class LasDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(LasDamageTest, DamagedFileGivesAClearError) {
    const Damage& d = GetParam();
    zubtest::TempDir dir;
    auto file = CopyFixture(d.fixture, dir.path());
    const std::string name = d.name;
    uint64_t offset = d.offset;
    if (name.starts_with("LazChunkTable")) offset = PointDataOffset(file);
    if (name == "LayeredLayerSizeHuge") offset = PointDataOffset(file) + 8 + 30 + 4 + 4;  // the Z layer
    if (name == "LazUnknownVersion" || name == "CompressedWithoutRecord") {
        auto r = Open(file);
        ASSERT_TRUE(r && r->header.compression);
        uint64_t pos = r->header.header_size;
        for (const auto& v : r->header.vlrs) {
            if (v.record_id == 22204) break;
            pos += 54 + v.record_length_after_header;
        }
        if (name == "CompressedWithoutRecord")
            Patch(file, pos + 18, LittleEndian(22205, 2));
        else
            Patch(file, pos + 54 + 34 + 4, LittleEndian(9, 2));  // version of the first item
    } else {
        Patch(file, offset, LittleEndian(d.value, d.bytes));
    }
    auto r = ReadWholeFile(file);
    EXPECT_FALSE(r.error.empty()) << "no error for " << name;
    if (r.opened) {
        EXPECT_LT(static_cast<int64_t>(r.records.size()), r.npoints * r.recordLength);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LasDamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LasDamage, GeoKeyCountBeyondItsRecordKeepsTheKeysThatAreThere) {
    zubtest::TempDir dir;
    auto file = CopyFixture("las/test_epsg_4326.las", dir.path());
    uint64_t pos;
    {
        auto r = Open(file);
        ASSERT_TRUE(r);
        pos = r->header.header_size;
        for (const auto& v : r->header.vlrs) {
            if (v.record_id == 34735) break;
            pos += 54 + v.record_length_after_header;
        }
    }
    Patch(file, pos + 54 + 6, LittleEndian(5000, 2));
    auto r = Open(file);
    ASSERT_TRUE(r);
    ASSERT_NE(r->header.vlr_geo_keys, nullptr);
    EXPECT_EQ(r->header.vlr_geo_keys->number_of_keys, 7);
}

// A chunk table moved into the middle of the data: the chunks it lists no longer fit.
TEST(LasDamage, ChunkTruncatedBeforeItsTableIsRefused) {
    zubtest::TempDir dir;
    auto file = CopyFixture("las/autzen_trim.laz", dir.path());
    uint64_t data = PointDataOffset(file);
    auto size = std::filesystem::file_size(file);
    std::vector<uint8_t> tail;
    {
        std::ifstream in(file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(data));
        uint8_t b[8];
        in.read(reinterpret_cast<char*>(b), 8);
        uint64_t table = 0;
        for (int i = 0; i < 8; ++i) table |= static_cast<uint64_t>(b[i]) << (8 * i);
        tail.resize(size - table);
        in.seekg(static_cast<std::streamoff>(table));
        in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    }
    const uint64_t cut = data + 8 + 300000;
    std::filesystem::resize_file(file, cut);
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    }
    Patch(file, data, LittleEndian(cut, 8));
    auto r = ReadWholeFile(file);
    EXPECT_FALSE(r.error.empty());
    EXPECT_NE(r.error.find("chunk"), std::string::npos) << r.error;
}

// Truncated copies at many lengths, and copies with random bytes overwritten: every one
// either reads or answers an error, without a crash or a hang (run under AddressSanitizer).
TEST(LasDamage, TruncatedAndScrambledFilesNeverCrash) {
    zubtest::TempDir dir;
    for (const char* fixture : {"las/point-color-time.las.laz", "las/1_4_w_evlr.laz", "las/simple.copc.laz",
                                "las/extrabytes.laz", "las/simple1_3.las"}) {
        auto original = zubtest::FixturePath(fixture);
        const uint64_t size = std::filesystem::file_size(original);
        for (uint64_t length : {uint64_t{0}, uint64_t{100}, uint64_t{226}, uint64_t{400}, size / 3, size / 2, size - 9,
                                size - 1}) {
            auto file = CopyFixture(fixture, dir.path());
            std::filesystem::resize_file(file, length);
            auto r = ReadWholeFile(file);
            EXPECT_TRUE(!r.error.empty() || r.npoints == 0 ||
                        static_cast<int64_t>(r.records.size()) == r.npoints * r.recordLength)
                << fixture << " cut at " << length;
        }
        std::mt19937 rng(12345);
        for (int round = 0; round < 40; ++round) {
            auto file = CopyFixture(fixture, dir.path());
            std::uniform_int_distribution<uint64_t> where(0, size - 1);
            for (int k = 0; k < 4; ++k) Patch(file, where(rng), {static_cast<uint8_t>(rng())});
            auto r = ReadWholeFile(file);
            if (r.opened && r.error.empty()) {
                EXPECT_EQ(static_cast<int64_t>(r.records.size()), r.npoints * r.recordLength);
            }
        }
    }
}

}  // namespace

namespace {

// The legacy and the extended scan angle views of one record.
TEST(LasPoint, ScanAngleViewsRoundToTheNearestStep) {
    struct Case {
        int8_t degrees;
        int16_t steps;
    };
    LASheader legacy;
    legacy.point_data_format = 0;
    legacy.point_data_record_length = 20;
    for (const Case& c : {Case{0, 0}, Case{1, 167}, Case{-1, -167}, Case{2, 333}, Case{-18, -3000}, Case{127, 21167},
                          Case{-128, -21333}}) {
        uint8_t record[20] = {};
        record[16] = static_cast<uint8_t>(c.degrees);
        LASpoint p;
        p.load(record, legacy);
        EXPECT_EQ(p.scan_angle_rank, c.degrees);
        EXPECT_EQ(p.extended_scan_angle, c.steps) << int(c.degrees);
    }
    LASheader extended;
    extended.point_data_format = 6;
    extended.point_data_record_length = 30;
    for (const Case& c : {Case{0, 0}, Case{1, 167}, Case{-1, -166}, Case{-18, -3000}, Case{127, 30000},
                          Case{-128, -32768}, Case{0, 83}, Case{1, 84}}) {
        uint8_t record[30] = {};
        record[18] = static_cast<uint8_t>(c.steps);
        record[19] = static_cast<uint8_t>(static_cast<uint16_t>(c.steps) >> 8);
        LASpoint p;
        p.load(record, extended);
        EXPECT_EQ(p.extended_scan_angle, c.steps);
        EXPECT_EQ(p.scan_angle_rank, c.degrees) << c.steps;
    }
}

}  // namespace

namespace {

// Where each point format keeps its parts: a record with distinct bytes at every known
// offset reads back into the right fields.
TEST(LasPoint, EveryPointFormatFindsItsPartsAtTheirOffsets) {
    struct Layout {
        uint8_t format;
        int gps, rgb, nir, wave;  // byte offsets, -1 when absent
        uint16_t length;
    };
    const Layout kLayouts[] = {
        {0, -1, -1, -1, -1, 20}, {1, 20, -1, -1, -1, 28}, {2, -1, 20, -1, -1, 26}, {3, 20, 28, -1, -1, 34},
        {4, 20, -1, -1, 28, 57}, {5, 20, 28, -1, 34, 63}, {6, 22, -1, -1, -1, 30}, {7, 22, 30, -1, -1, 36},
        {8, 22, 30, 36, -1, 38}, {9, 22, -1, -1, 30, 59}, {10, 22, 30, 36, 38, 67},
    };
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(int(l.format));
        LASheader h;
        h.point_data_format = l.format;
        h.point_data_record_length = static_cast<uint16_t>(l.length + 3);  // and three extra bytes
        ASSERT_EQ(LASheader::base_record_length(l.format), l.length);
        std::vector<uint8_t> rec(h.point_data_record_length, 0);
        auto put = [&](int at, uint64_t v, int n) {
            for (int i = 0; i < n; ++i) rec[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        const double time = 1234.5;
        uint64_t timeBits;
        std::memcpy(&timeBits, &time, 8);
        if (l.gps >= 0) put(l.gps, timeBits, 8);
        if (l.rgb >= 0) put(l.rgb, 0x000300020001ull, 6);
        if (l.nir >= 0) put(l.nir, 0x0004, 2);
        if (l.wave >= 0) {
            put(l.wave, 7, 1);
            put(l.wave + 1, 0x1122334455ull, 8);
            put(l.wave + 9, 999, 4);
        }
        put(l.length, 0xABCDEF, 3);
        LASpoint p;
        p.load(rec.data(), h);
        EXPECT_EQ(p.have_gps_time, l.gps >= 0);
        EXPECT_EQ(p.have_rgb, l.rgb >= 0);
        EXPECT_EQ(p.have_nir, l.nir >= 0);
        EXPECT_EQ(p.have_wavepacket, l.wave >= 0);
        if (l.gps >= 0) {
            EXPECT_EQ(p.get_gps_time(), time);
        }
        if (l.rgb >= 0) {
            EXPECT_EQ(p.get_R() * 100 + p.get_G() * 10 + p.get_B(), 123);
        }
        if (l.nir >= 0) {
            EXPECT_EQ(p.get_NIR(), 4);
        }
        if (l.wave >= 0) {
            EXPECT_EQ(p.wavepacket.getIndex(), 7);
            EXPECT_EQ(p.wavepacket.getOffset(), 0x1122334455ull);
            EXPECT_EQ(p.wavepacket.getSize(), 999u);
        }
        ASSERT_EQ(p.num_extra_bytes, 3u);
        EXPECT_EQ(p.extra_bytes[0], 0xEF);
        EXPECT_EQ(p.extra_bytes[2], 0xAB);
    }
}

}  // namespace

namespace {

// A damaged chunk in the middle: every thread count serves the same points before it and
// then the same error.
TEST(LasDamage, ParallelReadStopsAtTheSameDamagedChunkAsSerial) {
    zubtest::TempDir dir;
    auto file = CopyFixture("las/simple.copc.laz", dir.path());
    const lastest::LazLayout layout = lastest::ReadLazLayout(file);
    ASSERT_GT(layout.chunks.size(), 20u);
    const zublas::LazChunk& c = layout.chunks[9];
    const uint64_t damagedFirstPoint = c.firstPoint;
    // The Z layer size of chunk 9, after its raw record and point count.
    Patch(file, c.offset + layout.recordLength + 4 + 4, LittleEndian(0x7FFFFFFF, 4));
    auto serial = ReadWholeFile(file, 1);
    ASSERT_FALSE(serial.error.empty());
    EXPECT_EQ(serial.records.size(), damagedFirstPoint * serial.recordLength);
    for (unsigned threads : {2u, 3u, 0u}) {
        auto parallel = ReadWholeFile(file, threads);
        EXPECT_EQ(parallel.error, serial.error) << threads;
        EXPECT_TRUE(parallel.records == serial.records) << threads;
    }
}

// Chunks whose arithmetic-coded symbols lead outside the models: the chunks before the damaged
// one are served, then a read error, with every thread count.
TEST(LasDamage, ChunksWithImpossibleSymbolsEndInAReadError) {
    for (const char* fixture : {"las-bad/laz-symbol-overflow-point10.laz", "las-bad/laz-symbol-overflow-point14.laz"}) {
        SCOPED_TRACE(fixture);
        const auto path = zubtest::FixturePath(fixture);
        auto serial = ReadWholeFile(path, 1);
        ASSERT_TRUE(serial.opened) << serial.error;
        EXPECT_NE(serial.error.find("damaged"), std::string::npos) << serial.error;
        const uint64_t served = serial.records.size() / serial.recordLength;
        const auto chunks = lastest::ReadLazLayout(path).chunks;
        EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [&](const auto& c) { return c.firstPoint == served; }))
            << served;
        auto parallel = ReadWholeFile(path, 0);
        EXPECT_EQ(parallel.error, serial.error);
        EXPECT_TRUE(parallel.records == serial.records);
    }
}

}  // namespace

namespace {

TEST(LasReadOpener, DirectoriesAndPipesAreRefusedWithoutWaiting) {
    zubtest::TempDir dir;
    auto fifo = dir / "pipe.las";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& path : {dir.path(), fifo}) {
        auto r = ReadWholeFile(path);
        EXPECT_FALSE(r.opened) << path;
        EXPECT_NE(r.error.find("not a regular file"), std::string::npos) << r.error;
    }
}

}  // namespace
