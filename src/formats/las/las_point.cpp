#include "formats/las/las_point.h"

#include <cstdlib>
#include <cstring>

#include "formats/las/las_byte_reader.h"
#include "formats/las/las_header.h"

using zublas::LoadU16;
using zublas::LoadU32;
using zublas::LoadU64;

namespace {
double LoadF64(const uint8_t* p) {
    uint64_t bits = LoadU64(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
float LoadF32(const uint8_t* p) {
    uint32_t bits = LoadU32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
// Scan angles: whole degrees in the legacy formats, steps of 0.006 degree in the extended
// ones; both conversions round half away from zero, in integers.
int16_t DegreesToSteps(int8_t degrees) {
    int32_t d = degrees;
    int32_t steps = (std::abs(d) * 1000 + 3) / 6;  // |d| / 0.006, rounded
    return static_cast<int16_t>(d < 0 ? -steps : steps);
}
int8_t StepsToDegrees(int16_t steps) {
    int32_t s = steps;
    int32_t degrees = (std::abs(s) * 6 + 500) / 1000;  // |s| * 0.006, rounded
    if (degrees > 127) degrees = s < 0 ? 128 : 127;
    return static_cast<int8_t>(s < 0 ? -degrees : degrees);
}
}  // namespace

void LASpoint::load(const uint8_t* p, const LASheader& header) {
    m_header = &header;
    m_record = p;
    X = static_cast<int32_t>(LoadU32(p));
    Y = static_cast<int32_t>(LoadU32(p + 4));
    Z = static_cast<int32_t>(LoadU32(p + 8));
    intensity = LoadU16(p + 12);
    const uint8_t format = header.point_data_format;
    have_gps_time = header.has_gps_time();
    have_rgb = header.has_rgb();
    have_nir = header.has_nir();
    have_wavepacket = header.has_wave_packet();
    uint32_t offset;
    if (format >= 6) {
        loadExtended(p);
        offset = 30;
    } else {
        loadLegacy(p);
        offset = 20;
        if (have_gps_time) {
            gps_time = LoadF64(p + 20);
            offset = 28;
        }
    }
    if (have_rgb) {
        for (int i = 0; i < 3; ++i) rgb[i] = LoadU16(p + offset + 2 * i);
        offset += 6;
        if (have_nir) {
            rgb[3] = LoadU16(p + offset);
            offset += 2;
        }
    }
    if (have_wavepacket) {
        loadWavepacket(p + offset);
        offset += 29;
    }
    num_extra_bytes = header.point_data_record_length - offset;
    extra_bytes = num_extra_bytes ? p + offset : nullptr;
}

void LASpoint::loadLegacy(const uint8_t* p) {
    extended_point_type = 0;
    return_number = p[14] & 7;
    number_of_returns = (p[14] >> 3) & 7;
    scan_direction_flag = (p[14] >> 6) & 1;
    edge_of_flight_line = p[14] >> 7;
    classification = p[15] & 31;
    synthetic_flag = (p[15] >> 5) & 1;
    keypoint_flag = (p[15] >> 6) & 1;
    withheld_flag = p[15] >> 7;
    scan_angle_rank = static_cast<int8_t>(p[16]);
    user_data = p[17];
    point_source_ID = LoadU16(p + 18);
    extended_scanner_channel = 0;
    extended_classification_flags = static_cast<uint8_t>(synthetic_flag | (keypoint_flag << 1) | (withheld_flag << 2));
    extended_classification = classification;
    extended_return_number = return_number;
    extended_number_of_returns = number_of_returns;
    extended_scan_angle = DegreesToSteps(scan_angle_rank);
}

void LASpoint::loadExtended(const uint8_t* p) {
    extended_point_type = 1;
    extended_return_number = p[14] & 15;
    extended_number_of_returns = p[14] >> 4;
    extended_classification_flags = p[15] & 15;
    extended_scanner_channel = (p[15] >> 4) & 3;
    scan_direction_flag = (p[15] >> 6) & 1;
    edge_of_flight_line = p[15] >> 7;
    extended_classification = p[16];
    user_data = p[17];
    extended_scan_angle = static_cast<int16_t>(LoadU16(p + 18));
    point_source_ID = LoadU16(p + 20);
    gps_time = LoadF64(p + 22);
    // Legacy views: returns cut to 3 bits, classes above 31 have no legacy code.
    const uint32_t r = extended_return_number, n = extended_number_of_returns;
    if (n > 7) {
        return_number = static_cast<uint8_t>(r > 6 ? (r >= n ? 7 : 6) : r);
        number_of_returns = 7;
    } else {
        return_number = static_cast<uint8_t>(r > 7 ? 7 : r);
        number_of_returns = static_cast<uint8_t>(n);
    }
    classification = extended_classification < 32 ? extended_classification : 0;
    synthetic_flag = extended_classification_flags & 1;
    keypoint_flag = (extended_classification_flags >> 1) & 1;
    withheld_flag = (extended_classification_flags >> 2) & 1;
    scan_angle_rank = StepsToDegrees(extended_scan_angle);
}

void LASpoint::loadWavepacket(const uint8_t* p) {
    wavepacket.index = p[0];
    wavepacket.offset = LoadU64(p + 1);
    wavepacket.size = LoadU32(p + 9);
    wavepacket.location = LoadF32(p + 13);
    wavepacket.xt = LoadF32(p + 17);
    wavepacket.yt = LoadF32(p + 21);
    wavepacket.zt = LoadF32(p + 25);
}
