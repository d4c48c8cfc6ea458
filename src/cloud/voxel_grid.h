#pragma once
// A regular grid of voxels over a box of space, and which of its voxels belong to one octree node.
// The voxels are anchored on the whole cloud, not on node borders, so a voxel that straddles a
// border would be sampled once by each node it touches; the grid settles that once per node, so
// that every voxel is owned by exactly one terminal node and a sub-sampler keeps at most one point
// per voxel over the whole cloud.
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "cloud/point_cloud_node.h"
#include "host/hresult.h"
#include "host/math_box.h"
#include "host/math_vector.h"

class VoxelGrid {
public:
    // The key of no voxel: answered for a null position.
    static constexpr uint64_t kNullKey = ~uint64_t{0};

    // The node is kept by reference and must outlive the grid. A count of 0 is taken as 1.
    VoxelGrid(const ZubPointCloudNode& node, const float (&min)[3], const float (&max)[3],
              const uint32_t (&counts)[3]);
    VoxelGrid(const ZubPointCloudNode& node, const double (&min)[3], const double (&max)[3],
              const uint32_t (&counts)[3]);
    VoxelGrid(const VoxelGrid&) = default;
    VoxelGrid& operator=(const VoxelGrid&) = default;
    virtual ~VoxelGrid();

    // (iz x ny + iy) x nx + ix, each index clamped to [0, count - 1]: a point on the upper face
    // belongs to the last voxel, a point outside the box to the nearest border voxel.
    uint64_t GetKey(const JexMathPoint& p) const;
    uint64_t GetKey(const float* p) const;
    uint64_t GetKey(const double* p) const;
    // True when no other node owns the voxel.
    bool ContainKey(uint64_t key) const { return m_foreignKeys.find(key) == m_foreignKeys.end(); }
    bool ContainPoint(const JexMathPoint& p) const { return ContainKey(GetKey(p)); }
    bool ContainPoint(const float* p) const { return ContainKey(GetKey(p)); }
    bool ContainPoint(const double* p) const { return ContainKey(GetKey(p)); }

    // Finds the voxels that the terminal nodes around the grid's node own. S_OK.
    HRESULT Initialize();

    // S_OK when p is at least as close to the voxel's centre as q, S_FALSE when q is closer;
    // ZUBPCOPERATOR_E_UNEXPECTED for a null position or a voxel another node owns.
    HRESULT IsPtClosedToCenterVoxel(uint64_t key, const float* p, const float* q) const;
    HRESULT IsPtClosedToCenterVoxel(uint64_t key, const double* p, const double* q) const;

    const std::unordered_set<uint64_t>& GetForeignKeys() const { return m_foreignKeys; }

private:
    // Voxel index ranges per axis; empty on an axis where lo > hi.
    struct IndexRange {
        int64_t lo[3];
        int64_t hi[3];
        bool IsEmpty() const { return lo[0] > hi[0] || lo[1] > hi[1] || lo[2] > hi[2]; }
    };

    uint32_t GetIndex(double c, int axis) const;
    JexMathPoint GetVoxelCentroid(uint64_t ix, uint64_t iy, uint64_t iz) const;
    // The voxels that a box touches, and the box they cover.
    IndexRange GetVoxelEnvelope(const JexMathBox& box, JexMathBox& envelope) const;
    // The terminal nodes whose boxes meet `box`, found from the smallest ancestor that holds it.
    std::vector<ZubPointCloudNode> GetEnvelopeNodes(const JexMathBox& box) const;
    void GetTerminalEnvelopeNodes(const ZubPointCloudNode& node, const JexMathBox& box,
                                  std::vector<ZubPointCloudNode>& out) const;
    // Adds the voxels of `range` that `other` owns rather than the grid's node.
    void AddForeignVoxels(const ZubPointCloudNode& other, const IndexRange& range, const JexMathBox& own);

    const ZubPointCloudNode* m_node;
    double m_min[3];
    double m_max[3];
    uint32_t m_count[3];
    std::unordered_set<uint64_t> m_foreignKeys;
};
