#include "operators/kd_tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// Points per block. A block is scanned whole with vector arithmetic, which costs less than testing
// the boxes of smaller blocks: the tree of boxes over a leaf stays a few levels deep.
constexpr uint32_t kBlock = 32;
// Leaves up to this size put their matches back in order on the stack (see ScanLeaf).
constexpr uint32_t kRankedLeaf = 1024;

// A block's worth of lanes of T (spelled out: the attribute is not applied to a dependent type).
typedef float FloatLanes __attribute__((vector_size(sizeof(float) * kBlock)));
typedef double DoubleLanes __attribute__((vector_size(sizeof(double) * kBlock)));
template <typename T>
struct Lanes;
template <>
struct Lanes<float> {
    using Vector = FloatLanes;
};
template <>
struct Lanes<double> {
    using Vector = DoubleLanes;
};

// One bit per lane of a comparison result (lane k set: bit k).
template <typename Mask>
uint64_t LaneBits(const Mask& m) {
    constexpr size_t kLanes = sizeof(Mask) / sizeof(m[0]);
    constexpr size_t kWidth = sizeof(m[0]);
    static_assert(kLanes <= 64);
    uint64_t bits = 0;
#if defined(__SSE2__)
    for (size_t part = 0; part < sizeof(Mask) / 16; ++part) {
        __m128 v;
        std::memcpy(&v, reinterpret_cast<const char*>(&m) + part * 16, 16);
        const uint64_t lanes = kWidth == 4 ? static_cast<uint64_t>(_mm_movemask_ps(v))
                                           : static_cast<uint64_t>(_mm_movemask_pd(_mm_castps_pd(v)));
        bits |= lanes << (part * (16 / kWidth));
    }
#else
    for (size_t k = 0; k < kLanes; ++k) bits |= static_cast<uint64_t>(m[k] != 0) << k;
#endif
    (void)kLanes;
    return bits;
}

// NaN sorts last, so the order stays strict and weak whatever the input holds.
template <typename T>
bool CoordinateLess(T a, T b) {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
}

// Squared distance from q to a box: per axis the gap beyond the box (0 inside), squared and summed
// in the order of the point distances. Rounding is monotonic, so it never exceeds the squared
// distance computed to any point in the box: a box at or beyond the bound holds no match.
template <int Axes, typename T>
inline __attribute__((always_inline)) T SquaredGap(const T* q, const T* lo, const T* hi) {
    T sum = 0;
    for (int a = 0; a < Axes; ++a) {
        // At most one side is positive, so the sum is that side's gap exactly; no branches. NaN
        // gives no gap, which never skips anything.
        const T g = std::max(T(0), lo[a] - q[a]) + std::max(T(0), q[a] - hi[a]);
        sum = a == 0 ? g * g : sum + g * g;
    }
    return sum;
}

template <typename T>
void Grow(T (&lo)[3], T (&hi)[3], const T* c) {
    for (int a = 0; a < 3; ++a) {
        if (c[a] < lo[a]) lo[a] = c[a];
        if (c[a] > hi[a]) hi[a] = c[a];
    }
}

template <typename T>
void GrowBox(T (&lo)[3], T (&hi)[3], const T (&otherLo)[3], const T (&otherHi)[3]) {
    Grow(lo, hi, otherLo);
    Grow(lo, hi, otherHi);
}

template <typename T>
void EmptyBox(T (&lo)[3], T (&hi)[3]) {
    std::fill(lo, lo + 3, std::numeric_limits<T>::max());
    std::fill(hi, hi + 3, std::numeric_limits<T>::lowest());
}

}  // namespace

// One point while the tree is built: its coordinates and its number.
template <typename T>
struct ZubPCKdTree<T>::Entry {
    T c[3];
    uint32_t number;
};

template <typename T>
struct ZubPCKdTree<T>::Block {
    T c[3][kBlock];
    uint32_t number[kBlock];
    uint32_t rank[kBlock];
};

// A half of a leaf's points, in preorder: the first half follows at once, the second `Second`
// entries on; 0 marks a block, the leaf's block number `Block`.
template <typename T>
struct ZubPCKdTree<T>::BlockNode {
    T Min[3];
    T Max[3];
    uint32_t Second;
    uint32_t Block;
};

