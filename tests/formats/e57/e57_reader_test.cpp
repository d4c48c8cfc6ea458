// The reader against the shared E57 fixtures: sound files read with their counts, bounds and first
// points; damaged ones fail with an E57Exception.
#include "formats/e57/e57_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formats/e57/e57_test_support.h"
#include "formats/e57/e57_test_writer.h"
#include "support/test_support.h"

namespace {

using e57test::ReadAll;
using e57test::ScanPoints;

std::string Fixture(const std::string& name) { return zubtest::FixturePath("e57/" + name).string(); }

struct ScanExpectation {
    int64_t points;
    std::array<double, 6> bounds;  // x, y, z minimum and maximum of the valid points
    std::array<double, 3> first;   // the first point's cartesian coordinates
};

struct FixtureCase {
    const char* file;
    int64_t images;
    std::vector<ScanExpectation> scans;
};

std::ostream& operator<<(std::ostream& os, const FixtureCase& c) { return os << c.file; }

class SoundFixture : public testing::TestWithParam<FixtureCase> {};

std::array<double, 6> BoundsOf(const ScanPoints& p) {
    std::array<double, 6> b{INFINITY, -INFINITY, INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (size_t i = 0; i < p.x.size(); ++i) {
        const double v[3] = {p.x[i], p.y[i], p.z[i]};
        for (int k = 0; k < 3; ++k) {
            b[2 * k] = std::min(b[2 * k], v[k]);
            b[2 * k + 1] = std::max(b[2 * k + 1], v[k]);
        }
    }
    return b;
}

TEST_P(SoundFixture, ReadsCountsBoundsAndFirstPoints) {
    const FixtureCase& c = GetParam();
    e57::Reader reader(Fixture(c.file));
    ASSERT_TRUE(reader.IsOpen());
    ASSERT_EQ(reader.GetData3DCount(), int64_t(c.scans.size()));
    EXPECT_EQ(reader.GetImage2DCount(), c.images);
    for (size_t s = 0; s < c.scans.size(); ++s) {
        SCOPED_TRACE("scan " + std::to_string(s));
        const ScanExpectation& want = c.scans[s];
        e57::Data3D header;
        ASSERT_TRUE(reader.ReadData3D(int64_t(s), header));
        int64_t rows = -1, columns = -1, points = -1, groups = -1, counts = -1;
        bool columnIndex = true;
        ASSERT_TRUE(reader.GetData3DSizes(int64_t(s), rows, columns, points, groups, counts, columnIndex));
        EXPECT_EQ(points, want.points);
        EXPECT_EQ(header.pointCount, want.points);
        // A block smaller than the scan exercises reads that stop inside a packet.
        const ScanPoints p = ReadAll(reader, int64_t(s), 100);
        ASSERT_EQ(int64_t(p.x.size()), want.points);
        EXPECT_EQ(p.reads, size_t((want.points + 99) / 100));
        if (want.points == 0) continue;
        const std::array<double, 6> b = BoundsOf(p);
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(b[k], want.bounds[k], 1e-6) << "bound " << k;
        EXPECT_NEAR(p.x[0], want.first[0], 1e-6);
        EXPECT_NEAR(p.y[0], want.first[1], 1e-6);
        EXPECT_NEAR(p.z[0], want.first[2], 1e-6);
        // Where the file stores its bounds, they are those of its points (stored as floats in some files).
        if (header.cartesianBounds.xMaximum != e57::kDoubleMax) {
            const e57::CartesianBounds& cb = header.cartesianBounds;
            const double stored[6] = {cb.xMinimum, cb.xMaximum, cb.yMinimum, cb.yMaximum, cb.zMinimum, cb.zMaximum};
            for (int k = 0; k < 6; ++k) EXPECT_NEAR(b[k], stored[k], 1e-6) << "stored bound " << k;
        }
    }
}

const double kBig = e57::kDoubleMax;

INSTANTIATE_TEST_SUITE_P(
    E57Fixtures, SoundFixture,
    testing::Values(
        FixtureCase{"A4.e57", 0, {{4, {-44.9522018, -44.3000984, -1.34930003, -0.885999978, -0.60769999, 0.369399995},
                                   {-44.3000984, -1.13209999, 0.335799992}}}},
        FixtureCase{"A_B.e57", 0,
                    {{2, {-42.6422997, -42.6394997, 1.87259996, 2.05780005, 0.510100007, 0.666700006},
                      {-42.6394997, 1.87259996, 0.666700006}},
                     {4, {-44.9522018, -44.3000984, -1.34930003, -0.885999978, -0.60769999, 0.369399995},
                      {-44.3000984, -1.13209999, 0.335799992}}}},
        FixtureCase{"ColourRepresentation.e57", 0, {{153, {-0.5, 0.5, -0.5, 0.5, -0.5, 0.5}, {-0.5, -0.015, -0.432}}}},
        FixtureCase{"ColouredCubeDouble.e57", 0,
                    {{7680, {-0.5, 0.5, -0.5, 0.5, -0.5, 0.5}, {-0.5, -0.499055922, 0.0713629127}}}},
        FixtureCase{"ColouredCubeFloat.e57", 0,
                    {{7680, {-0.5, 0.5, -0.5, 0.5, -0.5, 0.5}, {-0.5, -0.499055922, 0.0713629127}}}},
        FixtureCase{"PinholeImageWithDistortionParameters.e57", 3, {}},
        FixtureCase{"ZeroPoints.e57", 0, {{0, {}, {}}}},
        FixtureCase{"empty_pc.e57", 0, {{0, {}, {}}}},
        FixtureCase{"empty.e57", 0, {}},
        FixtureCase{"bunnyDouble.e57", 0,
                    {{30571, {-0.094689, 0.061009, 0.040011, 0.187321, -0.061873, 0.058799}, {-0.07063, 0.04015, 0.001226}}}},
        FixtureCase{"bunnyInt32.e57", 0,
                    {{30571, {-0.094689, 0.061009, 0.040011, 0.187321, -0.061873, 0.058799}, {-0.07063, 0.04015, 0.001226}}}},
        FixtureCase{"bunnyInt19.e57", 0,
                    {{30571, {-0.094689, 0.061009, 0.040011, 0.187321, -0.061873, 0.058799}, {-0.07063, 0.04015, 0.001226}}}},
        FixtureCase{"cartesian_invalid_state_single.e57", 0, {{3, {-7, -1, -8, -2, -9, -3}, {-1, -2, -3}}}},
        FixtureCase{"integer_intensity.e57", 0, {{2, {1.1, 4.4, 2.2, 5.5, 3.3, 6.6}, {1.1, 2.2, 3.3}}}},
        FixtureCase{"tiny_pc_and_images.e57", 4, {{2, {0, 1, 0, 1, 0, 1}, {0, 0, 0}}}},
        FixtureCase{"tiny_spherical.e57", 0, {{360, {0, 0, 0, 0, 0, 0}, {0, 0, 0}}}}));

// Damaged files fail with the reader's exception, whether at opening or when their points are read.
class DamagedFixture : public testing::TestWithParam<const char*> {};

TEST_P(DamagedFixture, FailsWithAnE57Error) {
    EXPECT_THROW(
        {
            e57::Reader reader(Fixture(GetParam()));
            for (int64_t s = 0; s < reader.GetData3DCount(); ++s) {
                e57::Data3D header;
                reader.ReadData3D(s, header);
                ReadAll(reader, s, 1024);
            }
        },
        e57::E57Exception);
}

INSTANTIATE_TEST_SUITE_P(E57Fixtures, DamagedFixture,
                         testing::Values("ZeroPointsInvalid.e57", "InvalidCVHeader.e57", "bad-crc.e57", "corrupt_crc.e57"));

TEST(E57Reader, EncodingsOfTheBunnyGiveTheSamePointsWithinTheirQuantisation) {
    e57::Reader doubles(Fixture("bunnyDouble.e57"));
    const ScanPoints reference = ReadAll(doubles, 0, 1024);
    for (const char* file : {"bunnyInt32.e57", "bunnyInt19.e57"}) {
        SCOPED_TRACE(file);
        e57::Reader reader(Fixture(file));
        e57::Data3D header;
        ASSERT_TRUE(reader.ReadData3D(0, header));
        EXPECT_NEAR(header.pointFields.pointRangeScaledInteger, 1e-6, 1e-12);
        // An odd block size makes reads end at every bit position of the 19-bit values.
        const ScanPoints p = ReadAll(reader, 0, 777);
        ASSERT_EQ(p.x.size(), reference.x.size());
        for (size_t i = 0; i < p.x.size(); ++i) {
            ASSERT_NEAR(p.x[i], reference.x[i], 1e-6) << "point " << i;
            ASSERT_NEAR(p.y[i], reference.y[i], 1e-6) << "point " << i;
            ASSERT_NEAR(p.z[i], reference.z[i], 1e-6) << "point " << i;
            ASSERT_EQ(p.cartesianInvalid[i], reference.cartesianInvalid[i]);
        }
    }
}

TEST(E57Reader, ReadsInvalidStatesIntensitiesAndColours) {
    {
        e57::Reader reader(Fixture("cartesian_invalid_state_single.e57"));
        const ScanPoints p = ReadAll(reader, 0, 16);
        EXPECT_EQ(p.cartesianInvalid, (std::vector<int8_t>{0, 1, 2}));
    }
    {
        e57::Reader reader(Fixture("integer_intensity.e57"));
        e57::Data3D h;
        ASSERT_TRUE(reader.ReadData3D(0, h));
        EXPECT_TRUE(h.pointFields.intensityField);
        EXPECT_EQ(h.intensityLimits.intensityMinimum, -66);
        EXPECT_EQ(h.intensityLimits.intensityMaximum, 66);
        const ScanPoints p = ReadAll(reader, 0, 16);
        EXPECT_EQ(p.intensity, (std::vector<double>{-66, 66}));
    }
    {
        e57::Reader reader(Fixture("A4.e57"));
        e57::Data3D h;
        ASSERT_TRUE(reader.ReadData3D(0, h));
        EXPECT_EQ(h.name, "A4 - Cloud");
        EXPECT_EQ(h.guid, "{55c2d7da-5759-4dc9-a253-deb4139c42ed}");
        EXPECT_TRUE(h.pointFields.colorRedField && h.pointFields.colorGreenField && h.pointFields.colorBlueField);
        // Integer-typed colour limits and an intensity range of width 0 are read as they are.
        EXPECT_EQ(h.colorLimits.colorRedMaximum, 255);
        EXPECT_EQ(h.intensityLimits.intensityMinimum, h.intensityLimits.intensityMaximum);
        const ScanPoints p = ReadAll(reader, 0, 16);
        EXPECT_EQ(p.red[0], 0);
        EXPECT_EQ(p.green[0], 255);
        EXPECT_EQ(p.blue[0], 0);
    }
    {
        e57::Reader reader(Fixture("ColourRepresentation.e57"));
        e57::Data3D h;
        ASSERT_TRUE(reader.ReadData3D(0, h));
        EXPECT_EQ(h.colorLimits.colorBlueMaximum, 65535);
        const ScanPoints p = ReadAll(reader, 0, 1024);
        EXPECT_EQ(p.blue[0], 65280);
    }
}

TEST(E57Reader, ReadsSphericalCoordinates) {
    e57::Reader reader(Fixture("tiny_spherical.e57"));
    e57::Data3D h;
    ASSERT_TRUE(reader.ReadData3D(0, h));
    EXPECT_FALSE(h.pointFields.cartesianXField);
    EXPECT_TRUE(h.pointFields.sphericalRangeField && h.pointFields.sphericalAzimuthField &&
                h.pointFields.sphericalElevationField);
    const ScanPoints p = ReadAll(reader, 0, 64);
    ASSERT_EQ(p.range.size(), 360u);
    EXPECT_DOUBLE_EQ(p.range[0], 1.0);
    EXPECT_DOUBLE_EQ(p.azimuth[0], 0.0);
    // Evenly spaced angles.
    EXPECT_GT(p.azimuth[1], 0.0);
    EXPECT_NEAR(p.azimuth[2] - p.azimuth[1], p.azimuth[1], 1e-6);
    EXPECT_NEAR(p.elevation[1], p.azimuth[1], 1e-7);
    // Buffers of fields the scan lacks are left untouched.
    EXPECT_EQ(p.x[0], 0.0);
}

TEST(E57Reader, ReadsImagesOfEveryRepresentation) {
    e57::Reader reader(Fixture("tiny_pc_and_images.e57"));
    struct Want {
        const char* name;
        e57::Image2DProjection projection;
        e57::Image2DType type;
        int64_t size;
        std::vector<uint8_t> signature;
    };
    const Want wants[] = {
        {"visual", e57::E57_VISUAL, e57::E57_JPEG_IMAGE, 7722, {0xFF, 0xD8, 0xFF}},
        {"spherical", e57::E57_SPHERICAL, e57::E57_PNG_IMAGE, 1073, {0x89, 'P', 'N', 'G'}},
        {"pinhole", e57::E57_PINHOLE, e57::E57_PNG_IMAGE, 1073, {}},
        {"cylindrical", e57::E57_CYLINDRICAL, e57::E57_PNG_IMAGE, 1073, {}},
    };
    ASSERT_EQ(reader.GetImage2DCount(), 4);
    for (int64_t i = 0; i < 4; ++i) {
        const Want& w = wants[i];
        SCOPED_TRACE(w.name);
        e57::Image2D img;
        ASSERT_TRUE(reader.ReadImage2D(i, img));
        EXPECT_EQ(img.name, w.name);
        e57::Image2DProjection projection;
        e57::Image2DType type, mask, visual;
        int64_t width, height, size;
        ASSERT_TRUE(reader.GetImage2DSizes(i, projection, type, width, height, size, mask, visual));
        EXPECT_EQ(projection, w.projection);
        EXPECT_EQ(type, w.type);
        EXPECT_EQ(size, w.size);
        EXPECT_EQ(width, 100);
        EXPECT_EQ(height, 100);
        EXPECT_EQ(mask, e57::E57_NO_IMAGE);
        std::vector<uint8_t> bytes(size_t(size) + 10, 0xEE);
        EXPECT_EQ(reader.ReadImage2DData(i, projection, type, bytes.data(), 0, size + 10), size);
        EXPECT_TRUE(std::equal(w.signature.begin(), w.signature.end(), bytes.begin()));
        EXPECT_EQ(bytes[size_t(size)], 0xEE) << "wrote past the image";
        // A later part of the blob reads the same bytes as the whole.
        std::vector<uint8_t> tail(5);
        EXPECT_EQ(reader.ReadImage2DData(i, projection, type, tail.data(), size - 5, 5), 5);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.begin() + (size - 5)));
        EXPECT_EQ(reader.ReadImage2DData(i, projection, type, tail.data(), size, 5), 0);
    }
    e57::Image2D spherical, pinhole, cylindrical;
    ASSERT_TRUE(reader.ReadImage2D(1, spherical));
    ASSERT_TRUE(reader.ReadImage2D(2, pinhole));
    ASSERT_TRUE(reader.ReadImage2D(3, cylindrical));
    EXPECT_EQ(spherical.associatedData3DGuid, "{981692D2-FE8E-4D17-3B15-D433E846C7DA}");
    EXPECT_DOUBLE_EQ(spherical.sphericalRepresentation.pixelWidth, 0.0314);
    EXPECT_DOUBLE_EQ(pinhole.pinholeRepresentation.focalLength, 123.0);
    EXPECT_DOUBLE_EQ(pinhole.pinholeRepresentation.principalPointX, 23.0);
    EXPECT_DOUBLE_EQ(pinhole.pinholeRepresentation.principalPointY, 42.0);
    EXPECT_DOUBLE_EQ(pinhole.pinholeRepresentation.pixelWidth, 0.044);
    EXPECT_DOUBLE_EQ(cylindrical.cylindricalRepresentation.radius, 666.0);
    EXPECT_DOUBLE_EQ(cylindrical.cylindricalRepresentation.principalPointY, 42.0);
    EXPECT_EQ(cylindrical.cylindricalRepresentation.pngImageSize, 1073);
    // A representation the image lacks is an error, not a silent empty read.
    uint8_t byte = 0;
    EXPECT_THROW(reader.ReadImage2DData(0, e57::E57_PINHOLE, e57::E57_JPEG_IMAGE, &byte, 0, 1), e57::E57Exception);
}

