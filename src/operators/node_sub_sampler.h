#pragma once
// Thins the point records of one octree node. Two selection modes, which may run together (the
// result is then the union of both selections):
// - uniform: one point per voxel of a grid of `CellSize` anchored on the whole cloud, the point
//   nearest the voxel centre; a voxel crossing node borders is sampled by one node only (VoxelGrid);
// - adaptive: the points are split in two along their direction of largest spread until every cell
//   is flat to within `Distance` of its best-fitting plane; each cell keeps the point nearest its
//   centroid, and cells of three points or fewer keep them all.
// One engine serves one node on one thread; the record buffer belongs to the caller.
#include <cstdint>
#include <vector>

#include "cloud/point_cloud_node.h"
#include "host/hresult.h"
#include "host/math_box.h"

class ZubPCTraverser;

class ZubPCNodeSubSampler {
public:
    // Where the positions sit in a record; when no traverser is given the caller sets it.
    struct Layout {
        uint32_t PositionOffset = 0;
        uint32_t PositionSize = 0;  // 12 (three floats) or 24 (three doubles)
        uint32_t RecordStride = 0;
    };

    // The layout comes from the traverser that requested the records (may be null). The positions
    // are three doubles when `doublePositions`, else three floats; a layout whose position size
    // says otherwise wins over the flag.
    ZubPCNodeSubSampler(const JexMathBox& cloudBox, const ZubPCTraverser* traverser, const ZubPointCloudNode& node,
                        const char* records, bool doublePositions);

    void SetLayout(const Layout& layout) { m_layout = layout; }
    // Negative: adaptive mode off (the default, -1).
    void SetDistance(double distance) { m_distance = distance; }
    // Not positive: uniform mode off (the default, 0).
    void SetCellSize(double cellSize) { m_cellSize = cellSize; }
    double GetDistance() const { return m_distance; }
    double GetCellSize() const { return m_cellSize; }
    uint64_t GetKeptCount() const { return m_keptCount; }

    // S_OK: `out` holds the kept records in record order. S_FALSE: nothing to change (no point, or
    // every point kept); `out` stays empty. ZUBPCOPERATOR_E_INVALID_NODE: no record buffer or no
    // usable layout. ZUBPCOPERATOR_E_INVALID_PARAMETER: neither mode on, a setting that is not a
    // finite number, or a grid too fine for 64-bit voxel keys. Failures of the voxel grid pass on.
    HRESULT Run(std::vector<uint8_t>& out);
    // Forgets the record buffer and releases the mask.
    void Reset();

private:
    struct Cell {
        uint64_t Begin = 0;  // a range of m_order
        uint64_t End = 0;
    };

    HRESULT UniformPass();
    HRESULT AdaptivePass();
    // Splits or finishes one cell; a split pushes its non-empty halves.
    void ProcessCell(const Cell& cell, std::vector<Cell>& stack, std::vector<uint64_t>& scratch);
    void Keep(uint64_t index);
    HRESULT Copy(std::vector<uint8_t>& out) const;
    void ReadPosition(uint64_t index, double (&p)[3]) const;
    const char* PositionOf(uint64_t index) const;
    bool UsesDoubles() const { return m_layout.PositionSize == 24; }

    const char* m_records;
    double m_distance = -1.0;
    double m_cellSize = 0.0;
    const ZubPointCloudNode& m_node;
    std::vector<uint8_t> m_keptMask;
    uint64_t m_pointCount = 0;
    uint64_t m_keptCount = 0;
    double m_cloudMin[3];
    double m_cloudMax[3];
    double m_nodeMin[3] = {0, 0, 0};
    double m_nodeMax[3] = {0, 0, 0};
    Layout m_layout;
    // The adaptive pass's point indices; every cell is a range of it.
    std::vector<uint64_t> m_order;
};

namespace zubpc {

// Eigenvalues and unit eigenvectors (vectors[k] belongs to values[k]) of the symmetric 3 x 3 matrix
// given as its lower triangle row by row (m00, m10, m11, m20, m21, m22), by cyclic Jacobi rotations.
void SymmetricEigen3(const double (&lower)[6], double (&values)[3], double (&vectors)[3][3]);

}  // namespace zubpc
