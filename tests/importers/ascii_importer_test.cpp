#include "importers/ascii_importer.h"

#include <clocale>
#include <cmath>
#include <sstream>

#include "host/record.h"
#include "importer_test_support.h"

using importertest::CloudUnderImport;
using importertest::Record;

namespace {

// An ASCII importer of `mode` over one file written into `dir`.
std::unique_ptr<ZubPCASCIIImporter> ImporterOver(const zubtest::TempDir& dir, const std::string& name,
                                                 const std::string& text, uint32_t mode) {
    importertest::WriteFile(dir / name, text);
    auto importer = std::make_unique<ZubPCASCIIImporter>(mode);
    importer->AddInputStream(importertest::OpenStream(dir / name));
    return importer;
}

std::unique_ptr<ZubPCASCIIImporter> ImporterOverFixture(const std::string& fixture, uint32_t mode) {
    auto importer = std::make_unique<ZubPCASCIIImporter>(mode);
    importer->AddInputStream(importertest::OpenStream(zubtest::FixturePath(fixture)));
    return importer;
}

struct FormatCase {
    const char* name;
    uint32_t mode;
    const char* file;
    const char* text;
    size_t recordSize;  // float positions
    bool intensity;
    // The second point as the cloud receives it.
    double xyz[3];
    uint8_t rgba[4];
    int32_t intensityValue;
};

class AsciiFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(AsciiFormats, ImportGivesTheExpectedRecords) {
    const FormatCase& c = GetParam();
    zubtest::TempDir dir;
    auto importer = ImporterOver(dir, c.file, c.text, c.mode);
    CloudUnderImport cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    EXPECT_EQ(cloud.RecordSize(), c.recordSize);
    EXPECT_EQ(cloud.Has("Intensity"), c.intensity);
    const std::vector<Record> records = cloud.Records();
    ASSERT_EQ(records.size(), 3u);
    const Record& r = records[1];
    for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(r.xyz[a], c.xyz[a]) << "axis " << a;
    for (int b = 0; b < 4; ++b) EXPECT_EQ(r.rgba[b], c.rgba[b]) << "colour byte " << b;
    if (c.intensity) {
        EXPECT_EQ(r.intensity, c.intensityValue);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryLayout, AsciiFormats,
    ::testing::Values(
        FormatCase{"AscXYZ", 1, "a.asc", "1 2 3\n4 5 6\n7 8 9\n", 16, false, {4, 5, 6}, {0, 0, 0, 255}, 0},
        FormatCase{"AscXYZRGB", 1, "a.asc", "1 2 3 10 20 30\n4 5 6 40 50 60\n7 8 9 1 2 3\n", 16, false,
                   {4, 5, 6}, {40, 50, 60, 255}, 0},
        // Colours take the low eight bits of each integer.
        FormatCase{"AscRGBXYZ", 1, "a.asc", "10 20 30 1.5 2 3\n10 20 300 4.5 5 6\n1 2 3 7 8 9\n", 16, false,
                   {4.5, 5, 6}, {10, 20, 44, 255}, 0},
        FormatCase{"AscXYZI", 1, "a.asc", "1 2 3 7\n4 5 6 -12\n7 8 9 0\n", 20, true, {4, 5, 6}, {0, 0, 0, 255},
                   -12},
        FormatCase{"AscIXYZ", 1, "a.asc", "1 2 3 5000\n9 5 6 7000\n1 8 9 10\n", 20, true, {5, 6, 7000},
                   {0, 0, 0, 255}, 9},
        FormatCase{"PtsXYZIRGB", 64, "a.pts", "3\n1 2 3 -5 1 2 3\n4 5 6 -7 70 80 90\n7 8 9 0 1 1 1\n", 20, true,
                   {4, 5, 6}, {70, 80, 90, 255}, -7},
        FormatCase{"PtsXYZRGBI", 64, "a.pts", "1 2 3 1 2 3 0.5\n4 5 6 70 80 90 0.25\n7 8 9 1 1 1 0.75\n", 20,
                   true, {4, 5, 6}, {70, 80, 90, 255}, 0},
        // XYZ files always read three coordinates, whatever follows.
        FormatCase{"XyzIgnoresColour", 8, "a.xyz", "1 2 3 10 20 30\n4 5 6 40 50 60\n7 8 9 1 2 3\n", 16, false,
                   {4, 5, 6}, {0, 0, 0, 255}, 0},
        FormatCase{"CsvWithHeader", 8, "a.csv", "X,Y,Z\n1,2,3\n4,5,6\n7,8,9\n", 16, false, {4, 5, 6},
                   {0, 0, 0, 255}, 0},
        FormatCase{"ObjVerticesOnly", 4, "a.obj",
                   "# c\nvn 0 0 1\nv 1 2 3\nvt 0.5 0.5\nv 4 5 6\nf 1 2 3\nv 7 8 9\n", 16, false, {4, 5, 6},
                   {0, 0, 0, 255}, 0}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST(AsciiImporter, DoublePrecisionAndDefaultColour) {
    zubtest::TempDir dir;
    auto importer = ImporterOver(dir, "a.xyz", "1.25 2 3\n4 5 6.000000001\n7 8 9\n", 8);
    importer->SetOption("DoublePrecision", true);
    unsigned char red[4] = {200, 10, 20, 128};
    importer->SetDefaultColor(red);
    CloudUnderImport cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    EXPECT_EQ(cloud.RecordSize(), 28u);
    const auto records = cloud.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].xyz[2], 6.000000001);
    EXPECT_EQ(importertest::Rgba(records[0]), (std::vector<uint8_t>{200, 10, 20, 128}));
}

TEST(AsciiImporter, WrongOptionTypesAndShortDefaultColourAreIgnored) {
    zubtest::TempDir dir;
    auto importer = ImporterOver(dir, "a.xyz", "1 2 3\n4 5 6\n", 8);
    importer->SetOption("DoublePrecision", 1);  // an int, not a bool
    importer->SetOption("DefaultColor", std::vector<unsigned char>{9, 9});
    CloudUnderImport cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    EXPECT_EQ(cloud.RecordSize(), 16u);
    const auto records = cloud.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(importertest::Rgba(records[0]), (std::vector<uint8_t>{0, 0, 0, 255}));
}

TEST(AsciiImporter, FractionalIntensityIsReadWholeAndColoursFollow) {
    zubtest::TempDir dir;
    // Seven fields, the fourth a real between 0 and 1: x y z intensity r g b.
    auto importer = ImporterOver(dir, "a.asc", "1 2 3 0.5 10 20 30\n4 5 6 2.6 40 50 60\n", 1);
    const auto records = importertest::ImportRecords(*importer);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].intensity, 3);
    EXPECT_EQ(importertest::Rgba(records[1]), (std::vector<uint8_t>{40, 50, 60, 255}));
}

