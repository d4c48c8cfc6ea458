#pragma once
// Helpers of the E57 tests (and of the E57 fuzz target): reading every point of a scan, reading a
// whole file, expecting a failure of one kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/e57/e57_reader.h"

namespace e57test {

struct ScanPoints {
    std::vector<double> x, y, z, intensity, range, azimuth, elevation;
    std::vector<int8_t> cartesianInvalid, intensityInvalid, colorInvalid, sphericalInvalid;
    std::vector<uint16_t> red, green, blue;
    size_t reads = 0;  // calls of read() that answered points
};

inline ScanPoints ReadAll(const e57::Reader& reader, int64_t scan, size_t block) {
    std::vector<double> x(block), y(block), z(block), in(block), r(block), a(block), e(block);
    std::vector<int8_t> ci(block), ii(block), co(block), si(block);
    std::vector<uint16_t> red(block), green(block), blue(block);
    e57::Data3DPointsDouble b;
    b.cartesianX = x.data();
    b.cartesianY = y.data();
    b.cartesianZ = z.data();
    b.cartesianInvalidState = ci.data();
    b.intensity = in.data();
    b.isIntensityInvalid = ii.data();
    b.colorRed = red.data();
    b.colorGreen = green.data();
    b.colorBlue = blue.data();
    b.isColorInvalid = co.data();
    b.sphericalRange = r.data();
    b.sphericalAzimuth = a.data();
    b.sphericalElevation = e.data();
    b.sphericalInvalidState = si.data();
    e57::CompressedVectorReader cv = reader.SetUpData3DPointsData(scan, block, b);
    ScanPoints out;
    while (const unsigned n = cv.read()) {
        const auto add = [n](auto& dst, const auto& src) { dst.insert(dst.end(), src.begin(), src.begin() + n); };
        add(out.x, x);
        add(out.y, y);
        add(out.z, z);
        add(out.intensity, in);
        add(out.range, r);
        add(out.azimuth, a);
        add(out.elevation, e);
        add(out.cartesianInvalid, ci);
        add(out.intensityInvalid, ii);
        add(out.colorInvalid, co);
        add(out.sphericalInvalid, si);
        add(out.red, red);
        add(out.green, green);
        add(out.blue, blue);
        ++out.reads;
    }
    return out;
}

// Reads everything a file offers, as a careful caller would, keeping nothing: every scan's points
// block by block with every field bound, and every image's bytes. Damage ends in an E57Exception.
inline void ReadEverything(const std::string& path) {
    constexpr size_t kBlock = 333;  // not a power of two: blocks end inside packets
    e57::Reader reader(path);
    e57::E57Root root;
    reader.GetE57Root(root);
    std::vector<double> d[8];
    std::vector<int8_t> i8[7];
    std::vector<uint16_t> rgb[3];
    std::vector<int32_t> index[2];
    for (auto& v : d) v.resize(kBlock);
    for (auto& v : i8) v.resize(kBlock);
    for (auto& v : rgb) v.resize(kBlock);
    for (auto& v : index) v.resize(kBlock);
    e57::Data3DPointsDouble b;
    b.cartesianX = d[0].data();
    b.cartesianY = d[1].data();
    b.cartesianZ = d[2].data();
    b.intensity = d[3].data();
    b.sphericalRange = d[4].data();
    b.sphericalAzimuth = d[5].data();
    b.sphericalElevation = d[6].data();
    b.timeStamp = d[7].data();
    b.cartesianInvalidState = i8[0].data();
    b.isIntensityInvalid = i8[1].data();
    b.isColorInvalid = i8[2].data();
    b.sphericalInvalidState = i8[3].data();
    b.returnIndex = i8[4].data();
    b.returnCount = i8[5].data();
    b.isTimeStampInvalid = i8[6].data();
    b.colorRed = rgb[0].data();
    b.colorGreen = rgb[1].data();
    b.colorBlue = rgb[2].data();
    b.rowIndex = index[0].data();
    b.columnIndex = index[1].data();
    for (int64_t s = 0; s < reader.GetData3DCount(); ++s) {
        e57::Data3D h;
        int64_t rows, columns, points, groups, counts;
        bool columnIndex;
        if (!reader.ReadData3D(s, h) || !reader.GetData3DSizes(s, rows, columns, points, groups, counts, columnIndex))
            continue;
        e57::CompressedVectorReader cv = reader.SetUpData3DPointsData(s, kBlock, b);
        while (cv.read() != 0) {
        }
    }
    for (int64_t i = 0; i < reader.GetImage2DCount(); ++i) {
        e57::Image2D img;
        e57::Image2DProjection projection;
        e57::Image2DType type, mask, visual;
        int64_t w, h, size;
        if (!reader.ReadImage2D(i, img) || !reader.GetImage2DSizes(i, projection, type, w, h, size, mask, visual)) continue;
        // Allocated as a caller would: the reader must never answer a size the file cannot hold.
        if (size <= 0) continue;
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        reader.ReadImage2DData(i, projection, type, bytes.data(), 0, size);
    }
}

// Runs `action`, which must fail with an E57Exception of `code`.
template <typename Action>
void ExpectE57Error(Action action, e57::ErrorCode code) {
    try {
        action();
        ADD_FAILURE() << "no error";
    } catch (const e57::E57Exception& e) {
        EXPECT_EQ(e.errorCode(), code) << e.what();
    }
}

}  // namespace e57test
