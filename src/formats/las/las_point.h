#pragma once
// One point record in the fields of the ASPRS LAS format. Records of point formats 6 to 10
// fill the extended fields and, like the legacy formats, the legacy ones as far as they fit.
#include <cstdint>

#include "formats/las/las_header.h"

// Waveform packet fields of point formats 4, 5, 9 and 10.
class LASwavepacket {
public:
    uint8_t getIndex() const { return index; }
    uint64_t getOffset() const { return offset; }
    uint32_t getSize() const { return size; }
    float getLocation() const { return location; }
    float getXt() const { return xt; }
    float getYt() const { return yt; }
    float getZt() const { return zt; }

    uint8_t index = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
    float location = 0, xt = 0, yt = 0, zt = 0;
};

class LASpoint {
public:
    int32_t X = 0, Y = 0, Z = 0;
    uint16_t intensity = 0;
    uint8_t return_number = 0;       // 3 bits
    uint8_t number_of_returns = 0;   // 3 bits
    uint8_t scan_direction_flag = 0;
    uint8_t edge_of_flight_line = 0;
    uint8_t classification = 0;      // 5 bits
    uint8_t synthetic_flag = 0;
    uint8_t keypoint_flag = 0;
    uint8_t withheld_flag = 0;
    int8_t scan_angle_rank = 0;
    uint8_t user_data = 0;
    uint16_t point_source_ID = 0;

    // Point formats 6 to 10 (derived from the legacy fields for formats 0 to 5).
    uint8_t extended_point_type = 0;
    uint8_t extended_scanner_channel = 0;
    uint8_t extended_classification_flags = 0;  // synthetic, keypoint, withheld, overlap
    uint8_t extended_classification = 0;
    uint8_t extended_return_number = 0;         // 4 bits
    uint8_t extended_number_of_returns = 0;     // 4 bits
    int16_t extended_scan_angle = 0;            // 0.006 degree steps

    double gps_time = 0;
    uint16_t rgb[4] = {};  // red, green, blue, near infrared
    LASwavepacket wavepacket;

    // Bytes after the standard fields, up to the record length.
    const uint8_t* extra_bytes = nullptr;
    uint32_t num_extra_bytes = 0;

    // Coordinates with the header's scale and offset applied (inline: they are read for every
    // point of an import).
    double get_x() const { return X * m_header->x_scale_factor + m_header->x_offset; }
    double get_y() const { return Y * m_header->y_scale_factor + m_header->y_offset; }
    double get_z() const { return Z * m_header->z_scale_factor + m_header->z_offset; }

    // Which parts the record has, by its point format.
    bool have_gps_time = false;
    bool have_rgb = false;
    bool have_nir = false;
    bool have_wavepacket = false;

    int32_t get_X() const { return X; }
    int32_t get_Y() const { return Y; }
    int32_t get_Z() const { return Z; }
    uint16_t get_intensity() const { return intensity; }
    uint8_t get_return_number() const { return return_number; }
    uint8_t get_number_of_returns() const { return number_of_returns; }
    uint8_t get_scan_direction_flag() const { return scan_direction_flag; }
    uint8_t get_edge_of_flight_line() const { return edge_of_flight_line; }
    uint8_t get_classification() const { return classification; }
    uint8_t get_synthetic_flag() const { return synthetic_flag; }
    uint8_t get_keypoint_flag() const { return keypoint_flag; }
    int8_t get_scan_angle_rank() const { return scan_angle_rank; }
    uint8_t get_user_data() const { return user_data; }
    uint16_t get_point_source_ID() const { return point_source_ID; }
    double get_gps_time() const { return gps_time; }
    uint16_t get_R() const { return rgb[0]; }
    uint16_t get_G() const { return rgb[1]; }
    uint16_t get_B() const { return rgb[2]; }
    uint16_t get_NIR() const { return rgb[3]; }
    int16_t get_extended_scan_angle() const { return extended_scan_angle; }
    uint8_t get_extended_overlap_flag() const { return (extended_classification_flags >> 3) & 1; }
    uint8_t get_withheld_flag() const { return withheld_flag; }
    uint8_t get_extended_classification() const { return extended_classification; }
    uint8_t get_extended_return_number() const { return extended_return_number; }
    uint8_t get_extended_number_of_returns() const { return extended_number_of_returns; }
    uint8_t get_extended_scanner_channel() const { return extended_scanner_channel; }
    uint8_t get_extended_classification_flags() const { return extended_classification_flags; }
    bool is_extended_point_type() const { return extended_point_type != 0; }

    // The record bytes this point was read from (point data record length bytes).
    const uint8_t* record() const { return m_record; }

    // Fills every field from one record of the header's point format.
    void load(const uint8_t* record, const LASheader& header);

private:
    void loadLegacy(const uint8_t* p);
    void loadExtended(const uint8_t* p);
    void loadWavepacket(const uint8_t* p);

    const LASheader* m_header = nullptr;
    const uint8_t* m_record = nullptr;
};
