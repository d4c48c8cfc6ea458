#pragma once
// Morton codes over a grid of 2^20 cells per axis laid over a box of world space: bit i of x goes
// to code bit 3i+2, of y to 3i+1, of z to 3i. Nodes of depth d (-1 = root, 19 = one cell) are
// named by the code of their lowest cell. Everything here is stateless and thread-safe.
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/zubpc_export.h"

namespace morton {

constexpr uint64_t kNullCode = 0x8000000000000000ull;
constexpr uint32_t kMaxCell = 0xFFFFF;
constexpr int kMaxDepth = 19;

namespace detail {
struct Tables {
    uint32_t encode[3][256];
    uint8_t decode[3][512];
};
ZUBPC_API const Tables& GetTables();
}  // namespace detail

namespace detail {
// The low 21 bits of v, bit i moved to bit 3i: by shifts and masks, without memory.
inline uint64_t Spread3(uint32_t v) {
    uint64_t x = v & 0x1FFFFFu;
    x = (x | x << 32) & 0x001F00000000FFFFull;
    x = (x | x << 16) & 0x001F0000FF0000FFull;
    x = (x | x << 8) & 0x100F00F00F00F00Full;
    x = (x | x << 4) & 0x10C30C30C30C30C3ull;
    x = (x | x << 2) & 0x1249249249249249ull;
    return x;
}
}  // namespace detail

// Only the low 21 bits of each coordinate count.
inline uint64_t Encode(uint32_t x, uint32_t y, uint32_t z) {
    return detail::Spread3(x) << 2 | detail::Spread3(y) << 1 | detail::Spread3(z);
}

inline void Decode(uint64_t code, uint32_t* x, uint32_t* y, uint32_t* z) {
    const auto& t = detail::GetTables().decode;
    uint32_t cx = 0, cy = 0, cz = 0;
    for (int shift = 54; shift >= 0; shift -= 9) {
        const auto g = static_cast<uint32_t>((code >> shift) & 0x1FF);
        cx = (cx << 3) | t[0][g];
        cy = (cy << 3) | t[1][g];
        cz = (cz << 3) | t[2][g];
    }
    *x = cx;
    *y = cy;
    *z = cz;
}

// ---- node-code arithmetic ----

inline int LevelShift(int depth) { return 3 * (kMaxDepth - depth); }  // low bits that are zero in a node code
inline uint64_t ChildCode(uint64_t code, int depth, uint32_t octant) {
    return code | (uint64_t{octant} << (57 - 3 * (depth + 1)));
}
// Number of codes a node of this depth spans (2^(57-3d)); the root spans everything.
inline uint64_t CodeSpan(int depth) { return uint64_t{1} << (57 - 3 * depth); }
inline bool NodeContains(uint64_t nodeCode, int depth, uint64_t code) {
    if (code == kNullCode) return false;
    if (depth < 0 || code == nodeCode) return true;
    return code >= nodeCode && code - nodeCode < CodeSpan(depth);
}
// Octant of a node (depth >= 0) within its parent.
inline uint32_t Octant(uint64_t code, int depth) { return static_cast<uint32_t>((code >> LevelShift(depth)) & 7); }
// Code of the ancestor of depth `depth` of a code.
inline uint64_t AncestorCode(uint64_t code, int depth) {
    if (depth < 0) return 0;
    const int shift = LevelShift(depth);
    return (code >> shift) << shift;
}

// Quantises world positions of a box (the cloud's Morton seed placed at a depth and seed cell of
// the enclosing grid) into Morton codes.
template <typename Code, typename T>
class MortonFunctorWithSeed {
public:
    MortonFunctorWithSeed() = default;
    MortonFunctorWithSeed(T minX, T maxX, T minY, T maxY, T minZ, T maxZ, uint64_t seedCode, uint32_t depth)
        : m_depth(depth) {
        Decode(seedCode, &m_seed[0], &m_seed[1], &m_seed[2]);
        const T lo[3] = {minX, minY, minZ};
        const T hi[3] = {maxX, maxY, maxZ};
        for (int a = 0; a < 3; ++a) {
            m_origin[a] = lo[a];
            m_invExtent[a] = T(1) / (hi[a] - lo[a]);
        }
        m_cellsPerAxis = uint64_t{0x100000} >> static_cast<uint32_t>(static_cast<int32_t>(depth) + 1);
    }

    Code operator()(T x, T y, T z) const { return Encode(Cell(x, 0), Cell(y, 1), Cell(z, 2)); }
    Code operator()(const T* xyz) const { return (*this)(xyz[0], xyz[1], xyz[2]); }

    // World box of the node of this code and depth.
    void GetCellBoundingBox(uint64_t code, uint32_t depth, T min[3], T max[3]) const {
        uint32_t c[3];
        Decode(code, &c[0], &c[1], &c[2]);
        const int d = static_cast<int32_t>(depth);
        const int64_t size = int64_t{1} << (kMaxDepth - d);
        for (int a = 0; a < 3; ++a) {
            const T unit = (T(1) / m_invExtent[a]) / static_cast<T>(m_cellsPerAxis);
            const auto lo = static_cast<int32_t>(c[a] - m_seed[a]);
            const auto hi = static_cast<int32_t>(static_cast<uint32_t>(c[a] - m_seed[a] + static_cast<uint32_t>(size)));
            min[a] = static_cast<T>(lo) * unit + m_origin[a];
            max[a] = static_cast<T>(hi) * unit + m_origin[a];
        }
    }

    uint32_t GetDepth() const { return m_depth; }
    const uint32_t* GetSeed() const { return m_seed; }
    const T* GetOrigin() const { return m_origin; }
    const T* GetInvExtent() const { return m_invExtent; }
    uint64_t GetCellsPerAxis() const { return m_cellsPerAxis; }
    void SetInvExtent(const T (&inv)[3]) {
        for (int a = 0; a < 3; ++a) m_invExtent[a] = inv[a];
    }

private:
    uint32_t Cell(T p, int a) const {
        const T v = (p - m_origin[a]) * m_invExtent[a] * static_cast<T>(m_cellsPerAxis);
        // The floor of v when it is a 32-bit integer (not for NaN): the truncation, one lower for
        // a negative fraction. Exact: the truncation of a T below 2^31 converts back unchanged.
        uint32_t fi = 0x80000000u;
        if (v >= T(-2147483648.0) && v < T(2147483648.0)) {
            int64_t t = static_cast<int64_t>(v);
            if (static_cast<T>(t) > v) --t;
            fi = static_cast<uint32_t>(static_cast<int32_t>(t));
        }
        const uint32_t c = fi + m_seed[a];  // below the grid wraps to a large value and is limited
        return c < kMaxCell ? c : kMaxCell;
    }

    uint32_t m_depth = 0xFFFFFFFFu;
    uint32_t m_seed[3] = {0, 0, 0};
    T m_origin[3] = {0, 0, 0};
    T m_invExtent[3] = {1, 1, 1};
    uint64_t m_cellsPerAxis = 0x100000;
};

// The grid box of a new build: widens degenerate axes and nudges each axis so that every point's
// quantised cell stays below 2^20. False when an extent overflows.
ZUBPC_API bool FitBoxToGrid(const float min[3], const float max[3], double outMin[3], double outMax[3]);
ZUBPC_API bool FitBoxToGrid(const double min[3], const double max[3], double outMin[3], double outMax[3]);

}  // namespace morton
