#pragma once
// Decoders of the items that make up a compressed point record. A decoder is created fresh
// for every chunk: the chunk's first record is stored raw and seeds it, the following
// records are decoded one by one into LAS record bytes.
#include <cstdint>
#include <memory>
#include <span>

#include "formats/las/laz_arithmetic_decoder.h"

namespace zublas {

// One item of the pointwise compressor (point formats 0 to 5): all items share one decoder.
class LazItemDecoder {
public:
    virtual ~LazItemDecoder() = default;
    virtual void init(const uint8_t* item) = 0;
    virtual void decode(uint8_t* item) = 0;
};

// One item of the layered compressor (point formats 6 to 10): each item owns its layers, and
// the scanner channel chosen by the point item is the context of every other item.
class LazLayeredItemDecoder {
public:
    virtual ~LazLayeredItemDecoder() = default;
    virtual uint32_t layerCount() const = 0;
    // The layers' bytes in order; an empty layer means the attribute does not change in the chunk.
    virtual void init(const uint8_t* item, uint32_t& context, std::span<const std::span<const uint8_t>> layers) = 0;
    virtual void decode(uint8_t* item, uint32_t& context) = 0;
    // True when some layer's decoder read past its bytes or met an impossible state: the chunk
    // is damaged.
    virtual bool damaged() const = 0;
};

// Item types and versions as the compression record names them.
enum class LazItemType : uint16_t {
    Byte = 0,
    Point10 = 6,
    GpsTime11 = 7,
    Rgb12 = 8,
    Wavepacket13 = 9,
    Point14 = 10,
    Rgb14 = 11,
    RgbNir14 = 12,
    Wavepacket14 = 13,
    Byte14 = 14,
};

// Null when the type, size and version do not name a known item.
std::unique_ptr<LazItemDecoder> CreatePointwiseItemDecoder(LazArithmeticDecoder& dec, uint16_t type,
                                                           uint16_t size, uint16_t version);
std::unique_ptr<LazLayeredItemDecoder> CreateLayeredItemDecoder(uint16_t type, uint16_t size, uint16_t version);

}  // namespace zublas
