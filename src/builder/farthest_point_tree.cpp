#include "builder/farthest_point_tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/result_codes.h"

namespace {

// Points per bucket: a new centre scans whole buckets, so small buckets keep the late picks (a
// handful of points within reach) cheap, while the tree above them stays shallow.
constexpr uint32_t kBucket = 128;
constexpr int kMaxLevels = 33;  // n < 2^32

// The distances in T round by a few units of the last place and underflow only far below the
// absolute slack; bounds computed in double allow for both.
constexpr double kRelativeSlack = 1e-5;
constexpr double kAbsoluteSlack = 1e-30;

// Levels of the implicit tree over n points: halving splits give every node of a level floor or
// ceil of n / 2^level points, so the tree ends where the larger size fits a bucket.
size_t NodeCount(uint64_t n) {
    size_t levels = 1;
    for (uint64_t size = n; size > kBucket; size = (size + 1) / 2) ++levels;
    return (size_t{1} << levels) - 1;
}

// Sixteen-byte vectors of T (spelled out: the attribute is not applied to a dependent type).
typedef float Float4 __attribute__((vector_size(16)));
typedef double Double2 __attribute__((vector_size(16)));
template <typename T>
struct Vector16;
template <>
struct Vector16<float> {
    using Type = Float4;
};
template <>
struct Vector16<double> {
    using Type = Double2;
};

template <typename T>
bool CoordinateLess(T a, T b) {
    // NaN sorts last, so the order stays strict and weak whatever the input holds.
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
}

}  // namespace

template <typename T>
void ZubPCFarthestPointTree<T>::Reserve(uint64_t n) {
    if (n <= m_index.capacity()) return;
    m_points.reserve(n);
    for (auto* v : {&m_x, &m_y, &m_z, &m_nearest}) v->reserve(n);
    m_index.reserve(n);
    m_radius.reserve(n);
    m_nodes.reserve(NodeCount(n));
}

template <typename T>
void ZubPCFarthestPointTree<T>::Load(const uint8_t* records, uint64_t n, uint32_t stride, uint32_t coordOffset) {
    m_points.resize(n);
    m_hasNaN = false;
    for (uint64_t i = 0; i < n; ++i) {
        Point& p = m_points[i];
        std::memcpy(p.xyz, records + i * stride + coordOffset, sizeof(p.xyz));
        p.index = static_cast<uint32_t>(i);
        m_hasNaN = m_hasNaN || std::isnan(p.xyz[0]) || std::isnan(p.xyz[1]) || std::isnan(p.xyz[2]);
    }
    m_nodes.resize(NodeCount(n));
    Build(0, 0, static_cast<uint32_t>(n));
    m_x.resize(n);
    m_y.resize(n);
    m_z.resize(n);
    m_index.resize(n);
    for (uint64_t s = 0; s < n; ++s) {
        m_x[s] = m_points[s].xyz[0];
        m_y[s] = m_points[s].xyz[1];
        m_z[s] = m_points[s].xyz[2];
        m_index[s] = m_points[s].index;
    }
}

template <typename T>
void ZubPCFarthestPointTree<T>::Build(size_t node, uint32_t lo, uint32_t hi) {
    Node& nd = m_nodes[node];
    for (int a = 0; a < 3; ++a) {
        nd.lo[a] = std::numeric_limits<T>::infinity();
        nd.hi[a] = -std::numeric_limits<T>::infinity();
    }
    // Boxes ignore NaN coordinates: such points are never nearer than they are (NaN).
    for (uint32_t s = lo; s < hi; ++s)
        for (int a = 0; a < 3; ++a) {
            const T v = m_points[s].xyz[a];
            if (v < nd.lo[a]) nd.lo[a] = v;
            if (v > nd.hi[a]) nd.hi[a] = v;
        }
    if (hi - lo <= kBucket) {
        // In input order within a bucket, so that its first farthest point has the lowest index.
        std::sort(m_points.begin() + lo, m_points.begin() + hi,
                  [](const Point& p, const Point& q) { return p.index < q.index; });
        return;
    }
    int axis = 0;
    T widest = -1;
    for (int a = 0; a < 3; ++a)
        if (nd.hi[a] - nd.lo[a] > widest) {
            widest = nd.hi[a] - nd.lo[a];
            axis = a;
        }
    const uint32_t mid = lo + (hi - lo) / 2;
    // Which of equal coordinates goes to which side does not matter; the split only has to be
    // a strict weak order, which NaN coordinates would break for a plain comparison.
    if (m_hasNaN)
        std::nth_element(m_points.begin() + lo, m_points.begin() + mid, m_points.begin() + hi,
                         [axis](const Point& p, const Point& q) { return CoordinateLess(p.xyz[axis], q.xyz[axis]); });
    else
        std::nth_element(m_points.begin() + lo, m_points.begin() + mid, m_points.begin() + hi,
                         [axis](const Point& p, const Point& q) { return p.xyz[axis] < q.xyz[axis]; });
    Build(2 * node + 1, lo, mid);
    Build(2 * node + 2, mid, hi);
}