TEST(AsciiImporter, CrLfLinesReadLikeLfLines) {
    // The fixture: a header "X,Y,Z,Intensity" and ten comma-separated points ending in CR LF.
    auto importer = ImporterOverFixture("text/crlf_test.txt", 1);
    const auto records = importertest::ImportRecords(*importer);
    ASSERT_EQ(records.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(records[i].intensity, i);
        // The carriage return does not make up a colour: every point has the default colour.
        EXPECT_EQ(importertest::Rgba(records[i]), (std::vector<uint8_t>{0, 0, 0, 255}));
    }
    EXPECT_NEAR(records[9].xyz[0], 289818.50, 0.02);
    EXPECT_NEAR(records[9].xyz[2], 170.58, 1e-4);

    zubtest::TempDir dir;
    auto lf = ImporterOver(dir, "b.asc", "1 2 3 4\r\n5 6 7 8\r\n", 1);
    CloudUnderImport lfCloud;
    ASSERT_EQ(lfCloud.Import(*lf), S_OK);
    EXPECT_EQ(lfCloud.Records()[1].rgba[3], 255);
    EXPECT_EQ(lfCloud.Records()[1].intensity, 8);
}

TEST(AsciiImporter, BadHeaderLineIsSkipped) {
    auto importer = ImporterOverFixture("text/badheader.txt", 8);
    const auto records = importertest::ImportRecords(*importer);
    ASSERT_EQ(records.size(), 8u);
    EXPECT_FLOAT_EQ(records[1].xyz[0], 0.5f);
    EXPECT_FLOAT_EQ(records[7].xyz[2], 5.5f);
}

