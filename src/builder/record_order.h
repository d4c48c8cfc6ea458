#pragma once
// The order of point records in a build: ascending Morton code of the position under the build's
// functor, then x, then y, then z compared as T. Comparisons with a NaN coordinate are false.
#include <cstdint>
#include <cstring>

#include "builder/morton.h"

// A record in a sort by keys: its code, and its arrival index, which orders records of the same
// code and position as the serial sort's stability does.
struct ZubPCSortKey {
    uint64_t code;
    uint64_t index;
};

template <typename T>
class ZubPCRecordOrder {
public:
    using Functor = morton::MortonFunctorWithSeed<uint64_t, T>;

    ZubPCRecordOrder(const Functor& functor, uint32_t positionOffset)
        : m_functor(functor), m_positionOffset(positionOffset) {}

    void Position(const char* record, T p[3]) const { std::memcpy(p, record + m_positionOffset, 3 * sizeof(T)); }
    [[gnu::always_inline]] uint64_t Code(const char* record) const {
        T p[3];
        Position(record, p);
        return m_functor(p);
    }
    bool PositionBefore(const char* a, const char* b) const {
        T pa[3], pb[3];
        Position(a, pa);
        Position(b, pb);
        for (int i = 0; i < 3; ++i) {
            if (pa[i] < pb[i]) return true;
            if (!(pa[i] == pb[i])) return false;
        }
        return false;
    }
    // Whether record a (of code ca) comes strictly before record b (of code cb).
    [[gnu::always_inline]] bool Before(uint64_t ca, const char* a, uint64_t cb, const char* b) const {
        return ca < cb || (ca == cb && PositionBefore(a, b));
    }
    // Whether key a sorts before key b, `at` giving a key's record: by code, then by position, then
    // by arrival, a total order in which equal records keep the order they came in.
    template <typename RecordAt>
    bool KeyBefore(const ZubPCSortKey& a, const ZubPCSortKey& b, const RecordAt& at) const {
        if (a.code != b.code) return a.code < b.code;
        const char* ra = at(a.index);
        const char* rb = at(b.index);
        if (PositionBefore(ra, rb)) return true;
        if (PositionBefore(rb, ra)) return false;
        return a.index < b.index;
    }
    bool SamePosition(const char* a, const char* b) const {
        T pa[3], pb[3];
        Position(a, pa);
        Position(b, pb);
        return pa[0] == pb[0] && pa[1] == pb[1] && pa[2] == pb[2];
    }
    const Functor& GetFunctor() const { return m_functor; }

private:
    Functor m_functor;
    uint32_t m_positionOffset;
};
