#pragma once
// The adaptive binary arithmetic decoder of the LAZ format, with its two adaptive models: a
// bit model and a multi-symbol model. Decoding reads a byte span; reads past its end yield zero
// bytes and are counted, so a truncated stream is noticed without touching foreign memory.
// Damaged bytes can also lead to a state no encoder produces (a value outside the interval, a raw
// symbol beyond its bit count): that is noticed too, and every symbol, table entry and bit
// count stays inside its bounds whatever the bytes, so damage ends in an error, never in a
// read outside the models or an endless renormalisation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zublas {

class LazBitModel {
public:
    LazBitModel() { reset(); }
    void reset();
    void update();

    uint32_t bit0Count = 1;
    uint32_t bitCount = 2;
    uint32_t bit0Prob = 0;
    uint32_t bitsUntilUpdate = 4;
    uint32_t updateCycle = 4;
};

class LazSymbolModel {
public:
    explicit LazSymbolModel(uint32_t symbols = 2);
    LazSymbolModel(const LazSymbolModel& other);
    LazSymbolModel& operator=(const LazSymbolModel&) = delete;
    void reset();
    void update();

    // The fields the decoder reads for every symbol come first, the three arrays share one
    // allocation of 16-bit entries (distribution values stay below 2^15, counts below 2^16
    // between two updates): decoding touches few cache lines.
    uint16_t* distribution;
    uint16_t* symbolCount;
    uint16_t* decoderTable;  // null for small alphabets, searched by bisection instead
    uint32_t symbols;
    uint32_t lastSymbol;
    uint32_t tableShift = 0;
    uint32_t symbolsUntilUpdate = 0;
    uint32_t tableSize = 0;
    uint32_t tableLimit = 0;  // last entry: the value quotient may pass 2^15 by a little
    uint32_t totalCount = 0;
    uint32_t updateCycle = 0;

private:
    void allocate();
    std::vector<uint16_t> m_storage;
};

class LazArithmeticDecoder {
public:
    static constexpr uint32_t kMinLength = 0x01000000u;
    static constexpr uint32_t kMaxLength = 0xFFFFFFFFu;

    // Starts decoding the span; the first four bytes form the initial value.
    void init(const uint8_t* data, size_t size);

    uint32_t decodeBit(LazBitModel& m);
    uint32_t decodeSymbol(LazSymbolModel& m);
    uint32_t readBits(uint32_t bits);
    uint32_t readShort();
    uint32_t readInt();
    uint64_t readInt64();

    // True once the decoder has read past the end of the span or met a state that no encoder
    // writes: the stream is damaged and what it decoded is not to be used.
    bool damaged() const { return m_overrun > 0 || m_impossible; }

private:
    // A symbol of `bits` raw bits (at most 19 at once).
    uint32_t rawSymbol(uint32_t bits);
    uint8_t nextByte() {
        if (m_pos < m_size) return m_data[m_pos++];
        ++m_overrun;
        return 0;
    }
    void renorm() {
        do {
            m_value = (m_value << 8) | nextByte();
        } while ((m_length <<= 8) < kMinLength);
    }

    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
    size_t m_overrun = 0;
    bool m_impossible = false;
    // Invariant: m_value < m_length, and m_length >= kMinLength between two calls.
    uint32_t m_value = 0;
    uint32_t m_length = kMaxLength;
};

// Forced inline: the item decoders call these a dozen times per point.
__attribute__((always_inline)) inline uint32_t LazArithmeticDecoder::decodeBit(LazBitModel& m) {
    uint32_t x = m.bit0Prob * (m_length >> 13);
    uint32_t sym = (m_value >= x) ? 1u : 0u;
    if (sym == 0) {
        m_length = x;
        ++m.bit0Count;
    } else {
        m_value -= x;
        m_length -= x;
    }
    if (m_length < kMinLength) renorm();
    if (--m.bitsUntilUpdate == 0) m.update();
    return sym;
}

__attribute__((always_inline)) inline uint32_t LazArithmeticDecoder::decodeSymbol(LazSymbolModel& m) {
    uint32_t n, sym, x, y = m_length;
    if (m.decoderTable) {
        m_length >>= 15;
        uint32_t dv = m_value / m_length;
        // Below tableLimit while the invariant holds; bounded anyway, as a table read must never
        // depend on the stream being sound.
        uint32_t t = std::min(dv >> m.tableShift, m.tableLimit - 1);
        sym = m.decoderTable[t];
        n = m.decoderTable[t + 1] + 1;
        // Bisection written for conditional moves: the branch outcomes are data, not pattern.
        while (n > sym + 1) {
            uint32_t k = (sym + n) >> 1;
            uint32_t above = 0u - static_cast<uint32_t>(m.distribution[k] > dv);  // all ones or zero
            n = (k & above) | (n & ~above);
            sym = (sym & above) | (k & ~above);
        }
        x = m.distribution[sym] * m_length;
        if (sym != m.lastSymbol) y = m.distribution[sym + 1] * m_length;
    } else {
        // Small alphabets: the symbol is the number of interval starts at or below the value,
        // counted without branches (the same symbol a bisection finds).
        m_length >>= 15;
        sym = 0;
        for (uint32_t k = 1; k < m.symbols; ++k) sym += (m.distribution[k] * m_length <= m_value) ? 1u : 0u;
        x = m.distribution[sym] * m_length;
        if (sym != m.lastSymbol) y = m.distribution[sym + 1] * m_length;
    }
    m_value -= x;
    m_length = y - x;
    if (m_length < kMinLength) renorm();
    ++m.symbolCount[sym];
    if (--m.symbolsUntilUpdate == 0) m.update();
    return sym;
}

}  // namespace zublas
