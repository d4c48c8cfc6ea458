#include "formats/las/laz_arithmetic_decoder.h"

#include <algorithm>
#include <unordered_map>

namespace zublas {

namespace {
constexpr uint32_t kBitLengthShift = 13;
constexpr uint32_t kBitMaxCount = 1u << kBitLengthShift;
constexpr uint32_t kSymbolLengthShift = 15;
constexpr uint32_t kSymbolMaxCount = 1u << kSymbolLengthShift;
// Bound of value / (length >> 15) while length >= 2^24 and value < length.
constexpr uint32_t kMaxQuotient = (1u << kSymbolLengthShift) + 64;
}  // namespace

void LazBitModel::reset() {
    bit0Count = 1;
    bitCount = 2;
    bit0Prob = 1u << (kBitLengthShift - 1);
    updateCycle = bitsUntilUpdate = 4;
}

void LazBitModel::update() {
    if ((bitCount += updateCycle) > kBitMaxCount) {
        bitCount = (bitCount + 1) >> 1;
        bit0Count = (bit0Count + 1) >> 1;
        if (bit0Count == bitCount) ++bitCount;
    }
    uint32_t scale = 0x80000000u / bitCount;
    bit0Prob = (bit0Count * scale) >> (31 - kBitLengthShift);
    updateCycle = (5 * updateCycle) >> 2;
    if (updateCycle > 64) updateCycle = 64;
    bitsUntilUpdate = updateCycle;
}

LazSymbolModel::LazSymbolModel(uint32_t symbolCountTotal) : symbols(symbolCountTotal) {
    lastSymbol = symbols - 1;
    if (symbols > 16) {
        // The table only speeds up the search and any resolution finds the same symbol: with
        // at least one cell per symbol most lookups need no search at all.
        uint32_t tableBits = 5;
        while (symbols > (1u << tableBits)) ++tableBits;
        tableSize = 1u << tableBits;
        tableShift = kSymbolLengthShift - tableBits;
        tableLimit = (kMaxQuotient >> tableShift) + 1;
    }
    allocate();
    // Every chunk starts with fresh models: copying the fresh state of this alphabet size,
    // made once per thread, is much cheaper than computing it again.
    thread_local std::unordered_map<uint32_t, std::vector<uint16_t>> fresh;
    auto it = fresh.find(symbols);
    if (it == fresh.end()) {
        reset();
        fresh.emplace(symbols, m_storage);
        return;
    }
    std::copy(it->second.begin(), it->second.end(), m_storage.begin());
    totalCount = symbols;
    symbolsUntilUpdate = updateCycle = (symbols + 6) >> 1;
}

LazSymbolModel::LazSymbolModel(const LazSymbolModel& other)
    : symbols(other.symbols),
      lastSymbol(other.lastSymbol),
      tableShift(other.tableShift),
      symbolsUntilUpdate(other.symbolsUntilUpdate),
      tableSize(other.tableSize),
      tableLimit(other.tableLimit),
      totalCount(other.totalCount),
      updateCycle(other.updateCycle),
      m_storage(other.m_storage) {
    allocate();
}

void LazSymbolModel::allocate() {
    m_storage.resize(2 * static_cast<size_t>(symbols) + (tableSize ? tableLimit + 1 : 0));
    distribution = m_storage.data();
    symbolCount = distribution + symbols;
    decoderTable = tableSize ? symbolCount + symbols : nullptr;
}

void LazSymbolModel::reset() {
    totalCount = 0;
    updateCycle = symbols;
    for (uint32_t k = 0; k < symbols; ++k) symbolCount[k] = 1;
    update();
    symbolsUntilUpdate = updateCycle = (symbols + 6) >> 1;
}

void LazSymbolModel::update() {
    if ((totalCount += updateCycle) > kSymbolMaxCount) {
        totalCount = 0;
        for (uint32_t n = 0; n < symbols; ++n) totalCount += (symbolCount[n] = static_cast<uint16_t>((symbolCount[n] + 1) >> 1));
    }
    uint32_t sum = 0, s = 0;
    uint32_t scale = 0x80000000u / totalCount;
    if (tableSize == 0) {
        for (uint32_t k = 0; k < symbols; ++k) {
            distribution[k] = static_cast<uint16_t>((scale * sum) >> (31 - kSymbolLengthShift));
            sum += symbolCount[k];
        }
    } else {
        for (uint32_t k = 0; k < symbols; ++k) {
            distribution[k] = static_cast<uint16_t>((scale * sum) >> (31 - kSymbolLengthShift));
            sum += symbolCount[k];
            uint32_t w = distribution[k] >> tableShift;
            while (s < w) decoderTable[++s] = static_cast<uint16_t>(k - 1);
        }
        decoderTable[0] = 0;
        while (s < tableLimit) decoderTable[++s] = static_cast<uint16_t>(symbols - 1);
    }
    updateCycle = (5 * updateCycle) >> 2;
    uint32_t maxCycle = (symbols + 6) << 3;
    if (updateCycle > maxCycle) updateCycle = maxCycle;
    symbolsUntilUpdate = updateCycle;
}

void LazArithmeticDecoder::init(const uint8_t* data, size_t size) {
    m_data = data;
    m_size = size;
    m_pos = 0;
    m_overrun = 0;
    m_impossible = false;
    m_length = kMaxLength;
    m_value = static_cast<uint32_t>(nextByte()) << 24;
    m_value |= static_cast<uint32_t>(nextByte()) << 16;
    m_value |= static_cast<uint32_t>(nextByte()) << 8;
    m_value |= static_cast<uint32_t>(nextByte());
    // An encoder's first value lies below its first length; a stream of four 0xFF bytes does
    // not, and would break the invariant every later bound rests on.
    if (m_value >= m_length) {
        m_impossible = true;
        m_value = m_length - 1;
    }
}

uint32_t LazArithmeticDecoder::rawSymbol(uint32_t bits) {
    m_length >>= bits;
    uint32_t sym = m_value / m_length;
    m_value -= m_length * sym;
    // The value stays inside the interval; only the symbol can pass its bit count.
    if ((sym >> bits) != 0) {
        m_impossible = true;
        sym = (1u << bits) - 1;
    }
    if (m_length < kMinLength) renorm();
    return sym;
}

uint32_t LazArithmeticDecoder::readBits(uint32_t bits) {
    if (bits > 19) {
        uint32_t lower = readShort();
        bits -= 16;
        uint32_t upper = readBits(bits) << 16;
        return upper | lower;
    }
    return rawSymbol(bits);
}

uint32_t LazArithmeticDecoder::readShort() { return rawSymbol(16); }

uint32_t LazArithmeticDecoder::readInt() {
    uint32_t lower = readShort();
    uint32_t upper = readShort();
    return (upper << 16) | lower;
}

uint64_t LazArithmeticDecoder::readInt64() {
    uint64_t lower = readInt();
    uint64_t upper = readInt();
    return (upper << 32) | lower;
}

}  // namespace zublas
