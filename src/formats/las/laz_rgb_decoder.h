#pragma once
// Decoding of colours, shared by the pointwise and the layered coders.
#include <array>
#include <cstdint>

#include "formats/las/laz_arithmetic_decoder.h"

namespace zublas {

// The colour models of the second and later coder versions: six byte differences, the green
// and blue ones predicted from red's change. The caller keeps the colour it predicts from.
class LazRgbDecoder {
public:
    // rgb holds the previous colour on entry and the decoded one on return.
    void decode(LazArithmeticDecoder& dec, uint16_t* rgb);

private:
    LazSymbolModel m_used{128};
    std::array<LazSymbolModel, 6> m_diff{LazSymbolModel(256), LazSymbolModel(256), LazSymbolModel(256),
                                         LazSymbolModel(256), LazSymbolModel(256), LazSymbolModel(256)};
};

}  // namespace zublas
