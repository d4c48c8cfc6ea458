// Item decoders of the layered compressor (point formats 6 to 10), versions 3 and 4. Every
// attribute group has its own arithmetic-coded layer; a layer of zero bytes means the value
// of the chunk's first point holds for the whole chunk. Every item keeps one context (models and
// last values) per scanner channel; the point item decodes the channel and hands it on to the
// others (LazChannelContexts).
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "formats/las/las_byte_reader.h"
#include "formats/las/laz_channel_contexts.h"
#include "formats/las/laz_gps_time_decoder.h"
#include "formats/las/laz_item_common.h"
#include "formats/las/laz_rgb_decoder.h"
#include "formats/las/laz_wavepacket_decoder.h"
#include "formats/las/laz_item_decoder.h"

namespace zublas {

namespace {

// One arithmetic-coded layer of a chunk.
struct LazLayer {
    LazArithmeticDecoder dec;
    bool present = false;
    void init(std::span<const uint8_t> bytes) {
        present = !bytes.empty();
        if (present) dec.init(bytes.data(), bytes.size());
    }
    // An empty layer's decoder is only used when the point layer itself is empty, which a
    // chunk of several points cannot be: every read then counts as past the end.
    bool damaged() const { return dec.damaged(); }
};

template <class Layers>
bool AnyDamaged(const Layers& layers) {
    for (const auto& l : layers)
        if (l.damaged()) return true;
    return false;
}

// The 30-byte record of point formats 6 to 10 without its optional parts.
struct Point14 {
    int32_t x, y, z;
    uint16_t intensity;
    uint8_t returnNumber, numberOfReturns;
    uint8_t classFlags, scannerChannel, scanDirection, edge;
    uint8_t classification, userData;
    int16_t scanAngle;
    uint16_t pointSourceId;
    uint64_t gpsTime;
    bool gpsTimeChange = false;

    void load(const uint8_t* p) {
        x = static_cast<int32_t>(LoadU32(p));
        y = static_cast<int32_t>(LoadU32(p + 4));
        z = static_cast<int32_t>(LoadU32(p + 8));
        intensity = LoadU16(p + 12);
        returnNumber = p[14] & 0x0F;
        numberOfReturns = p[14] >> 4;
        classFlags = p[15] & 0x0F;
        scannerChannel = (p[15] >> 4) & 3;
        scanDirection = (p[15] >> 6) & 1;
        edge = p[15] >> 7;
        classification = p[16];
        userData = p[17];
        scanAngle = static_cast<int16_t>(LoadU16(p + 18));
        pointSourceId = LoadU16(p + 20);
        gpsTime = LoadU64(p + 22);
    }
    void store(uint8_t* p) const {
        StoreU32(p, static_cast<uint32_t>(x));
        StoreU32(p + 4, static_cast<uint32_t>(y));
        StoreU32(p + 8, static_cast<uint32_t>(z));
        StoreU16(p + 12, intensity);
        p[14] = static_cast<uint8_t>(returnNumber | (numberOfReturns << 4));
        p[15] = static_cast<uint8_t>(classFlags | (scannerChannel << 4) | (scanDirection << 6) | (edge << 7));
        p[16] = classification;
        p[17] = userData;
        StoreU16(p + 18, static_cast<uint16_t>(scanAngle));
        StoreU16(p + 20, pointSourceId);
        StoreU64(p + 22, gpsTime);
    }
};

enum Point14Layer { kXY, kZ, kClass, kFlags, kIntensity, kScanAngle, kUserData, kPointSource, kGpsTime, kLayers };

class Point14Decoder final : public LazLayeredItemDecoder {
public:
    explicit Point14Decoder(LazChannelSwitching switching) : m_switching(switching) {}
    uint32_t layerCount() const override { return kLayers; }

    void init(const uint8_t* item, uint32_t& context, std::span<const std::span<const uint8_t>> layers) override {
        for (int i = 0; i < kLayers; ++i) m_layers[i].init(layers[i]);
        Point14 p;
        p.load(item);
        m_current = p.scannerChannel;
        context = m_current;
        createContext(m_current, p);
    }

    bool damaged() const override { return AnyDamaged(m_layers); }

