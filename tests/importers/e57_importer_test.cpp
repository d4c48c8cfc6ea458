// The E57 importer's reader: fixtures and small written files into the input buffer, poses,
// colours, intensities, the sensor filter, damaged files, cancellation and the standard output.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/observers.h"
#include "e57_importer_test_support.h"
#include "host/component.h"
#include "host/math_transformation.h"
#include "host/record.h"

using namespace e57imptest;

namespace {

struct FixtureCase {
    const char* file;
    size_t points;
    std::array<double, 3> first;  // the first point in the cloud
    std::array<uint8_t, 4> firstColour;
    bool intensity;  // the "Intensity" column is registered
};

std::ostream& operator<<(std::ostream& os, const FixtureCase& c) { return os << c.file; }

class FixtureImport : public testing::TestWithParam<std::tuple<FixtureCase, bool>> {};

TEST_P(FixtureImport, GivesTheFilesPointsInTheCloudsPrecision) {
    const auto& [c, doublePrecision] = GetParam();
    auto importer = ImporterOver({Fixture(c.file)});
    importer->SetOption("DoublePrecision", doublePrecision);
    CloudUnderImport cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK) << importer->GetLastReaderError();
    EXPECT_EQ(SizeOf(cloud, "DEF_POSITION"), doublePrecision ? 24u : 12u);
    EXPECT_EQ(cloud.Has("Intensity"), c.intensity);
    if (c.intensity) {
        EXPECT_EQ(SizeOf(cloud, "Intensity"), 8u);
    }
    const std::vector<Record> records = cloud.Records();
    ASSERT_EQ(records.size(), c.points);
    if (c.points == 0) return;
    const double tolerance = doublePrecision ? 1e-7 : 1e-5;  // the expected values are printed to 9 digits
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(records[0].xyz[a], c.first[a], tolerance) << "axis " << a;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(records[0].rgba[k], c.firstColour[k]) << "channel " << k;
}

INSTANTIATE_TEST_SUITE_P(
    E57Fixtures, FixtureImport,
    testing::Combine(
        testing::Values(
            FixtureCase{"A4.e57", 4, {-44.3000984, -1.13209999, 0.335799992}, {0, 255, 0, 0}, true},
            FixtureCase{"A_B.e57", 6, {-42.6394997, 1.87259996, 0.666700006}, {255, 255, 0, 0}, true},
            // Every other record is marked invalid.
            FixtureCase{"tiny_spherical.e57", 180, {1, 0, 0}, {255, 255, 255, 0}, false},
            FixtureCase{"ColouredCubeFloat.e57", 7680, {-0.5, -0.499055922, 0.0713629127}, {0, 0, 255, 0}, false},
            FixtureCase{"ColouredCubeDouble.e57", 7680, {-0.5, -0.499055922, 0.0713629127}, {0, 0, 255, 0}, false},
            // 16-bit colours: 65280 of 65535 is 254 of 255.
            FixtureCase{"ColourRepresentation.e57", 153, {-0.5, -0.015, -0.432}, {0, 0, 254, 0}, false},
            FixtureCase{"bunnyDouble.e57", 30571, {-0.07063, 0.04015, 0.001226}, {255, 255, 255, 0}, false},
            FixtureCase{"bunnyInt19.e57", 30571, {-0.07063, 0.04015, 0.001226}, {255, 255, 255, 0}, false},
            // Only the first of its three records is marked valid.
            FixtureCase{"cartesian_invalid_state_single.e57", 1, {-1, -2, -3}, {255, 255, 255, 0}, false},
            // Grey from the intensity limits -66 to 66.
            FixtureCase{"integer_intensity.e57", 2, {1.1, 2.2, 3.3}, {0, 0, 0, 0}, true},
            FixtureCase{"tiny_pc_and_images.e57", 2, {0, 0, 0}, {255, 255, 255, 0}, false},
            FixtureCase{"ZeroPoints.e57", 0, {}, {}, false}, FixtureCase{"empty_pc.e57", 0, {}, {}, false},
            FixtureCase{"empty.e57", 0, {}, {}, false}),
        testing::Bool()));

