#include "formats/las/laz_wavepacket_decoder.h"

#include "formats/las/las_byte_reader.h"
#include "formats/las/laz_item_common.h"

namespace zublas {

LazWavepacketDecoder::LazWavepacketDecoder(LazArithmeticDecoder& dec)
    : m_dec(dec), m_icOffset(dec, 32), m_icSize(dec, 32), m_icReturnPoint(dec, 32), m_icXyz(dec, 32, 3) {}

void LazWavepacketDecoder::decode(const uint8_t* last, uint8_t* item) {
    item[0] = static_cast<uint8_t>(m_dec.decodeSymbol(m_index));
    const uint8_t* l = last + 1;
    uint64_t lastOffset = LoadU64(l);
    uint32_t lastSize = LoadU32(l + 8);
    m_symLastOffsetDiff = m_dec.decodeSymbol(m_offsetDiff[m_symLastOffsetDiff]);
    uint64_t offset;
    if (m_symLastOffsetDiff == 0) {
        offset = lastOffset;
    } else if (m_symLastOffsetDiff == 1) {
        offset = lastOffset + lastSize;
    } else if (m_symLastOffsetDiff == 2) {
        m_lastDiff32 = m_icOffset.decompress(m_lastDiff32);
        offset = lastOffset + static_cast<uint64_t>(static_cast<int64_t>(m_lastDiff32));
    } else {
        offset = m_dec.readInt64();
    }
    uint8_t* o = item + 1;
    StoreU64(o, offset);
    StoreU32(o + 8, static_cast<uint32_t>(m_icSize.decompress(static_cast<int32_t>(lastSize))));
    StoreU32(o + 12, static_cast<uint32_t>(m_icReturnPoint.decompress(static_cast<int32_t>(LoadU32(l + 12)))));
    for (uint32_t i = 0; i < 3; ++i)
        StoreU32(o + 16 + 4 * i, static_cast<uint32_t>(m_icXyz.decompress(static_cast<int32_t>(LoadU32(l + 16 + 4 * i)), i)));
}

}  // namespace zublas
