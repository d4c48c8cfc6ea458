#pragma once
// Decoding of wave packet descriptors, shared by the pointwise and the layered coders.
#include <array>
#include <cstdint>

#include "formats/las/laz_arithmetic_decoder.h"
#include "formats/las/laz_integer_decompressor.h"

namespace zublas {

// The wave packet models (29 bytes: index, offset, size, location, xt, yt, zt). The caller keeps
// the descriptor it predicts from.
class LazWavepacketDecoder {
public:
    static constexpr size_t kSize = 29;

    explicit LazWavepacketDecoder(LazArithmeticDecoder& dec);
    // Decodes the descriptor that follows last into item (the two do not overlap).
    void decode(const uint8_t* last, uint8_t* item);

private:
    LazArithmeticDecoder& m_dec;
    LazSymbolModel m_index{256};
    std::array<LazSymbolModel, 4> m_offsetDiff{LazSymbolModel(4), LazSymbolModel(4), LazSymbolModel(4),
                                               LazSymbolModel(4)};
    LazIntegerDecompressor m_icOffset;
    LazIntegerDecompressor m_icSize;
    LazIntegerDecompressor m_icReturnPoint;
    LazIntegerDecompressor m_icXyz;
    int32_t m_lastDiff32 = 0;
    uint32_t m_symLastOffsetDiff = 0;
};

}  // namespace zublas
