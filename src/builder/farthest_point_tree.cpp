#include "builder/farthest_point_tree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "builder/median_select.h"
#include "core/result_codes.h"

// The lane helpers are always inlined into the two functions that choose the vector width, so
// the note that wide vectors pass differently between functions built for other processors
// concerns no call here (it is given where the templates are instantiated, at the end).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Items per bucket: a new centre computes distances only in the groups of a bucket within its
// reach (see ScanGroups), so the buckets can be large and the tree above them shallow.
constexpr uint32_t kBucket = 1024;
constexpr int kMaxLevels = 33;  // n < 2^32

// The distances round by a few units of the last place of their type and underflow only far below
// the absolute slack; bounds computed in double allow for both.
constexpr double kRelativeSlack = 1e-5;
constexpr double kAbsoluteSlack = 1e-30;

// Levels of the implicit tree over n items: halving splits give every node of a level floor or
// ceil of n / 2^level items, so the tree ends where the larger size fits a bucket.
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

// "No distance": below every distance, so that maxima never pick it.
template <typename T>
constexpr T kNone = std::numeric_limits<T>::lowest();

// Points: a bucket is cut by the same halving splits into groups of at most kLanes items, so a
// new centre computes distances only in the groups that its reach may touch.
constexpr uint32_t kLanes = 8;
constexpr uint32_t kGroups = kBucket / kLanes;
constexpr int kGroupLevels = std::countr_zero(kGroups);
// Runs of kRun neighbouring groups of a bucket have boxes too, so that a centre looks at few
// groups' boxes; a run fills a vector of eight lanes.
constexpr uint32_t kRun = 8;
constexpr uint32_t kRuns = kGroups / kRun;
static_assert(kRuns % 8 == 0);
static_assert(kBucket % kLanes == 0 && std::has_single_bit(kGroups));

// The first node that may be a bucket. The nodes of a level differ by at most one item, so a node
// of exactly kBucket items on the level above the last is a bucket beside nodes that split once
// more: buckets lie on the last two levels.
size_t FirstBucket(size_t nodes) { return nodes < 3 ? 0 : (nodes + 1) / 4 - 1; }

// Vectors of T of 16 or 32 bytes (spelled out: the attribute is not applied to a dependent type).
typedef float Float4 __attribute__((vector_size(16)));
typedef double Double2 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef double Double4 __attribute__((vector_size(32)));
template <typename T, int Bytes>
using LaneVector = std::conditional_t<sizeof(T) == 4, std::conditional_t<Bytes == 16, Float4, Float8>,
                                      std::conditional_t<Bytes == 16, Double2, Double4>>;

// One bucket of points, its groups and their boxes.
template <typename T>
struct BucketView {
    const T* x;
    const T* y;
    const T* z;
    T* nearest;
    const uint32_t* index;  // input index per slot
    const uint32_t* start;  // kGroups + 1 slots: each group's first, then the end
    const T* box;           // the groups' lowest x, y, z, then their highest, kGroups each
    T* best;                // per group
    uint32_t* slot;         // per group
    const T* runBox;        // the runs' boxes, as the groups'
    T* runBest;             // per run: the largest of its groups'
};

// The same scans for the wide vectors and for the narrow ones that every x86-64 processor has.
namespace wide {
#pragma GCC push_options
#pragma GCC target("avx2")
constexpr int kBytes = 32;
#include "builder/farthest_point_scan.inc"
#pragma GCC pop_options
}  // namespace wide

namespace narrow {
constexpr int kBytes = 16;
#include "builder/farthest_point_scan.inc"
}  // namespace narrow

bool HasWideVectors() {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}

}  // namespace

template <typename Items>
void ZubPCFarthestPointTree<Items>::Reserve(uint64_t n) {
    if (n <= m_index.capacity()) return;
    m_items.reserve(n);
    for (auto* v : {&m_x, &m_y, &m_z}) v->reserve(n + kLanes);
    m_index.reserve(n);
    m_nearest.reserve(n + kLanes);
    m_radius.reserve(n);
    if constexpr (Items::kBalls) {
        m_key.reserve(n);
        m_spread.reserve(n);
    }
    const size_t nodes = NodeCount(n), buckets = nodes - FirstBucket(nodes);
    m_nodes.reserve(nodes);
    if constexpr (!Items::kBalls) {
        m_groupStart.reserve(buckets * (kGroups + 1));
        m_groupBox.reserve(buckets * kGroups * 6);
        m_groupBest.reserve(buckets * kGroups);
        m_runBox.reserve(buckets * kRuns * 6);
        m_runBest.reserve(buckets * kRuns);
        m_groupSlot.reserve(buckets * kGroups);
    }
}

