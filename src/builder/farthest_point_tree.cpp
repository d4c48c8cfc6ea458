#include "builder/farthest_point_tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/result_codes.h"

namespace {

// Points per bucket: a new centre scans whole buckets, so small buckets keep the late picks (a
// handful of points within reach) cheap, while the tree above them stays shallow.
constexpr uint32_t kBucket = 32;

// Levels of the implicit tree over n points: halving splits give every node of a level floor or
// ceil of n / 2^level points, so the tree ends where the larger size fits a bucket.
size_t NodeCount(uint64_t n) {
    size_t levels = 1;
    for (uint64_t size = n; size > kBucket; size = (size + 1) / 2) ++levels;
    return (size_t{1} << levels) - 1;
}

template <typename T>
bool CoordinateLess(T a, T b) {
    // NaN sorts last, so the order stays strict and weak whatever the input holds.
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
}

}  // namespace

template <typename T>
void ZubPCFarthestPointTree<T>::Reserve(uint64_t n) {
    if (n > m_points.capacity()) {
        m_points.reserve(n);
        m_nearest.reserve(n);
        m_nodes.reserve(NodeCount(n));
    }
}

template <typename T>
void ZubPCFarthestPointTree<T>::Build(size_t node, uint32_t lo, uint32_t hi) {
    Node& nd = m_nodes[node];
    for (int a = 0; a < 3; ++a) {
        nd.lo[a] = std::numeric_limits<T>::infinity();
        nd.hi[a] = -std::numeric_limits<T>::infinity();
    }
    // Boxes ignore NaN coordinates: such points never come nearer than they are (NaN).
    for (uint32_t s = lo; s < hi; ++s)
        for (int a = 0; a < 3; ++a) {
            const T v = m_points[s].xyz[a];
            if (v < nd.lo[a]) nd.lo[a] = v;
            if (v > nd.hi[a]) nd.hi[a] = v;
        }
    if (hi - lo <= kBucket) return;
    int axis = 0;
    T widest = -1;
    for (int a = 0; a < 3; ++a)
        if (nd.hi[a] - nd.lo[a] > widest) {
            widest = nd.hi[a] - nd.lo[a];
            axis = a;
        }
    const uint32_t mid = lo + (hi - lo) / 2;
    std::nth_element(m_points.begin() + lo, m_points.begin() + mid, m_points.begin() + hi,
                     [axis](const Point& p, const Point& q) {
                         if (CoordinateLess(p.xyz[axis], q.xyz[axis])) return true;
                         if (CoordinateLess(q.xyz[axis], p.xyz[axis])) return false;
                         return p.index < q.index;
                     });
    Build(2 * node + 1, lo, mid);
    Build(2 * node + 2, mid, hi);
}

template <typename T>
void ZubPCFarthestPointTree<T>::Combine(Node& node, const Node& left, const Node& right) const {
    const bool rightWins = right.farthest >= 0 && (left.farthest < 0 || Better(right.farthest, right.slot,
                                                                               left.farthest, left.slot));
    node.farthest = rightWins ? right.farthest : left.farthest;
    node.slot = rightWins ? right.slot : left.slot;
}

template <typename T>
void ZubPCFarthestPointTree<T>::Refit(size_t node, uint32_t lo, uint32_t hi) {
    Node& nd = m_nodes[node];
    if (hi - lo <= kBucket) {
        ScanBucket(nd, lo, hi, nullptr);
        return;
    }
    const uint32_t mid = lo + (hi - lo) / 2;
    Refit(2 * node + 1, lo, mid);
    Refit(2 * node + 2, mid, hi);
    Combine(nd, m_nodes[2 * node + 1], m_nodes[2 * node + 2]);
}

template <typename T>
void ZubPCFarthestPointTree<T>::ScanBucket(Node& node, uint32_t lo, uint32_t hi, const T* f) {
    T best = -1;
    uint32_t bestSlot = lo;
    for (uint32_t s = lo; s < hi; ++s) {
        if (f) {
            const T x = SquaredDistance(f, s);
            if (x < m_nearest[s]) m_nearest[s] = x;
        }
        // A NaN distance is never the farthest: it is neither greater nor equal.
        if (Better(m_nearest[s], s, best, bestSlot)) {
            best = m_nearest[s];
            bestSlot = s;
        }
    }
    node.farthest = best;
    node.slot = bestSlot;
}

template <typename T>
bool ZubPCFarthestPointTree<T>::MayImprove(const Node& node, const T* f) const {
    if (!(node.farthest > 0)) return false;
    // The box's distance bound in double; the margin covers the rounding of the distances in T,
    // whose relative error is a few units of the last place (and which underflow only far below
    // the absolute slack).
    double bound = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double below = static_cast<double>(node.lo[a]) - f[a], above = static_cast<double>(f[a]) - node.hi[a];
        const double t = std::max(std::max(below, above), 0.0);
        bound += t * t;
    }
    return !(bound * (1.0 - 1e-5) - 1e-30 >= static_cast<double>(node.farthest));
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
    Combine(nd, m_nodes[2 * node + 1], m_nodes[2 * node + 2]);
}

template <typename T>
HRESULT ZubPCFarthestPointTree<T>::Order(uint8_t* records, uint64_t n, uint32_t stride, uint32_t coordOffset,
                                         uint32_t radiusOffset, uint64_t start) {
    if (n <= start) return ZUBPCLOD_E_INVALID_NODE;
    if (n >= std::numeric_limits<uint32_t>::max()) return E_OUTOFMEMORY;
    auto writeRadius = [&](uint64_t i, T squared) {
        const float r = static_cast<float>(std::sqrt(static_cast<double>(squared)));
        std::memcpy(records + i * stride + radiusOffset, &r, sizeof(r));
    };
    Reserve(n);
    m_points.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
        std::memcpy(m_points[i].xyz, records + i * stride + coordOffset, sizeof(m_points[i].xyz));
        m_points[i].index = static_cast<uint32_t>(i);
        writeRadius(i, 0);
    }
    T s[3];
    std::memcpy(s, m_points[start].xyz, sizeof(s));
    m_nodes.resize(NodeCount(n));
    Build(0, 0, static_cast<uint32_t>(n));
    m_nearest.resize(n);
    for (uint32_t slot = 0; slot < n; ++slot)
        m_nearest[slot] = m_points[slot].index == start ? T(0) : SquaredDistance(s, slot);
    Refit(0, 0, static_cast<uint32_t>(n));
    const Node& root = m_nodes[0];
    if (n == 2) {
        // The start takes the other point's distance; the other point covers nothing new.
        if (root.farthest > 0) writeRadius(start, root.farthest);
        return S_OK;
    }
    if (root.farthest > 0) writeRadius(start, root.farthest);
    // Each pick zeroes one positive distance, so the loop ends after at most n - 1 picks; when the
    // largest distance left is 0 the remaining points keep radius 0.
    while (root.farthest > 0) {
        const uint32_t slot = root.slot;
        T f[3];
        std::memcpy(f, m_points[slot].xyz, sizeof(f));
        writeRadius(m_points[slot].index, root.farthest);
        m_nearest[slot] = 0;
        Insert(0, 0, static_cast<uint32_t>(n), f);
    }
    return S_OK;
}

template class ZubPCFarthestPointTree<float>;
template class ZubPCFarthestPointTree<double>;
