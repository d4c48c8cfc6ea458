#include "operators/sphere_grid.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// A non-negative whole number from v, at most `limit`; NaN and negatives give 0. Converting them
// directly would be undefined.
template <typename T>
uint64_t ToIndex(T v, uint64_t limit) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<T>(limit)) return limit;
    return static_cast<uint64_t>(v);
}

}  // namespace

template <typename T>
ZubPCSphereGrid<T>::ZubPCSphereGrid(T cellAngle) : m_cellAngle(cellAngle) {
    if (!(cellAngle > 0) || !std::isfinite(cellAngle)) return;
    const T nside = std::ceil(std::sqrt(T(1) / (T(6) * (T(1) - std::cos(cellAngle)))));
    if (!(nside >= 1) || !(nside <= static_cast<T>(kMaxNside))) return;
    m_nside = static_cast<uint64_t>(nside);
    m_cellCount = 12 * m_nside * m_nside;
    m_values.assign(m_cellCount, std::numeric_limits<T>::max());
}

template <typename T>
void ZubPCSphereGrid<T>::SetCentre(T x, T y, T z) {
    m_centre[0] = x;
    m_centre[1] = y;
    m_centre[2] = z;
}

template <typename T>
void ZubPCSphereGrid<T>::Reset() {
    std::fill(m_values.begin(), m_values.end(), std::numeric_limits<T>::max());
}

template <typename T>
uint64_t ZubPCSphereGrid<T>::PixelsInRing(uint64_t ring) const {
    const uint64_t n = m_nside;
    if (ring < n) return 4 * ring;
    if (ring <= 3 * n) return 4 * n;
    return 4 * (4 * n - ring);
}

template <typename T>
uint64_t ZubPCSphereGrid<T>::CellIndex(uint64_t ring, uint64_t pixel) const {
    const uint64_t n = m_nside;
    if (ring < n) return 2 * ring * (ring - 1) - 1 + pixel;
    if (ring <= 3 * n) return (4 * ring - 2 * (n + 1)) * n - 1 + pixel;
    const uint64_t south = 4 * n - ring;
    return 2 * (6 * n * n - (south + 1) * south) - 1 + pixel;
}

template <typename T>
uint64_t ZubPCSphereGrid<T>::BeltShift(uint64_t ring) const {
    return (ring - m_nside + 1) % 2;  // the parity of ring - Nside - 1, for ring >= Nside
}

template <typename T>
T ZubPCSphereGrid<T>::RingColatitude(uint64_t ring) const {
    const T n = static_cast<T>(m_nside), i = static_cast<T>(ring);
    if (ring < m_nside) return std::acos(T(1) - i * i / (T(3) * n * n));
    if (ring <= 3 * m_nside) return std::acos(T(2) * (T(2) * n - i) / (T(3) * n));
    const T south = T(4) * n - i;
    return std::acos(south * south / (T(3) * n * n) - T(1));
}

template <typename T>
T ZubPCSphereGrid<T>::PixelAzimuth(uint64_t ring, uint64_t pixel) const {
    const T quarter = std::numbers::pi_v<T> / T(2), j = static_cast<T>(pixel);
    if (ring < m_nside) return (j - T(0.5)) * quarter / static_cast<T>(ring);
    if (ring > 3 * m_nside) return (j - T(0.5)) * quarter / static_cast<T>(4 * m_nside - ring);
    return (j - static_cast<T>(BeltShift(ring)) * T(0.5)) * quarter / static_cast<T>(m_nside);
}

template <typename T>
T ZubPCSphereGrid<T>::RingCoordinate(T z) const {
    const T n = static_cast<T>(m_nside);
    if (T(3) * z > T(2)) return n * std::sqrt(T(3) * (T(1) - z));
    if (T(3) * z < T(-2)) return T(4) * n - n * std::sqrt(T(3) * (T(1) + z));
    return n * (T(2) - T(1.5) * z);
}

template <typename T>
T ZubPCSphereGrid<T>::PixelCoordinate(T azimuth, uint64_t ring) const {
    const T pi = std::numbers::pi_v<T>;
    if (ring < m_nside) return T(2) * static_cast<T>(ring) * azimuth / pi + T(0.5);
    if (ring > 3 * m_nside) return T(2) * static_cast<T>(4 * m_nside - ring) * azimuth / pi + T(0.5);
    return T(2) * static_cast<T>(m_nside) * azimuth / pi + static_cast<T>(BeltShift(ring)) * T(0.5);
}