template <typename Items>
void ZubPCFarthestPointTree<Items>::BoxOf(uint32_t lo, uint32_t hi, Coord* boxLo, Coord* boxHi) const {
    for (int a = 0; a < 3; ++a) {
        boxLo[a] = std::numeric_limits<Coord>::infinity();
        boxHi[a] = -std::numeric_limits<Coord>::infinity();
    }
    // Boxes ignore NaN coordinates: such items are never nearer than they are (NaN).
    if constexpr (sizeof(Coord) == 4 && sizeof(Item) == sizeof(Float4)) {
        // An item as one vector: the same comparisons lane by lane, the index lane left unused.
        Float4 low = Float4{} + boxLo[0], high = Float4{} + boxHi[0];
        for (uint32_t s = lo; s < hi; ++s) {
            Float4 v;
            std::memcpy(&v, &m_items[s], sizeof(v));
            low = v < low ? v : low;
            high = v > high ? v : high;
        }
        for (int a = 0; a < 3; ++a) {
            boxLo[a] = low[a];
            boxHi[a] = high[a];
        }
        return;
    }
    for (uint32_t s = lo; s < hi; ++s)
        for (int a = 0; a < 3; ++a) {
            const Coord v = m_items[s].xyz[a];
            if (v < boxLo[a]) boxLo[a] = v;
            if (v > boxHi[a]) boxHi[a] = v;
        }
}

template <typename Items>
uint32_t ZubPCFarthestPointTree<Items>::SplitAtMiddle(uint32_t lo, uint32_t hi, const Coord* boxLo,
                                                      const Coord* boxHi, int& axis) {
    axis = 0;
    Coord widest = -1;
    for (int a = 0; a < 3; ++a)
        if (boxHi[a] - boxLo[a] > widest) {
            widest = boxHi[a] - boxLo[a];
            axis = a;
        }
    const uint32_t mid = lo + (hi - lo) / 2;
    if (hi - lo < 2) return mid;
    // Which of equal coordinates goes to which side does not matter; the split only has to be
    // a strict weak order, which NaN coordinates would break for a plain comparison.
    if (m_hasNaN)
        std::nth_element(m_items.begin() + lo, m_items.begin() + mid, m_items.begin() + hi,
                         [axis](const Item& p, const Item& q) { return CoordinateLess(p.xyz[axis], q.xyz[axis]); });
    else
        zub::select::SelectNth(m_items.data(), lo, mid, hi, [axis](const Item& p) { return p.xyz[axis]; });
    return mid;
}

