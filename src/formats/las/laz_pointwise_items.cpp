// Item decoders of the pointwise compressor (point formats 0 to 5), versions 1 and 2.
#include <cstring>
#include <vector>

#include "formats/las/las_byte_reader.h"
#include "formats/las/laz_gps_time_decoder.h"
#include "formats/las/laz_item_common.h"
#include "formats/las/laz_rgb_decoder.h"
#include "formats/las/laz_wavepacket_decoder.h"
#include "formats/las/laz_item_decoder.h"

namespace zublas {

namespace {

// The 20-byte record of point formats 0 to 5 without its optional parts.
struct Point10 {
    int32_t x, y, z;
    uint16_t intensity;
    uint8_t bits;  // return number, number of returns, scan direction, edge of flight line
    uint8_t classification;
    uint8_t scanAngleRank;
    uint8_t userData;
    uint16_t pointSourceId;

    void load(const uint8_t* p) {
        x = static_cast<int32_t>(LoadU32(p));
        y = static_cast<int32_t>(LoadU32(p + 4));
        z = static_cast<int32_t>(LoadU32(p + 8));
        intensity = LoadU16(p + 12);
        bits = p[14];
        classification = p[15];
        scanAngleRank = p[16];
        userData = p[17];
        pointSourceId = LoadU16(p + 18);
    }
    void store(uint8_t* p) const {
        StoreU32(p, static_cast<uint32_t>(x));
        StoreU32(p + 4, static_cast<uint32_t>(y));
        StoreU32(p + 8, static_cast<uint32_t>(z));
        StoreU16(p + 12, intensity);
        p[14] = bits;
        p[15] = classification;
        p[16] = scanAngleRank;
        p[17] = userData;
        StoreU16(p + 18, pointSourceId);
    }
    uint32_t returnNumber() const { return bits & 7u; }
    uint32_t numberOfReturns() const { return (bits >> 3) & 7u; }
    uint32_t scanDirection() const { return (bits >> 6) & 1u; }
};


class Point10V2Decoder final : public LazItemDecoder {
public:
    explicit Point10V2Decoder(LazArithmeticDecoder& dec)
        : m_dec(dec),
          m_changed(64),
          m_scanAngle{LazSymbolModel(256), LazSymbolModel(256)},
          m_bitByte(256, 256),
          m_classification(256, 256),
          m_userData(256, 256),
          m_icIntensity(dec, 16, 4),
          m_icPointSource(dec, 16),
          m_icDx(dec, 32, 2),
          m_icDy(dec, 32, 22),
          m_icZ(dec, 32, 20) {}

    void init(const uint8_t* item) override { m_last.load(item); }