// Splits the nodes and lays the leaves out in blocks.
template <typename T>
class ZubPCKdTree<T>::Builder {
public:
    Builder(ZubPCKdTree& tree, std::vector<Entry>& entries) : m_tree(tree), m_entries(entries) {}

    void Split(uint32_t index, size_t begin, size_t end) {
        Node node = m_tree.m_nodes[index];  // a copy: children are appended to the array below
        T extent[3];
        for (int a = 0; a < 3; ++a) extent[a] = node.Max[a] - node.Min[a];
        if (node.Count <= m_tree.m_limits.LeafSize || node.Depth >= m_tree.m_limits.MaxDepth) {
            MakeLeaf(index, begin, end);
            return;
        }
        uint8_t axis = 0;
        if (extent[1] > extent[0]) axis = 1;
        if (extent[2] > extent[axis]) axis = 2;
        const T split = (node.Min[axis] + node.Max[axis]) * T(0.5);
        const size_t middle = Partition(begin, end, axis, split);
        node.Leaf = 0;
        node.Axis = axis;
        node.Split = split;
        const size_t from[2] = {begin, middle}, to[2] = {middle, end};
        for (int c = 0; c < 2; ++c) {
            if (from[c] == to[c]) continue;  // an empty child is never kept
            Node child;
            child.Count = static_cast<uint32_t>(to[c] - from[c]);
            child.Depth = node.Depth + 1;
            child.Axis = axis;
            std::copy(node.Min, node.Min + 3, child.Min);
            std::copy(node.Max, node.Max + 3, child.Max);
            (c == 0 ? child.Max : child.Min)[axis] = split;
            node.Child[c] = static_cast<uint32_t>(m_tree.m_nodes.size());
            m_tree.m_nodes.push_back(child);
            Split(node.Child[c], from[c], to[c]);
            const Node& built = m_tree.m_nodes[node.Child[c]];
            GrowBox(node.PointMin, node.PointMax, built.PointMin, built.PointMax);
        }
        m_tree.m_nodes[index] = node;
    }

private:
    // Points below the split first. The order inside each side is free: a leaf's blocks are laid
    // out by space and the search puts matches back in point-number order.
    size_t Partition(size_t begin, size_t end, uint8_t axis, T split) {
        Entry* e = m_entries.data();
        size_t below = begin;
        for (size_t i = begin; i < end; ++i) {
            const bool less = e[i].c[axis] < split;  // NaN goes to the second child
            std::swap(e[i], e[below]);
            below += less;
        }
        return below;
    }

    void MakeLeaf(uint32_t index, size_t begin, size_t end) {
        Node& node = m_tree.m_nodes[index];
        node.Leaf = 1;
        node.FirstBlock = m_tree.m_blocks.size();
        node.FirstBlockNode = m_tree.m_blockNodes.size();
        Halves(node.FirstBlock, begin, end);
        node.BlockCount = static_cast<uint32_t>(m_tree.m_blocks.size() - node.FirstBlock);
        const BlockNode& all = m_tree.m_blockNodes[node.FirstBlockNode];
        std::copy(all.Min, all.Min + 3, node.PointMin);
        std::copy(all.Max, all.Max + 3, node.PointMax);
        RankLeaf(node);
    }

    // Halves the range along the widest axis of its points until it fits a block; every cut falls
    // on a whole block, so only a leaf's last block has free slots.
    void Halves(uint64_t firstBlock, size_t begin, size_t end) {
        const size_t index = m_tree.m_blockNodes.size();
        BlockNode half;
        BoxOf(begin, end, half.Min, half.Max);
        half.Second = 0;
        half.Block = static_cast<uint32_t>(m_tree.m_blocks.size() - firstBlock);
        m_tree.m_blockNodes.push_back(half);
        if (end - begin <= kBlock) {
            Emit(begin, end);
            return;
        }
        int axis = 0;
        if (half.Max[1] - half.Min[1] > half.Max[0] - half.Min[0]) axis = 1;
        if (half.Max[2] - half.Min[2] > half.Max[axis] - half.Min[axis]) axis = 2;
        const size_t middle = begin + ((end - begin) / 2 + kBlock - 1) / kBlock * kBlock;
        Entry* e = m_entries.data();
        std::nth_element(e + begin, e + middle, e + end,
                         [axis](const Entry& a, const Entry& b) { return CoordinateLess(a.c[axis], b.c[axis]); });
        Halves(firstBlock, begin, middle);
        m_tree.m_blockNodes[index].Second = static_cast<uint32_t>(m_tree.m_blockNodes.size() - index);
        Halves(firstBlock, middle, end);
    }