    void decode(uint8_t* item, uint32_t& context) override;

private:
    struct Context {
        explicit Context(Point14Decoder& o)
            : changed(8, 128),
              numberOfReturns(16, 16),
              returnNumber(16, 16),
              classification(64, 256),
              flags(64, 64),
              userData(64, 256),
              icDx(o.m_layers[kXY].dec, 32, 2),
              icDy(o.m_layers[kXY].dec, 32, 22),
              icZ(o.m_layers[kZ].dec, 32, 20),
              icIntensity(o.m_layers[kIntensity].dec, 16, 4),
              icScanAngle(o.m_layers[kScanAngle].dec, 16, 2),
              icPointSource(o.m_layers[kPointSource].dec, 16) {}

        Point14 last{};
        LazLazyModels changed;
        LazSymbolModel scannerChannel{3};
        LazLazyModels numberOfReturns;
        LazSymbolModel returnNumberGpsSame{13};
        LazLazyModels returnNumber;
        LazLazyModels classification, flags, userData;
        LazIntegerDecompressor icDx, icDy, icZ, icIntensity, icScanAngle, icPointSource;
        std::optional<LazGpsTimeDecoder> gps;
        uint16_t lastIntensity[8] = {};
        LazMedian5 diffX[12], diffY[12];
        int32_t lastZ[8] = {};
    };

    void createContext(uint32_t channel, const Point14& from) {
        auto& c = m_contexts[channel];
        c = std::make_unique<Context>(*this);
        c->last = from;
        c->last.gpsTimeChange = false;
        for (int i = 0; i < 8; ++i) {
            c->lastIntensity[i] = from.intensity;
            c->lastZ[i] = from.z;
        }
    }