template <typename T>
void ZubPCFarthestPointTree<T>::Combine(size_t node) {
    Node& nd = m_nodes[node];
    const Node& left = m_nodes[2 * node + 1];
    const Node& right = m_nodes[2 * node + 2];
    const bool rightWins = right.farthest > left.farthest ||
                           (right.farthest == left.farthest && right.farthest >= 0 &&
                            m_index[right.slot] < m_index[left.slot]);
    nd.farthest = rightWins ? right.farthest : left.farthest;
    nd.slot = rightWins ? right.slot : left.slot;
}

template <typename T>
void ZubPCFarthestPointTree<T>::Refit(size_t node, uint32_t lo, uint32_t hi) {
    if (hi - lo <= kBucket) {
        ScanBucket(m_nodes[node], lo, hi, nullptr);
        return;
    }
    const uint32_t mid = lo + (hi - lo) / 2;
    Refit(2 * node + 1, lo, mid);
    Refit(2 * node + 2, mid, hi);
    Combine(node);
}

template <typename T>
void ZubPCFarthestPointTree<T>::ScanBucket(Node& node, uint32_t lo, uint32_t hi, const T* f) {
    // Four (float) or two (double) points at a time. Element-wise, the vector operations round as
    // the scalar ones do, so distances and comparisons are the same bit for bit. Distances are
    // never NaN here (see Order), so the largest is a plain maximum.
    using V = typename Vector16<T>::Type;
    constexpr uint32_t kWidth = 16 / sizeof(T);
    static_assert(sizeof(V) == 16);
    T* nearest = m_nearest.data();
    const T *x = m_x.data(), *y = m_y.data(), *z = m_z.data();
    V best = V{} - T(1);
    T tailBest = -1;
    uint32_t s = lo;
    if (f) {
        const V fx = V{} + f[0], fy = V{} + f[1], fz = V{} + f[2];
        for (; s + kWidth <= hi; s += kWidth) {
            V px, py, pz, old;
            std::memcpy(&px, x + s, sizeof(V));
            std::memcpy(&py, y + s, sizeof(V));
            std::memcpy(&pz, z + s, sizeof(V));
            std::memcpy(&old, nearest + s, sizeof(V));
            const V dx = fx - px, dy = fy - py, dz = fz - pz;
            const V d = dx * dx + dy * dy + dz * dz;
            const V kept = d < old ? d : old;
            std::memcpy(nearest + s, &kept, sizeof(V));
            best = kept > best ? kept : best;
        }
        for (; s < hi; ++s) {
            const T dx = f[0] - x[s], dy = f[1] - y[s], dz = f[2] - z[s];
            const T d = dx * dx + dy * dy + dz * dz;
            if (d < nearest[s]) nearest[s] = d;
            tailBest = std::max(tailBest, nearest[s]);
        }
    } else {
        for (; s + kWidth <= hi; s += kWidth) {
            V v;
            std::memcpy(&v, nearest + s, sizeof(V));
            best = v > best ? v : best;
        }
        for (; s < hi; ++s) tailBest = std::max(tailBest, nearest[s]);
    }
    T lanes[kWidth];
    std::memcpy(lanes, &best, sizeof(lanes));
    for (const T lane : lanes) tailBest = std::max(tailBest, lane);
    uint32_t slot = lo;
    if (tailBest >= 0)
        while (nearest[slot] != tailBest) ++slot;  // the bucket is in input order
    node.farthest = tailBest;
    node.slot = slot;
}

template <typename T>
bool ZubPCFarthestPointTree<T>::MayImprove(const Node& node, const T* f) const {
    if (!(node.farthest > 0)) return false;
    double bound = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double below = static_cast<double>(node.lo[a]) - f[a], above = static_cast<double>(f[a]) - node.hi[a];
        const double t = std::max(std::max(below, above), 0.0);
        bound += t * t;
    }
    return !(bound * (1.0 - kRelativeSlack) - kAbsoluteSlack >= static_cast<double>(node.farthest));
}

