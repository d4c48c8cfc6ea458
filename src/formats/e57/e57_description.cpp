#include "formats/e57/e57_description.h"

#include <pugixml.hpp>

#include <algorithm>
#include <bit>
#include <limits>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "formats/e57/e57_exception.h"

namespace e57 {

namespace {

using pugi::xml_node;

std::string_view Trim(const char* text) {
    std::string_view s(text);
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

[[noreturn]] void BadElement(const xml_node& node, const std::string& why) {
    Fail(ErrorCode::BadXml, std::string("element <") + node.name() + ">: " + why);
}

// Numbers are written in the C locale whatever the process's locale; from_chars reads them so.
template <typename T>
T ParseNumber(std::string_view text, const xml_node& node, T empty) {
    if (text.empty()) return empty;
    if (text.front() == '+') text.remove_prefix(1);
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) BadElement(node, "bad number '" + std::string(text) + "'");
    return v;
}

template <typename T>
T AttributeNumber(const xml_node& node, const char* name, T absent) {
    const pugi::xml_attribute a = node.attribute(name);
    return a ? ParseNumber<T>(Trim(a.value()), node, absent) : absent;
}

std::string_view TypeOf(const xml_node& node) { return node.attribute("type").value(); }

// The value of an Integer, ScaledInteger or Float element; an element with no text holds 0.
double NumberOf(const xml_node& node) {
    const std::string_view type = TypeOf(node);
    const std::string_view text = Trim(node.text().get());
    if (type == "Float") return ParseNumber<double>(text, node, 0.0);
    if (type == "Integer") return double(ParseNumber<int64_t>(text, node, 0));
    if (type == "ScaledInteger") {
        const double raw = double(ParseNumber<int64_t>(text, node, 0));
        return raw * AttributeNumber<double>(node, "scale", 1.0) + AttributeNumber<double>(node, "offset", 0.0);
    }
    BadElement(node, "expected a number, found type '" + std::string(type) + "'");
}

int64_t IntegerOf(const xml_node& node) {
    if (TypeOf(node) != "Integer") BadElement(node, "expected an Integer");
    return ParseNumber<int64_t>(Trim(node.text().get()), node, 0);
}

void ReadNumber(const xml_node& parent, const char* name, double& out) {
    if (const xml_node n = parent.child(name)) out = NumberOf(n);
}

struct NumberSlot {
    const char* name;
    double* out;
};

// Reads the listed numbers of one child structure; answers whether the structure is there.
bool ReadNumbers(const xml_node& parent, const char* structure, std::initializer_list<NumberSlot> slots) {
    const xml_node n = parent.child(structure);
    if (!n) return false;
    for (const NumberSlot& s : slots) ReadNumber(n, s.name, *s.out);
    return true;
}

void ReadFloat(const xml_node& parent, const char* name, float& out) {
    if (const xml_node n = parent.child(name)) out = static_cast<float>(NumberOf(n));
}

void ReadInteger(const xml_node& parent, const char* name, int64_t& out) {
    if (const xml_node n = parent.child(name)) out = IntegerOf(n);
}

template <typename T>
void ReadBoundedInteger(const xml_node& parent, const char* name, T& out) {
    if (const xml_node n = parent.child(name)) {
        const int64_t v = IntegerOf(n);
        if (v < int64_t(std::numeric_limits<T>::min()) || (v > 0 && uint64_t(v) > uint64_t(std::numeric_limits<T>::max())))
            BadElement(n, "value out of range");
        out = static_cast<T>(v);
    }
}

void ReadString(const xml_node& parent, const char* name, std::string& out) {
    if (const xml_node n = parent.child(name)) {
        if (TypeOf(n) != "String") BadElement(n, "expected a String");
        out = n.text().get();
    }
}

// The naming strings that scans and images share.
template <typename Record>
void ReadIdentity(const xml_node& node, Record& r) {
    ReadString(node, "guid", r.guid);
    ReadString(node, "name", r.name);
    ReadString(node, "description", r.description);
    ReadString(node, "sensorVendor", r.sensorVendor);
    ReadString(node, "sensorModel", r.sensorModel);
    ReadString(node, "sensorSerialNumber", r.sensorSerialNumber);
}

void ReadDateTime(const xml_node& parent, const char* name, DateTime& out) {
    const xml_node n = parent.child(name);
    if (!n) return;
    ReadNumber(n, "dateTimeValue", out.dateTimeValue);
    ReadBoundedInteger(n, "isAtomicClockReferenced", out.isAtomicClockReferenced);
}

void ReadPose(const xml_node& parent, RigidBodyTransform& pose) {
    const xml_node n = parent.child("pose");
    if (!n) return;
    Quaternion& q = pose.rotation;
    Translation& t = pose.translation;
    ReadNumbers(n, "rotation", {{"w", &q.w}, {"x", &q.x}, {"y", &q.y}, {"z", &q.z}});
    ReadNumbers(n, "translation", {{"x", &t.x}, {"y", &t.y}, {"z", &t.z}});
}

uint64_t UnsignedAttribute(const xml_node& node, const char* name) {
    if (!node.attribute(name)) BadElement(node, std::string("missing attribute ") + name);
    return AttributeNumber<uint64_t>(node, name, 0);
}

PointField ParseField(const xml_node& node, const std::string& path) {
    PointField f;
    f.name = path;
    const std::string_view type = TypeOf(node);
    if (type == "Integer" || type == "ScaledInteger") {
        f.type = type == "Integer" ? FieldType::Integer : FieldType::ScaledInteger;
        f.minimum = AttributeNumber<int64_t>(node, "minimum", INT64_MIN);
        f.maximum = AttributeNumber<int64_t>(node, "maximum", INT64_MAX);
        if (f.minimum > f.maximum) BadElement(node, "minimum above maximum");
        f.scale = AttributeNumber<double>(node, "scale", 1.0);
        f.offset = AttributeNumber<double>(node, "offset", 0.0);
    } else if (type == "Float") {
        f.type = FieldType::Float;
        const std::string_view precision = node.attribute("precision").value();
        if (precision != "" && precision != "single" && precision != "double") BadElement(node, "bad precision");
        f.singlePrecision = precision == "single";
        f.hasFloatLimits = node.attribute("minimum") || node.attribute("maximum");
        const double lo = f.singlePrecision ? double(std::numeric_limits<float>::lowest()) : kDoubleLowest;
        const double hi = f.singlePrecision ? double(std::numeric_limits<float>::max()) : kDoubleMax;
        f.floatMinimum = AttributeNumber<double>(node, "minimum", lo);
        f.floatMaximum = AttributeNumber<double>(node, "maximum", hi);
    } else if (type == "String") {
        f.type = FieldType::String;
    } else {
        BadElement(node, "a prototype cannot hold type '" + std::string(type) + "'");
    }
    return f;
}

// Terminal elements in document order, depth first: the order of the bytestreams in every packet.
void CollectFields(const xml_node& node, const std::string& prefix, std::vector<PointField>& out, int depth) {
    if (depth > 32) BadElement(node, "prototype nested too deeply");
    for (const xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string path = prefix.empty() ? child.name() : prefix + "/" + child.name();
        const std::string_view type = TypeOf(child);
        if (type == "Structure" || type == "Vector") {
            CollectFields(child, path, out, depth + 1);
        } else {
            out.push_back(ParseField(child, path));
        }
    }
}

CompressedVectorInfo ParseCompressedVector(const xml_node& node) {
    if (TypeOf(node) != "CompressedVector") BadElement(node, "expected a CompressedVector");
    CompressedVectorInfo cv;
    cv.fileOffset = UnsignedAttribute(node, "fileOffset");
    cv.recordCount = UnsignedAttribute(node, "recordCount");
    const xml_node proto = node.child("prototype");
    if (!proto) BadElement(node, "missing prototype");
    if (TypeOf(proto) == "Structure" || TypeOf(proto) == "Vector") {
        CollectFields(proto, "", cv.fields, 0);
    } else {
        cv.fields.push_back(ParseField(proto, ""));
    }
    // Only the bit-pack codec is defined, and it is the default; an explicit entry may name it.
    for (const xml_node& codec : node.child("codecs").children()) {
        if (codec.type() != pugi::node_element) continue;
        if (!codec.child("bitPackCodec")) Fail(ErrorCode::Unsupported, "codec other than bit packing");
    }
    return cv;
}

const PointField* FindField(const std::vector<PointField>& fields, std::string_view name) {
    for (const PointField& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

// A field's declared maximum, clamped to the record member's type; 0 without the field.
template <typename T>
T MaximumOf(const std::vector<PointField>& fields, std::string_view name) {
    double lo = 0, hi = 0;
    const PointField* f = FindField(fields, name);
    if (f == nullptr || !f->ValueLimits(lo, hi)) return 0;
    return static_cast<T>(std::clamp(hi, 0.0, double(std::numeric_limits<T>::max())));
}

void FillAvailableFields(ScanDescription& scan) {
    const std::vector<PointField>& fields = scan.points.fields;
    PointStandardizedFieldsAvailable& a = scan.header.pointFields;
    const auto has = [&](const char* n) { return FindField(fields, n) != nullptr; };
    a.cartesianXField = has("cartesianX");
    a.cartesianYField = has("cartesianY");
    a.cartesianZField = has("cartesianZ");
    a.cartesianInvalidStateField = has("cartesianInvalidState");
    a.sphericalRangeField = has("sphericalRange");
    a.sphericalAzimuthField = has("sphericalAzimuth");
    a.sphericalElevationField = has("sphericalElevation");
    a.sphericalInvalidStateField = has("sphericalInvalidState");
    a.rowIndexField = has("rowIndex");
    a.columnIndexField = has("columnIndex");
    a.returnIndexField = has("returnIndex");
    a.returnCountField = has("returnCount");
    a.timeStampField = has("timeStamp");
    a.isTimeStampInvalidField = has("isTimeStampInvalid");
    a.intensityField = has("intensity");
    a.isIntensityInvalidField = has("isIntensityInvalid");
    a.colorRedField = has("colorRed");
    a.colorGreenField = has("colorGreen");
    a.colorBlueField = has("colorBlue");
    a.isColorInvalidField = has("isColorInvalid");
    const auto limits = [&](const char* n, double& lo, double& hi, double& scale) {
        const PointField* f = FindField(fields, n);
        if (f == nullptr) return;
        f->ValueLimits(lo, hi);
        scale = f->type == FieldType::ScaledInteger ? f->scale : 0.0;
    };
    limits(a.cartesianXField ? "cartesianX" : "sphericalRange", a.pointRangeMinimum, a.pointRangeMaximum,
           a.pointRangeScaledInteger);
    limits("sphericalAzimuth", a.angleMinimum, a.angleMaximum, a.angleScaledInteger);
    limits("timeStamp", a.timeMinimum, a.timeMaximum, a.timeScaledInteger);
    double intensityLo = 0, intensityHi = 0;  // the limits themselves go to intensityLimits
    limits("intensity", intensityLo, intensityHi, a.intensityScaledInteger);
    a.rowIndexMaximum = MaximumOf<uint32_t>(fields, "rowIndex");
    a.columnIndexMaximum = MaximumOf<uint32_t>(fields, "columnIndex");
    a.returnMaximum = MaximumOf<uint8_t>(fields, "returnIndex");
}

// Scans that store no limits take them from their prototype, so that values can still be normalised.
void LimitsFromPrototype(const xml_node& scanNode, ScanDescription& scan) {
    const std::vector<PointField>& fields = scan.points.fields;
    const auto fill = [&](const char* n, double& lo, double& hi) {
        if (const PointField* f = FindField(fields, n)) f->Bounds(lo, hi);
    };
    if (!scanNode.child("intensityLimits")) {
        fill("intensity", scan.header.intensityLimits.intensityMinimum, scan.header.intensityLimits.intensityMaximum);
    }
    if (!scanNode.child("colorLimits")) {
        ColorLimits& c = scan.header.colorLimits;
        fill("colorRed", c.colorRedMinimum, c.colorRedMaximum);
        fill("colorGreen", c.colorGreenMinimum, c.colorGreenMaximum);
        fill("colorBlue", c.colorBlueMinimum, c.colorBlueMaximum);
    }
}

void ParseGrouping(const xml_node& scanNode, Data3D& d) {
    const xml_node line = scanNode.child("pointGroupingSchemes").child("groupingByLine");
    if (!line) return;
    GroupingByLine& g = d.pointGroupingSchemes.groupingByLine;
    ReadString(line, "idElementName", g.idElementName);
    if (const xml_node groups = line.child("groups")) {
        const CompressedVectorInfo cv = ParseCompressedVector(groups);
        g.groupsSize = static_cast<int64_t>(std::min<uint64_t>(cv.recordCount, INT64_MAX));
        double lo = 0, hi = 0;
        if (const PointField* f = FindField(cv.fields, "pointCount"); f && f->ValueLimits(lo, hi))
            g.pointCountSize = static_cast<int64_t>(std::clamp(hi, 0.0, 9.0e18));
    }
}

ScanDescription ParseScan(const xml_node& node) {
    ScanDescription scan;
    Data3D& d = scan.header;
    ReadIdentity(node, d);
    ReadString(node, "sensorHardwareVersion", d.sensorHardwareVersion);
    ReadString(node, "sensorSoftwareVersion", d.sensorSoftwareVersion);
    ReadString(node, "sensorFirmwareVersion", d.sensorFirmwareVersion);
    for (const xml_node& g : node.child("originalGuids").children()) {
        if (g.type() == pugi::node_element) d.originalGuids.emplace_back(g.text().get());
    }
    ReadFloat(node, "temperature", d.temperature);
    ReadFloat(node, "relativeHumidity", d.relativeHumidity);
    ReadFloat(node, "atmosphericPressure", d.atmosphericPressure);
    ReadDateTime(node, "acquisitionStart", d.acquisitionStart);
    ReadDateTime(node, "acquisitionEnd", d.acquisitionEnd);
    ReadPose(node, d.pose);
    if (const xml_node b = node.child("indexBounds")) {
        scan.hasIndexBounds = true;
        ReadInteger(b, "rowMinimum", d.indexBounds.rowMinimum);
        ReadInteger(b, "rowMaximum", d.indexBounds.rowMaximum);
        ReadInteger(b, "columnMinimum", d.indexBounds.columnMinimum);
        ReadInteger(b, "columnMaximum", d.indexBounds.columnMaximum);
        ReadInteger(b, "returnMinimum", d.indexBounds.returnMinimum);
        ReadInteger(b, "returnMaximum", d.indexBounds.returnMaximum);
    }
    CartesianBounds& cb = d.cartesianBounds;
    ReadNumbers(node, "cartesianBounds",
                {{"xMinimum", &cb.xMinimum}, {"xMaximum", &cb.xMaximum}, {"yMinimum", &cb.yMinimum},
                 {"yMaximum", &cb.yMaximum}, {"zMinimum", &cb.zMinimum}, {"zMaximum", &cb.zMaximum}});
    SphericalBounds& sb = d.sphericalBounds;
    ReadNumbers(node, "sphericalBounds",
                {{"rangeMinimum", &sb.rangeMinimum}, {"rangeMaximum", &sb.rangeMaximum},
                 {"elevationMinimum", &sb.elevationMinimum}, {"elevationMaximum", &sb.elevationMaximum},
                 {"azimuthStart", &sb.azimuthStart}, {"azimuthEnd", &sb.azimuthEnd}});
    IntensityLimits& il = d.intensityLimits;
    ReadNumbers(node, "intensityLimits",
                {{"intensityMinimum", &il.intensityMinimum}, {"intensityMaximum", &il.intensityMaximum}});
    ColorLimits& cl = d.colorLimits;
    ReadNumbers(node, "colorLimits",
                {{"colorRedMinimum", &cl.colorRedMinimum}, {"colorRedMaximum", &cl.colorRedMaximum},
                 {"colorGreenMinimum", &cl.colorGreenMinimum}, {"colorGreenMaximum", &cl.colorGreenMaximum},
                 {"colorBlueMinimum", &cl.colorBlueMinimum}, {"colorBlueMaximum", &cl.colorBlueMaximum}});
    ParseGrouping(node, d);
    const xml_node points = node.child("points");
    if (!points) BadElement(node, "scan without points");
    scan.points = ParseCompressedVector(points);
    d.pointCount = static_cast<int64_t>(std::min<uint64_t>(scan.points.recordCount, INT64_MAX));
    FillAvailableFields(scan);
    LimitsFromPrototype(node, scan);
    return scan;
}

BlobInfo ParseBlob(const xml_node& parent, const char* name) {
    BlobInfo b;
    const xml_node n = parent.child(name);
    if (!n) return b;
    if (TypeOf(n) != "Blob") BadElement(n, "expected a Blob");
    b.present = true;
    b.fileOffset = UnsignedAttribute(n, "fileOffset");
    b.length = UnsignedAttribute(n, "length");
    return b;
}

RepresentationBlobs ParseRepresentation(const xml_node& image, const char* name, ImageRepresentation& rep,
                                        std::initializer_list<NumberSlot> numbers) {
    RepresentationBlobs blobs;
    const xml_node n = image.child(name);
    if (!n) return blobs;
    blobs.present = true;
    blobs.jpeg = ParseBlob(n, "jpegImage");
    blobs.png = ParseBlob(n, "pngImage");
    blobs.mask = ParseBlob(n, "imageMask");
    const auto size = [](const BlobInfo& b) { return static_cast<int64_t>(std::min<uint64_t>(b.length, INT64_MAX)); };
    rep.jpegImageSize = size(blobs.jpeg);
    rep.pngImageSize = size(blobs.png);
    rep.imageMaskSize = size(blobs.mask);
    ReadBoundedInteger(n, "imageWidth", rep.imageWidth);
    ReadBoundedInteger(n, "imageHeight", rep.imageHeight);
    for (const NumberSlot& s : numbers) ReadNumber(n, s.name, *s.out);
    return blobs;
}

ImageDescription ParseImage(const xml_node& node) {
    ImageDescription img;
    Image2D& h = img.header;
    ReadIdentity(node, h);
    ReadString(node, "associatedData3DGuid", h.associatedData3DGuid);
    ReadDateTime(node, "acquisitionDateTime", h.acquisitionDateTime);
    ReadPose(node, h.pose);
    img.visual = ParseRepresentation(node, "visualReferenceRepresentation", h.visualReferenceRepresentation, {});
    PinholeRepresentation& p = h.pinholeRepresentation;
    img.pinhole = ParseRepresentation(node, "pinholeRepresentation", p,
                                      {{"focalLength", &p.focalLength}, {"pixelWidth", &p.pixelWidth},
                                       {"pixelHeight", &p.pixelHeight}, {"principalPointX", &p.principalPointX},
                                       {"principalPointY", &p.principalPointY}});
    SphericalRepresentation& s = h.sphericalRepresentation;
    img.spherical = ParseRepresentation(node, "sphericalRepresentation", s,
                                        {{"pixelWidth", &s.pixelWidth}, {"pixelHeight", &s.pixelHeight}});
    CylindricalRepresentation& c = h.cylindricalRepresentation;
    img.cylindrical = ParseRepresentation(node, "cylindricalRepresentation", c,
                                          {{"pixelWidth", &c.pixelWidth}, {"pixelHeight", &c.pixelHeight},
                                           {"radius", &c.radius}, {"principalPointY", &c.principalPointY}});
    return img;
}

template <typename Parse>
void ForEachVectorChild(const xml_node& vector, Parse parse) {
    for (const xml_node& child : vector.children()) {
        if (child.type() == pugi::node_element) parse(child);
    }
}

}  // namespace

unsigned PointField::BitWidth() const {
    switch (type) {
        case FieldType::Integer:
        case FieldType::ScaledInteger:
            // The unsigned difference is exact even for the full 64-bit range.
            return static_cast<unsigned>(std::bit_width(uint64_t(maximum) - uint64_t(minimum)));
        case FieldType::Float: return singlePrecision ? 32u : 64u;
        case FieldType::String: return 0u;
    }
    return 0u;
}

bool PointField::ValueLimits(double& lo, double& hi) const {
    switch (type) {
        case FieldType::Integer:
            lo = double(minimum);
            hi = double(maximum);
            return true;
        case FieldType::ScaledInteger:
            lo = double(minimum) * scale + offset;
            hi = double(maximum) * scale + offset;
            if (lo > hi) std::swap(lo, hi);
            return true;
        case FieldType::Float:
            if (!hasFloatLimits) return false;
            lo = floatMinimum;
            hi = floatMaximum;
            return true;
        case FieldType::String: return false;
    }
    return false;
}

bool PointField::Bounds(double& lo, double& hi) const {
    if (type != FieldType::Float || hasFloatLimits) return ValueLimits(lo, hi);
    lo = floatMinimum;  // set to the precision's limits when the attributes are absent
    hi = floatMaximum;
    return true;
}

FileDescription ParseFileDescription(const std::string& xml) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
    if (!parsed) Fail(ErrorCode::BadXml, std::string("XML parse error: ") + parsed.description());
    const xml_node rootNode = doc.child("e57Root");
    if (!rootNode) Fail(ErrorCode::BadXml, "no e57Root element");
    FileDescription file;
    E57Root& root = file.root;
    ReadString(rootNode, "formatName", root.formatName);
    ReadString(rootNode, "guid", root.guid);
    ReadBoundedInteger(rootNode, "versionMajor", root.versionMajor);
    ReadBoundedInteger(rootNode, "versionMinor", root.versionMinor);
    ReadString(rootNode, "e57LibraryVersion", root.e57LibraryVersion);
    ReadDateTime(rootNode, "creationDateTime", root.creationDateTime);
    ReadString(rootNode, "coordinateMetadata", root.coordinateMetadata);
    if (root.formatName != "ASTM E57 3D Imaging Data File") Fail(ErrorCode::BadXml, "missing or wrong formatName");
    if (!rootNode.child("guid")) Fail(ErrorCode::BadXml, "e57Root without guid");
    if (root.versionMajor != 1) Fail(ErrorCode::UnsupportedVersion, "XML versionMajor " + std::to_string(root.versionMajor));
    ForEachVectorChild(rootNode.child("data3D"), [&](const xml_node& n) { file.scans.push_back(ParseScan(n)); });
    ForEachVectorChild(rootNode.child("images2D"), [&](const xml_node& n) { file.images.push_back(ParseImage(n)); });
    root.data3DSize = static_cast<int64_t>(file.scans.size());
    root.images2DSize = static_cast<int64_t>(file.images.size());
    return file;
}

}  // namespace e57