    LazChannelSwitching m_switching;
    std::array<LazLayer, kLayers> m_layers;
    std::array<std::unique_ptr<Context>, 4> m_contexts;
    uint32_t m_current = 0;
};

void Point14Decoder::decode(uint8_t* item, uint32_t& context) {
    LazArithmeticDecoder& dxy = m_layers[kXY].dec;
    Context* c = m_contexts[m_current].get();
    Point14* last = &c->last;
    uint32_t lpr = (last->returnNumber == 1 ? 1u : 0u) + (last->returnNumber >= last->numberOfReturns ? 2u : 0u) +
                   (last->gpsTimeChange ? 4u : 0u);
    uint32_t changed = dxy.decodeSymbol(c->changed.at(lpr));
    // The third version hands on the channel only where it changes (see LazChannelSwitching).
    context = m_switching == LazChannelSwitching::Version3 ? 0 : m_current;
    if (changed & (1u << 6)) {
        uint32_t diff = dxy.decodeSymbol(c->scannerChannel);
        uint32_t channel = (m_current + diff + 1) % 4;
        if (!m_contexts[channel]) createContext(channel, *last);
        m_current = channel;
        context = m_current;
        c = m_contexts[m_current].get();
        last = &c->last;
        last->scannerChannel = static_cast<uint8_t>(channel);
    }
    const bool pointSourceChange = changed & (1u << 5);
    const bool gpsTimeChange = changed & (1u << 4);
    const bool scanAngleChange = changed & (1u << 3);
    uint32_t lastN = last->numberOfReturns, lastR = last->returnNumber;
    uint32_t n = lastN;
    if (changed & (1u << 2)) {
        n = dxy.decodeSymbol(c->numberOfReturns.at(lastN));
        last->numberOfReturns = static_cast<uint8_t>(n);
    }
    uint32_t r = lastR;
    switch (changed & 3) {
        case 0:
            break;
        case 1:
            r = (lastR + 1) % 16;
            break;
        case 2:
            r = (lastR + 15) % 16;
            break;
        default:
            if (gpsTimeChange)
                r = dxy.decodeSymbol(c->returnNumber.at(lastR));
            else
                r = (lastR + dxy.decodeSymbol(c->returnNumberGpsSame) + 2) % 16;
            break;
    }
    last->returnNumber = static_cast<uint8_t>(r);
    uint32_t m = kNumberReturnMap6Ctx[n][r];
    uint32_t l = kNumberReturnLevel8Ctx[n][r];
    uint32_t cpr = (r == 1 ? 2u : 0u) + (r >= n ? 1u : 0u);
    uint32_t mi = (m << 1) | (gpsTimeChange ? 1u : 0u);

    int32_t diff = c->icDx.decompress(c->diffX[mi].get(), n == 1);
    last->x = AddWrap(last->x, diff);
    c->diffX[mi].add(diff);
    uint32_t k = c->icDx.getK();
    diff = c->icDy.decompress(c->diffY[mi].get(), (n == 1) + (k < 20 ? (k & ~1u) : 20));
    last->y = AddWrap(last->y, diff);
    c->diffY[mi].add(diff);

    if (m_layers[kZ].present) {
        k = (c->icDx.getK() + c->icDy.getK()) / 2;
        last->z = c->icZ.decompress(c->lastZ[l], (n == 1) + (k < 18 ? (k & ~1u) : 18));
        c->lastZ[l] = last->z;
    }
    if (m_layers[kClass].present) {
        uint32_t ccc = ((last->classification & 0x1Fu) << 1) + (cpr == 3 ? 1u : 0u);
        last->classification = static_cast<uint8_t>(m_layers[kClass].dec.decodeSymbol(c->classification.at(ccc)));
    }
    if (m_layers[kFlags].present) {
        uint32_t lastFlags = (static_cast<uint32_t>(last->edge) << 5) | (static_cast<uint32_t>(last->scanDirection) << 4) |
                             last->classFlags;
        uint32_t flags = m_layers[kFlags].dec.decodeSymbol(c->flags.at(lastFlags));
        last->edge = (flags >> 5) & 1;
        last->scanDirection = (flags >> 4) & 1;
        last->classFlags = flags & 0x0F;
    }
    if (m_layers[kIntensity].present) {
        uint32_t ii = (cpr << 1) | (gpsTimeChange ? 1u : 0u);
        last->intensity = static_cast<uint16_t>(c->icIntensity.decompress(c->lastIntensity[ii], cpr));
        c->lastIntensity[ii] = last->intensity;
    }
    if (m_layers[kScanAngle].present && scanAngleChange)
        last->scanAngle = static_cast<int16_t>(c->icScanAngle.decompress(last->scanAngle, gpsTimeChange));
    if (m_layers[kUserData].present)
        last->userData = static_cast<uint8_t>(m_layers[kUserData].dec.decodeSymbol(c->userData.at(last->userData / 4)));
    if (m_layers[kPointSource].present && pointSourceChange)
        last->pointSourceId = static_cast<uint16_t>(c->icPointSource.decompress(last->pointSourceId));
    if (m_layers[kGpsTime].present && gpsTimeChange) {
        // Made on first use: until then the context's time is the one it started from.
        if (!c->gps) c->gps.emplace(m_layers[kGpsTime].dec, false, last->gpsTime);
        last->gpsTime = c->gps->decode();
    }
    last->store(item);
    last->gpsTimeChange = gpsTimeChange;
}

// Colour (and optionally near infrared) with one context per scanner channel.
class Rgb14Decoder final : public LazLayeredItemDecoder {
public:
    Rgb14Decoder(LazChannelSwitching switching, bool withNir)
        : m_withNir(withNir), m_contexts(switching, withNir ? 8 : 6, [] { return std::make_unique<Models>(); }) {}
    uint32_t layerCount() const override { return m_withNir ? 2 : 1; }

    void init(const uint8_t* item, uint32_t& context, std::span<const std::span<const uint8_t>> layers) override {
        m_rgbLayer.init(layers[0]);
        if (m_withNir) m_nirLayer.init(layers[1]);
        m_contexts.start(context, item);
    }

    bool damaged() const override { return m_rgbLayer.damaged() || m_nirLayer.damaged(); }

    void decode(uint8_t* item, uint32_t& context) override {
        m_contexts.select(context);
        Models& m = m_contexts.models();
        uint8_t* last = m_contexts.last();
        if (m_rgbLayer.present) {
            uint16_t rgb[3];
            for (int i = 0; i < 3; ++i) rgb[i] = LoadU16(last + 2 * i);
            m.rgb.decode(m_rgbLayer.dec, rgb);
            for (int i = 0; i < 3; ++i) StoreU16(last + 2 * i, rgb[i]);
        }
        if (m_withNir && m_nirLayer.present) StoreU16(last + 6, decodeNir(m, LoadU16(last + 6)));
        std::memcpy(item, last, m_withNir ? 8 : 6);
    }

private:
    struct Models {
        LazRgbDecoder rgb;
        LazSymbolModel nirUsed{4};
        LazSymbolModel nirDiff[2] = {LazSymbolModel(256), LazSymbolModel(256)};
    };

