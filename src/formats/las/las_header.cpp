#include "formats/las/las_header.h"

#include <cmath>
#include <cstring>

#include "formats/las/las_byte_reader.h"
#include "formats/las/las_file.h"

using zublas::LasByteReader;

namespace {

constexpr uint32_t kHeaderSize10 = 227;
constexpr uint32_t kHeaderSize13 = 235;
constexpr uint32_t kHeaderSize14 = 375;
constexpr uint32_t kVlrHeaderSize = 54;
constexpr uint32_t kEvlrHeaderSize = 60;
constexpr uint32_t kAttributeSize = 192;

void CopyText(LasByteReader& r, char* out, size_t width) {
    std::string s = r.text(width);
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
}

bool Is(const LASvlr& v, const char* user, uint16_t id) {
    return std::strcmp(v.user_id, user) == 0 && v.record_id == id;
}

// A scale of 0 puts every point on the offset and a non-finite scale or offset gives no point at
// all: such a header is damaged, whatever its points hold.
bool CoordinatesUsable(const LASheader& h, std::string& error) {
    const struct {
        char axis;
        double scale, offset;
    } axes[] = {{'x', h.x_scale_factor, h.x_offset}, {'y', h.y_scale_factor, h.y_offset},
                {'z', h.z_scale_factor, h.z_offset}};
    for (const auto& a : axes) {
        if (a.scale == 0 || !std::isfinite(a.scale)) {
            error = std::string(1, a.axis) + " scale factor " + std::to_string(a.scale) + " cannot scale coordinates";
            return false;
        }
        if (!std::isfinite(a.offset)) {
            error = std::string(1, a.axis) + " offset " + std::to_string(a.offset) + " is not a finite number";
            return false;
        }
    }
    return true;
}

}  // namespace

uint64_t LASheader::get_number_of_point_records() const {
    if (number_of_point_records == 0 && (version_major > 1 || version_minor >= 4)) return extended_number_of_point_records;
    return number_of_point_records;
}

