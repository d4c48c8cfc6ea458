#pragma once
// What the XML section says about the file: the root record, and for every scan and image its public
// record plus where its binary data lie and how they are encoded. Built once when a file opens.
// Failures throw E57Exception (BadXml).
#include <cstdint>
#include <string>
#include <vector>

#include "formats/e57/e57_records.h"

namespace e57 {

enum class FieldType { Integer, ScaledInteger, Float, String };

// One terminal element of a compressed vector's prototype; every one has a bytestream of its own.
struct PointField {
    std::string name;  // path below the prototype, e.g. "cartesianX" or "nor:normalX"
    FieldType type = FieldType::Integer;
    int64_t minimum = INT64_MIN;  // Integer and ScaledInteger: limits of the stored integer
    int64_t maximum = INT64_MAX;
    double scale = 1.0;  // ScaledInteger: value = stored * scale + offset
    double offset = 0.0;
    bool singlePrecision = false;  // Float: 4-byte values
    bool hasFloatLimits = false;   // Float: minimum/maximum attributes present
    double floatMinimum = 0.0;
    double floatMaximum = 0.0;

    // Bits per stored value: Integer and ScaledInteger use the fewest bits that span their limits
    // (0 when minimum equals maximum); Float uses 32 or 64.
    unsigned BitWidth() const;
    // The limits of the field's values, when it declares them.
    bool ValueLimits(double& lo, double& hi) const;
    // The range a value of the field can take: the declared limits, or for a Float without them
    // the limits of its precision. False for strings.
    bool Bounds(double& lo, double& hi) const;
};

struct CompressedVectorInfo {
    uint64_t fileOffset = 0;  // physical offset of the section header
    uint64_t recordCount = 0;
    std::vector<PointField> fields;
};

struct BlobInfo {
    bool present = false;
    uint64_t fileOffset = 0;  // physical offset of the blob section header
    uint64_t length = 0;      // bytes of data
};

struct RepresentationBlobs {
    bool present = false;
    BlobInfo jpeg;
    BlobInfo png;
    BlobInfo mask;
};

struct ScanDescription {
    Data3D header;
    CompressedVectorInfo points;
    bool hasIndexBounds = false;
};

struct ImageDescription {
    Image2D header;
    RepresentationBlobs visual;
    RepresentationBlobs pinhole;
    RepresentationBlobs spherical;
    RepresentationBlobs cylindrical;
};

struct FileDescription {
    E57Root root;
    std::vector<ScanDescription> scans;
    std::vector<ImageDescription> images;
};

// Parses the XML section's text.
FileDescription ParseFileDescription(const std::string& xml);

}  // namespace e57
