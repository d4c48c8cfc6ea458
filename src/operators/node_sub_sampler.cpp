#include "operators/node_sub_sampler.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "cloud/traverser.h"
#include "cloud/voxel_grid.h"
#include "core/result_codes.h"

namespace {

constexpr uint64_t kMaxVoxelKeys = uint64_t{1} << 63;

// Voxels on one axis: enough cells of `cellSize` to cover the extent, at least one. 0 when the
// count does not fit 32 bits.
uint64_t VoxelCount(double extent, double cellSize) {
    if (!(extent > 0)) return 1;
    const double n = std::ceil(extent / cellSize);
    if (!(n <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) return 0;
    return n < 1 ? 1 : static_cast<uint64_t>(n);
}

// One cyclic Jacobi rotation that zeroes a[p][q], applied to the matrix and the eigenvectors
// (held as columns of v).
void Rotate(double (&a)[3][3], double (&v)[3][3], int p, int q) {
    const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
    const double root = std::sqrt(theta * theta + 1);
    const double t = theta >= 0 ? 1 / (theta + root) : 1 / (theta - root);
    const double c = 1 / std::sqrt(t * t + 1);
    const double s = t * c;
    for (int k = 0; k < 3; ++k) {
        const double akp = a[k][p], akq = a[k][q];
        a[k][p] = c * akp - s * akq;
        a[k][q] = s * akp + c * akq;
    }
    for (int k = 0; k < 3; ++k) {
        const double apk = a[p][k], aqk = a[q][k];
        a[p][k] = c * apk - s * aqk;
        a[q][k] = s * apk + c * aqk;
    }
    for (int k = 0; k < 3; ++k) {
        const double vkp = v[k][p], vkq = v[k][q];
        v[k][p] = c * vkp - s * vkq;
        v[k][q] = s * vkp + c * vkq;
    }
}

double OffDiagonalSum(const double (&a)[3][3]) { return std::fabs(a[0][1]) + std::fabs(a[0][2]) + std::fabs(a[1][2]); }

bool Converged(const double (&a)[3][3], double tolerance) {
    return std::fabs(a[0][1]) <= tolerance && std::fabs(a[0][2]) <= tolerance && std::fabs(a[1][2]) <= tolerance;
}

}  // namespace

namespace zubpc {

void SymmetricEigen3(const double (&lower)[6], double (&values)[3], double (&vectors)[3][3]) {
    double a[3][3] = {{lower[0], lower[1], lower[3]}, {lower[1], lower[2], lower[4]}, {lower[3], lower[4], lower[5]}};
    double v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double norm2 = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) norm2 += a[i][j] * a[i][j];
    const double tolerance = 1e-12 * std::sqrt(norm2);
    // The first sweeps skip small terms; later ones (which the 3 x 3 case rarely needs) take all.
    constexpr int kSweeps = 16;
    for (int sweep = 0; sweep < kSweeps && !Converged(a, tolerance); ++sweep) {
        const double threshold = sweep < 3 ? OffDiagonalSum(a) / 18 : 0.0;
        if (OffDiagonalSum(a) == 0) break;
        static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
        for (const auto& pair : kPairs) {
            const int p = pair[0], q = pair[1];
            if (std::fabs(a[p][q]) < threshold || a[p][q] == 0) continue;
            Rotate(a, v, p, q);
        }
    }
    for (int k = 0; k < 3; ++k) {
        values[k] = a[k][k];
        for (int i = 0; i < 3; ++i) vectors[k][i] = v[i][k];
    }
}

}  // namespace zubpc

ZubPCNodeSubSampler::ZubPCNodeSubSampler(const JexMathBox& cloudBox, const ZubPCTraverser* traverser,
                                         const ZubPointCloudNode& node, const char* records, bool doublePositions)
    : m_records(records), m_node(node), m_pointCount(node.GetClusterPoints()) {
    cloudBox.GetLimits(m_cloudMin[0], m_cloudMax[0], m_cloudMin[1], m_cloudMax[1], m_cloudMin[2], m_cloudMax[2]);
    node.GetBoundingBox(m_nodeMin, m_nodeMax);
    m_layout.PositionSize = doublePositions ? 24 : 12;
    if (traverser) {
        m_layout.PositionOffset = traverser->GetMetaDataOffset("DEF_POSITION");
        const uint32_t size = traverser->GetMetaDataSize("DEF_POSITION");
        if (size != 0) m_layout.PositionSize = size;
        m_layout.RecordStride = traverser->GetTotalMetaDataSize();
    }
    m_keptMask.assign(m_pointCount / 8 + 1, 0);
}

