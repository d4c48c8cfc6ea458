// Point records through files built by the tests' writer: every bit width, values straddling packets,
// block sizes, and the damage a compressed vector can carry.
#include "formats/e57/compressed_vector_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "formats/e57/e57_test_support.h"
#include "formats/e57/e57_reader.h"
#include "formats/e57/e57_test_writer.h"
#include "support/test_support.h"

namespace {

using e57test::TestField;
using e57test::TestFile;
using e57test::TestScan;

TestField Floats(const std::string& name, std::vector<double> values, bool single = false) {
    TestField f;
    f.name = name;
    f.type = "Float";
    f.single = single;
    f.reals = std::move(values);
    return f;
}

TestField Integers(const std::string& name, int64_t lo, int64_t hi, std::vector<int64_t> values,
                   const std::string& type = "Integer", double scale = 1.0, double offset = 0.0) {
    TestField f;
    f.name = name;
    f.type = type;
    f.minimum = lo;
    f.maximum = hi;
    f.scale = scale;
    f.offset = offset;
    f.ints = std::move(values);
    return f;
}

std::vector<int64_t> RandomIn(int64_t lo, int64_t hi, size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<int64_t> d(lo, hi);
    std::vector<int64_t> v(n);
    for (auto& x : v) x = d(gen);
    v.front() = lo;  // the extremes, whose stored bits are all zero and all one
    v.back() = hi;
    return v;
}

std::string WriteFile(const zubtest::TempDir& dir, const TestFile& file, const std::string& name = "t.e57") {
    const auto path = dir / name;
    e57test::WriteBytes(path, e57test::BuildE57(file));
    return path.string();
}

TestScan CartesianScan(size_t n, size_t packets) {
    std::vector<double> x(n), y(n), z(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = double(i) * 0.5;
        y[i] = -double(i);
        z[i] = double(i % 7) / 3.0;
    }
    TestScan s;
    s.fields = {Floats("cartesianX", x), Floats("cartesianY", y), Floats("cartesianZ", z)};
    s.packets = packets;
    return s;
}

struct WidthCase {
    int64_t minimum;
    int64_t maximum;
};

class IntegerWidth : public testing::TestWithParam<WidthCase> {};

// Integers of every width come back exactly: as integers into a 32-bit buffer where they fit, and as
// doubles through a scaled-integer twin; values straddle word and packet borders.
TEST_P(IntegerWidth, DecodesExactlyAcrossPackets) {
    const WidthCase w = GetParam();
    const size_t n = 3001;
    const std::vector<int64_t> values = RandomIn(w.minimum, w.maximum, n, uint64_t(w.maximum));
    TestScan scan = CartesianScan(n, 5);
    scan.fields.push_back(Integers("timeStamp", w.minimum, w.maximum, values, "ScaledInteger", 0.5, 3.0));
    const bool fitsInt32 = w.minimum >= INT32_MIN && w.maximum <= INT32_MAX;
    if (fitsInt32) scan.fields.push_back(Integers("rowIndex", w.minimum, w.maximum, values));
    zubtest::TempDir dir;
    e57::Reader reader(WriteFile(dir, TestFile{{scan}, {}, ""}));
    for (const size_t block : {size_t(1), size_t(97), size_t(4096)}) {
        SCOPED_TRACE("block " + std::to_string(block));
        std::vector<double> time(block);
        std::vector<int32_t> row(block);
        e57::Data3DPointsDouble b;
        b.timeStamp = time.data();
        b.rowIndex = row.data();
        e57::CompressedVectorReader cv = reader.SetUpData3DPointsData(0, block, b);
        size_t at = 0;
        while (const unsigned got = cv.read()) {
            ASSERT_LE(got, block);
            for (unsigned i = 0; i < got; ++i, ++at) {
                ASSERT_LT(at, n);
                ASSERT_EQ(time[i], double(values[at]) * 0.5 + 3.0) << "record " << at;
                if (fitsInt32) {
                    ASSERT_EQ(row[i], values[at]) << "record " << at;
                }
            }
        }
        EXPECT_EQ(at, n);
        EXPECT_EQ(cv.read(), 0u);  // stays at the end
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, IntegerWidth,
                         testing::Values(WidthCase{0, 1}, WidthCase{-3, 3}, WidthCase{0, 127}, WidthCase{-128, 127},
                                         WidthCase{5, 8196}, WidthCase{-262144, 262143}, WidthCase{0, (1LL << 31) - 1},
                                         WidthCase{INT32_MIN, INT32_MAX}, WidthCase{-(1LL << 32), 1LL << 32},
                                         WidthCase{0, (1LL << 47) - 3}, WidthCase{-(1LL << 56), 1LL << 56},
                                         WidthCase{INT64_MIN / 2, INT64_MAX / 2}, WidthCase{INT64_MIN, INT64_MAX}));

TEST(CompressedVectorReader, ReadsSingleAndDoubleFloatsIntoEitherBufferType) {
    const std::vector<double> values = {0.0, -1.5, 3.25e10, 1e-30, -0.0, 7.0};
    TestScan scan;
    scan.fields = {Floats("cartesianX", values, true), Floats("cartesianY", values, false),
                   Floats("cartesianZ", values, true)};
    scan.packets = 3;
    zubtest::TempDir dir;
    e57::Reader reader(WriteFile(dir, TestFile{{scan}, {}, ""}));
    const e57test::ScanPoints p = e57test::ReadAll(reader, 0, 4);
    ASSERT_EQ(p.x.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(p.x[i], double(float(values[i])));
        EXPECT_EQ(p.y[i], values[i]);
    }
    std::vector<float> fx(8), fy(8), fz(8);
    e57::Data3DPointsFloat f;
    f.cartesianX = fx.data();
    f.cartesianY = fy.data();
    f.cartesianZ = fz.data();
    e57::CompressedVectorReader cv = reader.SetUpData3DPointsData(0, 8, f);
    ASSERT_EQ(cv.read(), values.size());
    EXPECT_EQ(fy[2], float(3.25e10));
}

TEST(CompressedVectorReader, ZeroWidthFieldsGiveTheirOnlyValue) {
    TestScan scan = CartesianScan(50, 2);
    scan.fields.push_back(Integers("colorRed", 200, 200, std::vector<int64_t>(50, 200)));
    scan.fields.push_back(Integers("intensity", 7, 7, std::vector<int64_t>(50, 7), "ScaledInteger", 0.25));
    scan.extraXml =
        "<intensityLimits type=\"Structure\"><intensityMinimum type=\"Float\">4</intensityMinimum>"
        "<intensityMaximum type=\"Float\">4</intensityMaximum></intensityLimits>";
    zubtest::TempDir dir;
    e57::Reader reader(WriteFile(dir, TestFile{{scan}, {}, ""}));
    e57::Data3D h;
    ASSERT_TRUE(reader.ReadData3D(0, h));
    EXPECT_EQ(h.intensityLimits.intensityMinimum, h.intensityLimits.intensityMaximum);
    // Colour limits absent: taken from the prototype, here a single value.
    EXPECT_EQ(h.colorLimits.colorRedMinimum, 200);
    EXPECT_EQ(h.colorLimits.colorRedMaximum, 200);
    const e57test::ScanPoints p = e57test::ReadAll(reader, 0, 16);
    ASSERT_EQ(p.red.size(), 50u);
    EXPECT_EQ(p.red[49], 200);
    EXPECT_EQ(p.intensity[0], 1.75);
    EXPECT_EQ(p.x[49], 24.5);
}

// A scan without an intensity-limits element takes its prototype's bounds: declared limits, or the
// limits of an unbounded float's precision.
TEST(CompressedVectorReader, IntensityLimitsAbsentComeFromThePrototype) {
    struct Case {
        const char* name;
        TestField intensity;
        double minimum, maximum;
    };
    const Case cases[] = {
        {"DoubleFloat", Floats("intensity", {0.25, 0.5}), std::numeric_limits<double>::lowest(),
         std::numeric_limits<double>::max()},
        {"SingleFloat", Floats("intensity", {0.25, 0.5}, true), std::numeric_limits<float>::lowest(),
         std::numeric_limits<float>::max()},
        {"Integer", Integers("intensity", -5, 9, {0, 3}), -5, 9},
        {"ScaledInteger", Integers("intensity", 0, 100, {10, 20}, "ScaledInteger", 0.5, 1.0), 1, 51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestScan scan = CartesianScan(2, 1);
        scan.fields.push_back(c.intensity);
        zubtest::TempDir dir;
        e57::Reader reader(WriteFile(dir, TestFile{{scan}, {}, ""}));
        e57::Data3D h;
        ASSERT_TRUE(reader.ReadData3D(0, h));
        EXPECT_EQ(h.intensityLimits.intensityMinimum, c.minimum);
        EXPECT_EQ(h.intensityLimits.intensityMaximum, c.maximum);
    }
}

TEST(CompressedVectorReader, LargeScanOverManyPagesAndPackets) {
    const size_t n = 200000;  // about 5 MB: several read batches and dozens of packets
    TestScan scan = CartesianScan(n, 0);
    scan.fields.push_back(Integers("colorGreen", 0, 255, RandomIn(0, 255, n, 1)));
    zubtest::TempDir dir;
    e57::Reader reader(WriteFile(dir, TestFile{{scan}, {}, ""}));
    const e57test::ScanPoints p = e57test::ReadAll(reader, 0, 1024);
    ASSERT_EQ(p.x.size(), n);
    EXPECT_EQ(p.x[n - 1], double(n - 1) * 0.5);
    EXPECT_EQ(p.z[n - 1], double((n - 1) % 7) / 3.0);
    EXPECT_EQ(p.green[n - 1], 255);
}

TEST(CompressedVectorReader, IndexBoundsGiveRowsAndColumnsNeverAboveThePointCount) {
    TestScan grid = CartesianScan(12, 1);
    grid.extraXml =
        "<indexBounds type=\"Structure\"><rowMinimum type=\"Integer\">0</rowMinimum>"
        "<rowMaximum type=\"Integer\">3</rowMaximum><columnMinimum type=\"Integer\">0</columnMinimum>"
        "<columnMaximum type=\"Integer\">2</columnMaximum></indexBounds>";
    TestScan huge = CartesianScan(12, 1);
    huge.extraXml =
        "<indexBounds type=\"Structure\"><rowMinimum type=\"Integer\">-9223372036854775808</rowMinimum>"
        "<rowMaximum type=\"Integer\">9223372036854775807</rowMaximum></indexBounds>";
    zubtest::TempDir dir;
    e57::Reader reader(WriteFile(dir, TestFile{{grid, huge}, {}, ""}));
    int64_t rows, columns, points, groups, counts;
    bool byColumn;
    ASSERT_TRUE(reader.GetData3DSizes(0, rows, columns, points, groups, counts, byColumn));
    EXPECT_EQ(rows, 4);
    EXPECT_EQ(columns, 3);
    EXPECT_EQ(points, 12);
    ASSERT_TRUE(reader.GetData3DSizes(1, rows, columns, points, groups, counts, byColumn));
    EXPECT_EQ(rows, 12);
    EXPECT_EQ(columns, 1);  // absent column limits are 0..0
}

// Damage that a file carries in its compressed vectors; each must end in an E57Exception at the latest
// when the points are read, never in a crash, a hang or an allocation the file cannot back.
struct DamageCase {
    const char* name;
    void (*damage)(TestFile&);
    e57::ErrorCode code;
};

std::ostream& operator<<(std::ostream& os, const DamageCase& c) { return os << c.name; }

class CompressedVectorDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(CompressedVectorDamage, FailsWithItsError) {
    TestFile file{{CartesianScan(1000, 3)}, {}, ""};
    GetParam().damage(file);
    zubtest::TempDir dir;
    const std::string path = WriteFile(dir, file);
    e57test::ExpectE57Error(
        [&] {
            e57::Reader reader(path);
            e57::Data3D h;
            reader.ReadData3D(0, h);
            e57test::ReadAll(reader, 0, 256);
        },
        GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, CompressedVectorDamage,
    testing::Values(
        DamageCase{"CountBeyondTheSection", [](TestFile& f) { f.scans[0].recordCount = uint64_t(1) << 40; },
                   e57::ErrorCode::CountTooLarge},
        DamageCase{"HugeCount", [](TestFile& f) { f.scans[0].recordCount = UINT64_MAX; }, e57::ErrorCode::CountTooLarge},
        DamageCase{"CountAboveTheData", [](TestFile& f) { f.scans[0].recordCount = 1001; }, e57::ErrorCode::BadPacket},
        DamageCase{"PrototypeFieldWithoutBytestream",
                   [](TestFile& f) { f.scans[0].extraPrototype = "<intensity type=\"Integer\" minimum=\"0\" maximum=\"0\"/>"; },
                   e57::ErrorCode::PrototypeMismatch},
        DamageCase{"StringField",
                   [](TestFile& f) {
                       f.scans[0].fields.push_back(Floats("note", std::vector<double>(1000, 0.0)));
                       f.scans[0].fields.back().type = "String";
                   },
                   e57::ErrorCode::Unsupported}));

// Values are written for limits 0..7 and the XML then patched to declare 0..4: the stored 6 cannot be
// a value of that field.
TEST(CompressedVectorReader, StoredValueAboveTheDeclaredMaximumIsAMismatch) {
    TestScan scan = CartesianScan(10, 1);
    scan.fields.push_back(Integers("colorRed", 0, 7, std::vector<int64_t>(10, 6)));
    std::vector<uint8_t> bytes = e57test::BuildE57(TestFile{{scan}, {}, ""});
    const std::string from = "minimum=\"0\" maximum=\"7\"", to = "minimum=\"0\" maximum=\"4\"";
    const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end());
    std::copy(to.begin(), to.end(), at);
    e57test::RefreshChecksums(bytes);
    zubtest::TempDir dir;
    e57test::WriteBytes(dir / "m.e57", bytes);
    e57::Reader reader((dir / "m.e57").string());
    e57test::ExpectE57Error([&] { e57test::ReadAll(reader, 0, 4); }, e57::ErrorCode::PrototypeMismatch);
}

// Byte-level damage inside the first section, checksums refreshed so that the structure is what fails.
struct ByteDamage {
    const char* name;
    uint64_t logicalOffset;  // from the start of the section header
    uint8_t value;
    e57::ErrorCode code;
};

std::ostream& operator<<(std::ostream& os, const ByteDamage& c) { return os << c.name; }

class SectionBytes : public testing::TestWithParam<ByteDamage> {};

TEST_P(SectionBytes, FailWithTheirError) {
    const ByteDamage& d = GetParam();
    TestScan scan = CartesianScan(300, 2);
    scan.emptyPacket = false;
    std::vector<uint8_t> bytes = e57test::BuildE57(TestFile{{scan}, {}, ""});
    bytes[e57test::PhysicalOf(48 + d.logicalOffset)] = d.value;
    e57test::RefreshChecksums(bytes);
    zubtest::TempDir dir;
    e57test::WriteBytes(dir / "d.e57", bytes);
    e57test::ExpectE57Error(
        [&] {
            e57::Reader reader((dir / "d.e57").string());
            e57test::ReadAll(reader, 0, 64);
        },
        d.code);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, SectionBytes,
    testing::Values(ByteDamage{"SectionId", 0, 7, e57::ErrorCode::BadSection},
                    ByteDamage{"SectionLengthBeyondFile", 14, 0x40, e57::ErrorCode::BadSection},
                    ByteDamage{"DataOffsetOutsideSection", 22, 0x10, e57::ErrorCode::BadSection},
                    ByteDamage{"UnknownPacketType", 32, 9, e57::ErrorCode::BadPacket},
                    ByteDamage{"BytestreamCount", 36, 4, e57::ErrorCode::PrototypeMismatch},
                    ByteDamage{"BytestreamLargerThanPacket", 39, 0xFF, e57::ErrorCode::BadPacket}));

TEST(CompressedVectorReader, BadChecksumInADataPageFailsTheRead) {
    std::vector<uint8_t> bytes = e57test::BuildE57(TestFile{{CartesianScan(5000, 0)}, {}, ""});
    bytes[3 * 1024 + 100] ^= 0x01;  // inside the points, checksum left stale
    zubtest::TempDir dir;
    e57test::WriteBytes(dir / "c.e57", bytes);
    e57::Reader reader((dir / "c.e57").string());  // the XML pages are sound
    e57test::ExpectE57Error([&] { e57test::ReadAll(reader, 0, 1024); }, e57::ErrorCode::BadChecksum);
}

TEST(CompressedVectorReader, BlobLongerThanItsSectionIsRefused) {
    e57test::TestImage image;
    image.bytes = std::vector<uint8_t>(3000, 0xAB);
    image.declaredLength = uint64_t(1) << 50;
    e57test::TestImage sound;
    sound.name = "sound";
    sound.bytes = {1, 2, 3};
    zubtest::TempDir dir;
    e57::Reader reader(WriteFile(dir, TestFile{{}, {sound, image}, ""}));
    e57::Image2D h;
    ASSERT_TRUE(reader.ReadImage2D(0, h));
    EXPECT_EQ(h.pinholeRepresentation.jpegImageSize, 3);
    EXPECT_THROW(reader.ReadImage2D(1, h), e57::E57Exception);
    std::vector<uint8_t> out(3);
    EXPECT_EQ(reader.ReadImage2DData(0, e57::E57_PINHOLE, e57::E57_JPEG_IMAGE, out.data(), 0, 3), 3);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_THROW(reader.ReadImage2DData(1, e57::E57_PINHOLE, e57::E57_JPEG_IMAGE, out.data(), 0, 3), e57::E57Exception);
}

TEST(CompressedVectorReader, CoordinateMetadataAndScanRecordsRoundTrip) {
    TestScan scan = CartesianScan(3, 1);
    scan.name = "north";
    scan.extraXml =
        "<pose type=\"Structure\"><rotation type=\"Structure\"><w type=\"Float\">0.5</w><x type=\"Float\">0.5</x>"
        "<y type=\"Float\">-0.5</y><z type=\"Float\">0.5</z></rotation><translation type=\"Structure\">"
        "<x type=\"Float\">10</x><y type=\"Float\">-20</y><z type=\"Float\">1e3</z></translation></pose>"
        "<sphericalBounds type=\"Structure\"><rangeMaximum type=\"Float\">55.5</rangeMaximum></sphericalBounds>"
        "<acquisitionStart type=\"Structure\"><dateTimeValue type=\"Float\">1167264017.5</dateTimeValue>"
        "<isAtomicClockReferenced type=\"Integer\">1</isAtomicClockReferenced></acquisitionStart>";
    zubtest::TempDir dir;
    e57::Reader reader(WriteFile(dir, TestFile{{scan}, {}, "EPSG:32632"}));
    e57::E57Root root;
    ASSERT_TRUE(reader.GetE57Root(root));
    EXPECT_EQ(root.coordinateMetadata, "EPSG:32632");
    e57::Data3D h;
    ASSERT_TRUE(reader.ReadData3D(0, h));
    EXPECT_EQ(h.name, "north");
    EXPECT_EQ(h.pose.rotation.y, -0.5);
    EXPECT_EQ(h.pose.translation.z, 1000.0);
    EXPECT_EQ(h.sphericalBounds.rangeMaximum, 55.5);
    EXPECT_EQ(h.sphericalBounds.rangeMinimum, 0.0);
    EXPECT_EQ(h.acquisitionStart.isAtomicClockReferenced, 1);
    int32_t y, mo, d, hh, mi;
    float s;
    h.acquisitionStart.GetUTCDateTime(y, mo, d, hh, mi, s);
    EXPECT_EQ(std::vector<int32_t>({y, mo, d, hh, mi}), std::vector<int32_t>({2016, 12, 31, 23, 59}));
    EXPECT_FLOAT_EQ(s, 60.5f);  // inside the leap second
}

}  // namespace