TEST(E57Import, TwoScansFollowEachOtherAndKeepTheirOwnColoursAndIntensities) {
    auto importer = ImporterOver({Fixture("A_B.e57")});
    importer->SetOption("DoublePrecision", true);
    CloudUnderImport cloud;
    SetBatchBytes(cloud, 72 * 4);  // four points a batch
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    EXPECT_EQ(cloud.impl.batches.size(), 2u);
    const std::vector<Record> r = cloud.Records();
    const std::vector<double> in = Intensities(cloud);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_NEAR(r[1].xyz[1], 2.05780005, 1e-7);
    EXPECT_NEAR(in[1], 0.873047, 1e-6);  // as stored, not normalised
    EXPECT_NEAR(r[2].xyz[0], -44.3000984, 1e-7);  // the second scan's first point
    EXPECT_EQ(r[2].rgba[0], 0);
    EXPECT_EQ(r[2].rgba[1], 255);
    EXPECT_NEAR(in[4], 3.53488, 1e-5);
}

TEST(E57Import, SphericalCoordinatesBecomeCartesian) {
    auto importer = ImporterOver({Fixture("tiny_spherical.e57")});
    importer->SetOption("DoublePrecision", true);
    CloudUnderImport cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    const std::vector<Record> r = cloud.Records();
    ASSERT_EQ(r.size(), 180u);
    // Range 1 everywhere; azimuth and elevation grow by the same step from 0, and the records
    // between the valid ones are marked invalid.
    for (const Record& p : r) EXPECT_NEAR(std::hypot(p.xyz[0], p.xyz[1], p.xyz[2]), 1.0, 1e-12);
    const double step = std::asin(r[1].xyz[2]);
    EXPECT_NEAR(step, 2 * 0.0087222, 1e-6);
    EXPECT_NEAR(r[1].xyz[0], std::cos(step) * std::cos(step), 1e-12);
    EXPECT_NEAR(r[1].xyz[1], std::cos(step) * std::sin(step), 1e-12);
    EXPECT_NEAR(r[10].xyz[2], std::sin(10 * step), 1e-6);
}

// Two scans of the local point (1, 0, 0): one moved by (10, 0, 0), one turned a quarter about z
// and raised by 5.
e57test::TestFile PosedScans() {
    e57test::TestScan a = CartesianScan({{1, 0, 0}});
    a.extraXml = PoseXml(1, 0, 0, 0, 10, 0, 0);
    e57test::TestScan b = CartesianScan({{1, 0, 0}});
    b.extraXml = PoseXml(std::sqrt(0.5), 0, 0, std::sqrt(0.5), 0, 0, 5);
    return {{a, b}, {}, ""};
}

TEST(E57Import, EachScanTakesItsPoseThenTheTransformationOption) {
    zubtest::TempDir dir;
    const auto path = WriteE57(dir, "posed.e57", PosedScans());
    struct Case {
        const char* what;
        bool transformation;
        std::array<double, 3> a, b;
    };
    const Case cases[] = {
        {"poses alone", false, {11, 0, 0}, {0, 1, 5}},
        {"poses then a move by (100, 0, -1)", true, {111, 0, -1}, {100, 1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto importer = ImporterOver({path});
        importer->SetOption("DoublePrecision", true);
        if (c.transformation) {
            const double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100, 0, -1, 1};
            importer->SetOption("Transformation", JexMathTransformation(m));
        }
        CloudUnderImport cloud;
        ASSERT_EQ(cloud.Import(*importer), S_OK);
        const std::vector<Record> r = cloud.Records();
        ASSERT_EQ(r.size(), 2u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(r[0].xyz[k], c.a[k], 1e-6);
            EXPECT_NEAR(r[1].xyz[k], c.b[k], 1e-6);
        }
    }
}

TEST(E57Import, AScanWithoutCoordinatesGivesNoPoint) {
    e57test::TestScan bare;
    bare.fields = {Reals("intensity", {1, 2, 3})};
    e57test::TestScan half = CartesianScan({{1, 2, 3}});
    half.fields.pop_back();  // x and y only
    zubtest::TempDir dir;
    auto importer = ImporterOver({WriteE57(dir, "bare.e57", {{bare, half, CartesianScan({{4, 5, 6}})}, {}, ""})});
    CloudUnderImport cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    const std::vector<Record> r = cloud.Records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].xyz[0], 4.0);
    // The preview counts the points of the scans that have coordinates.
    uint64_t points = 0, scans = 0;
    bool images = true;
    JexMathBox box;
    ASSERT_EQ(importer->Preview(points, scans, images, box, nullptr, -1), S_OK);
    EXPECT_EQ(points, 1u);
    EXPECT_EQ(scans, 3u);
}