void ZubPCNodeSubSampler::Reset() {
    m_records = nullptr;
    m_keptMask.clear();
    m_keptMask.shrink_to_fit();
    m_order.clear();
    m_order.shrink_to_fit();
}

const char* ZubPCNodeSubSampler::PositionOf(uint64_t index) const {
    return m_records + index * m_layout.RecordStride + m_layout.PositionOffset;
}

void ZubPCNodeSubSampler::ReadPosition(uint64_t index, double (&p)[3]) const {
    if (UsesDoubles()) {
        std::memcpy(p, PositionOf(index), sizeof(p));
        return;
    }
    float f[3];
    std::memcpy(f, PositionOf(index), sizeof(f));
    for (int a = 0; a < 3; ++a) p[a] = f[a];
}

void ZubPCNodeSubSampler::Keep(uint64_t index) {
    uint8_t& byte = m_keptMask[index / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (index % 8));
    if (!(byte & bit)) ++m_keptCount;
    byte |= bit;
}

HRESULT ZubPCNodeSubSampler::Run(std::vector<uint8_t>& out) {
    out.clear();
    if (m_pointCount == 0) return S_FALSE;
    if (!m_records) return ZUBPCOPERATOR_E_INVALID_NODE;
    const bool layoutUsable = (m_layout.PositionSize == 12 || m_layout.PositionSize == 24) &&
                              uint64_t{m_layout.PositionOffset} + m_layout.PositionSize <= m_layout.RecordStride;
    if (!layoutUsable) return ZUBPCOPERATOR_E_INVALID_NODE;
    if (m_distance < 0 && m_cellSize <= 0) return ZUBPCOPERATOR_E_INVALID_PARAMETER;
    // NaN compares false both ways, so it would otherwise switch a mode silently on or off.
    if (!std::isfinite(m_distance) || !std::isfinite(m_cellSize)) return ZUBPCOPERATOR_E_INVALID_PARAMETER;
    if (m_keptMask.size() != m_pointCount / 8 + 1) m_keptMask.assign(m_pointCount / 8 + 1, 0);
    if (m_cellSize > 0) ZUB_RETURN_IF_FAILED(UniformPass());
    if (m_distance >= 0) ZUB_RETURN_IF_FAILED(AdaptivePass());
    return Copy(out);
}

HRESULT ZubPCNodeSubSampler::UniformPass() {
    uint32_t counts[3];
    double gridMax[3];
    uint64_t keys = 1;
    for (int a = 0; a < 3; ++a) {
        const uint64_t n = VoxelCount(m_cloudMax[a] - m_cloudMin[a], m_cellSize);
        if (n == 0 || keys > kMaxVoxelKeys / n) return ZUBPCOPERATOR_E_INVALID_PARAMETER;
        keys *= n;
        counts[a] = static_cast<uint32_t>(n);
        gridMax[a] = m_cloudMin[a] + static_cast<double>(n) * m_cellSize;
    }
    VoxelGrid grid(m_node, m_cloudMin, gridMax, counts);
    ZUB_RETURN_IF_FAILED(grid.Initialize());
    std::unordered_map<uint64_t, uint64_t> keptOfVoxel;
    for (uint64_t i = 0; i < m_pointCount; ++i) {
        double p[3];
        ReadPosition(i, p);
        const uint64_t key = grid.GetKey(p);
        if (!grid.ContainKey(key)) continue;
        auto [it, inserted] = keptOfVoxel.emplace(key, i);
        if (inserted) {
            Keep(i);
            continue;
        }
        double q[3];
        ReadPosition(it->second, q);
        const HRESULT hr = grid.IsPtClosedToCenterVoxel(key, q, p);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) {
            // i is strictly closer to the centre: it takes the voxel over.
            const uint64_t j = it->second;
            m_keptMask[j / 8] &= static_cast<uint8_t>(~(1u << (j % 8)));
            m_keptMask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            it->second = i;
        }
    }
    return S_OK;
}

HRESULT ZubPCNodeSubSampler::AdaptivePass() {
    m_order.resize(m_pointCount);
    for (uint64_t i = 0; i < m_pointCount; ++i) m_order[i] = i;
    // An explicit stack: a deep split chain cannot exhaust the thread's stack.
    std::vector<Cell> stack{Cell{0, m_pointCount}};
    std::vector<uint64_t> scratch;
    while (!stack.empty()) {
        const Cell cell = stack.back();
        stack.pop_back();
        if (cell.Begin >= cell.End) return ZUBPCOPERATOR_E_UNEXPECTED;
        ProcessCell(cell, stack, scratch);
    }
    m_order.clear();
    return S_OK;
}

