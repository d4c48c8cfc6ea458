// Fuzz target of the E57 reader: the input is a file. It is read as it is, which mostly exercises
// the page checksums, and then with every page checksum made to match its page, so that damage
// reaches the header, XML, section and packet parsers. Every scan's points and every image's bytes
// are read; a damaged file must end in an E57Exception, nothing else.
#include <vector>

#include "formats/e57/e57_reader.h"
#include "formats/e57/e57_test_writer.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kBlock = 512;

void ReadPoints(const e57::Reader& reader, int64_t scan) {
    std::vector<double> x(kBlock), y(kBlock), z(kBlock), intensity(kBlock), range(kBlock), azimuth(kBlock),
        elevation(kBlock), time(kBlock);
    std::vector<int8_t> cartesianInvalid(kBlock), intensityInvalid(kBlock), colorInvalid(kBlock),
        sphericalInvalid(kBlock), returnIndex(kBlock), returnCount(kBlock), timeInvalid(kBlock);
    std::vector<uint16_t> red(kBlock), green(kBlock), blue(kBlock);
    std::vector<int32_t> row(kBlock), column(kBlock);
    e57::Data3DPointsDouble b;
    b.cartesianX = x.data();
    b.cartesianY = y.data();
    b.cartesianZ = z.data();
    b.cartesianInvalidState = cartesianInvalid.data();
    b.intensity = intensity.data();
    b.isIntensityInvalid = intensityInvalid.data();
    b.colorRed = red.data();
    b.colorGreen = green.data();
    b.colorBlue = blue.data();
    b.isColorInvalid = colorInvalid.data();
    b.sphericalRange = range.data();
    b.sphericalAzimuth = azimuth.data();
    b.sphericalElevation = elevation.data();
    b.sphericalInvalidState = sphericalInvalid.data();
    b.rowIndex = row.data();
    b.columnIndex = column.data();
    b.returnIndex = returnIndex.data();
    b.returnCount = returnCount.data();
    b.timeStamp = time.data();
    b.isTimeStampInvalid = timeInvalid.data();
    e57::CompressedVectorReader cv = reader.SetUpData3DPointsData(scan, kBlock, b);
    while (cv.read() != 0) {
    }
}

void ReadImage(const e57::Reader& reader, int64_t image) {
    e57::Image2D header;
    e57::Image2DProjection projection;
    e57::Image2DType type, mask, visual;
    int64_t width, height, size;
    if (!reader.ReadImage2D(image, header) ||
        !reader.GetImage2DSizes(image, projection, type, width, height, size, mask, visual))
        return;
    // Allocated as a caller would: the reader must never answer a size the file cannot hold.
    if (size <= 0) return;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    reader.ReadImage2DData(image, projection, type, bytes.data(), 0, size);
}

void ReadEverything(const std::filesystem::path& path) {
    try {
        e57::Reader reader(path.string());
        e57::E57Root root;
        reader.GetE57Root(root);
        for (int64_t s = 0; s < reader.GetData3DCount(); ++s) {
            e57::Data3D header;
            int64_t rows, columns, points, groups, counts;
            bool columnIndex;
            if (reader.ReadData3D(s, header) && reader.GetData3DSizes(s, rows, columns, points, groups, counts, columnIndex))
                ReadPoints(reader, s);
        }
        for (int64_t i = 0; i < reader.GetImage2DCount(); ++i) ReadImage(reader, i);
    } catch (const e57::E57Exception&) {
        // the answer to a damaged file
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReadEverything(zubfuzz::WriteScratchFile("input.e57", data, size));
    std::vector<uint8_t> refreshed(data, data + size);
    e57test::RefreshChecksums(refreshed);
    ReadEverything(zubfuzz::WriteScratchFile("refreshed.e57", refreshed.data(), refreshed.size()));
    return 0;
}