// A scan without intensity followed by one with intensity 500 in limits 0 to 1000.
e57test::TestFile IntensityInTheSecondScan() {
    e57test::TestScan plain = CartesianScan({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}});
    e57test::TestScan lit = CartesianScan({{5, 0, 0}});
    lit.fields.push_back(Reals("intensity", {500}));
    lit.extraXml = LimitsXml("intensityLimits", {{"intensityMinimum", 0}, {"intensityMaximum", 1000}});
    return {{plain, lit}, {}, ""};
}

TEST(E57Import, IntensityMetOnlyInALaterScanIsRegisteredBeforeTheFirstBatch) {
    zubtest::TempDir dir;
    auto importer = ImporterOver({WriteE57(dir, "late.e57", IntensityInTheSecondScan())});
    CloudUnderImport cloud;
    SetBatchBytes(cloud, 48 * 2);  // two points a batch: the first scan goes out before the second
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    ASSERT_TRUE(cloud.Has("Intensity"));
    const std::vector<Record> r = cloud.Records();
    const std::vector<double> in = Intensities(cloud);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(cloud.impl.batches.size(), 3u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(in[i], 0.0) << i;
        EXPECT_EQ(r[i].rgba[0], 255) << i;  // neither colour nor intensity: white, alpha 0
        EXPECT_EQ(r[i].rgba[3], 0) << i;
    }
    EXPECT_EQ(in[5], 500.0);
    EXPECT_EQ((std::array<uint8_t, 4>{r[5].rgba[0], r[5].rgba[1], r[5].rgba[2], r[5].rgba[3]}),
              (std::array<uint8_t, 4>{127, 127, 127, 0}));
}

TEST(E57Import, AColumnAnEarlierFileRegisteredStaysInEveryRecord) {
    zubtest::TempDir dir;
    const auto plain = WriteE57(dir, "b_plain.e57", {{CartesianScan({{7, 8, 9}})}, {}, ""});
    auto importer = std::make_unique<ZubPCE57Importer>();
    importer->AddInputStream(OpenStream(Fixture("integer_intensity.e57")));
    importer->AddInputStream(OpenStream(plain));
    CloudUnderImport cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    const std::vector<Record> r = cloud.Records();
    const std::vector<double> in = Intensities(cloud);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(in[1], 66.0);
    EXPECT_EQ(r[2].xyz[2], 9.0f);
    EXPECT_EQ(in[2], 0.0);
}

TEST(E57Import, IntensityFirstMetInALaterFileCancelsTheBuild) {
    zubtest::TempDir dir;
    auto importer = std::make_unique<ZubPCE57Importer>();
    importer->AddInputStream(OpenStream(WriteE57(dir, "plain.e57", {{CartesianScan({{7, 8, 9}})}, {}, ""})));
    importer->AddInputStream(OpenStream(Fixture("integer_intensity.e57")));
    CloudUnderImport cloud;
    EXPECT_EQ(cloud.Import(*importer), ZUBPCIMPORTER_E_REGISTER_METADATA);
    EXPECT_EQ(cloud.Records().size(), 1u);
}

struct ColourCase {
    const char* what;
    std::vector<e57test::TestField> fields;
    std::string limits;
    std::vector<unsigned char> defaultColour;  // empty: no option
    std::array<uint8_t, 4> want;
};

class ColourOfAPoint : public testing::TestWithParam<ColourCase> {};

std::ostream& operator<<(std::ostream& os, const ColourCase& c) { return os << c.what; }

TEST_P(ColourOfAPoint, FollowsFieldsLimitsAndTheDefault) {
    const ColourCase& c = GetParam();
    e57test::TestScan scan = CartesianScan({{0, 0, 0}});
    scan.fields.insert(scan.fields.end(), c.fields.begin(), c.fields.end());
    scan.extraXml = c.limits;
    zubtest::TempDir dir;
    auto importer = ImporterOver({WriteE57(dir, "c.e57", {{scan}, {}, ""})});
    if (!c.defaultColour.empty()) importer->SetOption("DefaultColor", c.defaultColour);
    CloudUnderImport cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    const std::vector<Record> r = cloud.Records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ((std::array<uint8_t, 4>{r[0].rgba[0], r[0].rgba[1], r[0].rgba[2], r[0].rgba[3]}), c.want);
}

