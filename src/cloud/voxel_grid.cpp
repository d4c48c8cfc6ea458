#include "cloud/voxel_grid.h"

#include <algorithm>
#include <cmath>

#include "core/result_codes.h"

namespace {
// The node's box of points; empty when the node has none (an empty box meets nothing).
JexMathBox NodeBox(const ZubPointCloudNode& node) {
    double min[3], max[3];
    if (!node.GetBoundingBox(min, max)) return JexMathBox();
    return JexMathBox(min[0], max[0], min[1], max[1], min[2], max[2]);
}

// Three coordinates widened to double.
struct Widened {
    double v[3];
};
Widened Widen(const float (&f)[3]) { return {{f[0], f[1], f[2]}}; }

// Truncates toward zero after limiting to [lo, hi], so that no value (NaN included, which goes
// to lo) converts out of range.
int64_t Truncate(double t, int64_t lo, int64_t hi) {
    if (!(t > static_cast<double>(lo))) return lo;
    if (t >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(t);
}
}  // namespace

VoxelGrid::VoxelGrid(const ZubPointCloudNode& node, const float (&min)[3], const float (&max)[3],
                     const uint32_t (&counts)[3])
    : VoxelGrid(node, Widen(min).v, Widen(max).v, counts) {}

VoxelGrid::VoxelGrid(const ZubPointCloudNode& node, const double (&min)[3], const double (&max)[3],
                     const uint32_t (&counts)[3])
    : m_node(&node) {
    for (int a = 0; a < 3; ++a) {
        m_min[a] = min[a];
        m_max[a] = max[a];
        m_count[a] = std::max<uint32_t>(counts[a], 1);
    }
}

VoxelGrid::~VoxelGrid() = default;

uint32_t VoxelGrid::GetIndex(double c, int axis) const {
    const double t = (c - m_min[axis]) / (m_max[axis] - m_min[axis]) * m_count[axis];
    return static_cast<uint32_t>(Truncate(t, 0, int64_t{m_count[axis]} - 1));
}

uint64_t VoxelGrid::GetKey(const JexMathPoint& p) const {
    const uint64_t ix = GetIndex(p.x, 0), iy = GetIndex(p.y, 1), iz = GetIndex(p.z, 2);
    return (iz * m_count[1] + iy) * m_count[0] + ix;
}

uint64_t VoxelGrid::GetKey(const float* p) const { return p ? GetKey(JexMathPoint(p[0], p[1], p[2])) : kNullKey; }
uint64_t VoxelGrid::GetKey(const double* p) const { return p ? GetKey(JexMathPoint(p[0], p[1], p[2])) : kNullKey; }

JexMathPoint VoxelGrid::GetVoxelCentroid(uint64_t ix, uint64_t iy, uint64_t iz) const {
    const uint64_t index[3] = {ix, iy, iz};
    double c[3];
    for (int a = 0; a < 3; ++a) {
        const double size = (m_max[a] - m_min[a]) / m_count[a];
        c[a] = m_min[a] + size * (static_cast<double>(index[a]) + 0.5);
    }
    return JexMathPoint(c);
}

VoxelGrid::IndexRange VoxelGrid::GetVoxelEnvelope(const JexMathBox& box, JexMathBox& envelope) const {
    IndexRange r;
    const double b[3] = {box.GetMin().x, box.GetMin().y, box.GetMin().z};
    const double B[3] = {box.GetMax().x, box.GetMax().y, box.GetMax().z};
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        const int64_t n = m_count[a];
        const double extent = m_max[a] - m_min[a];
        // Limited to one step beyond the grid on either side, which leaves the range empty.
        r.lo[a] = Truncate((b[a] - m_min[a]) / extent * m_count[a], 0, n);
        r.hi[a] = Truncate((B[a] - m_min[a]) / extent * m_count[a], -1, n - 1);
        const double size = (m_max[a] - m_min[a]) / n;
        lo[a] = m_min[a] + size * static_cast<double>(r.lo[a]);
        hi[a] = m_min[a] + size * static_cast<double>(r.hi[a] + 1);
    }
    envelope.SetExtremities(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
    return r;
}

std::vector<ZubPointCloudNode> VoxelGrid::GetEnvelopeNodes(const JexMathBox& box) const {
    ZubPointCloudNode start = *m_node, parent;
    while (!NodeBox(start).IsContaining(box) && start.GetParent(parent)) start = parent;
    std::vector<ZubPointCloudNode> out;
    GetTerminalEnvelopeNodes(start, box, out);
    return out;
}

void VoxelGrid::GetTerminalEnvelopeNodes(const ZubPointCloudNode& node, const JexMathBox& box,
                                         std::vector<ZubPointCloudNode>& out) const {
    const bool own = node.GetId() == m_node->GetId();
    ZubPointCloudNode children[8];
    if (!own && node.HasChildren() && node.GetChildren(children)) {
        for (const ZubPointCloudNode& child : children)
            if (child.IsValid() && NodeBox(child).IsIntersecting(box, 0.0)) GetTerminalEnvelopeNodes(child, box, out);
        return;
    }
    if (own || node.GetClusterPoints() > 0) out.push_back(node);
}

void VoxelGrid::AddForeignVoxels(const ZubPointCloudNode& other, const IndexRange& range, const JexMathBox& own) {
    const JexMathBox box = NodeBox(other);
    // On equal distances the node with the lower id keeps the voxel, so that exactly one of the two
    // grids keeps it.
    const bool otherWinsTies = other.GetId() < m_node->GetId();
    for (int64_t ix = range.lo[0]; ix <= range.hi[0]; ++ix)
        for (int64_t iy = range.lo[1]; iy <= range.hi[1]; ++iy)
            for (int64_t iz = range.lo[2]; iz <= range.hi[2]; ++iz) {
                const uint64_t key = (static_cast<uint64_t>(iz) * m_count[1] + static_cast<uint64_t>(iy)) * m_count[0] +
                                     static_cast<uint64_t>(ix);
                const JexMathPoint c = GetVoxelCentroid(ix, iy, iz);
                if (box.IsContaining(c)) {
                    m_foreignKeys.insert(key);
                    continue;
                }
                if (m_foreignKeys.count(key) || own.IsContaining(c)) continue;
                const double mine = own.SquaredDistance(c), theirs = box.SquaredDistance(c);
                if (mine > theirs || (mine == theirs && otherWinsTies)) m_foreignKeys.insert(key);
            }
}

HRESULT VoxelGrid::Initialize() {
    const JexMathBox own = NodeBox(*m_node);
    JexMathBox envelope;
    const IndexRange mine = GetVoxelEnvelope(own, envelope);
    if (mine.IsEmpty()) return S_OK;
    for (const ZubPointCloudNode& other : GetEnvelopeNodes(envelope)) {
        if (other.GetId() == m_node->GetId()) continue;
        JexMathBox ignored;
        const IndexRange theirs = GetVoxelEnvelope(NodeBox(other), ignored);
        IndexRange both;
        for (int a = 0; a < 3; ++a) {
            both.lo[a] = std::max(mine.lo[a], theirs.lo[a]);
            both.hi[a] = std::min(mine.hi[a], theirs.hi[a]);
        }
        if (!both.IsEmpty()) AddForeignVoxels(other, both, own);
    }
    return S_OK;
}

namespace {
template <class T>
double SquaredDistance(const T* p, const JexMathPoint& c) {
    return JexMathPoint(p[0], p[1], p[2]).SquaredDistance(c);
}
}  // namespace

HRESULT VoxelGrid::IsPtClosedToCenterVoxel(uint64_t key, const float* p, const float* q) const {
    if (!p || !q) return ZUBPCOPERATOR_E_UNEXPECTED;
    const double dp[3] = {p[0], p[1], p[2]}, dq[3] = {q[0], q[1], q[2]};
    return IsPtClosedToCenterVoxel(key, dp, dq);
}

HRESULT VoxelGrid::IsPtClosedToCenterVoxel(uint64_t key, const double* p, const double* q) const {
    if (!p || !q || !ContainKey(key)) return ZUBPCOPERATOR_E_UNEXPECTED;
    const uint64_t nx = m_count[0], ny = m_count[1];
    const uint64_t ix = key % nx;
    const uint64_t iy = ((key - ix) / nx) % ny;
    const uint64_t iz = (key - iy * nx - ix) / (nx * ny);
    const JexMathPoint c = GetVoxelCentroid(ix, iy, iz);
    return SquaredDistance(p, c) <= SquaredDistance(q, c) ? S_OK : S_FALSE;
}
