#include "formats/las/laz_rgb_decoder.h"

#include "formats/las/laz_item_common.h"

namespace zublas {

void LazRgbDecoder::decode(LazArithmeticDecoder& dec, uint16_t* rgb) {
    const uint16_t l[3] = {rgb[0], rgb[1], rgb[2]};
    uint32_t sym = dec.decodeSymbol(m_used);
    uint32_t r, g, b;
    if (sym & 1)
        r = FoldByte(static_cast<int32_t>(dec.decodeSymbol(m_diff[0]) + (l[0] & 255)));
    else
        r = l[0] & 0xFF;
    if (sym & 2)
        r |= static_cast<uint32_t>(FoldByte(static_cast<int32_t>(dec.decodeSymbol(m_diff[1]) + (l[0] >> 8)))) << 8;
    else
        r |= l[0] & 0xFF00;
    if (sym & (1 << 6)) {
        int32_t diff = static_cast<int32_t>(r & 0xFF) - static_cast<int32_t>(l[0] & 0xFF);
        if (sym & (1 << 2)) {
            uint32_t corr = dec.decodeSymbol(m_diff[2]);
            g = FoldByte(static_cast<int32_t>(corr) + ClampByte(diff + (l[1] & 255)));
        } else {
            g = l[1] & 0xFF;
        }
        if (sym & (1 << 4)) {
            uint32_t corr = dec.decodeSymbol(m_diff[4]);
            int32_t d = (diff + (static_cast<int32_t>(g & 0xFF) - static_cast<int32_t>(l[1] & 0xFF))) / 2;
            b = FoldByte(static_cast<int32_t>(corr) + ClampByte(d + (l[2] & 255)));
        } else {
            b = l[2] & 0xFF;
        }
        diff = static_cast<int32_t>(r >> 8) - static_cast<int32_t>(l[0] >> 8);
        if (sym & (1 << 3)) {
            uint32_t corr = dec.decodeSymbol(m_diff[3]);
            g |= static_cast<uint32_t>(FoldByte(static_cast<int32_t>(corr) + ClampByte(diff + (l[1] >> 8)))) << 8;
        } else {
            g |= l[1] & 0xFF00;
        }
        if (sym & (1 << 5)) {
            uint32_t corr = dec.decodeSymbol(m_diff[5]);
            int32_t d = (diff + (static_cast<int32_t>(g >> 8) - static_cast<int32_t>(l[1] >> 8))) / 2;
            b |= static_cast<uint32_t>(FoldByte(static_cast<int32_t>(corr) + ClampByte(d + (l[2] >> 8)))) << 8;
        } else {
            b |= l[2] & 0xFF00;
        }
    } else {
        g = r;
        b = r;
    }
    rgb[0] = static_cast<uint16_t>(r);
    rgb[1] = static_cast<uint16_t>(g);
    rgb[2] = static_cast<uint16_t>(b);
}

}  // namespace zublas