TEST(AsciiImporter, ObjFixtures) {
    auto box = ImporterOverFixture("text/box.obj", 4);
    const auto records = importertest::ImportRecords(*box);
    ASSERT_EQ(records.size(), 8u);
    EXPECT_FLOAT_EQ(records[7].xyz[0], 0.5f);
    uint64_t count = 0;
    EXPECT_EQ(box->GetPointCount(count), S_OK);
    EXPECT_EQ(count, 8u);

    // No vertex at all: the analysis finds no point line.
    auto none = ImporterOverFixture("text/no_vertex.obj", 4);
    CloudUnderImport empty;
    ZubPCImportObserver observer;
    EXPECT_EQ(empty.Import(*none, &observer), ZUBPCIMPORTER_E_READ_FAIL);
    EXPECT_EQ(observer.GetErrors(none->GetInputStreams()[0]->GetPath()),
              (std::vector<HRESULT>{ZUBPCIMPORTER_E_READ_FAIL}));
    EXPECT_TRUE(empty.Records().empty());
}

TEST(AsciiImporter, ObjWithColouredVertices) {
    auto importer = ImporterOverFixture("text/1.2-with-color.obj", 4);
    uint64_t count = 0;
    ASSERT_EQ(importer->GetPointCount(count), S_OK);
    CloudUnderImport cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    EXPECT_EQ(cloud.Records().size(), count);
    EXPECT_GT(count, 0u);
}

// ---- PTX ----

TEST(AsciiImporter, PtxPoseAppliesZeroPointsDropAndIntensityIsAFloat) {
    auto importer = ImporterOverFixture("text/complex-transform.ptx", 32);
    CloudUnderImport cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    EXPECT_EQ(cloud.RecordSize(), 20u);
    const auto records = cloud.Records();
    ASSERT_EQ(records.size(), 4u);  // 12 grid cells, 8 of them missing
    // The pose's rows are written with the translation last: p' = R p + t, R's columns the first three lines.
    const double x = -0.005630, y = 0.645218, z = -0.440506;
    const double ex = 0.999979 * x + 0.003613 * y + 0.005359 * z - 3.028748;
    const double ey = -0.003604 * x + 0.999992 * y - 0.001650 * z - 3.819741;
    const double ez = -0.005365 * x + 0.001630 * y + 0.999984 * z - 1.384333;
    EXPECT_NEAR(records[0].xyz[0], ex, 1e-5);
    EXPECT_NEAR(records[0].xyz[1], ey, 1e-5);
    EXPECT_NEAR(records[0].xyz[2], ez, 1e-5);
    EXPECT_FLOAT_EQ(records[0].realIntensity, 0.494911f);
    EXPECT_EQ(importertest::Rgba(records[0]), (std::vector<uint8_t>{33, 38, 24, 255}));
}

TEST(AsciiImporter, PtxEveryScanGetsItsOwnPose) {
    // Scan 1 (2 x 2) doubles z and moves by (600000, 800000, 400); scan 2 (4 x 1) is the identity
    // and holds the same points already moved.
    auto importer = ImporterOverFixture("text/multiple-and-transform.ptx", 32);
    importer->SetOption("DoublePrecision", true);
    const auto records = importertest::ImportRecords(*importer);
    ASSERT_EQ(records.size(), 8u);
    for (int i = 0; i < 4; ++i)
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(records[i].xyz[a], records[i + 4].xyz[a], 1e-6) << i << " " << a;
    EXPECT_NEAR(records[0].xyz[0], 637012.24, 1e-6);
    EXPECT_NEAR(records[0].xyz[2], 431.66, 1e-6);
    uint64_t count = 0;
    EXPECT_EQ(importer->GetPointCount(count), S_OK);
    EXPECT_EQ(count, 8u);  // the second scan's header lines are not points

    uint64_t points = 0, scans = 0;
    bool images = true;
    JexMathBox box;
    ASSERT_EQ(importer->Preview(points, scans, images, box, nullptr, -1), S_OK);
    EXPECT_EQ(points, 8u);
    EXPECT_EQ(scans, 2u);
    EXPECT_FALSE(images);
    EXPECT_NEAR(box.GetMin().x, 636699.38, 1e-6);
    EXPECT_NEAR(box.GetMax().z, 446.39, 1e-6);
}

