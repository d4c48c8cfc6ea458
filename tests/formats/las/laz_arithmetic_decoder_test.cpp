// The arithmetic decoder keeps every symbol inside its alphabet and notices streams that no
// encoder writes, whatever the bytes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "formats/las/laz_arithmetic_decoder.h"

namespace {

using zublas::LazArithmeticDecoder;
using zublas::LazBitModel;
using zublas::LazSymbolModel;

struct Stream {
    const char* name;
    std::vector<uint8_t> bytes;
};

std::vector<Stream> Streams() {
    std::vector<Stream> out;
    out.push_back({"AllOnes", std::vector<uint8_t>(4096, 0xFF)});
    out.push_back({"AllZeros", std::vector<uint8_t>(4096, 0x00)});
    std::mt19937 rng(7);
    std::vector<uint8_t> random(4096);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    out.push_back({"Random", random});
    std::vector<uint8_t> highFirst = random;
    for (int i = 0; i < 4; ++i) highFirst[i] = 0xFF;
    out.push_back({"RandomAfterFourOnes", highFirst});
    return out;
}

class LazArithmeticDecoderTest : public ::testing::TestWithParam<Stream> {};

TEST_P(LazArithmeticDecoderTest, SymbolsAndRawBitsStayInsideTheirBounds) {
    const auto& bytes = GetParam().bytes;
    LazArithmeticDecoder dec;
    dec.init(bytes.data(), bytes.size());
    // Large alphabets use the decoder table, small ones the counting search.
    std::vector<LazSymbolModel> models;
    for (uint32_t symbols : {2u, 3u, 16u, 17u, 33u, 256u, 515u}) models.emplace_back(symbols);
    LazBitModel bit;
    for (int round = 0; round < 2000; ++round) {
        for (auto& m : models) ASSERT_LT(dec.decodeSymbol(m), m.symbols);
        ASSERT_LE(dec.decodeBit(bit), 1u);
        const uint32_t bits = 1 + static_cast<uint32_t>(round % 19);
        ASSERT_LT(dec.readBits(bits), 1u << bits) << bits;
        ASSERT_LT(dec.readShort(), 1u << 16);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, LazArithmeticDecoderTest, ::testing::ValuesIn(Streams()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LazArithmeticDecoder, AValueOutsideTheFirstIntervalIsDamage) {
    const std::vector<uint8_t> ones(64, 0xFF);
    LazArithmeticDecoder dec;
    dec.init(ones.data(), ones.size());
    EXPECT_TRUE(dec.damaged());
    const std::vector<uint8_t> sound = {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0};
    dec.init(sound.data(), sound.size());
    EXPECT_FALSE(dec.damaged());
}

TEST(LazArithmeticDecoder, ReadingPastTheEndIsDamage) {
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    LazArithmeticDecoder dec;
    dec.init(bytes.data(), bytes.size());
    EXPECT_FALSE(dec.damaged());
    for (int i = 0; i < 8; ++i) dec.readShort();
    EXPECT_TRUE(dec.damaged());
}

}  // namespace