template <typename T>
bool ZubPCFarthestPointTree<T>::Holds(const Node& node, const double* f, double radius) const {
    for (int a = 0; a < 3; ++a)
        if (!(f[a] - radius > node.lo[a] && f[a] + radius < node.hi[a])) return false;
    return true;
}

template <typename T>
void ZubPCFarthestPointTree<T>::Insert(size_t node, uint32_t lo, uint32_t hi, const T* f) {
    Node& nd = m_nodes[node];
    if (!MayImprove(nd, f)) return;
    if (hi - lo <= kBucket) {
        ScanBucket(nd, lo, hi, f);
        return;
    }
    const uint32_t mid = lo + (hi - lo) / 2;
    Insert(2 * node + 1, lo, mid, f);
    Insert(2 * node + 2, mid, hi, f);
    Combine(node);
}

template <typename T>
void ZubPCFarthestPointTree<T>::Pick(uint32_t slot, T r) {
    const T f[3] = {m_x[slot], m_y[slot], m_z[slot]};
    m_nearest[slot] = 0;
    // The path from the root to the picked point's bucket.
    Range path[kMaxLevels];
    int depth = 0;
    path[0] = {0, 0, static_cast<uint32_t>(m_index.size())};
    while (path[depth].hi - path[depth].lo > kBucket) {
        const Range& at = path[depth];
        const uint32_t mid = at.lo + (at.hi - at.lo) / 2;
        path[depth + 1] = slot < mid ? Range{2 * at.node + 1, at.lo, mid} : Range{2 * at.node + 2, mid, at.hi};
        ++depth;
    }
    // Only points within r of f can move to it. A point outside a node lies beyond one of the
    // node's split planes, so a ball strictly inside the node's box reaches no other point.
    const double centre[3] = {double(f[0]), double(f[1]), double(f[2])};
    const double reach = std::sqrt(static_cast<double>(r) * (1.0 + kRelativeSlack) + kAbsoluteSlack);
    int from = depth;
    while (from > 0 && !Holds(m_nodes[path[from].node], centre, reach)) --from;
    Insert(path[from].node, path[from].lo, path[from].hi, f);
    for (int level = from - 1; level >= 0; --level) Combine(path[level].node);
}

template <typename T>
HRESULT ZubPCFarthestPointTree<T>::Order(uint8_t* records, uint64_t n, uint32_t stride, uint32_t coordOffset,
                                         uint32_t radiusOffset, uint64_t start) {
    if (n <= start) return ZUBPCLOD_E_INVALID_NODE;
    if (n >= std::numeric_limits<uint32_t>::max()) return E_OUTOFMEMORY;
    auto rootOf = [](T squared) { return static_cast<float>(std::sqrt(static_cast<double>(squared))); };
    Reserve(n);
    Load(records, n, stride, coordOffset);
    m_radius.assign(n, 0.0f);
    m_nearest.resize(n);
    T s[3];
    std::memcpy(s, records + start * stride + coordOffset, sizeof(s));
    // A NaN distance (a NaN coordinate) can never shrink; it is kept as -1, which nothing
    // undercuts and no largest distance is, so the bucket scans compare plain numbers.
    for (uint32_t slot = 0; slot < n; ++slot) {
        const T dx = s[0] - m_x[slot], dy = s[1] - m_y[slot], dz = s[2] - m_z[slot];
        const T d = dx * dx + dy * dy + dz * dz;
        m_nearest[slot] = m_index[slot] == start ? T(0) : std::isnan(d) ? T(-1) : d;
    }
    Refit(0, 0, static_cast<uint32_t>(n));
    const Node& root = m_nodes[0];
    if (root.farthest > 0) m_radius[start] = rootOf(root.farthest);
    // With two points the other one covers nothing new. Otherwise each pick zeroes one positive
    // distance, so the loop ends after at most n - 1 picks; when the largest distance left is 0
    // the remaining points keep radius 0.
    if (n > 2)
        while (root.farthest > 0) {
            m_radius[m_index[root.slot]] = rootOf(root.farthest);
            Pick(root.slot, root.farthest);
        }
    for (uint64_t i = 0; i < n; ++i) std::memcpy(records + i * stride + radiusOffset, &m_radius[i], sizeof(float));
    return S_OK;
}

template class ZubPCFarthestPointTree<float>;
template class ZubPCFarthestPointTree<double>;
