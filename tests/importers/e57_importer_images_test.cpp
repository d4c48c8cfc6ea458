// The E57 importer's image operations.
#include <gtest/gtest.h>

#include "e57_importer_test_support.h"

using namespace e57imptest;

namespace {

class Images : public testing::Test {
protected:
    void SetUp() override {
        importer = ImporterOver({Fixture("tiny_pc_and_images.e57")});
        stream = importer->GetInputStreams()[0];
    }
    std::unique_ptr<ZubPCE57Importer> importer;
    ZubPCInputStream* stream = nullptr;
};

TEST_F(Images, AreCountedAndDescribed) {
    unsigned count = 0;
    ASSERT_EQ(importer->GetImageCount(stream, count), S_OK);
    EXPECT_EQ(count, 4u);
    struct Want {
        const char* name;
        uint32_t projection, type;
        int64_t size;
        int signature;  // the first byte, -1 when the blob has no image signature
    };
    const Want wants[] = {
        {"visual", 1, 1, 7722, 0xFF}, {"spherical", 3, 0, 1073, 0x89},
        {"pinhole", 2, 0, 1073, -1}, {"cylindrical", 4, 0, 1073, -1}};
    for (unsigned i = 0; i < 4; ++i) {
        const Want& w = wants[i];
        SCOPED_TRACE(w.name);
        ZubPCImporter::Image image;
        image.rotation = {9};  // emptied first
        std::vector<char> data;
        ASSERT_EQ(importer->GetImage(stream, i, image, data), S_OK);
        EXPECT_EQ(image.name, w.name);
        EXPECT_EQ(image.projection, w.projection);
        EXPECT_EQ(image.imageType, w.type);
        EXPECT_EQ(image.imageSize, w.size);
        EXPECT_EQ(image.width, 100);
        EXPECT_EQ(image.height, 100);
        EXPECT_EQ(image.maskType, 0u);
        ASSERT_EQ(data.size(), size_t(w.size));
        if (w.signature >= 0) {
            EXPECT_EQ(static_cast<uint8_t>(data[0]), w.signature);
        }
        EXPECT_EQ(image.rotation.size(), 4u);
        EXPECT_EQ(image.translation.size(), 3u);
        EXPECT_EQ(image.uuid.size(), 36u);
        // GPS time 0 is the start of GPS time.
        EXPECT_EQ(image.year, 1980);
        EXPECT_EQ(image.month, 1);
        EXPECT_EQ(image.day, 6);
    }
}

TEST_F(Images, KnowTheirScan) {
    ZubPCImporter::Image image;
    std::vector<char> data;
    ASSERT_EQ(importer->GetImage(stream, 1, image, data), S_OK);
    EXPECT_EQ(image.rotation, (std::vector<double>{0.5, 1, 0, 0}));  // as stored, not normalised
    EXPECT_EQ(image.translation, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(image.associatedScanGuid, "{981692D2-FE8E-4D17-3B15-D433E846C7DA}");
    ZubPCImporter::Data3D scan;
    scan.translation = {5};
    ASSERT_EQ(importer->GetImageAssociatedData(stream, image, scan), S_OK);
    EXPECT_EQ(scan.guid, image.associatedScanGuid);
    EXPECT_EQ(scan.rotation, (std::vector<double>{1, 0, 0, 0}));
    EXPECT_EQ(scan.translation, (std::vector<double>{0, 0, 0}));
    // An image that names no scan finds none.
    ASSERT_EQ(importer->GetImage(stream, 0, image, data), S_OK);
    ZubPCImporter::Data3D none;
    EXPECT_EQ(importer->GetImageAssociatedData(stream, image, none), S_OK);
    EXPECT_TRUE(none.guid.empty());
    EXPECT_TRUE(none.rotation.empty());
}

TEST_F(Images, GiveTheirDifferentUuidsAtEveryCall) {
    ZubPCImporter::Image a, b;
    std::vector<char> data;
    ASSERT_EQ(importer->GetImage(stream, 0, a, data), S_OK);
    ASSERT_EQ(importer->GetImage(stream, 0, b, data), S_OK);
    EXPECT_NE(a.uuid, b.uuid);
}

TEST_F(Images, WithoutBytesOrBeyondTheCountFail) {
    ZubPCImporter::Image image;
    std::vector<char> data;
    EXPECT_EQ(importer->GetImage(stream, 4, image, data), E_FAIL);
    unsigned count = 0;
    EXPECT_EQ(importer->GetImageCount(nullptr, count), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
    EXPECT_EQ(importer->GetImage(nullptr, 0, image, data), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
    ZubPCImporter::Data3D scan;
    EXPECT_EQ(importer->GetImageAssociatedData(nullptr, image, scan), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
    std::unique_ptr<ZubPCInputStream> bad(OpenStream(Fixture("bad-crc.e57")));
    EXPECT_EQ(importer->GetImageCount(bad.get(), count), ZUBPCIMPORTER_E_OPEN_FAIL);
    EXPECT_EQ(importer->GetImage(bad.get(), 0, image, data), ZUBPCIMPORTER_E_OPEN_FAIL);
}

TEST(E57Images, PinholeValuesAreTaken) {
    e57test::TestImage img;
    img.bytes = {0xFF, 0xD8, 0xFF, 0xE0};
    img.extraXml =
        "<imageWidth type=\"Integer\">640</imageWidth><imageHeight type=\"Integer\">480</imageHeight>"
        "<focalLength type=\"Float\">0.05</focalLength><pixelWidth type=\"Float\">1e-5</pixelWidth>"
        "<pixelHeight type=\"Float\">2e-5</pixelHeight><principalPointX type=\"Float\">320.5</principalPointX>"
        "<principalPointY type=\"Float\">240.5</principalPointY>";
    zubtest::TempDir dir;
    auto importer = ImporterOver({WriteE57(dir, "pinhole.e57", {{}, {img}, ""})});
    ZubPCImporter::Image image;
    std::vector<char> data;
    ASSERT_EQ(importer->GetImage(importer->GetInputStreams()[0], 0, image, data), S_OK);
    EXPECT_EQ(image.projection, 2u);
    EXPECT_EQ(image.imageType, 1u);
    EXPECT_EQ(image.width, 640);
    EXPECT_EQ(image.focalLength, 0.05);
    EXPECT_EQ(image.pixelWidth, 1e-5);
    EXPECT_EQ(image.pixelHeight, 2e-5);
    EXPECT_EQ(image.principalPointX, 320.5);
    EXPECT_EQ(image.principalPointY, 240.5);
    EXPECT_EQ(data, (std::vector<char>{char(0xFF), char(0xD8), char(0xFF), char(0xE0)}));
}

TEST(E57Images, ABlobLongerThanItsSectionIsReportedAndFails) {
    e57test::TestImage img;
    img.bytes = {1, 2, 3};
    img.declaredLength = 1u << 30;
    zubtest::TempDir dir;
    auto importer = ImporterOver({WriteE57(dir, "long.e57", {{}, {img}, ""})});
    ZubPCImporter::Image image;
    std::vector<char> data;
    testing::internal::CaptureStdout();
    const HRESULT hr = importer->GetImage(importer->GetInputStreams()[0], 0, image, data);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(FAILED(hr));
    EXPECT_TRUE(data.empty());
    EXPECT_NE(out.find("ZubPCE57Importer::GetImage"), std::string::npos) << out;
}

}  // namespace