// The splits take their axes from boxes that hold their items (the root's box cut at the medians
// above), so the items are read once for the boxes: the nodes' own boxes are exact, made of their
// buckets' or their groups' boxes.
template <typename Items>
void ZubPCFarthestPointTree<Items>::Build(size_t node, uint32_t lo, uint32_t hi, const Coord* outerLo,
                                          const Coord* outerHi) {
    Node& nd = m_nodes[node];
    if (hi - lo > kBucket) {
        int axis;
        const uint32_t mid = SplitAtMiddle(lo, hi, outerLo, outerHi, axis);
        Coord lowHi[3], highLo[3];
        CutAt(mid, axis, outerLo, outerHi, lowHi, highLo);
        Build(2 * node + 1, lo, mid, outerLo, lowHi);
        Build(2 * node + 2, mid, hi, highLo, outerHi);
        const Node& left = m_nodes[2 * node + 1];
        const Node& right = m_nodes[2 * node + 2];
        for (int a = 0; a < 3; ++a) {
            nd.lo[a] = right.lo[a] < left.lo[a] ? right.lo[a] : left.lo[a];
            nd.hi[a] = right.hi[a] > left.hi[a] ? right.hi[a] : left.hi[a];
        }
    } else if constexpr (Items::kBalls) {
        BoxOf(lo, hi, nd.lo, nd.hi);
        // In input order within a bucket, so that its first farthest item has the lowest index.
        std::sort(m_items.begin() + lo, m_items.begin() + hi,
                  [](const Item& p, const Item& q) { return p.index < q.index; });
    } else {
        const size_t bucket = node - m_firstBucket;
        SplitGroups(bucket * kGroups, kGroupLevels, lo, hi, outerLo, outerHi);
        m_groupStart[bucket * (kGroups + 1) + kGroups] = hi;
        const Coord* box = m_groupBox.data() + bucket * 6 * kGroups;
        Coord* runBox = m_runBox.data() + bucket * 6 * kRuns;
        for (int a = 0; a < 3; ++a) {
            for (uint32_t run = 0; run < kRuns; ++run) {
                const Coord* lows = box + a * kGroups + run * kRun;
                const Coord* highs = box + (3 + a) * kGroups + run * kRun;
                runBox[a * kRuns + run] = *std::min_element(lows, lows + kRun);
                runBox[(3 + a) * kRuns + run] = *std::max_element(highs, highs + kRun);
            }
            nd.lo[a] = *std::min_element(runBox + a * kRuns, runBox + (a + 1) * kRuns);
            nd.hi[a] = *std::max_element(runBox + (3 + a) * kRuns, runBox + (4 + a) * kRuns);
        }
    }
}

template <typename Items>
void ZubPCFarthestPointTree<Items>::CutAt(uint32_t mid, int axis, const Coord* outerLo, const Coord* outerHi,
                                          Coord* lowHi, Coord* highLo) const {
    std::copy_n(outerHi, 3, lowHi);
    std::copy_n(outerLo, 3, highLo);
    lowHi[axis] = highLo[axis] = m_items[mid].xyz[axis];
}

template <typename Items>
void ZubPCFarthestPointTree<Items>::SplitGroups(size_t group, int levels, uint32_t lo, uint32_t hi,
                                                const Coord* boxLo, const Coord* boxHi) {
    if (levels > 0) {
        int axis;
        const uint32_t mid = SplitAtMiddle(lo, hi, boxLo, boxHi, axis);
        Coord lowHi[3], highLo[3];
        if (mid < hi) {
            CutAt(mid, axis, boxLo, boxHi, lowHi, highLo);
        } else {
            std::copy_n(boxHi, 3, lowHi);
            std::copy_n(boxLo, 3, highLo);
        }
        SplitGroups(group, levels - 1, lo, mid, boxLo, lowHi);
        SplitGroups(group + (size_t{1} << (levels - 1)), levels - 1, mid, hi, highLo, boxHi);
        return;
    }
    // In input order within a group, so that its first farthest item has the lowest index.
    for (uint32_t i = lo + 1; i < hi; ++i)
        for (uint32_t j = i; j > lo && m_items[j].index < m_items[j - 1].index; --j) std::swap(m_items[j], m_items[j - 1]);
    const size_t bucket = group / kGroups, at = group % kGroups;
    m_groupStart[bucket * (kGroups + 1) + at] = lo;
    Coord exactLo[3], exactHi[3];
    BoxOf(lo, hi, exactLo, exactHi);
    for (int a = 0; a < 3; ++a) {
        m_groupBox[(bucket * 6 + a) * kGroups + at] = exactLo[a];
        m_groupBox[(bucket * 6 + 3 + a) * kGroups + at] = exactHi[a];
    }
}

template <typename Items>
void ZubPCFarthestPointTree<Items>::Gather(const float* spreads) {
    const size_t n = m_items.size();
    // Padded for the group scans, which read whole vectors.
    m_x.assign(n + kLanes, Coord(0));
    m_y.assign(n + kLanes, Coord(0));
    m_z.assign(n + kLanes, Coord(0));
    m_index.resize(n);
    if constexpr (Items::kBalls) m_spread.resize(n);
    for (size_t s = 0; s < n; ++s) {
        const Item& it = m_items[s];
        m_x[s] = it.xyz[0];
        m_y[s] = it.xyz[1];
        m_z[s] = it.xyz[2];
        m_index[s] = it.index;
        if constexpr (Items::kBalls) m_spread[s] = spreads[it.index];
    }
}