const std::string kColourLimits100 = LimitsXml(
    "colorLimits", {{"colorRedMinimum", 0}, {"colorRedMaximum", 100}, {"colorGreenMinimum", 0},
                    {"colorGreenMaximum", 100}, {"colorBlueMinimum", 0}, {"colorBlueMaximum", 100}});

INSTANTIATE_TEST_SUITE_P(
    E57Colours, ColourOfAPoint,
    testing::Values(
        ColourCase{"red and blue by their limits, green absent",
                   {Integers("colorRed", 0, 100, {50}), Integers("colorBlue", 0, 100, {100})},
                   kColourLimits100, {}, {127, 0, 255, 0}},
        ColourCase{"a colour above its limits is held at 255, not wrapped",
                   {Integers("colorRed", 0, 255, {200})}, kColourLimits100, {}, {255, 0, 0, 0}},
        ColourCase{"a single-valued colour field gives its value",
                   {Integers("colorRed", 0, 255, {200}), Integers("colorGreen", 0, 255, {40})},
                   LimitsXml("colorLimits", {{"colorRedMinimum", 200}, {"colorRedMaximum", 200},
                                             {"colorGreenMinimum", 40}, {"colorGreenMaximum", 40}}),
                   {}, {200, 40, 0, 0}},
        ColourCase{"an invalid colour falls back on the intensity",
                   {Integers("colorRed", 0, 255, {200}), Integers("isColorInvalid", 0, 1, {1}),
                    Reals("intensity", {250})},
                   LimitsXml("intensityLimits", {{"intensityMinimum", 0}, {"intensityMaximum", 1000}}), {},
                   {63, 63, 63, 0}},
        ColourCase{"intensity limits of width 0 give the value held to a byte",
                   {Reals("intensity", {1e6})},
                   LimitsXml("intensityLimits", {{"intensityMinimum", 4}, {"intensityMaximum", 4}}), {},
                   {255, 255, 255, 0}},
        ColourCase{"an intensity below its minimum is black",
                   {Reals("intensity", {-5})},
                   LimitsXml("intensityLimits", {{"intensityMinimum", 0}, {"intensityMaximum", 10}}), {},
                   {0, 0, 0, 0}},
        ColourCase{"an invalid intensity takes the default colour",
                   {Reals("intensity", {5}), Integers("isIntensityInvalid", 0, 1, {1})}, "", {9, 8, 7, 6},
                   {9, 8, 7, 6}},
        ColourCase{"no colour and no intensity: the default colour option", {}, "", {1, 2, 3, 4}, {1, 2, 3, 4}},
        ColourCase{"a default colour shorter than four bytes is ignored", {}, "", {1, 2}, {255, 255, 255, 0}}));

// A scan whose sensor stands at (50, 0, 0), with points 1, 20 and about 7.07 away from it.
e57test::TestFile SensorScan() {
    e57test::TestScan scan = CartesianScan({{1, 0, 0}, {20, 0, 0}, {5, 5, 0}});
    scan.extraXml = PoseXml(1, 0, 0, 0, 50, 0, 0);
    return {{scan}, {}, ""};
}