    void decode(uint8_t* item) override {
        uint32_t changed = m_dec.decodeSymbol(m_changed);
        if (changed & 32) m_last.bits = static_cast<uint8_t>(m_dec.decodeSymbol(m_bitByte.at(m_last.bits)));
        uint32_t r = m_last.returnNumber();
        uint32_t n = m_last.numberOfReturns();
        uint32_t m = kNumberReturnMap[n][r];
        uint32_t l = kNumberReturnLevel[n][r];
        if (changed & 16) {
            m_last.intensity = static_cast<uint16_t>(m_icIntensity.decompress(m_lastIntensity[m], m < 3 ? m : 3));
            m_lastIntensity[m] = m_last.intensity;
        } else {
            m_last.intensity = m_lastIntensity[m];
        }
        if (changed & 8)
            m_last.classification = static_cast<uint8_t>(m_dec.decodeSymbol(m_classification.at(m_last.classification)));
        if (changed & 4) {
            uint32_t v = m_dec.decodeSymbol(m_scanAngle[m_last.scanDirection()]);
            m_last.scanAngleRank = FoldByte(static_cast<int32_t>(v + m_last.scanAngleRank));
        }
        if (changed & 2) m_last.userData = static_cast<uint8_t>(m_dec.decodeSymbol(m_userData.at(m_last.userData)));
        if (changed & 1) m_last.pointSourceId = static_cast<uint16_t>(m_icPointSource.decompress(m_last.pointSourceId));

        int32_t diff = m_icDx.decompress(m_diffX[m].get(), n == 1);
        m_last.x = AddWrap(m_last.x, diff);
        m_diffX[m].add(diff);
        uint32_t k = m_icDx.getK();
        diff = m_icDy.decompress(m_diffY[m].get(), (n == 1) + (k < 20 ? (k & ~1u) : 20));
        m_last.y = AddWrap(m_last.y, diff);
        m_diffY[m].add(diff);
        k = (m_icDx.getK() + m_icDy.getK()) / 2;
        m_last.z = m_icZ.decompress(m_lastHeight[l], (n == 1) + (k < 18 ? (k & ~1u) : 18));
        m_lastHeight[l] = m_last.z;
        m_last.store(item);
    }

private:
    LazArithmeticDecoder& m_dec;
    LazSymbolModel m_changed;
    LazSymbolModel m_scanAngle[2];
    LazLazyModels m_bitByte, m_classification, m_userData;
    LazIntegerDecompressor m_icIntensity, m_icPointSource, m_icDx, m_icDy, m_icZ;
    Point10 m_last{};
    uint16_t m_lastIntensity[16] = {};
    LazMedian5 m_diffX[16], m_diffY[16];
    int32_t m_lastHeight[8] = {};
};

class Point10V1Decoder final : public LazItemDecoder {
public:
    explicit Point10V1Decoder(LazArithmeticDecoder& dec)
        : m_dec(dec),
          m_changed(64),
          m_bitByte(256, 256),
          m_classification(256, 256),
          m_userData(256, 256),
          m_icDx(dec, 32),
          m_icDy(dec, 32, 20),
          m_icZ(dec, 32, 20),
          m_icIntensity(dec, 16),
          m_icScanAngle(dec, 8, 2),
          m_icPointSource(dec, 16) {}

    void init(const uint8_t* item) override { m_last.load(item); }

    void decode(uint8_t* item) override {
        int32_t mx = Median3(m_diffX), my = Median3(m_diffY);
        int32_t dx = m_icDx.decompress(mx);
        m_last.x = AddWrap(m_last.x, dx);
        uint32_t k = m_icDx.getK();
        int32_t dy = m_icDy.decompress(my, k < 19 ? k : 19);
        m_last.y = AddWrap(m_last.y, dy);
        k = (k + m_icDy.getK()) / 2;
        m_last.z = m_icZ.decompress(m_last.z, k < 19 ? k : 19);
        uint32_t changed = m_dec.decodeSymbol(m_changed);
        if (changed & 32) m_last.intensity = static_cast<uint16_t>(m_icIntensity.decompress(m_last.intensity));
        if (changed & 16) m_last.bits = static_cast<uint8_t>(m_dec.decodeSymbol(m_bitByte.at(m_last.bits)));
        if (changed & 8)
            m_last.classification = static_cast<uint8_t>(m_dec.decodeSymbol(m_classification.at(m_last.classification)));
        if (changed & 4)
            m_last.scanAngleRank = static_cast<uint8_t>(m_icScanAngle.decompress(m_last.scanAngleRank, k < 3));
        if (changed & 2) m_last.userData = static_cast<uint8_t>(m_dec.decodeSymbol(m_userData.at(m_last.userData)));
        if (changed & 1) m_last.pointSourceId = static_cast<uint16_t>(m_icPointSource.decompress(m_last.pointSourceId));
        m_diffX[m_incr] = dx;
        m_diffY[m_incr] = dy;
        m_incr = m_incr == 2 ? 0 : m_incr + 1;
        m_last.store(item);
    }

private:
    static int32_t Median3(const int32_t* d) {
        if (d[0] < d[1]) {
            if (d[1] < d[2]) return d[1];
            return d[0] < d[2] ? d[2] : d[0];
        }
        if (d[0] < d[2]) return d[0];
        return d[1] < d[2] ? d[2] : d[1];
    }

