// The E57 importer's box, point count and previews.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/observers.h"
#include "e57_importer_test_support.h"
#include "host/math_transformation.h"

using namespace e57imptest;

namespace {

struct BoxCase {
    const char* what;
    std::filesystem::path (*file)(const zubtest::TempDir&);
    int limit;
    bool empty;
    std::array<double, 6> box;  // x, y, z minimum and maximum
};

std::ostream& operator<<(std::ostream& os, const BoxCase& c) { return os << c.what; }

std::filesystem::path TwoScans(const zubtest::TempDir&) { return Fixture("A_B.e57"); }
std::filesystem::path TwoPoints(const zubtest::TempDir&) { return Fixture("tiny_pc_and_images.e57"); }
std::filesystem::path ZeroPoints(const zubtest::TempDir&) { return Fixture("ZeroPoints.e57"); }

// A scan moved by (100, 0, 0) whose stored bounds are those of its unmoved points.
std::filesystem::path MovedWithBounds(const zubtest::TempDir& dir) {
    e57test::TestScan scan = CartesianScan({{0, 0, 0}, {1, 2, 3}});
    scan.extraXml = PoseXml(1, 0, 0, 0, 100, 0, 0) +
                    LimitsXml("cartesianBounds", {{"xMinimum", 0}, {"xMaximum", 1}, {"yMinimum", 0},
                                                  {"yMaximum", 2}, {"zMinimum", 0}, {"zMaximum", 3}});
    return WriteE57(dir, "bounded.e57", {{scan}, {}, ""});
}

// The same scan without stored bounds.
std::filesystem::path MovedWithoutBounds(const zubtest::TempDir& dir) {
    e57test::TestScan scan = CartesianScan({{0, 0, 0}, {1, 2, 3}});
    scan.extraXml = PoseXml(1, 0, 0, 0, 100, 0, 0);
    return WriteE57(dir, "unbounded.e57", {{scan}, {}, ""});
}

class StreamBox : public testing::TestWithParam<BoxCase> {};

TEST_P(StreamBox, ComesFromStoredBoundsOrFromThePosedPoints) {
    const BoxCase& c = GetParam();
    zubtest::TempDir dir;
    auto importer = ImporterOver({c.file(dir)});
    ZubPCInputStream* stream = importer->GetInputStreams()[0];
    ASSERT_EQ(stream->Open(), S_OK);
    JexMathBox box;
    EXPECT_EQ(importer->GetStreamBoundingBox(stream, box, c.limit), S_OK);
    stream->Close();
    ASSERT_EQ(box.IsEmpty(), c.empty);
    if (c.empty) return;
    ExpectBox(box, c.box, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    E57Boxes, StreamBox,
    testing::Values(
        BoxCase{"stored bounds of two scans", &TwoScans, 0, false,
                {-44.9522018, -1.34930003, -0.60769999, -42.6394997, 2.05780005, 0.666700006}},
        BoxCase{"stored bounds are taken without the pose", &MovedWithBounds, -1, false, {0, 0, 0, 1, 2, 3}},
        BoxCase{"points are posed", &MovedWithoutBounds, -1, false, {100, 0, 0, 101, 2, 3}},
        BoxCase{"a limit of 1 examines the first point", &MovedWithoutBounds, 1, false, {100, 0, 0, 100, 0, 0}},
        BoxCase{"a limit of 0 examines none", &TwoPoints, 0, true, {}},
        BoxCase{"a negative limit examines all", &TwoPoints, -1, false, {0, 0, 0, 1, 1, 1}},
        // One stored bound of six is no box: the points (none) are read instead.
        BoxCase{"partly stored bounds are not taken", &ZeroPoints, -1, true, {}}));

TEST(E57Box, AFileWithoutPointsHasNoBox) {
    auto importer = ImporterOver({Fixture("ZeroPoints.e57"), Fixture("empty.e57")});
    JexMathBox box;
    EXPECT_EQ(importer->GetBoundingBox(box, -1), ZUBPCIMPORTER_E_NO_BBOX);
}

TEST(E57Count, SumsTheScansOfEveryFile) {
    struct Case {
        const char* what;
        std::vector<std::filesystem::path> files;
        HRESULT want;
        uint64_t count;
    };
    const Case cases[] = {
        {"two files", {Fixture("A_B.e57"), Fixture("A4.e57")}, S_OK, 10},
        {"no points", {Fixture("ZeroPoints.e57")}, S_FALSE, 0},
        {"no file", {}, S_FALSE, 0},
        {"a damaged scan", {Fixture("A4.e57"), Fixture("InvalidCVHeader.e57")}, ZUBPCIMPORTER_E_READ_FAIL, 4},
        {"a file that does not open", {Fixture("bad-crc.e57")}, ZUBPCIMPORTER_E_OPEN_FAIL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto importer = ImporterOver(c.files);
        uint64_t count = 99;
        EXPECT_EQ(importer->GetPointCount(count), c.want);
        if (SUCCEEDED(c.want)) {
            EXPECT_EQ(count, c.count);
        }
    }
    ZubPCE57Importer withNull;
    withNull.AddInputStream(nullptr);
    uint64_t count = 0;
    EXPECT_EQ(withNull.GetPointCount(count), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
}

TEST(E57Preview, CountsScansPointsAndImagesOfEveryFile) {
    auto importer = ImporterOver({Fixture("A_B.e57"), Fixture("tiny_pc_and_images.e57")});
    for (ZubPCImportObserver* observer : {static_cast<ZubPCImportObserver*>(nullptr), new ZubPCImportObserver}) {
        SCOPED_TRACE(observer ? "with an observer" : "without an observer");
        uint64_t points = 0, scans = 0;
        bool images = false;
        JexMathBox box;
        EXPECT_EQ(importer->Preview(points, scans, images, box, observer, -1), S_OK);
        EXPECT_EQ(points, 8u);
        EXPECT_EQ(scans, 3u);
        EXPECT_TRUE(images);
        double v[6];
        box.GetLimits(v[0], v[1], v[2], v[3], v[4], v[5]);
        EXPECT_NEAR(v[0], -44.9522018, 1e-6);
        EXPECT_NEAR(v[1], 1.0, 1e-12);
        if (observer) {
            const uint64_t total = std::filesystem::file_size(Fixture("A_B.e57")) +
                                   std::filesystem::file_size(Fixture("tiny_pc_and_images.e57"));
            EXPECT_EQ(observer->GetTotal(), total);
            // Only the scan read for its points reports progress: tiny_pc_and_images has no bounds.
            EXPECT_EQ(observer->GetProgress(), std::filesystem::file_size(Fixture("tiny_pc_and_images.e57")));
        }
        delete observer;
    }
}

TEST(E57Preview, PerStreamPreviewAppliesTheSensorFilterAndHonoursInterruption) {
    zubtest::TempDir dir;
    e57test::TestScan scan = CartesianScan({{1, 0, 0}, {20, 0, 0}, {5, 5, 0}});
    scan.extraXml = PoseXml(1, 0, 0, 0, 50, 0, 0);
    auto importer = ImporterOver({WriteE57(dir, "sensor.e57", {{scan}, {}, ""})});
    importer->SetOption("SensorFilteringRadius", 10.0);
    uint64_t points = 0, scans = 0;
    bool images = true;
    JexMathBox box;
    ASSERT_EQ(importer->Preview(points, scans, images, box, nullptr, -1), S_OK);
    EXPECT_EQ(points, 3u);  // the file's count, the filter aside
    EXPECT_FALSE(images);
    EXPECT_EQ(box.GetMax().x, 55.0);  // the point at 70 is dropped

    ZubPCImportObserver observer;
    observer.ToggleInterruption();
    ZubPCInputStream* stream = importer->GetInputStreams()[0];
    ASSERT_EQ(stream->Open(), S_OK);
    EXPECT_EQ(importer->Preview(stream, points, scans, images, box, &observer, -1), ZUBPCIMPORTER_E_ABORT);
    stream->Close();
}

TEST(E57Preview, AStreamThatIsMissingOrDoesNotOpenFails) {
    ZubPCE57Importer importer;
    uint64_t points = 1, scans = 1;
    bool images = true;
    JexMathBox box;
    EXPECT_EQ(importer.Preview(nullptr, points, scans, images, box, nullptr, -1), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
    EXPECT_EQ(points + scans, 0u);
    std::unique_ptr<ZubPCInputStream> bad(OpenStream(Fixture("bad-crc.e57")));
    EXPECT_EQ(importer.Preview(bad.get(), points, scans, images, box, nullptr, -1), ZUBPCIMPORTER_E_OPEN_FAIL);
}

TEST(E57Preview, FivePointsComeFromTheFirstFileAcrossItsScans) {
    JexMathPoint passed[5];
    for (JexMathPoint& p : passed) p = JexMathPoint(7, 7, 7);
    struct Case {
        const char* what;
        std::vector<std::filesystem::path> files;
        HRESULT want;
        size_t found;
        JexMathPoint first, third;
    };
    const Case cases[] = {
        {"two scans", {Fixture("A_B.e57"), Fixture("A4.e57")}, S_OK, 5,
         JexMathPoint(-42.6394997, 1.87259996, 0.666700006), JexMathPoint(-44.3000984, -1.13209999, 0.335799992)},
        {"fewer than five", {Fixture("tiny_pc_and_images.e57")}, S_OK, 2, JexMathPoint(0, 0, 0), JexMathPoint(7, 7, 7)},
        {"no file", {}, ZUBPCIMPORTER_E_NO_PREVIEW, 0, JexMathPoint(), JexMathPoint()},
        {"a file that does not open", {Fixture("bad-crc.e57")}, ZUBPCIMPORTER_E_OPEN_FAIL, 0, JexMathPoint(7, 7, 7),
         JexMathPoint(7, 7, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto importer = ImporterOver(c.files);
        JexMathPoint points[5];
        std::copy(std::begin(passed), std::end(passed), points);
        EXPECT_EQ(importer->Preview(points), c.want);
        EXPECT_NEAR(points[0].x, c.first.x, 1e-6);
        EXPECT_NEAR(points[2].x, c.third.x, 1e-6);
        EXPECT_NEAR(points[2].z, c.third.z, 1e-6);
        if (c.found == 5) {
            EXPECT_NEAR(points[4].x, -44.4487, 1e-6);
        }
    }
}

TEST(E57Preview, FivePointsUseTheTransformationTheLastImportLeft) {
    zubtest::TempDir dir;
    e57test::TestScan scan = CartesianScan({{1, 0, 0}});
    scan.extraXml = PoseXml(1, 0, 0, 0, 10, 0, 0);
    auto importer = ImporterOver({WriteE57(dir, "one.e57", {{scan}, {}, ""})});
    const double move[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 5, 1};
    importer->SetOption("Transformation", JexMathTransformation(move));
    JexMathPoint points[5];
    ASSERT_EQ(importer->Preview(points), S_OK);
    EXPECT_EQ(points[0].x, 11.0);  // posed; before any import no transformation applies
    EXPECT_EQ(points[0].z, 0.0);
    CloudUnderImport cloud;
    ASSERT_EQ(cloud.Import(*importer), S_OK);
    ASSERT_EQ(importer->Preview(points), S_OK);
    EXPECT_EQ(points[0].z, 5.0);
}

}  // namespace