TEST(E57Reader, ReadsPinholeImagesWithExtensionFields) {
    e57::Reader reader(Fixture("PinholeImageWithDistortionParameters.e57"));
    ASSERT_EQ(reader.GetImage2DCount(), 3);
    e57::Image2D img;
    ASSERT_TRUE(reader.ReadImage2D(0, img));
    EXPECT_EQ(img.name, "JPEG Image Test 1");
    EXPECT_EQ(img.pinholeRepresentation.jpegImageSize, 375);
    e57::Image2DProjection projection;
    e57::Image2DType type, mask, visual;
    int64_t width, height, size;
    ASSERT_TRUE(reader.GetImage2DSizes(0, projection, type, width, height, size, mask, visual));
    EXPECT_EQ(projection, e57::E57_PINHOLE);
    EXPECT_EQ(type, e57::E57_JPEG_IMAGE);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    ASSERT_EQ(reader.ReadImage2DData(0, projection, type, bytes.data(), 0, size), size);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    EXPECT_EQ(bytes[size - 2], 0xFF);  // a JPEG ends with its end-of-image marker
    EXPECT_EQ(bytes[size - 1], 0xD9);
}

TEST(E57Reader, ReadsTheRootRecord) {
    e57::Reader reader(Fixture("bunnyInt19.e57"));
    e57::E57Root root;
    ASSERT_TRUE(reader.GetE57Root(root));
    EXPECT_EQ(root.formatName, "ASTM E57 3D Imaging Data File");
    EXPECT_EQ(root.guid, "{F1975696-D988-4221-A3E3-57263966B409}");
    EXPECT_EQ(root.versionMajor, 1u);
    EXPECT_EQ(root.versionMinor, 0u);
    EXPECT_EQ(root.data3DSize, 1);
    EXPECT_EQ(root.images2DSize, 0);
    EXPECT_DOUBLE_EQ(root.creationDateTime.dateTimeValue, 9.8736658529799521e+008);
    int32_t year, month, day, hour, minute;
    float seconds;
    root.creationDateTime.GetUTCDateTime(year, month, day, hour, minute, seconds);
    EXPECT_EQ(std::vector<int32_t>({year, month, day, hour, minute}), std::vector<int32_t>({2011, 4, 20, 20, 29}));
    EXPECT_NEAR(seconds, 30.298, 1e-3);  // 15 leap seconds by 2011
}

