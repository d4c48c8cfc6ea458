#pragma once
// A copy of one record of a size known only at run time, as two overlapping copies of a fixed size:
// the compiler inlines those as a few vector moves, where a call of memcpy with a run-time size
// would cost more than the copy itself for records of a few dozen bytes. The two places must not
// overlap.
#include <cstdint>
#include <cstring>

namespace zubpc::builder {

class RecordCopy {
public:
    explicit RecordCopy(uint32_t recordSize) : m_size(recordSize) {}
    [[gnu::always_inline]] void operator()(char* to, const char* from) const {
        if (m_size >= 32 && m_size <= 64) {
            std::memcpy(to, from, 32);
            std::memcpy(to + m_size - 32, from + m_size - 32, 32);
        } else if (m_size >= 16 && m_size < 32) {
            std::memcpy(to, from, 16);
            std::memcpy(to + m_size - 16, from + m_size - 16, 16);
        } else {
            std::memcpy(to, from, m_size);
        }
    }

private:
    uint32_t m_size;
};

}  // namespace zubpc::builder
