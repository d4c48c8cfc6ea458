#pragma once
// Equal-area cells of the directions around a centre point, in the HEALPix ring scheme: 12 Nside^2
// cells in 4 Nside - 1 rings of equal latitude, numbered ring by ring from the north pole (+z) and,
// within a ring, by azimuth from 0. Each cell keeps the smallest squared distance of the neighbours
// seen in its direction. Rings and pixels are counted from 1, cells from 0. All geometry is in T.
// Internal to the library, like the k-d tree.
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>


template <typename T>
class ZubPCSphereGrid {
public:
    // Finer grids are refused: 12 x 1024^2 cells are about twelve million values.
    static constexpr uint64_t kMaxNside = 1024;

    // Nside = ceil(sqrt(1 / (6 (1 - cos cellAngle)))). An angle that is not a positive finite number
    // of radians, or one that asks for more than kMaxNside, makes an invalid grid without cells.
    explicit ZubPCSphereGrid(T cellAngle);

    bool IsValid() const { return m_nside != 0; }
    T GetCellAngle() const { return m_cellAngle; }
    uint64_t GetNside() const { return m_nside; }
    uint64_t GetCellCount() const { return m_cellCount; }
    uint64_t GetRingCount() const { return m_nside == 0 ? 0 : 4 * m_nside - 1; }

    void SetCentre(T x, T y, T z);
    const T* GetCentre() const { return m_centre; }

    // Records a neighbour at (x, y, z) whose squared distance to the centre is given: its cell keeps
    // the smaller of its value and that distance. False, changing nothing, when the distance is not
    // a positive finite number or the direction is not finite.
    bool Insert(T x, T y, T z, T squaredDistance);
    // The same, telling which cell took the distance.
    bool Insert(T x, T y, T z, T squaredDistance, uint64_t& cell);
    // Every value back to "empty" (the largest finite T); the centre and the geometry stay.
    void Reset();
    // One cell back to "empty", for callers that know which cells they filled.
    void ResetCell(uint64_t cell) { m_values[cell] = std::numeric_limits<T>::max(); }
    const std::vector<T>& GetValues() const { return m_values; }

    // Calls visit(ring, pixel) for every cell whose centre lies within `radius` of the direction
    // (colatitude, azimuth), ring by ring from the north; a ring inside the disc is visited whole.
    void QueryDisc(T colatitude, T azimuth, T radius, const std::function<void(uint64_t, uint64_t)>& visit) const;
    // Entry c lists the cells of a disc of `discAngle` around the centre of cell c, itself included.
    void BuildNeighbourTable(T discAngle, std::vector<std::vector<uint64_t>>& table) const;

    // The ring scheme (ring 1 .. 4 Nside - 1, pixel 1 .. its pixel count).
    uint64_t PixelsInRing(uint64_t ring) const;
    uint64_t CellIndex(uint64_t ring, uint64_t pixel) const;
    T RingColatitude(uint64_t ring) const;
    T PixelAzimuth(uint64_t ring, uint64_t pixel) const;

private:
    // Continuous ring of a direction whose z is the cosine of its colatitude; pixel of an azimuth.
    T RingCoordinate(T z) const;
    T PixelCoordinate(T azimuth, uint64_t ring) const;
    // 0 or 1: whether the ring's pixels are offset by half a pixel (belt rings).
    uint64_t BeltShift(uint64_t ring) const;
    // An index in 1 .. count from a pixel coordinate: 0 becomes count, beyond count wraps.
    static uint64_t WrapPixel(uint64_t pixel, uint64_t count);

    T m_cellAngle;
    uint64_t m_nside = 0;
    uint64_t m_cellCount = 0;
    T m_centre[3] = {0, 0, 0};
    std::vector<T> m_values;
};

extern template class ZubPCSphereGrid<float>;
extern template class ZubPCSphereGrid<double>;