TEST(AsciiImporter, PtxPoseActsBeforeTheTransformationOption) {
    auto importer = ImporterOverFixture("text/multiple-and-transform.ptx", 32);
    importer->SetOption("DoublePrecision", true);
    // Scale everything by 2 after the pose.
    const double scale[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    importer->SetOption("Transformation", JexMathTransformation(scale));
    const auto records = importertest::ImportRecords(*importer);
    ASSERT_EQ(records.size(), 8u);
    // Pose then scale: 2 * (37012.24 + 600000); scale then pose would give 2 * 37012.24 + 600000.
    EXPECT_NEAR(records[0].xyz[0], 2 * 637012.24, 1e-6);
    EXPECT_NEAR(records[0].xyz[2], 2 * 431.66, 1e-6);
    EXPECT_NEAR(records[4].xyz[0], 2 * 637012.24, 1e-6);
}

TEST(AsciiImporter, PtxWithoutColourAndWithColourFixtures) {
    auto plain = ImporterOverFixture("text/no-color.ptx", 32);
    const auto records = importertest::ImportRecords(*plain);
    ASSERT_EQ(records.size(), 15u);
    EXPECT_EQ(importertest::Rgba(records[0]), (std::vector<uint8_t>{0, 0, 0, 255}));
    EXPECT_FLOAT_EQ(records[0].realIntensity, 0.034912f);

    auto coloured = ImporterOverFixture("text/1.2-with-color.ptx", 32);
    uint64_t count = 0;
    ASSERT_EQ(coloured->GetPointCount(count), S_OK);
    CloudUnderImport colouredCloud;
    ASSERT_EQ(colouredCloud.Import(*coloured), S_OK);
    EXPECT_GT(colouredCloud.Records().size(), 0u);
    EXPECT_LE(colouredCloud.Records().size(), count);  // counted points include missing ones
}

TEST(AsciiImporter, TruncatedPtxScanHeaderFailsTheFile) {
    zubtest::TempDir dir;
    const std::string scan = "1\n1\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n1 2 3 0.5\n";
    auto importer = ImporterOver(dir, "a.ptx", scan + "1\n1\n0 0 0\n", 32);
    CloudUnderImport cloud;
    EXPECT_EQ(cloud.Import(*importer), ZUBPCIMPORTER_E_READ_FAIL);
}

// ---- batches, progress and cancellation ----

std::string Lines(size_t count) {
    std::ostringstream out;
    for (size_t i = 0; i < count; ++i) out << i << " " << (i % 7) << " 1\n";
    return out.str();
}

// These clouds are long lines of up to 200 000 points. Sizing their points after the build (a
// neighbourhood search per point at the build's spacing) takes many times longer than the batching
// these tests look at, and far longer again under the thread checker, so their builds skip it.
void SkipSizesOfTheLine(CloudUnderImport& cloud) { cloud.impl.GetSettings().SetSkipPointSize(true); }

TEST(AsciiImporter, BatchBorderAndProgressInBytes) {
    zubtest::TempDir dir;
    const std::string text = Lines(65537);
    auto importer = ImporterOver(dir, "big.xyz", text, 8);
    CloudUnderImport cloud;
    SkipSizesOfTheLine(cloud);
    ZubPCImportObserver observer;
    ASSERT_EQ(cloud.Import(*importer, &observer), S_OK);
    ASSERT_EQ(cloud.impl.batches.size(), 2u);
    EXPECT_EQ(cloud.impl.batches[0].size(), 65536u * 16);
    EXPECT_EQ(cloud.impl.batches[1].size(), 16u);
    EXPECT_EQ(observer.GetTotal(), text.size());
    EXPECT_EQ(observer.GetProgress(), text.size());
    EXPECT_FLOAT_EQ(static_cast<float>(cloud.Records().back().xyz[0]), 65536.0f);
}

// Interrupts once the first batch has been appended.
class InterruptAfterFirstUpdate : public ZubPCImportObserver {
public:
    void Update(const uint64_t& amount) override {
        ZubPCImportObserver::Update(amount);
        if (amount > 0) m_stop = true;
    }
    bool GetInterruption() override { return m_stop; }

private:
    bool m_stop = false;
};

TEST(AsciiImporter, CancellationKeepsAppendedBatchesAndHonoursReplay) {
    zubtest::TempDir dir;
    const std::string text = Lines(3 * 65536);
    importertest::WriteFile(dir / "big.xyz", text);
    struct Case {
        JexRecord::Mode mode;
        HRESULT expected;
        size_t batches;
    };
    const JexRecord::Mode saved = JexRecord::GetMainMode();
    for (const Case& c : {Case{JexRecord::Mode::Recording, ZUBPCIMPORTER_E_ABORT, 1},
                          Case{JexRecord::Mode::Replaying, S_OK, 3}, Case{JexRecord::Mode::None, S_OK, 3}}) {
        JexRecord::SetMainMode(c.mode);
        ZubPCASCIIImporter importer(8);
        importer.AddInputStream(importertest::OpenStream(dir / "big.xyz"));
        CloudUnderImport cloud;
        SkipSizesOfTheLine(cloud);
        InterruptAfterFirstUpdate observer;
        EXPECT_EQ(cloud.Import(importer, &observer), c.expected);
        EXPECT_EQ(cloud.impl.batches.size(), c.batches);
    }
    JexRecord::SetMainMode(saved);
}

TEST(AsciiImporter, NumbersParseInTheCLocaleWhateverTheProcessLocale) {
    // A locale with a decimal comma, when the machine has one.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    const bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    zubtest::TempDir dir;
    auto importer = ImporterOver(dir, "a.xyz", "1.5 2.25 3.125\n", 8);
    CloudUnderImport cloud;
    const HRESULT hr = cloud.Import(*importer);
    const std::string after = std::setlocale(LC_NUMERIC, nullptr);
    std::setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_EQ(hr, S_OK);
    const auto records = cloud.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_DOUBLE_EQ(records[0].xyz[2], 3.125);
    // The process locale is not touched.
    if (switched) {
        EXPECT_NE(after, "C");
    }
}

// ---- analysis failures, box, count and previews ----

TEST(AsciiImporter, FiveFieldsInANewImporterIsNotReadable) {
    zubtest::TempDir dir;
    auto importer = ImporterOver(dir, "a.asc", "1 2 3 4 5\n", 1);
    CloudUnderImport cloud;
    EXPECT_EQ(cloud.Import(*importer), ZUBPCIMPORTER_E_BAD_SCAN_LAYOUT);
}

TEST(AsciiImporter, BoxCountAndPreviews) {
    zubtest::TempDir dir;
    auto importer = ImporterOver(dir, "a.asc", "H\n1 2 3\n-4 5 6\n7 -8 9\n2 2 2\n0 0 -1\n3 3 3\n", 1);
    JexMathBox box;
    ASSERT_EQ(importer->GetBoundingBox(box, -1), S_OK);
    EXPECT_EQ(box, JexMathBox(-4, 7, -8, 5, -1, 9));
    JexMathBox limited;
    ASSERT_EQ(importer->GetBoundingBox(limited, 2), S_OK);
    EXPECT_EQ(limited, JexMathBox(-4, 1, 2, 5, 3, 6));
    uint64_t count = 0;
    ASSERT_EQ(importer->GetPointCount(count), S_OK);
    EXPECT_EQ(count, 6u);

    JexMathPoint five[5];
    ASSERT_EQ(importer->Preview(five), S_OK);
    EXPECT_EQ(five[4].z, -1.0);

    // The preview box takes the points numbered 0 to the limit.
    uint64_t points = 0, scans = 0;
    bool images = true;
    JexMathBox previewBox;
    ZubPCImportObserver observer;
    ASSERT_EQ(importer->Preview(points, scans, images, previewBox, &observer, 0), S_OK);
    EXPECT_EQ(points, 6u);
    EXPECT_EQ(scans, 1u);
    EXPECT_EQ(previewBox, JexMathBox(1, 1, 2, 2, 3, 3));
    EXPECT_EQ(observer.GetProgress(), observer.GetTotal());

    auto few = ImporterOver(dir, "b.asc", "1 2 3\n4 5 6\n", 1);
    JexMathPoint two[5];
    EXPECT_EQ(few->Preview(two), ZUBPCIMPORTER_E_READ_FAIL);
    EXPECT_EQ(two[1].x, 4.0);
    EXPECT_EQ(two[2].x, 0.0);
}

TEST(AsciiImporter, DescriptionsAndExtensionsPerMode) {
    struct Case {
        uint32_t mode;
        const char* name;
        const char* extensions;
    };
    for (const Case& c : {Case{1, "ASC", "asc;xyzrgb;xyz_rgb"}, Case{4, "Wavefront OBJ importer", "obj"},
                          Case{8, "XYZ Loader", "xyz;sxyz;csv"}, Case{32, "Leica PTX importer", "ptx"},
                          Case{64, "Leica PTS importer", "pts"}, Case{99, "Leica PTS importer", "pts"}}) {
        ZubPCASCIIImporter importer(c.mode);
        JexUnicodeString name, extensions;
        EXPECT_EQ(importer.GetDescription(name, extensions), S_OK);
        EXPECT_EQ(name, JexUnicodeString(c.name));
        EXPECT_EQ(extensions, JexUnicodeString(c.extensions));
    }
}

TEST(AsciiImporter, AnalyserIsCopiedOut) {
    zubtest::TempDir dir;
    auto importer = ImporterOver(dir, "a.asc", "x y z\n1 2 3 10 20 30\n", 1);
    CloudUnderImport cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    ZubPCFileAnalyser analyser;
    importer->GetFileAnalyser(analyser);
    EXPECT_EQ(analyser.GetLayout(), 1u);
    EXPECT_EQ(analyser.GetHeaderLines(), 1);
    EXPECT_EQ(analyser.GetNumberOfFields(), 6);
}

}  // namespace