TEST(E57Import, SensorFilterDropsFarPointsInThePosedFrameBeforeTheTransformation) {
    zubtest::TempDir dir;
    const auto path = WriteE57(dir, "sensor.e57", SensorScan());
    const double move[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1000, 0, 0, 1};
    struct Case {
        const char* what;
        zub::any radius;
        bool transformation;
        std::vector<double> xs;  // x of the points kept
    };
    const Case cases[] = {
        {"radius 10", 10.0, false, {51, 55}},
        {"radius -10 acts as 10", -10.0, false, {51, 55}},
        {"radius 10 and a move of the cloud's frame", 10.0, true, {1051, 1055}},
        {"radius 3", 3.0, false, {51}},
        {"no radius", zub::any(), false, {51, 70, 55}},
        {"a radius that is not a double is no radius", 3, false, {51, 70, 55}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto importer = ImporterOver({path});
        importer->SetOption("DoublePrecision", true);
        if (!c.radius.empty()) importer->SetOption("SensorFilteringRadius", c.radius);
        if (c.transformation) importer->SetOption("Transformation", JexMathTransformation(move));
        CloudUnderImport cloud;
        ASSERT_EQ(cloud.Import(*importer), S_OK);
        std::vector<double> xs;
        for (const Record& r : cloud.Records()) xs.push_back(r.xyz[0]);
        EXPECT_EQ(xs, c.xs);
    }
}

// ---- damaged files ----

struct DamagedCase {
    const char* file;
    HRESULT import;
};

std::ostream& operator<<(std::ostream& os, const DamagedCase& c) { return os << c.file; }

class DamagedImport : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedImport, FailsWithACodeAndTheReadersReason) {
    const DamagedCase& c = GetParam();
    auto importer = ImporterOver({Fixture(c.file)});
    CloudUnderImport cloud;
    ZubPCImportObserver observer;
    EXPECT_EQ(cloud.Import(*importer, &observer), c.import);
    EXPECT_FALSE(importer->GetLastReaderError().empty());
    EXPECT_FALSE(observer.GetAllErrors().empty());
    // Every other operation fails as clearly, and none lets an exception out.
    uint64_t count = 0;
    EXPECT_TRUE(FAILED(importer->GetPointCount(count)));
    JexMathBox box;
    EXPECT_TRUE(FAILED(importer->GetBoundingBox(box, -1)));
    uint64_t points = 0, scans = 0;
    bool images = false;
    EXPECT_TRUE(FAILED(importer->Preview(points, scans, images, box, nullptr, -1)));
    JexMathPoint five[5];
    EXPECT_TRUE(FAILED(importer->Preview(five)));
}

INSTANTIATE_TEST_SUITE_P(E57Fixtures, DamagedImport,
                         testing::Values(DamagedCase{"bad-crc.e57", ZUBPCIMPORTER_E_OPEN_FAIL},
                                         DamagedCase{"corrupt_crc.e57", ZUBPCIMPORTER_E_OPEN_FAIL},
                                         DamagedCase{"InvalidCVHeader.e57", ZUBPCIMPORTER_E_READ_FAIL},
                                         DamagedCase{"ZeroPointsInvalid.e57", ZUBPCIMPORTER_E_READ_FAIL}));

TEST(E57Import, TruncatedAndForeignFilesFailWithoutCrashing) {
    zubtest::TempDir dir;
    const std::vector<uint8_t> bunny = e57test::ReadBytes(Fixture("bunnyDouble.e57"));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"cut inside the points", std::vector<uint8_t>(bunny.begin(), bunny.begin() + bunny.size() / 2)},
        {"cut inside the header", std::vector<uint8_t>(bunny.begin(), bunny.begin() + 20)},
        {"text", std::vector<uint8_t>{'1', ' ', '2', ' ', '3', '\n'}},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "broken.e57";
        e57test::WriteBytes(path, c.bytes);
        auto importer = ImporterOver({path});
        CloudUnderImport cloud;
        const HRESULT hr = cloud.Import(*importer);
        EXPECT_TRUE(hr == ZUBPCIMPORTER_E_OPEN_FAIL || hr == ZUBPCIMPORTER_E_READ_FAIL) << std::hex << hr;
    }
}

TEST(E57Import, PointsThatDoNotMatchTheirPrototypeFailTheRead) {
    e57test::TestScan scan = CartesianScan({{1, 2, 3}, {4, 5, 6}});
    scan.extraXml = "";
    scan.extraPrototype = "<intensity type=\"Float\"/>";  // a field without a bytestream
    zubtest::TempDir dir;
    auto importer = ImporterOver({WriteE57(dir, "mismatch.e57", {{scan}, {}, ""})});
    CloudUnderImport cloud;
    EXPECT_EQ(cloud.Import(*importer), ZUBPCIMPORTER_E_READ_FAIL);
    EXPECT_TRUE(cloud.Records().empty());
}

// ---- progress, cancellation, output ----

TEST(E57Import, ProgressAddsUpToTheFileSize) {
    auto importer = ImporterOver({Fixture("bunnyInt19.e57")});
    CloudUnderImport cloud;
    ZubPCImportObserver observer;
    ASSERT_EQ(cloud.Import(*importer, &observer), S_OK);
    const uint64_t size = std::filesystem::file_size(Fixture("bunnyInt19.e57"));
    EXPECT_EQ(observer.GetTotal(), size);
    // Each block's share is rounded down: at most one byte lost per block of 1024 points.
    EXPECT_LE(observer.GetProgress(), size);
    EXPECT_GE(observer.GetProgress(), size - 30);
}