    void BoxOf(size_t begin, size_t end, T (&lo)[3], T (&hi)[3]) const {
        EmptyBox(lo, hi);
        for (size_t i = begin; i < end; ++i) Grow(lo, hi, m_entries[i].c);
    }

    void Emit(size_t begin, size_t end) {
        Block& block = m_tree.m_blocks.emplace_back();
        for (size_t k = 0; k < kBlock; ++k) {
            const bool used = begin + k < end;
            for (int a = 0; a < 3; ++a)
                block.c[a][k] = used ? m_entries[begin + k].c[a] : std::numeric_limits<T>::quiet_NaN();
            block.number[k] = used ? m_entries[begin + k].number : ~uint32_t{0};
            block.rank[k] = 0;
        }
    }

    // Gives every used slot of a leaf the rank of its point number among the leaf's.
    void RankLeaf(const Node& leaf) {
        m_order.clear();
        for (uint64_t b = leaf.FirstBlock; b < leaf.FirstBlock + leaf.BlockCount; ++b)
            for (uint32_t k = 0; k < kBlock; ++k) {
                const uint32_t number = m_tree.m_blocks[b].number[k];
                if (number != ~uint32_t{0}) m_order.emplace_back(number, b * kBlock + k);
            }
        std::sort(m_order.begin(), m_order.end());
        for (size_t r = 0; r < m_order.size(); ++r)
            m_tree.m_blocks[m_order[r].second / kBlock].rank[m_order[r].second % kBlock] = static_cast<uint32_t>(r);
    }

    ZubPCKdTree& m_tree;
    std::vector<Entry>& m_entries;
    std::vector<std::pair<uint32_t, size_t>> m_order;  // (point number, slot) of one leaf
};

// The three searches. Each skips a node or block whose box lies beyond the bound, which holds no
// match, and otherwise walks the tree as its shape prescribes.
template <typename T>
class ZubPCKdTree<T>::Searcher {
public:
    using V = typename Lanes<T>::Vector;
    static_assert(sizeof(V) == kBlock * sizeof(T));

    Searcher(const ZubPCKdTree& tree, const T* q) : m_tree(tree) {
        for (int a = 0; a < 3; ++a) {
            m_q[a] = q[a];
            m_qv[a] = V{} + q[a];
        }
    }

    // Near child first; the far child only when the split plane lies within the radius.
    template <int Axes>
    void Radius(uint32_t index, T r2, std::vector<Match>& out) const {
        for (;;) {
            const Node& n = m_tree.m_nodes[index];
            if (!(SquaredGap<Axes>(m_q, n.PointMin, n.PointMax) < r2)) return;
            if (n.Leaf) {
                ScanLeaf<Axes>(n, r2, out);
                return;
            }
            if (Axes == 2 && n.Axis == 2) {
                // The plane search cannot choose a side of a height split: second child first.
                if (n.Child[1] != kNoChild) Radius<Axes>(n.Child[1], r2, out);
                if (n.Child[0] == kNoChild) return;
                index = n.Child[0];
                continue;
            }
            const T d = m_q[n.Axis] - n.Split;
            const uint32_t nearChild = d < 0 ? n.Child[0] : n.Child[1];
            const uint32_t farChild = d < 0 ? n.Child[1] : n.Child[0];
            if (nearChild != kNoChild) Radius<Axes>(nearChild, r2, out);
            if (farChild == kNoChild || d * d > r2) return;
            index = farChild;
        }
    }