uint16_t LASheader::base_record_length(uint8_t format) {
    static constexpr uint16_t kLengths[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
    return format <= 10 ? kLengths[format] : 0;
}

bool LASheader::has_gps_time() const { return point_data_format != 0 && point_data_format != 2; }
bool LASheader::has_rgb() const {
    switch (point_data_format) {
        case 2: case 3: case 5: case 7: case 8: case 10: return true;
        default: return false;
    }
}
bool LASheader::has_nir() const { return point_data_format == 8 || point_data_format == 10; }
bool LASheader::has_wave_packet() const {
    switch (point_data_format) {
        case 4: case 5: case 9: case 10: return true;
        default: return false;
    }
}

bool LASheader::read(const zublas::LasFile& file, std::string& error) {
    return readFixed(file, error) && readVlrs(file, error) && readEvlrs(file, error);
}

bool LASheader::readFixed(const zublas::LasFile& file, std::string& error) {
    std::vector<uint8_t> buf;
    if (!file.read(0, kHeaderSize10, buf)) {
        error = "file too small for a LAS header";
        return false;
    }
    if (std::memcmp(buf.data(), "LASF", 4) != 0) {
        error = "not a LAS file (signature is not LASF)";
        return false;
    }
    header_size = static_cast<uint16_t>(buf[94] | (buf[95] << 8));
    if (header_size < kHeaderSize10 || !file.read(0, header_size, buf)) {
        error = "header size " + std::to_string(header_size) + " is invalid for this file";
        return false;
    }
    LasByteReader r(buf.data(), buf.size());
    r.bytes(reinterpret_cast<uint8_t*>(file_signature), 4);
    file_source_ID = r.u16();
    global_encoding = r.u16();
    project_ID_GUID_data_1 = r.u32();
    project_ID_GUID_data_2 = r.u16();
    project_ID_GUID_data_3 = r.u16();
    r.bytes(project_ID_GUID_data_4, 8);
    version_major = r.u8();
    version_minor = r.u8();
    CopyText(r, system_identifier, 32);
    CopyText(r, generating_software, 32);
    file_creation_day = r.u16();
    file_creation_year = r.u16();
    r.skip(2);  // header size, read above
    offset_to_point_data = r.u32();
    number_of_variable_length_records = r.u32();
    uint8_t rawFormat = r.u8();
    point_data_record_length = r.u16();
    number_of_point_records = r.u32();
    for (auto& n : number_of_points_by_return) n = r.u32();
    x_scale_factor = r.f64();
    y_scale_factor = r.f64();
    z_scale_factor = r.f64();
    x_offset = r.f64();
    y_offset = r.f64();
    z_offset = r.f64();
    max_x = r.f64();
    min_x = r.f64();
    max_y = r.f64();
    min_y = r.f64();
    max_z = r.f64();
    min_z = r.f64();
    uint32_t standard = kHeaderSize10;
    if (version_major != 1 || version_minor > 4) {
        error = "unsupported LAS version " + std::to_string(version_major) + "." + std::to_string(version_minor);
        return false;
    }
    if (version_minor >= 3 && header_size >= kHeaderSize13) {
        start_of_waveform_data_packet_record = r.u64();
        standard = kHeaderSize13;
    }
    if (version_minor >= 4 && header_size >= kHeaderSize14) {
        start_of_first_extended_variable_length_record = r.u64();
        number_of_extended_variable_length_records = r.u32();
        extended_number_of_point_records = r.u64();
        for (auto& n : extended_number_of_points_by_return) n = r.u64();
        standard = kHeaderSize14;
    }
    if (!r.ok()) {
        error = "truncated header";
        return false;
    }
    user_data_in_header_size = header_size - standard;
    user_data_in_header.assign(buf.begin() + standard, buf.end());

    // Bits 6 and 7 of the format mark a compressed file.
    m_compressedFlag = (rawFormat & 0xC0) != 0;
    point_data_format = rawFormat & 0x3F;
    uint16_t base = base_record_length(point_data_format);
    if (base == 0) {
        error = "unknown point data format " + std::to_string(point_data_format);
        return false;
    }
    if (point_data_record_length < base) {
        error = "point data record length " + std::to_string(point_data_record_length) + " is smaller than " +
                std::to_string(base) + " bytes of point format " + std::to_string(point_data_format);
        return false;
    }
    if (!CoordinatesUsable(*this, error)) return false;
    if (offset_to_point_data < header_size || offset_to_point_data > file.size()) {
        error = "offset to point data " + std::to_string(offset_to_point_data) + " lies outside the file";
        return false;
    }
    return true;
}

namespace {

// Reads `count` records from pos on, each inside [pos, end): the VLRs before the points (54-byte
// headers, 16-bit lengths) or the extended ones after them (60-byte headers, 64-bit lengths).
bool ReadRecords(const zublas::LasFile& file, uint64_t& pos, uint64_t end, uint32_t count, bool extended,
                 std::vector<LASvlr>& out, std::string& error) {
    const uint32_t headerSize = extended ? kEvlrHeaderSize : kVlrHeaderSize;
    const char* what = extended ? "extended variable-length record " : "variable-length record ";
    const char* limit = extended ? " extends past the end of the file" : " extends past the start of the point data";
    if (static_cast<uint64_t>(count) * headerSize > end - pos) {
        error = std::string("the header announces ") + std::to_string(count) + " " + what +
                "headers, more than fit in the file";
        return false;
    }
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t h[kEvlrHeaderSize];
        if (end - pos < headerSize || !file.read(pos, h, headerSize)) {
            error = what + std::to_string(i) + limit;
            return false;
        }
        LasByteReader r(h, headerSize);
        LASvlr v;
        v.reserved = r.u16();
        CopyText(r, v.user_id, 16);
        v.record_id = r.u16();
        v.record_length_after_header = extended ? r.u64() : r.u16();
        CopyText(r, v.description, 32);
        pos += headerSize;
        if (v.record_length_after_header > end - pos || !file.read(pos, v.record_length_after_header, v.data)) {
            error = what + std::to_string(i) + limit;
            return false;
        }
        pos += v.record_length_after_header;
        out.push_back(std::move(v));
    }
    return true;
}

}  // namespace

bool LASheader::readVlrs(const zublas::LasFile& file, std::string& error) {
    uint64_t pos = header_size;
    if (!ReadRecords(file, pos, offset_to_point_data, number_of_variable_length_records, false, vlrs, error))
        return false;
    user_data_after_header_size = static_cast<uint32_t>(offset_to_point_data - pos);
    for (const auto& v : vlrs)
        if (!interpretVlr(v, error)) return false;
    if (m_compressedFlag && !compression) {
        error = "compressed point format without a compression record";
        return false;
    }
    return true;
}