TEST(E57Import, CancellationStopsAppendingOnlyWhileARecorderRecords) {
    struct Case {
        JexRecord::Mode mode;
        HRESULT want;
        size_t batches;
    };
    const Case cases[] = {
        {JexRecord::Mode::Recording, ZUBPCIMPORTER_E_ABORT, 1},
        {JexRecord::Mode::Replaying, S_OK, 3},
        {JexRecord::Mode::None, S_OK, 3},
    };
    const JexRecord::Mode before = JexRecord::GetMainMode();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        JexRecord::SetMainMode(c.mode);
        auto importer = ImporterOver({Fixture("A_B.e57")});
        CloudUnderImport cloud;
        SetBatchBytes(cloud, 48 * 2);
        ZubPCImportObserver observer;
        observer.ToggleInterruption();
        EXPECT_EQ(cloud.Import(*importer, &observer), c.want);
        EXPECT_EQ(cloud.impl.batches.size(), c.batches);
        // The file is read to its end either way.
        EXPECT_GE(observer.GetProgress(), observer.GetTotal() - 2);
    }
    JexRecord::SetMainMode(before);
}

TEST(E57Import, WritesTheCoordinateMetadataAndTheScanCountToTheStandardOutput) {
    zubtest::TempDir dir;
    auto importer = ImporterOver({WriteE57(dir, "meta.e57", {PosedScans().scans, {}, "EPSG:32632"})});
    CloudUnderImport cloud;
    testing::internal::CaptureStdout();
    const HRESULT hr = cloud.Import(*importer);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(out, "coord meta EPSG:32632\nThere are 2 Data3D scans in this file\n");
}

// ---- the importer's identity ----

TEST(E57Importer, DescribesItselfRefusesMissingArgumentsAndHasNeitherCRSNorUnit) {
    ZubPCE57Importer importer;
    JexUnicodeString name, extensions;
    EXPECT_EQ(importer.GetDescription(name, extensions), S_OK);
    EXPECT_EQ(name, JexUnicodeString("E57 importer"));
    EXPECT_EQ(extensions, JexUnicodeString("e57"));
    CloudUnderImport cloud;
    std::unique_ptr<ZubPCInputStream> stream(OpenStream(Fixture("A4.e57")));
    EXPECT_EQ(importer.Import(nullptr, cloud.buffer, nullptr), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
    EXPECT_EQ(importer.Import(stream.get(), nullptr, nullptr), ZUBPCIMPORTER_E_NO_INPUT_BUFFER);
    JexMathBox box;
    EXPECT_EQ(importer.GetStreamBoundingBox(nullptr, box, -1), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
    JexUnicodeString crs("kept"), unit("kept");
    EXPECT_EQ(importer.GetCRS(crs), ZUBPCIMPORTER_E_NOTIMPL);
    EXPECT_EQ(importer.GetUnit(unit), ZUBPCIMPORTER_E_NO_BASE_UNIT);
    EXPECT_EQ(crs, JexUnicodeString("kept"));
    EXPECT_EQ(unit, JexUnicodeString("kept"));
}

TEST(E57Importer, OnlyTheFileNameRuleCreatesIt) {
    std::unique_ptr<ZubPCImporter> byName(ZubPCImporter::CreateImporter(JexUnicodeString("Site/SCAN.E57")));
    EXPECT_NE(dynamic_cast<ZubPCE57Importer*>(byName.get()), nullptr);
    std::unique_ptr<ZubPCImporter> byFile(
        ZubPCImporter::CreateImporterFromFile(JexUnicodeString(Fixture("A4.e57").string()), JexUnicodeString()));
    ASSERT_NE(dynamic_cast<ZubPCE57Importer*>(byFile.get()), nullptr);
    EXPECT_EQ(byFile->GetInputStreams().size(), 1u);
    uint64_t count = 0;
    EXPECT_EQ(byFile->GetPointCount(count), S_OK);
    EXPECT_EQ(count, 4u);
    // No class-name registration.
    EXPECT_EQ(JexCreateExternalObject("ZubPCE57Importer"), nullptr);
}

}  // namespace