    void Nearest(uint32_t index, NearestResult& result) const {
        for (;;) {
            const Node& n = m_tree.m_nodes[index];
            if (SquaredGap<3>(m_q, n.PointMin, n.PointMax) > result.WorstSquaredDistance) return;
            if (n.Leaf) {
                ScanLeafNearest(n, result);
                return;
            }
            const T d = m_q[n.Axis] - n.Split;
            const uint32_t nearChild = d < 0 ? n.Child[0] : n.Child[1];
            const uint32_t farChild = d < 0 ? n.Child[1] : n.Child[0];
            if (nearChild != kNoChild) Nearest(nearChild, result);
            if (farChild == kNoChild || d * d > result.WorstSquaredDistance) return;
            index = farChild;
        }
    }

private:
    static void Load(const T* from, V& to) { std::memcpy(&to, from, sizeof(V)); }

    static void Prefetch(const Block& block) {
        for (size_t line = 0; line < sizeof(Block); line += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(&block) + line);
    }

    // Squared distances to the points of a block, (dx^2 + dy^2) + dz^2 (or without z) as
    // the scalar formula rounds them: element-wise vector arithmetic rounds as scalar arithmetic.
    template <int Axes>
    void BlockDistances(size_t block, V& d) const {
        const T* p = &m_tree.m_blocks[block].c[0][0];
        V px, py;
        Load(p, px);
        Load(p + kBlock, py);
        const V dx = m_qv[0] - px, dy = m_qv[1] - py;
        d = dx * dx + dy * dy;
        if constexpr (Axes == 3) {
            V pz;
            Load(p + 2 * kBlock, pz);
            const V dz = m_qv[2] - pz;
            d = d + dz * dz;
        }
    }

    // Calls hit(block, lane, squared distance) for every point of the leaf whose squared distance lies
    // below (or, inclusive, at most at) the bound that `bound()` answers at that moment. Halves are
    // visited nearer first, which tightens a shrinking bound sooner.
    template <int Axes, bool Inclusive, typename Bound, typename Hit>
    void ScanBlocks(const Node& leaf, Bound&& bound, Hit&& hit) const {
        const auto within = [](T value, T limit) { return Inclusive ? value <= limit : value < limit; };
        const BlockNode* halves = m_tree.m_blockNodes.data();
        size_t pending[2 * 33];  // a leaf of fewer than 2^32 points is at most 30 halvings deep
        size_t top = 0;
        pending[top++] = leaf.FirstBlockNode;
        while (top != 0) {
            const size_t index = pending[--top];
            const BlockNode& half = halves[index];
            if (half.Second != 0) {
                const size_t first = index + 1, second = index + half.Second;
                const T g1 = SquaredGap<Axes>(m_q, halves[first].Min, halves[first].Max);
                const T g2 = SquaredGap<Axes>(m_q, halves[second].Min, halves[second].Max);
                const bool secondNearer = g2 < g1;
                const T limit = bound();
                // A block about to be scanned is fetched while its sibling is handled.
                const auto take = [&](size_t taken) {
                    pending[top++] = taken;
                    if (halves[taken].Second == 0) Prefetch(m_tree.m_blocks[leaf.FirstBlock + halves[taken].Block]);
                };
                if (within(secondNearer ? g1 : g2, limit)) take(secondNearer ? first : second);
                if (within(secondNearer ? g2 : g1, limit)) take(secondNearer ? second : first);
                continue;
            }
            const size_t block = leaf.FirstBlock + half.Block;
            V d;
            BlockDistances<Axes>(block, d);
            const V limit = V{} + bound();
            uint64_t found;  // free slots are NaN: never within
            if constexpr (Inclusive) found = LaneBits(d <= limit);
            else found = LaneBits(d < limit);
            for (; found != 0; found &= found - 1) {
                const uint32_t j = static_cast<uint32_t>(__builtin_ctzll(found));
                hit(m_tree.m_blocks[block], j, d[j]);
            }
        }
    }

    template <int Axes, typename Hit>
    void ScanRadius(const Node& leaf, T r2, Hit&& hit) const {
        ScanBlocks<Axes, false>(leaf, [r2] { return r2; }, hit);
    }

