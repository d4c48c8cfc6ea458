#include "cloud/sub_sampling_query.h"

#include <cmath>
#include <limits>
#include <new>
#include <unordered_set>

#include "cloud/voxel_grid.h"

namespace {
// Lets the first tested point of every voxel the node owns through.
class SubSamplingAccelerator : public ZubPCIPositionQuery::NodeAccelerator {
public:
    SubSamplingAccelerator(const ZubPointCloudNode& node, const float (&min)[3], const float (&max)[3],
                           const uint32_t (&counts)[3])
        : ZubPCIPositionQuery::NodeAccelerator(node), m_grid(GetNode(), min, max, counts) {}

    HRESULT Initialize() override { return m_grid.Initialize(); }
    bool Satisfy(const float* p) override { return Take(m_grid.GetKey(p)); }
    bool Satisfy(const double* p) override { return Take(m_grid.GetKey(p)); }
    using ZubPCIPositionQuery::NodeAccelerator::Satisfy;

private:
    bool Take(uint64_t key) { return key != VoxelGrid::kNullKey && m_grid.ContainKey(key) && m_taken.insert(key).second; }

    VoxelGrid m_grid;  // refers to the node held by the base
    std::unordered_set<uint64_t> m_taken;
};

// Cells on one axis, or 0 when the axis makes no grid.
uint32_t CellCount(float min, float max, double cell) {
    if (!std::isfinite(min) || !std::isfinite(max) || max < min) return 0;
    const double n = std::floor((max - min) / cell + 0.5);
    if (!(n <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) return 0;
    return n < 1 ? 1 : static_cast<uint32_t>(n);
}
}  // namespace

ZubPCSubSamplingQuery::ZubPCSubSamplingQuery(const float (&min)[3], const float (&max)[3], double cellSize,
                                             BitwiseOperator op)
    : ZubPCIPositionQuery(op) {
    SetCost(1);
    m_valid = cellSize > 0 && std::isfinite(cellSize);
    for (int a = 0; a < 3; ++a) {
        m_min[a] = min[a];
        m_counts[a] = m_valid ? CellCount(min[a], max[a], cellSize) : 0;
        m_max[a] = static_cast<float>(min[a] + m_counts[a] * cellSize);
        m_valid = m_valid && m_counts[a] > 0 && std::isfinite(m_max[a]);
    }
    // Keys are u64 and the all-ones key means no voxel: the grid must have fewer voxels than that.
    const long double voxels = static_cast<long double>(m_counts[0]) * m_counts[1] * m_counts[2];
    m_valid = m_valid && voxels < static_cast<long double>(VoxelGrid::kNullKey);
}

ZubPCIQuery::ClassifyResult ZubPCSubSamplingQuery::ClassifyNode(const double* min, const double* max) const {
    if (!m_valid) return ZUBPC_CLASS_OUTSIDE;
    if (!min || !max) return ZUBPC_CLASS_PARTIAL;
    for (int a = 0; a < 3; ++a)
        if (!(max[a] >= m_min[a] && m_max[a] >= min[a])) return ZUBPC_CLASS_OUTSIDE;
    return ZUBPC_CLASS_PARTIAL;
}

ZubPCIQuery::NodeAccelerator* ZubPCSubSamplingQuery::MakeNodeAccelerator(const ZubPointCloudNode& node) const {
    if (!m_valid) return nullptr;
    return new (std::nothrow) SubSamplingAccelerator(node, m_min, m_max, m_counts);
}

void ZubPCSubSamplingQuery::GetGrid(float (&min)[3], float (&max)[3], uint32_t (&counts)[3]) const {
    for (int a = 0; a < 3; ++a) {
        min[a] = m_min[a];
        max[a] = m_max[a];
        counts[a] = m_counts[a];
    }
}