    LazArithmeticDecoder& m_dec;
    LazSymbolModel m_changed;
    LazLazyModels m_bitByte, m_classification, m_userData;
    LazIntegerDecompressor m_icDx, m_icDy, m_icZ, m_icIntensity, m_icScanAngle, m_icPointSource;
    Point10 m_last{};
    int32_t m_diffX[3] = {}, m_diffY[3] = {};
    uint32_t m_incr = 0;
};

class GpsTime11V2Decoder final : public LazItemDecoder {
public:
    explicit GpsTime11V2Decoder(LazArithmeticDecoder& dec) : m_dec(dec) {}
    void init(const uint8_t* item) override { m_gps = std::make_unique<LazGpsTimeDecoder>(m_dec, true, LoadU64(item)); }
    void decode(uint8_t* item) override { StoreU64(item, m_gps->decode()); }

private:
    LazArithmeticDecoder& m_dec;
    std::unique_ptr<LazGpsTimeDecoder> m_gps;
};

class GpsTime11V1Decoder final : public LazItemDecoder {
public:
    static constexpr uint32_t kMultiMax = 512;
    explicit GpsTime11V1Decoder(LazArithmeticDecoder& dec) : m_dec(dec), m_multi(kMultiMax), m_zeroDiff(3), m_ic(dec, 32, 6) {}
    void init(const uint8_t* item) override { m_time = LoadU64(item); }
    void decode(uint8_t* item) override {
        if (m_diff == 0) {
            uint32_t multi = m_dec.decodeSymbol(m_zeroDiff);
            if (multi == 1) {
                m_diff = m_ic.decompress(0, 0);
                m_time += static_cast<uint64_t>(static_cast<int64_t>(m_diff));
            } else if (multi == 2) {
                m_time = m_dec.readInt64();
            }
        } else {
            uint32_t multi = m_dec.decodeSymbol(m_multi);
            if (multi < kMultiMax - 2) {
                int32_t diff;
                if (multi == 1) {
                    diff = m_ic.decompress(m_diff, 1);
                    m_diff = diff;
                    m_extreme = 0;
                } else if (multi == 0) {
                    diff = m_ic.decompress(m_diff / 4, 2);
                    if (++m_extreme > 3) {
                        m_diff = diff;
                        m_extreme = 0;
                    }
                } else {
                    int32_t pred = static_cast<int32_t>(static_cast<uint32_t>(multi) * static_cast<uint32_t>(m_diff));
                    diff = m_ic.decompress(pred, multi < 10 ? 3 : (multi < 50 ? 4 : 5));
                    if (multi == kMultiMax - 3 && ++m_extreme > 3) {
                        m_diff = diff;
                        m_extreme = 0;
                    }
                }
                m_time += static_cast<uint64_t>(static_cast<int64_t>(diff));
            } else if (multi < kMultiMax - 1) {
                m_time = m_dec.readInt64();
            }
        }
        StoreU64(item, m_time);
    }

private:
    LazArithmeticDecoder& m_dec;
    LazSymbolModel m_multi, m_zeroDiff;
    LazIntegerDecompressor m_ic;
    uint64_t m_time = 0;
    int32_t m_diff = 0;
    int32_t m_extreme = 0;
};

void LoadRgb(const uint8_t* p, uint16_t* rgb) {
    for (int i = 0; i < 3; ++i) rgb[i] = LoadU16(p + 2 * i);
}
void StoreRgb(uint8_t* p, const uint16_t* rgb) {
    for (int i = 0; i < 3; ++i) StoreU16(p + 2 * i, rgb[i]);
}

class Rgb12V2Decoder final : public LazItemDecoder {
public:
    explicit Rgb12V2Decoder(LazArithmeticDecoder& dec) : m_dec(dec) {}
    void init(const uint8_t* item) override { LoadRgb(item, m_last); }
    void decode(uint8_t* item) override {
        m_rgb.decode(m_dec, m_last);
        StoreRgb(item, m_last);
    }

private:
    LazArithmeticDecoder& m_dec;
    LazRgbDecoder m_rgb;
    uint16_t m_last[3] = {};
};

class Rgb12V1Decoder final : public LazItemDecoder {
public:
    explicit Rgb12V1Decoder(LazArithmeticDecoder& dec) : m_dec(dec), m_used(64), m_ic(dec, 8, 6) {}
    void init(const uint8_t* item) override { LoadRgb(item, m_last); }
    void decode(uint8_t* item) override {
        uint32_t sym = m_dec.decodeSymbol(m_used);
        for (uint32_t c = 0; c < 3; ++c) {
            uint32_t lo = m_last[c] & 0xFF, hi = m_last[c] >> 8;
            if (sym & (1u << (2 * c))) lo = static_cast<uint8_t>(m_ic.decompress(static_cast<int32_t>(lo), 2 * c));
            if (sym & (2u << (2 * c))) hi = static_cast<uint8_t>(m_ic.decompress(static_cast<int32_t>(hi), 2 * c + 1));
            m_last[c] = static_cast<uint16_t>(lo | (hi << 8));
        }
        StoreRgb(item, m_last);
    }

private:
    LazArithmeticDecoder& m_dec;
    LazSymbolModel m_used;
    LazIntegerDecompressor m_ic;
    uint16_t m_last[3] = {};
};

class ByteV2Decoder final : public LazItemDecoder {
public:
    ByteV2Decoder(LazArithmeticDecoder& dec, uint32_t count) : m_dec(dec), m_models(count, LazSymbolModel(256)), m_last(count) {}
    void init(const uint8_t* item) override { std::memcpy(m_last.data(), item, m_last.size()); }
    void decode(uint8_t* item) override {
        for (size_t i = 0; i < m_last.size(); ++i) {
            m_last[i] = FoldByte(static_cast<int32_t>(m_last[i] + m_dec.decodeSymbol(m_models[i])));
            item[i] = m_last[i];
        }
    }

private:
    LazArithmeticDecoder& m_dec;
    std::vector<LazSymbolModel> m_models;
    std::vector<uint8_t> m_last;
};

class ByteV1Decoder final : public LazItemDecoder {
public:
    ByteV1Decoder(LazArithmeticDecoder& dec, uint32_t count) : m_ic(dec, 8, count), m_last(count) {}
    void init(const uint8_t* item) override { std::memcpy(m_last.data(), item, m_last.size()); }
    void decode(uint8_t* item) override {
        for (size_t i = 0; i < m_last.size(); ++i) {
            m_last[i] = static_cast<uint8_t>(m_ic.decompress(m_last[i], static_cast<uint32_t>(i)));
            item[i] = m_last[i];
        }
    }

private:
    LazIntegerDecompressor m_ic;
    std::vector<uint8_t> m_last;
};

class Wavepacket13Decoder final : public LazItemDecoder {
public:
    explicit Wavepacket13Decoder(LazArithmeticDecoder& dec) : m_wave(dec) {}
    void init(const uint8_t* item) override { std::memcpy(m_last, item, sizeof m_last); }
    void decode(uint8_t* item) override {
        m_wave.decode(m_last, item);
        std::memcpy(m_last, item, sizeof m_last);
    }

private:
    LazWavepacketDecoder m_wave;
    uint8_t m_last[LazWavepacketDecoder::kSize] = {};
};

}  // namespace

std::unique_ptr<LazItemDecoder> CreatePointwiseItemDecoder(LazArithmeticDecoder& dec, uint16_t type,
                                                           uint16_t size, uint16_t version) {
    if (version != 1 && version != 2) return nullptr;
    const bool v2 = version == 2;
    switch (static_cast<LazItemType>(type)) {
        case LazItemType::Point10:
            if (size != 20) return nullptr;
            if (v2) return std::make_unique<Point10V2Decoder>(dec);
            return std::make_unique<Point10V1Decoder>(dec);
        case LazItemType::GpsTime11:
            if (size != 8) return nullptr;
            if (v2) return std::make_unique<GpsTime11V2Decoder>(dec);
            return std::make_unique<GpsTime11V1Decoder>(dec);
        case LazItemType::Rgb12:
            if (size != 6) return nullptr;
            if (v2) return std::make_unique<Rgb12V2Decoder>(dec);
            return std::make_unique<Rgb12V1Decoder>(dec);
        case LazItemType::Wavepacket13:
            if (size != 29) return nullptr;
            return std::make_unique<Wavepacket13Decoder>(dec);
        case LazItemType::Byte:
            if (size == 0) return nullptr;
            if (v2) return std::make_unique<ByteV2Decoder>(dec, size);
            return std::make_unique<ByteV1Decoder>(dec, size);
        default:
            return nullptr;
    }
}

}  // namespace zublas