    uint16_t decodeNir(Models& m, uint16_t last) {
        LazArithmeticDecoder& d = m_nirLayer.dec;
        uint32_t sym = d.decodeSymbol(m.nirUsed);
        uint32_t lo = last & 0xFF, hi = last >> 8;
        if (sym & 1) lo = FoldByte(static_cast<int32_t>(d.decodeSymbol(m.nirDiff[0]) + lo));
        if (sym & 2) hi = FoldByte(static_cast<int32_t>(d.decodeSymbol(m.nirDiff[1]) + hi));
        return static_cast<uint16_t>(lo | (hi << 8));
    }

    bool m_withNir;
    LazLayer m_rgbLayer, m_nirLayer;
    LazChannelContexts<Models> m_contexts;
};

// Extra bytes: one layer and one model per byte, per scanner channel.
class Byte14Decoder final : public LazLayeredItemDecoder {
public:
    Byte14Decoder(LazChannelSwitching switching, uint32_t count)
        : m_count(count),
          m_layers(count),
          m_contexts(switching, count, [count] { return std::make_unique<Models>(count, LazSymbolModel(256)); }) {}
    uint32_t layerCount() const override { return m_count; }

    void init(const uint8_t* item, uint32_t& context, std::span<const std::span<const uint8_t>> layers) override {
        for (uint32_t i = 0; i < m_count; ++i) m_layers[i].init(layers[i]);
        m_contexts.start(context, item);
    }

    bool damaged() const override { return AnyDamaged(m_layers); }

    void decode(uint8_t* item, uint32_t& context) override {
        m_contexts.select(context);
        Models& models = m_contexts.models();
        uint8_t* last = m_contexts.last();
        for (uint32_t i = 0; i < m_count; ++i)
            if (m_layers[i].present)
                last[i] = FoldByte(static_cast<int32_t>(last[i] + m_layers[i].dec.decodeSymbol(models[i])));
        std::memcpy(item, last, m_count);
    }

private:
    using Models = std::vector<LazSymbolModel>;

    uint32_t m_count;
    std::vector<LazLayer> m_layers;
    LazChannelContexts<Models> m_contexts;
};

// Wave packet descriptors, per scanner channel.
class Wavepacket14Decoder final : public LazLayeredItemDecoder {
public:
    explicit Wavepacket14Decoder(LazChannelSwitching switching)
        : m_contexts(switching, LazWavepacketDecoder::kSize,
                     [this] { return std::make_unique<LazWavepacketDecoder>(m_layer.dec); }) {}
    uint32_t layerCount() const override { return 1; }

    void init(const uint8_t* item, uint32_t& context, std::span<const std::span<const uint8_t>> layers) override {
        m_layer.init(layers[0]);
        m_contexts.start(context, item);
    }

    bool damaged() const override { return m_layer.damaged(); }

    void decode(uint8_t* item, uint32_t& context) override {
        m_contexts.select(context);
        uint8_t* last = m_contexts.last();
        if (m_layer.present) {
            m_contexts.models().decode(last, item);
            std::memcpy(last, item, LazWavepacketDecoder::kSize);
        } else {
            std::memcpy(item, last, LazWavepacketDecoder::kSize);
        }
    }

private:
    LazLayer m_layer;
    LazChannelContexts<LazWavepacketDecoder> m_contexts;
};

}  // namespace

std::unique_ptr<LazLayeredItemDecoder> CreateLayeredItemDecoder(uint16_t type, uint16_t size, uint16_t version) {
    if (version != 3 && version != 4) return nullptr;
    const LazChannelSwitching switching = version == 3 ? LazChannelSwitching::Version3 : LazChannelSwitching::Version4;
    switch (static_cast<LazItemType>(type)) {
        case LazItemType::Point14:
            return size == 30 ? std::make_unique<Point14Decoder>(switching) : nullptr;
        case LazItemType::Rgb14:
            return size == 6 ? std::make_unique<Rgb14Decoder>(switching, false) : nullptr;
        case LazItemType::RgbNir14:
            return size == 8 ? std::make_unique<Rgb14Decoder>(switching, true) : nullptr;
        case LazItemType::Wavepacket14:
            return size == LazWavepacketDecoder::kSize ? std::make_unique<Wavepacket14Decoder>(switching) : nullptr;
        case LazItemType::Byte14:
            return size > 0 ? std::make_unique<Byte14Decoder>(switching, size) : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace zublas