TEST(E57Reader, IndexesOutOfRangeAnswerFalse) {
    e57::Reader reader(Fixture("A_B.e57"));
    e57::Data3D d;
    e57::Image2D img;
    EXPECT_FALSE(reader.ReadData3D(2, d));
    EXPECT_FALSE(reader.ReadData3D(-1, d));
    EXPECT_FALSE(reader.ReadImage2D(0, img));
    int64_t r, c, p, g, n;
    bool ci;
    EXPECT_FALSE(reader.GetData3DSizes(5, r, c, p, g, n, ci));
    EXPECT_THROW(reader.SetUpData3DPointsData(2, size_t(16), e57::Data3DPointsDouble{}), e57::E57Exception);
    EXPECT_TRUE(reader.Close());
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_THROW(reader.GetData3DCount(), e57::E57Exception);
}

TEST(E57Reader, MissingFileFailsToOpen) {
    zubtest::TempDir dir;
    EXPECT_THROW(e57::Reader((dir / "absent.e57").string()), e57::E57Exception);
    EXPECT_THROW(e57::Reader(dir.path().string()), e57::E57Exception);
}

TEST(E57Reader, ExceptionReportNamesTheCaller) {
    try {
        e57::Reader reader(Fixture("bad-crc.e57"));
        FAIL() << "a damaged first page must not open";
    } catch (const e57::E57Exception& e) {
        EXPECT_EQ(e.errorCode(), e57::ErrorCode::BadChecksum);
        std::ostringstream os;
        e.report("ZubPCE57Importer", 12, "ZubPCE57Importer::GetImage", os);
        EXPECT_NE(os.str().find("ZubPCE57Importer::GetImage"), std::string::npos);
        EXPECT_NE(os.str().find("checksum"), std::string::npos);
    }
}