template <typename Items>
typename Items::Nearest ZubPCFarthestPointTree<Items>::Distance(const Coord* f, uint32_t slot) const {
    if constexpr (Items::kBalls) {
        const double d[3] = {f[0] - m_x[slot], f[1] - m_y[slot], f[2] - m_z[slot]};
        float sum = 0.0f;
        for (const double v : d) sum += static_cast<float>(v * v);
        return sum;
    } else {
        const Coord dx = f[0] - m_x[slot], dy = f[1] - m_y[slot], dz = f[2] - m_z[slot];
        return dx * dx + dy * dy + dz * dz;
    }
}

template <typename Items>
auto ZubPCFarthestPointTree<Items>::KeyOf(uint32_t slot) const -> Key {
    if constexpr (Items::kBalls) return std::sqrt(m_nearest[slot]) + m_spread[slot];
    else return m_nearest[slot];
}

template <typename Items>
float ZubPCFarthestPointTree<Items>::RadiusOf(Key key) const {
    if constexpr (Items::kBalls) return key;
    else return static_cast<float>(std::sqrt(static_cast<double>(key)));
}

template <typename Items>
void ZubPCFarthestPointTree<Items>::Combine(size_t node) {
    Node& nd = m_nodes[node];
    const Node& left = m_nodes[2 * node + 1];
    const Node& right = m_nodes[2 * node + 2];
    const bool rightWins = right.best > left.best ||
                           (right.best == left.best && right.best > kNone<Key> &&
                            m_index[right.slot] < m_index[left.slot]);
    nd.best = rightWins ? right.best : left.best;
    nd.slot = rightWins ? right.slot : left.slot;
    nd.reach = std::max(left.reach, right.reach);
}

template <typename Items>
void ZubPCFarthestPointTree<Items>::Refit(size_t node, uint32_t lo, uint32_t hi) {
    if (hi - lo <= kBucket) {
        ScanBucket(node, lo, hi, nullptr, lo);
        return;
    }
    const uint32_t mid = lo + (hi - lo) / 2;
    Refit(2 * node + 1, lo, mid);
    Refit(2 * node + 2, mid, hi);
    Combine(node);
}

template <typename Items>
void ZubPCFarthestPointTree<Items>::ScanBucket(size_t at, uint32_t lo, uint32_t hi, const Coord* f, uint32_t picked) {
    Node& node = m_nodes[at];
    Nearest* nearest = m_nearest.data();
    if constexpr (Items::kBalls) {
        // Few balls: one at a time. A picked ball keeps no selection distance; a NaN one never
        // gets one.
        Nearest reach = kNone<Nearest>;
        Key best = kNone<Key>;
        uint32_t slot = lo;
        for (uint32_t s = lo; s < hi; ++s) {
            if (f) {
                const Nearest d = Distance(f, s);
                if (d < nearest[s]) {
                    nearest[s] = d;
                    if (m_key[s] != kNone<Key>) m_key[s] = KeyOf(s);
                }
            }
            reach = std::max(reach, nearest[s]);
            if (m_key[s] > best) {
                best = m_key[s];
                slot = s;
            }
        }
        node.reach = reach;
        node.best = best;
        node.slot = slot;
    } else {
        const size_t bucket = at - m_firstBucket, group = bucket * kGroups;
        const BucketView<Coord> view{m_x.data(),          m_y.data(),           m_z.data(),
                                     nearest,             m_index.data(),       m_groupStart.data() + bucket * (kGroups + 1),
                                     m_groupBox.data() + 6 * group, m_groupBest.data() + group, m_groupSlot.data() + group,
                                     m_runBox.data() + 6 * bucket * kRuns, m_runBest.data() + bucket * kRuns};
        Coord best = node.best;
        uint32_t slot = node.slot;
        if (HasWideVectors())
            wide::Scan<Coord>(view, f, best, slot);
        else
            narrow::Scan<Coord>(view, f, best, slot);
        node.reach = best;
        node.best = best;
        node.slot = slot;
    }
}