    // A leaf's matches go out in ascending point number, which is the order of the ranks every slot
    // keeps: matches are placed by rank and read back in order, in stack arrays for a leaf of up to
    // kRankedLeaf points, in the thread's scratch for a larger one (only at the depth limit).
    template <int Axes>
    void ScanLeaf(const Node& leaf, T r2, std::vector<Match>& out) const {
        if (leaf.Count > kRankedLeaf) {
            ScanLargeLeaf<Axes>(leaf, r2, out);
            return;
        }
        uint64_t found[kRankedLeaf / 64];
        T distance[kRankedLeaf];
        uint32_t number[kRankedLeaf];
        const uint32_t words = (leaf.Count + 63) / 64;
        std::fill(found, found + words, uint64_t{0});
        ScanRadius<Axes>(leaf, r2, [&](const Block& b, uint32_t lane, T d) {
            const uint32_t r = b.rank[lane];
            distance[r] = d;
            number[r] = b.number[lane];
            found[r / 64] |= uint64_t{1} << (r % 64);
        });
        for (uint32_t w = 0; w < words; ++w)
            for (uint64_t bits = found[w]; bits != 0; bits &= bits - 1) {
                const uint32_t r = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
                out.emplace_back(distance[r], number[r]);
            }
    }

    // Scratch of a thread for leaves larger than kRankedLeaf: distance and number by rank, and which
    // ranks matched. Kept between searches, released once it grows past kKeptRanks.
    struct LargeLeafScratch {
        std::vector<uint64_t> found;
        std::vector<T> distance;
        std::vector<uint32_t> number;
    };
    static constexpr size_t kKeptRanks = size_t{1} << 20;

    template <int Axes>
    void ScanLargeLeaf(const Node& leaf, T r2, std::vector<Match>& out) const {
        static thread_local LargeLeafScratch scratch;
        const size_t words = (size_t{leaf.Count} + 63) / 64;
        if (scratch.found.size() < words) scratch.found.resize(words);
        if (scratch.distance.size() < leaf.Count) {
            scratch.distance.resize(leaf.Count);
            scratch.number.resize(leaf.Count);
        }
        std::fill(scratch.found.begin(), scratch.found.begin() + words, uint64_t{0});
        ScanRadius<Axes>(leaf, r2, [&](const Block& b, uint32_t lane, T d) {
            const uint32_t r = b.rank[lane];
            scratch.distance[r] = d;
            scratch.number[r] = b.number[lane];
            scratch.found[r / 64] |= uint64_t{1} << (r % 64);
        });
        for (size_t w = 0; w < words; ++w)
            for (uint64_t bits = scratch.found[w]; bits != 0; bits &= bits - 1) {
                const size_t r = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                out.emplace_back(scratch.distance[r], scratch.number[r]);
            }
        if (scratch.distance.size() > kKeptRanks) scratch = LargeLeafScratch{};
    }

    // The order of the candidates does not matter here: the collector keeps the K smallest.
    void ScanLeafNearest(const Node& leaf, NearestResult& result) const {
        ScanBlocks<3, true>(
            leaf, [&result] { return result.WorstSquaredDistance; },
            [&result](const Block& b, uint32_t lane, T d) { Offer(result, d, b.number[lane]); });
    }

    static void Offer(NearestResult& result, T s, uint32_t number) {
        if (std::isnan(s)) return;
        auto& held = result.Matches;
        const Match candidate{s, number};
        if (held.size() >= result.K) {
            if (!(candidate < held.back())) return;  // not nearer than the K-th (ties: lower number)
            held.pop_back();
        } else if (!(s <= result.WorstSquaredDistance)) {
            return;
        }
        held.insert(std::lower_bound(held.begin(), held.end(), candidate), candidate);
        if (held.size() >= result.K) result.WorstSquaredDistance = held.back().first;
    }

    const ZubPCKdTree& m_tree;
    T m_q[3];
    V m_qv[3];
};

template <typename T>
ZubPCKdTree<T>::ZubPCKdTree(SplitLimits limits) : m_limits(limits) {
    m_limits.MaxDepth = std::min(m_limits.MaxDepth, kDeepestLimit);
}