template <typename T>
uint64_t ZubPCSphereGrid<T>::WrapPixel(uint64_t pixel, uint64_t count) {
    if (pixel > count) pixel %= count;
    return pixel == 0 ? count : pixel;
}

template <typename T>
bool ZubPCSphereGrid<T>::Insert(T x, T y, T z, T squaredDistance) {
    uint64_t cell = 0;
    return Insert(x, y, z, squaredDistance, cell);
}

template <typename T>
bool ZubPCSphereGrid<T>::Insert(T x, T y, T z, T squaredDistance, uint64_t& cell) {
    if (!IsValid() || !(squaredDistance > 0) || !std::isfinite(squaredDistance)) return false;
    const T r = std::sqrt(squaredDistance);
    const T d[3] = {(x - m_centre[0]) / r, (y - m_centre[1]) / r, (z - m_centre[2]) / r};
    if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2])) return false;
    const uint64_t lastRing = 4 * m_nside - 1;
    const uint64_t ring = std::max<uint64_t>(1, ToIndex(std::trunc(RingCoordinate(d[2]) + T(0.5)), lastRing));
    T azimuth = d[0] == 0 && d[1] == 0 ? T(0) : std::atan2(d[1], d[0]);
    if (azimuth < 0) azimuth += T(2) * std::numbers::pi_v<T>;
    const uint64_t count = PixelsInRing(ring);
    const uint64_t pixel = WrapPixel(ToIndex(std::trunc(PixelCoordinate(azimuth, ring) + T(0.5)), 4 * count), count);
    cell = CellIndex(ring, pixel);
    T& value = m_values[cell];
    value = std::min(value, squaredDistance);
    return true;
}

template <typename T>
void ZubPCSphereGrid<T>::QueryDisc(T colatitude, T azimuth, T radius,
                                   const std::function<void(uint64_t, uint64_t)>& visit) const {
    if (!IsValid()) return;
    const T pi = std::numbers::pi_v<T>;
    const uint64_t lastRing = 4 * m_nside - 1;
    const T northmost = RingCoordinate(std::cos(std::max(T(0), colatitude - radius)));
    const T southmost = RingCoordinate(std::cos(std::min(pi, colatitude + radius)));
    const uint64_t first = std::max<uint64_t>(1, ToIndex(std::ceil(northmost), lastRing));
    const uint64_t last = std::max<uint64_t>(1, ToIndex(std::trunc(southmost), lastRing));
    for (uint64_t ring = first; ring <= last; ++ring) {
        const T ti = RingColatitude(ring);
        const uint64_t count = PixelsInRing(ring);
        // Half the azimuth range of the disc on this ring; a ring inside the disc is whole.
        bool whole = true;
        T halfWidth = pi;
        const T sines = std::sin(ti) * std::sin(colatitude);
        if (sines != 0) {
            const T x = (std::cos(radius) - std::cos(ti) * std::cos(colatitude)) / sines;
            if (x > T(-1) && x < T(1)) {
                halfWidth = std::acos(x);
                whole = false;
            }
        }
        if (!whole) {
            const T lower = (azimuth > halfWidth ? azimuth : azimuth + T(2) * pi) - halfWidth;
            const T upper = azimuth + halfWidth;
            const uint64_t lo = WrapPixel(ToIndex(std::ceil(PixelCoordinate(lower, ring)), 4 * count), count);
            const uint64_t hi = WrapPixel(ToIndex(std::trunc(PixelCoordinate(upper, ring)), 4 * count), count);
            if (lo == hi % count + 1) {
                // No pixel centre in range, or every one: the width tells which.
                if (!(halfWidth > pi / T(2))) continue;
                whole = true;
            } else {
                for (uint64_t j = lo;; j = j % count + 1) {
                    visit(ring, j);
                    if (j == hi) break;
                }
            }
        }
        if (whole)
            for (uint64_t j = 1; j <= count; ++j) visit(ring, j);
    }
}

template <typename T>
void ZubPCSphereGrid<T>::BuildNeighbourTable(T discAngle, std::vector<std::vector<uint64_t>>& table) const {
    table.assign(m_cellCount, {});
    for (uint64_t ring = 1; ring <= GetRingCount(); ++ring)
        for (uint64_t pixel = 1; pixel <= PixelsInRing(ring); ++pixel) {
            auto& entry = table[CellIndex(ring, pixel)];
            entry.clear();
            QueryDisc(RingColatitude(ring), PixelAzimuth(ring, pixel), discAngle,
                      [&](uint64_t r, uint64_t p) { entry.push_back(CellIndex(r, p)); });
        }
}

template class ZubPCSphereGrid<float>;
template class ZubPCSphereGrid<double>;