template <typename Items>
bool ZubPCFarthestPointTree<Items>::MayImprove(const Node& node, const Coord* f) const {
    if (!(node.reach > 0)) return false;
    if constexpr (!Items::kBalls) {
        // Points: the box distance rounded in T as an item's distance is (see Within in the scans)
        // never exceeds the distance of an item in the box, so it bounds without slack.
        // The three axes side by side in one vector, so that no step branches on the data.
        using V = std::conditional_t<sizeof(Coord) == 4, Float4, Double4>;
        const V at = {f[0], f[1], f[2], 0}, lo = {node.lo[0], node.lo[1], node.lo[2], 0},
                hi = {node.hi[0], node.hi[1], node.hi[2], 0};
        const V below = lo - at, above = at - hi;
        const V out = below > above ? below : above;
        const V t = out > 0 ? out : V{};  // a NaN gives 0: a smaller bound only descends more
        const V squares = t * t;
        return squares[0] + squares[1] + squares[2] < node.reach;
    }
    double bound = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double below = static_cast<double>(node.lo[a]) - f[a], above = static_cast<double>(f[a]) - node.hi[a];
        const double t = std::max(std::max(below, above), 0.0);
        bound += t * t;
    }
    return !(bound * (1.0 - kRelativeSlack) - kAbsoluteSlack >= static_cast<double>(node.reach));
}

template <typename Items>
bool ZubPCFarthestPointTree<Items>::Holds(const Node& node, const double* f, double radius) const {
    for (int a = 0; a < 3; ++a)
        if (!(f[a] - radius > node.lo[a] && f[a] + radius < node.hi[a])) return false;
    return true;
}

template <typename Items>
void ZubPCFarthestPointTree<Items>::Insert(size_t node, uint32_t lo, uint32_t hi, const Coord* f, uint32_t picked) {
    Node& nd = m_nodes[node];
    // The nodes above the picked item always change: it no longer counts.
    const bool onPath = lo <= picked && picked < hi;
    if (!onPath && !MayImprove(nd, f)) return;
    if (hi - lo <= kBucket) {
        ScanBucket(node, lo, hi, f, picked);
        return;
    }
    const uint32_t mid = lo + (hi - lo) / 2;
    Insert(2 * node + 1, lo, mid, f, picked);
    Insert(2 * node + 2, mid, hi, f, picked);
    Combine(node);
}

template <typename Items>
void ZubPCFarthestPointTree<Items>::Pick(uint32_t slot, Nearest reach) {
    const Coord f[3] = {m_x[slot], m_y[slot], m_z[slot]};
    m_nearest[slot] = 0;
    if constexpr (Items::kBalls) m_key[slot] = kNone<Key>;
    // The path from the root to the picked item's bucket.
    Range path[kMaxLevels];
    int depth = 0;
    path[0] = {0, 0, static_cast<uint32_t>(m_index.size())};
    while (path[depth].hi - path[depth].lo > kBucket) {
        const Range& at = path[depth];
        const uint32_t mid = at.lo + (at.hi - at.lo) / 2;
        path[depth + 1] = slot < mid ? Range{2 * at.node + 1, at.lo, mid} : Range{2 * at.node + 2, mid, at.hi};
        ++depth;
    }
    // Only items within the largest nearest-centre distance of f can move to it. An item outside a
    // node lies beyond one of the node's split planes, so a ball strictly inside the node's box
    // reaches no other item.
    const double centre[3] = {double(f[0]), double(f[1]), double(f[2])};
    const double squared = std::max(static_cast<double>(reach), 0.0);
    const double radius = std::sqrt(squared * (1.0 + kRelativeSlack) + kAbsoluteSlack);
    int from = depth;
    while (from > 0 && !Holds(m_nodes[path[from].node], centre, radius)) --from;
    Insert(path[from].node, path[from].lo, path[from].hi, f, slot);
    for (int level = from - 1; level >= 0; --level) Combine(path[level].node);
}