// Random damage with checksums made to match, so that it reaches the header, XML and packet parsers:
// every outcome is either a successful read or an E57Exception, never a crash or another exception
// (run under the address sanitizer, this also catches reads out of bounds).
TEST(E57Reader, RandomlyDamagedFilesReadOrFailCleanly) {
    std::mt19937_64 gen(20240607);
    zubtest::TempDir dir;
    for (const char* name : {"bunnyInt19.e57", "tiny_pc_and_images.e57", "A_B.e57", "ColouredCubeFloat.e57",
                             "integer_intensity.e57"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> original = e57test::ReadBytes(Fixture(name));
        ASSERT_FALSE(original.empty());
        const uint64_t xmlOffset = e57test::LayoutOf(original).xmlPhysical;
        int failures = 0;
        for (int round = 0; round < 150; ++round) {
            std::vector<uint8_t> bytes = original;
            // Half the rounds hit the XML section, where the counts and offsets live.
            std::uniform_int_distribution<size_t> anywhere(0, bytes.size() - 1);
            std::uniform_int_distribution<size_t> inXml(size_t(xmlOffset), bytes.size() - 1);
            for (int k = 0; k < 3; ++k) {
                const size_t at = round % 2 == 0 ? inXml(gen) : anywhere(gen);
                bytes[at] = static_cast<uint8_t>(gen());
            }
            e57test::RefreshChecksums(bytes);
            e57test::WriteBytes(dir / "m.e57", bytes);
            try {
                e57test::ReadEverything((dir / "m.e57").string());
            } catch (const e57::E57Exception&) {
                ++failures;
            }
        }
        EXPECT_GT(failures, 0) << "damage never detected";
    }
}

}  // namespace