namespace {

// Damaged or hostile text: every mode answers a code and the cloud gets only what was read.
TEST(AsciiImporter, DamagedInputsAnswerCodes) {
    std::string binary;
    for (int i = 0; i < 20000; ++i) binary += static_cast<char>((i * 7919) % 256);
    std::string longLine;
    for (int i = 0; i < 3000; ++i) longLine += std::to_string(i % 10) + " ";
    const std::string ptxHeader = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
    const std::string inputs[] = {
        binary,
        longLine + "\n" + longLine + "\n",
        std::string("1 2 3\n4\0 5 6\n7 8 9", 17),
        "1e999 2 3\n-1e999 nan inf\n",
        "99999999999999999999 1\n2\n" + ptxHeader + "1 2 3 0.5\n",
        "-5\n-5\n" + ptxHeader + "1 2 3 0.5\n",
        "3\n3\n" + ptxHeader,
        "v\nv 1\nv 1 2 3 4 5 6 7 8 9 10\n",
        "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n",
        "",
    };
    for (uint32_t mode : {1u, 4u, 8u, 32u, 64u}) {
        for (size_t i = 0; i < std::size(inputs); ++i) {
            zubtest::TempDir dir;
            auto importer = ImporterOver(dir, "f.txt", inputs[i], mode);
            CloudUnderImport cloud;
            ZubPCImportObserver observer;
            const HRESULT hr = cloud.Import(*importer, &observer);
            if (FAILED(hr)) {
                EXPECT_FALSE(observer.GetAllErrors().empty()) << mode << " " << i;
            }
            uint64_t count = 0;
            importer->GetPointCount(count);
            EXPECT_LE(cloud.Records().size(), count) << mode << " " << i;
            JexMathBox box;
            importer->GetBoundingBox(box, -1);
            JexMathPoint five[5];
            importer->Preview(five);
        }
    }
}

TEST(AsciiImporter, AColumnThatALaterFileNeedsIsRefused) {
    // The first file has no intensity; the second would register one after the first batch.
    zubtest::TempDir dir;
    importertest::WriteFile(dir / "a.asc", "1 2 3\n");
    importertest::WriteFile(dir / "b.asc", "1 2 3 7\n");
    ZubPCASCIIImporter importer(1);
    importer.AddInputStream(importertest::OpenStream(dir / "a.asc"));
    importer.AddInputStream(importertest::OpenStream(dir / "b.asc"));
    CloudUnderImport cloud;
    EXPECT_EQ(cloud.Import(importer), ZUBPCIMPORTER_E_REGISTER_METADATA);
    EXPECT_EQ(cloud.impl.batches.size(), 1u);
    EXPECT_EQ(cloud.buffer->Append(), ZUBPCINPUTBUFFER_E_BUILD_CANCELLED);
}

}  // namespace