template <typename Items>
HRESULT ZubPCFarthestPointTree<Items>::Run(uint64_t start, const float* spreads) {
    const uint64_t n = m_items.size();
    Coord s[3];
    std::memcpy(s, m_items[start].xyz, sizeof(s));  // still in input order
    m_nodes.resize(NodeCount(n));
    m_firstBucket = FirstBucket(m_nodes.size());
    if constexpr (!Items::kBalls) {
        const size_t buckets = m_nodes.size() - m_firstBucket, groups = buckets * kGroups;
        m_groupStart.resize(buckets * (kGroups + 1));
        m_groupBox.resize(6 * groups);
        m_groupBest.resize(groups);
        m_runBox.resize(6 * buckets * kRuns);
        m_runBest.resize(buckets * kRuns);
        m_groupSlot.resize(groups);
    }
    Coord rootLo[3], rootHi[3];
    BoxOf(0, static_cast<uint32_t>(n), rootLo, rootHi);
    Build(0, 0, static_cast<uint32_t>(n), rootLo, rootHi);
    Gather(spreads);
    m_radius.assign(n, 0.0f);
    m_nearest.assign(n + kLanes, kNone<Nearest>);
    if constexpr (Items::kBalls) m_key.resize(n);
    // A NaN distance (a NaN coordinate) can never shrink: it is kept as "none", which nothing
    // undercuts and no maximum picks, so the bucket scans compare plain numbers.
    for (uint32_t slot = 0; slot < n; ++slot) {
        const Nearest d = Distance(s, slot);
        m_nearest[slot] = m_index[slot] == start ? Nearest(0) : std::isnan(d) ? kNone<Nearest> : d;
        if constexpr (Items::kBalls)
            m_key[slot] = m_index[slot] == start || std::isnan(d) ? kNone<Key> : KeyOf(slot);
    }
    Refit(0, 0, static_cast<uint32_t>(n));
    const Node& root = m_nodes[0];
    if (root.best > 0) m_radius[start] = RadiusOf(root.best);
    // With two items the other one covers nothing new. Otherwise each pick takes one positive
    // selection distance away, so the loop ends after at most n - 1 picks; when the largest one
    // left is 0 the remaining items keep radius 0.
    if (n > 2)
        while (root.best > 0) {
            m_radius[m_index[root.slot]] = RadiusOf(root.best);
            Pick(root.slot, root.reach);
        }
    return S_OK;
}

template <typename Items>
template <typename Coordinates>
HRESULT ZubPCFarthestPointTree<Items>::Load(uint64_t n, uint64_t start, Coordinates&& coordinates) {
    if (n <= start) return ZUBPCLOD_E_INVALID_NODE;
    if (n >= std::numeric_limits<uint32_t>::max()) return E_OUTOFMEMORY;
    Reserve(n);
    m_items.resize(n);
    m_hasNaN = false;
    for (uint64_t i = 0; i < n; ++i) {
        Item& p = m_items[i];
        coordinates(i, p.xyz);
        p.index = static_cast<uint32_t>(i);
        m_hasNaN = m_hasNaN || std::isnan(p.xyz[0]) || std::isnan(p.xyz[1]) || std::isnan(p.xyz[2]);
    }
    return S_OK;
}

template <typename Items>
HRESULT ZubPCFarthestPointTree<Items>::Order(uint8_t* records, uint64_t n, uint32_t stride, uint32_t coordOffset,
                                             uint32_t radiusOffset, uint64_t start) {
    ZUB_RETURN_IF_FAILED(Load(n, start, [&](uint64_t i, Coord* xyz) {
        std::memcpy(xyz, records + i * stride + coordOffset, 3 * sizeof(Coord));
    }));
    ZUB_RETURN_IF_FAILED(Run(start, nullptr));
    for (uint64_t i = 0; i < n; ++i) std::memcpy(records + i * stride + radiusOffset, &m_radius[i], sizeof(float));
    return S_OK;
}

template <typename Items>
HRESULT ZubPCFarthestPointTree<Items>::OrderBalls(const double* centres, const float* spreads, float* radii, uint64_t n,
                                                  uint64_t start) {
    ZUB_RETURN_IF_FAILED(Load(n, start, [&](uint64_t i, Coord* xyz) {
        for (int a = 0; a < 3; ++a) xyz[a] = static_cast<Coord>(centres[3 * i + a]);
    }));
    ZUB_RETURN_IF_FAILED(Run(start, spreads));
    std::copy(m_radius.begin(), m_radius.end(), radii);
    return S_OK;
}

template class ZubPCFarthestPointTree<ZubPCPointItems<float>>;
template class ZubPCFarthestPointTree<ZubPCPointItems<double>>;
template class ZubPCFarthestPointTree<ZubPCBallItems>;
