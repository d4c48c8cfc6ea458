#pragma once
// Writes one cloud record's values one after another, little-endian like the host, into a batch
// buffer sized for the whole batch beforehand: appending to a vector field by field would cost
// more than reading the point.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zubpc {

class RecordCursor {
public:
    explicit RecordCursor(uint8_t* at) : m_at(at) {}
    template <typename T>
    void Put(T v) {
        static_assert(std::is_arithmetic_v<T>);
        std::memcpy(m_at, &v, sizeof v);
        m_at += sizeof v;
    }
    void U8(uint8_t v) { Put(v); }
    void U16(uint16_t v) { Put(v); }
    void U32(uint32_t v) { Put(v); }
    void I32(int32_t v) { Put(v); }
    void U64(uint64_t v) { Put(v); }
    void F32(float v) { Put(v); }
    void F64(double v) { Put(v); }
    void Bytes(const uint8_t* p, size_t n) {
        std::memcpy(m_at, p, n);
        m_at += n;
    }

private:
    uint8_t* m_at;
};

}  // namespace zubpc