bool LASheader::readEvlrs(const zublas::LasFile& file, std::string& error) {
    if (number_of_extended_variable_length_records == 0) return true;
    uint64_t pos = start_of_first_extended_variable_length_record;
    if (pos < offset_to_point_data || pos > file.size()) {
        error = "extended variable-length records lie outside the file";
        return false;
    }
    if (!ReadRecords(file, pos, file.size(), number_of_extended_variable_length_records, true, evlrs, error))
        return false;
    for (const auto& v : evlrs)
        if (!interpretVlr(v, error)) return false;
    return true;
}

bool LASheader::interpretVlr(const LASvlr& v, std::string& error) {
    LasByteReader r(v.data.data(), v.data.size());
    if (Is(v, "LASF_Projection", 34735)) {
        m_geoKeys.key_directory_version = r.u16();
        m_geoKeys.key_revision = r.u16();
        m_geoKeys.minor_revision = r.u16();
        m_geoKeys.number_of_keys = r.u16();
        // Keep the keys that are really there: a count beyond the record is cut to it.
        size_t fit = r.remaining() / 8;
        if (m_geoKeys.number_of_keys > fit) m_geoKeys.number_of_keys = static_cast<uint16_t>(fit);
        if (!r.ok()) return true;  // too short to be a directory: ignored
        m_geoKeyEntries.resize(m_geoKeys.number_of_keys);
        for (auto& e : m_geoKeyEntries) {
            e.key_id = r.u16();
            e.tiff_tag_location = r.u16();
            e.count = r.u16();
            e.value_offset = r.u16();
        }
        vlr_geo_keys = &m_geoKeys;
        vlr_geo_key_entries = m_geoKeyEntries.empty() ? nullptr : m_geoKeyEntries.data();
    } else if (Is(v, "LASF_Projection", 34736)) {
        m_geoDoubles.resize(v.data.size() / 8);
        for (auto& d : m_geoDoubles) d = r.f64();
        vlr_geo_double_params = m_geoDoubles.empty() ? nullptr : m_geoDoubles.data();
        vlr_geo_double_params_count = static_cast<uint32_t>(m_geoDoubles.size());
    } else if (Is(v, "LASF_Projection", 34737)) {
        m_geoAscii.assign(v.data.begin(), v.data.end());
        vlr_geo_ascii_params = m_geoAscii.c_str();
        vlr_geo_ascii_params_count = static_cast<uint32_t>(m_geoAscii.size());
    } else if (Is(v, "LASF_Spec", 4)) {
        attributes.clear();
        for (size_t i = 0; i + kAttributeSize <= v.data.size(); i += kAttributeSize) {
            LasByteReader a(v.data.data() + i, kAttributeSize);
            LASattribute at;
            a.skip(2);
            at.data_type = a.u8();
            at.options = a.u8();
            at.name = a.text(32);
            a.skip(4);
            for (auto* field : {at.no_data, at.min, at.max, at.scale, at.offset})
                for (int k = 0; k < 3; ++k) field[k] = a.f64();
            at.description = a.text(32);
            attributes.push_back(std::move(at));
        }
        number_attributes = static_cast<uint32_t>(attributes.size());
    } else if (Is(v, "laszip encoded", 22204)) {
        auto z = std::make_unique<LAScompression>();
        z->compressor = r.u16();
        z->coder = r.u16();
        z->version_major = r.u8();
        z->version_minor = r.u8();
        z->version_revision = r.u16();
        z->options = r.u32();
        z->chunk_size = r.u32();
        z->number_of_special_evlrs = r.i64();
        z->offset_to_special_evlrs = r.i64();
        uint16_t items = r.u16();
        if (!r.ok() || static_cast<size_t>(items) * 6 > r.remaining()) {
            error = "compression record is truncated";
            return false;
        }
        for (uint16_t i = 0; i < items; ++i) {
            LASitem it;
            it.type = r.u16();
            it.size = r.u16();
            it.version = r.u16();
            z->items.push_back(it);
        }
        m_compression = std::move(z);
        compression = m_compression.get();
    }
    return true;
}