void ZubPCNodeSubSampler::ProcessCell(const Cell& cell, std::vector<Cell>& stack, std::vector<uint64_t>& scratch) {
    const uint64_t n = cell.End - cell.Begin;
    if (n <= 3) {
        for (uint64_t k = cell.Begin; k < cell.End; ++k) Keep(m_order[k]);
        return;
    }
    double o[3], sum[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) o[a] = (m_nodeMin[a] + m_nodeMax[a]) / 2;
    for (uint64_t k = cell.Begin; k < cell.End; ++k) {
        double p[3];
        ReadPosition(m_order[k], p);
        for (int a = 0; a < 3; ++a) sum[a] += p[a] - o[a];
    }
    double m[3];
    for (int a = 0; a < 3; ++a) m[a] = o[a] + sum[a] / static_cast<double>(n);
    // Inertia tensor about the centroid, lower triangle row by row.
    double t[6] = {0, 0, 0, 0, 0, 0};
    for (uint64_t k = cell.Begin; k < cell.End; ++k) {
        double p[3];
        ReadPosition(m_order[k], p);
        const double dx = p[0] - m[0], dy = p[1] - m[1], dz = p[2] - m[2];
        t[0] += dy * dy + dz * dz;
        t[1] -= dx * dy;
        t[2] += dx * dx + dz * dz;
        t[3] -= dx * dz;
        t[4] -= dy * dz;
        t[5] += dx * dx + dy * dy;
    }
    double values[3], vectors[3][3];
    zubpc::SymmetricEigen3(t, values, vectors);
    int smallest = 0, largest = 0;
    for (int k = 1; k < 3; ++k) {
        if (values[k] < values[smallest]) smallest = k;
        if (values[k] > values[largest]) largest = k;
    }
    if (smallest == largest) largest = (smallest + 2) % 3;
    const double* u = vectors[smallest];  // direction of largest spread
    const double* w = vectors[largest];   // normal of the best-fitting plane
    bool split = false;
    double sMin = std::numeric_limits<double>::max(), sMax = std::numeric_limits<double>::lowest();
    double nearest = std::numeric_limits<double>::infinity();
    uint64_t representative = m_order[cell.Begin];
    for (uint64_t k = cell.Begin; k < cell.End; ++k) {
        double p[3];
        ReadPosition(m_order[k], p);
        const double d[3] = {p[0] - m[0], p[1] - m[1], p[2] - m[2]};
        const double s = d[0] * u[0] + d[1] * u[1] + d[2] * u[2];
        const double h = d[0] * w[0] + d[1] * w[1] + d[2] * w[2];
        if (std::fabs(h) >= m_distance) split = true;
        sMin = std::min(sMin, s);
        sMax = std::max(sMax, s);
        const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (d2 < nearest) {
            nearest = d2;
            representative = m_order[k];
        }
    }
    if (!split) {
        Keep(representative);
        return;
    }
    // Stable partition by the projection on u: the first half keeps s <= mid, both in list order.
    const double mid = (sMin + sMax) / 2;
    scratch.clear();
    uint64_t first = cell.Begin;
    for (uint64_t k = cell.Begin; k < cell.End; ++k) {
        double p[3];
        ReadPosition(m_order[k], p);
        const double s = (p[0] - m[0]) * u[0] + (p[1] - m[1]) * u[1] + (p[2] - m[2]) * u[2];
        if (s <= mid)
            m_order[first++] = m_order[k];
        else
            scratch.push_back(m_order[k]);
    }
    std::copy(scratch.begin(), scratch.end(), m_order.begin() + static_cast<std::ptrdiff_t>(first));
    // A split that leaves one side empty (coincident points, or positions that are not numbers)
    // cannot make progress: the cell is final.
    if (first == cell.Begin || first == cell.End) {
        Keep(representative);
        return;
    }
    // The second half is pushed first so that the first one is processed first.
    stack.push_back(Cell{first, cell.End});
    stack.push_back(Cell{cell.Begin, first});
}

HRESULT ZubPCNodeSubSampler::Copy(std::vector<uint8_t>& out) const {
    if (m_keptCount == m_pointCount) return S_FALSE;
    const uint64_t stride = m_layout.RecordStride;
    out.reserve(stride * m_keptCount + 1);
    uint64_t copied = 0;
    for (uint64_t i = 0; i < m_pointCount; ++i) {
        if (!(m_keptMask[i / 8] & (1u << (i % 8)))) continue;
        const char* record = m_records + i * stride;
        out.insert(out.end(), record, record + stride);
        ++copied;
    }
    return copied == m_keptCount ? S_OK : ZUBPCOPERATOR_E_FAIL;
}