template <typename T>
ZubPCKdTree<T>::ZubPCKdTree(ZubPCKdTree&& other) noexcept : m_limits(other.m_limits) {
    *this = std::move(other);
}

template <typename T>
ZubPCKdTree<T>& ZubPCKdTree<T>::operator=(ZubPCKdTree&& other) noexcept {
    if (this == &other) return *this;
    m_limits = other.m_limits;
    m_pointCount = std::exchange(other.m_pointCount, 0);
    m_recordStride = std::exchange(other.m_recordStride, 0);
    m_positionOffset = std::exchange(other.m_positionOffset, 0);
    m_points = std::exchange(other.m_points, {});
    m_nodes = std::exchange(other.m_nodes, {});
    m_blocks = std::exchange(other.m_blocks, {});
    m_blockNodes = std::exchange(other.m_blockNodes, {});
    return *this;
}

template <typename T>
ZubPCKdTree<T>::~ZubPCKdTree() = default;

template <typename T>
void ZubPCKdTree<T>::Clear() {
    *this = ZubPCKdTree(m_limits);
}

template <typename T>
bool ZubPCKdTree<T>::Build(const Batch& batch, const std::vector<std::vector<uint32_t>>& lists, uint32_t stride,
                          uint64_t positionOffset) {
    return BuildListed(
        batch, lists.size(), [&](size_t i, auto&& visit) { visit(lists[i]); }, stride, positionOffset);
}

template <typename T>
bool ZubPCKdTree<T>::BuildFromGroups(const Batch& batch, const std::vector<IndexGroups>& groups, uint32_t stride,
                                     uint64_t positionOffset) {
    return BuildListed(
        batch, groups.size(),
        [&](size_t i, auto&& visit) {
            for (const auto& list : groups[i]) visit(list);
        },
        stride, positionOffset);
}

template <typename T>
template <typename ListsOf>
bool ZubPCKdTree<T>::BuildListed(const Batch& batch, size_t listCount, ListsOf&& listsOf, uint32_t stride,
                                 uint64_t positionOffset) {
    Clear();
    if (listCount != batch.size()) return false;
    uint64_t total = 0;
    bool valid = true;
    for (size_t i = 0; i < batch.size(); ++i) {
        const auto& [buffer, node] = batch[i];
        listsOf(i, [&](const std::vector<uint32_t>& list) {
            for (const uint32_t j : list) valid = valid && buffer && j < node.GetClusterPoints();
            total += list.size();
        });
    }
    if (!valid) return false;
    return BuildOver(
        total,
        [&](auto&& append) {
            for (size_t i = 0; i < batch.size(); ++i)
                listsOf(i, [&](const std::vector<uint32_t>& list) {
                    for (const uint32_t j : list) append(std::get<0>(batch[i]) + positionOffset + uint64_t{j} * stride);
                });
        },
        stride, positionOffset);
}

template <typename T>
template <typename AppendAll>
bool ZubPCKdTree<T>::BuildOver(uint64_t total, AppendAll&& appendAll, uint32_t stride, uint64_t positionOffset) {
    if (total > std::numeric_limits<uint32_t>::max() || positionOffset > std::numeric_limits<uint32_t>::max())
        return false;
    std::vector<Entry> entries;
    entries.reserve(total);
    m_points.reserve(total);
    T min[3], max[3];
    std::fill(min, min + 3, std::numeric_limits<T>::max());
    std::fill(max, max + 3, std::numeric_limits<T>::lowest());
    appendAll([&](const char* position) {
        Entry e;
        std::memcpy(e.c, position, sizeof(e.c));
        e.number = static_cast<uint32_t>(entries.size());
        Grow(min, max, e.c);
        entries.push_back(e);
        m_points.push_back(reinterpret_cast<const T*>(position));
    });
    m_recordStride = stride;
    m_positionOffset = static_cast<uint32_t>(positionOffset);
    BuildShape(min, max, entries);
    return true;
}

template <typename T>
bool ZubPCKdTree<T>::Build(PointSet&& set) {
    Clear();
    if (set.Count != set.Points.size()) return false;
    std::vector<Entry> entries(set.Count);
    for (uint32_t k = 0; k < set.Count; ++k) {
        if (!set.Points[k]) {
            Clear();
            return false;
        }
        std::memcpy(entries[k].c, set.Points[k], sizeof(entries[k].c));
        entries[k].number = k;
    }
    m_points = std::move(set.Points);
    m_recordStride = set.RecordStride;
    m_positionOffset = set.PositionOffset;
    BuildShape(set.Min, set.Max, entries);
    return true;
}

template <typename T>
void ZubPCKdTree<T>::BuildShape(const T (&min)[3], const T (&max)[3], std::vector<Entry>& entries) {
    m_pointCount = static_cast<uint32_t>(entries.size());
    if (entries.empty()) return;
    Node root;
    root.Count = m_pointCount;
    std::copy(min, min + 3, root.Min);
    std::copy(max, max + 3, root.Max);
    m_nodes.push_back(root);
    const size_t blocks = entries.size() / kBlock + entries.size() / 256;  // and a partial one per leaf
    m_blocks.reserve(blocks);
    m_blockNodes.reserve(2 * blocks);
    Builder(*this, entries).Split(0, 0, entries.size());
}

template <typename T>
const typename ZubPCKdTree<T>::Node& ZubPCKdTree<T>::GetRoot() const {
    static const Node kEmpty = [] {
        Node n;
        n.Leaf = 1;
        return n;
    }();
    return m_nodes.empty() ? kEmpty : m_nodes.front();
}

template <typename T>
uint32_t ZubPCKdTree<T>::NodeIndex(const Node& node) const {
    // Addresses compared as integers: the node may belong to another tree.
    const auto address = reinterpret_cast<uintptr_t>(&node);
    const auto first = reinterpret_cast<uintptr_t>(m_nodes.data());
    if (m_nodes.empty() || address < first) return kNoChild;
    const uintptr_t offset = address - first;
    if (offset % sizeof(Node) != 0 || offset / sizeof(Node) >= m_nodes.size()) return kNoChild;
    return static_cast<uint32_t>(offset / sizeof(Node));
}

template <typename T>
const typename ZubPCKdTree<T>::Node* ZubPCKdTree<T>::GetChild(const Node& node, int which) const {
    if (which < 0 || which > 1 || NodeIndex(node) == kNoChild || node.Child[which] == kNoChild) return nullptr;
    return &m_nodes[node.Child[which]];
}

template <typename T>
std::vector<uint32_t> ZubPCKdTree<T>::GetLeafIndices(const Node& node) const {
    std::vector<uint32_t> indices;
    if (NodeIndex(node) == kNoChild || !node.Leaf) return indices;
    indices.reserve(node.Count);
    for (uint64_t b = node.FirstBlock; b < node.FirstBlock + node.BlockCount; ++b)
        for (const uint32_t number : m_blocks[b].number)
            if (number != ~uint32_t{0}) indices.push_back(number);
    std::sort(indices.begin(), indices.end());
    return indices;
}

template <typename T>
void ZubPCKdTree<T>::RadiusSearch(const Node& start, const T* query, RadiusResult& result) const {
    const uint32_t index = NodeIndex(start);
    if (index != kNoChild) Searcher(*this, query).template Radius<3>(index, result.SquaredRadius, result.Matches);
}

template <typename T>
void ZubPCKdTree<T>::RadiusSearch2D(const Node& start, const T* query, RadiusResult& result) const {
    const uint32_t index = NodeIndex(start);
    if (index != kNoChild) Searcher(*this, query).template Radius<2>(index, result.SquaredRadius, result.Matches);
}

template <typename T>
void ZubPCKdTree<T>::NearestSearch(const Node& start, const T* query, NearestResult& result) const {
    const uint32_t index = NodeIndex(start);
    if (index == kNoChild || result.K == 0) return;
    if (result.Matches.size() >= result.K)  // a collector that is full already bounds by its K-th
        result.WorstSquaredDistance = std::min(result.WorstSquaredDistance, result.Matches[result.K - 1].first);
    Searcher(*this, query).Nearest(index, result);
}

template class ZubPCKdTree<float>;
template class ZubPCKdTree<double>;
