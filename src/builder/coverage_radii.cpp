#include "builder/coverage_radii.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "core/result_codes.h"

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// Leaves as balls: the distance to a leaf reaches its far side, so it is not symmetric.
struct LeafMetric {
    const double* centres;
    const float* spreads;
    double D(uint64_t i, uint64_t j) const {
        float sum = 0.0f;
        for (int a = 0; a < 3; ++a) {
            const double d = centres[3 * i + a] - centres[3 * j + a];
            sum += static_cast<float>(d * d);
        }
        return static_cast<double>(std::sqrt(sum) + spreads[j]);
    }
    static float Radius(double distance) { return static_cast<float>(distance); }
    static constexpr double kFriend = 4.0;
    static constexpr double kKeep = 8.0;
};

}  // namespace

template <typename Metric>
class ZubPCGreedyOrdering {
public:
    using Pair = ZubPCCoverageRadii::Pair;
    using Cell = ZubPCCoverageRadii::Cell;

    template <typename Out>
    ZubPCGreedyOrdering(ZubPCCoverageRadii& s, const Metric& metric, uint64_t n, Out&& out)
        : m_s(s), m_metric(metric), m_n(n), m_out(out) {}

    HRESULT Run(uint64_t start);

private:
    bool None(uint64_t i) const { return i >= m_n; }
    void Initialise(uint64_t start);
    void Reassign(uint64_t c, uint64_t f, double r);
    void Unlink(uint64_t c, uint64_t prev, uint64_t j) {
        if (None(prev)) m_s.m_head[c] = m_s.m_next[j];
        else m_s.m_next[prev] = m_s.m_next[j];
    }
    void UpdateAncestry(uint64_t j, uint64_t f, double r);
    // Drops the centre's friends farther than the limit (the last one takes the slot) and visits
    // the others.
    template <typename Visit>
    void WalkFriends(uint64_t centre, double limit, Visit&& visit);
    void MakeFriends(uint64_t a, uint64_t b, double x) {
        m_s.m_friends[a].push_back({b, x});
        m_s.m_friends[b].push_back({a, x});
    }
    // Befriends f and h when they are near enough and not friends yet.
    void ConsiderFriend(uint64_t f, uint64_t h, double r);
    void PushCell(const Cell& cell);
    void SiftUp(size_t pos);
    void SiftDown(size_t pos);
    void Place(size_t pos, const Cell& cell) {
        m_s.m_heap[pos] = cell;
        m_s.m_heapPosition[cell.centre] = pos;
    }

    ZubPCCoverageRadii& m_s;
    const Metric& m_metric;
    uint64_t m_n;
    std::function<void(uint64_t, float)> m_out;
    uint64_t m_newFar = kNone;  // the cell of the centre being added
    double m_newMax = 0.0;
};

template <typename Metric>
void ZubPCGreedyOrdering<Metric>::Initialise(uint64_t s) {
    auto& st = m_s;
    st.m_head[s] = kNone;
    double d0 = 0.0;
    uint64_t f0 = kNone;
    for (uint64_t j = 0; j < m_n; ++j) {
        if (j == s) continue;
        st.m_distance[j] = m_metric.D(s, j);
        if (None(f0) || st.m_distance[j] > d0) {
            d0 = st.m_distance[j];
            f0 = j;
        }
    }
    // Members in ascending index order from the head.
    for (uint64_t j = m_n; j-- > 0;) {
        if (j == s) continue;
        st.m_next[j] = st.m_head[s];
        st.m_head[s] = j;
    }
    for (uint64_t j = 0; j < m_n; ++j)
        for (int k = 0; k < 3; ++k) st.m_ancestry[3 * j + k] = {s, d0};
    st.m_selected[s] = 1;
    m_out(s, Metric::Radius(d0));
    PushCell({s, f0, d0});
}

template <typename Metric>
void ZubPCGreedyOrdering<Metric>::UpdateAncestry(uint64_t j, uint64_t f, double r) {
    Pair* a = &m_s.m_ancestry[3 * j];
    if (a[1].distance * 0.5 >= r) {
        a[2] = a[1];
        a[1] = {a[0].centre, std::nextafter(r, std::numeric_limits<double>::infinity())};
    }
    a[0] = {f, r};
}

template <typename Metric>
void ZubPCGreedyOrdering<Metric>::Reassign(uint64_t c, uint64_t f, double r) {
    auto& st = m_s;
    uint64_t keptFar = kNone;
    double keptMax = 0.0;
    uint64_t prev = kNone;
    for (uint64_t j = st.m_head[c]; !None(j);) {
        const uint64_t next = st.m_next[j];
        if (j == f) {
            Unlink(c, prev, j);
            j = next;
            continue;
        }
        const double x = m_metric.D(f, j);
        if (st.m_distance[j] > x) {
            Unlink(c, prev, j);
            st.m_next[j] = st.m_head[f];
            st.m_head[f] = j;
            st.m_distance[j] = x;
            if (x > m_newMax) {
                m_newMax = x;
                m_newFar = j;
            }
            UpdateAncestry(j, f, r);
        } else {
            if (None(keptFar) || st.m_distance[j] > keptMax) {
                keptMax = st.m_distance[j];
                keptFar = j;
            }
            prev = j;
        }
        j = next;
    }
    const size_t pos = st.m_heapPosition[c];
    st.m_heap[pos].farthest = keptFar;
    st.m_heap[pos].distance = None(keptFar) ? 0.0 : keptMax;
    SiftDown(pos);
}

template <typename Metric>
template <typename Visit>
void ZubPCGreedyOrdering<Metric>::WalkFriends(uint64_t centre, double limit, Visit&& visit) {
    std::vector<Pair>& list = m_s.m_friends[centre];
    for (size_t k = 0; k < list.size();) {
        if (list[k].distance > limit) {
            list[k] = list.back();
            list.pop_back();
            continue;
        }
        visit(list[k].centre);
        ++k;
    }
}

template <typename Metric>
void ZubPCGreedyOrdering<Metric>::ConsiderFriend(uint64_t f, uint64_t h, double r) {
    // Each centre is looked at once per new centre.
    if (h == f || m_s.m_considered[h] == f) return;
    m_s.m_considered[h] = f;
    const double x = m_metric.D(f, h);
    if (Metric::kFriend * r >= x) MakeFriends(f, h, x);
}

template <typename Metric>
void ZubPCGreedyOrdering<Metric>::PushCell(const Cell& cell) {
    m_s.m_heap.push_back(cell);
    m_s.m_heapPosition[cell.centre] = m_s.m_heap.size() - 1;
    SiftUp(m_s.m_heap.size() - 1);
}

template <typename Metric>
void ZubPCGreedyOrdering<Metric>::SiftUp(size_t pos) {
    auto& heap = m_s.m_heap;
    const Cell moving = heap[pos];
    while (pos > 0) {
        const size_t parent = (pos - 1) / 2;
        if (!(moving.distance > heap[parent].distance)) break;
        Place(pos, heap[parent]);
        pos = parent;
    }
    Place(pos, moving);
}

template <typename Metric>
void ZubPCGreedyOrdering<Metric>::SiftDown(size_t pos) {
    auto& heap = m_s.m_heap;
    const Cell moving = heap[pos];
    const size_t size = heap.size();
    for (;;) {
        const size_t left = 2 * pos + 1;
        if (left >= size) break;
        size_t child = left;
        if (left + 1 < size && heap[left + 1].distance > heap[left].distance) child = left + 1;
        if (!(heap[child].distance > moving.distance)) break;
        Place(pos, heap[child]);
        pos = child;
    }
    Place(pos, moving);
}

template <typename Metric>
HRESULT ZubPCGreedyOrdering<Metric>::Run(uint64_t s) {
    if (m_n <= s) return ZUBPCLOD_E_INVALID_NODE;
    if (m_n == 1) {
        m_out(s, 0.0f);
        return S_OK;
    }
    if (m_n == 2) {
        const uint64_t other = 1 - s;
        m_out(s, Metric::Radius(m_metric.D(s, other)));
        m_out(other, 0.0f);
        return S_OK;
    }
    auto& st = m_s;
    Initialise(s);
    uint64_t m = 1;
    while (m < m_n) {
        const Cell top = st.m_heap[0];
        const double r = top.distance;
        if (r == 0.0 || None(top.farthest)) {
            uint64_t rest = 0;
            for (uint64_t j = 0; j < m_n; ++j) {
                if (st.m_selected[j]) continue;
                m_out(j, 0.0f);
                ++rest;
            }
            return m + rest > m_n ? ZUBPCLOD_E_INVALID_NODE : S_OK;
        }
        const uint64_t f = top.farthest;
        const uint64_t a = st.m_ancestry[3 * f + 2].centre;
        st.m_head[f] = kNone;
        m_newFar = kNone;
        m_newMax = 0.0;
        const double keep = Metric::kKeep * r;
        Reassign(top.centre, f, r);
        WalkFriends(top.centre, keep, [&](uint64_t g) {
            const Cell& cell = st.m_heap[st.m_heapPosition[g]];
            if (None(cell.farthest)) return;
            Reassign(g, f, r);
        });
        WalkFriends(a, keep, [&](uint64_t h) { ConsiderFriend(f, h, r); });
        ConsiderFriend(f, a, r);
        // The ancestor's friends alone can miss a centre near f: the cell f leaves and its friends
        // are the other candidates, and without them later picks are not the farthest points.
        ConsiderFriend(f, top.centre, r);
        for (size_t k = 0; k < st.m_friends[top.centre].size(); ++k)
            ConsiderFriend(f, st.m_friends[top.centre][k].centre, r);
        PushCell({f, m_newFar, m_newMax});
        st.m_selected[f] = 1;
        m_out(f, Metric::Radius(r));
        ++m;
    }
    return S_OK;
}

// ---- entry points --------------------------------------------------------------------------------

ZubPCCoverageRadii::ZubPCCoverageRadii(uint64_t capacity) : m_initialCapacity(capacity) {}

uint64_t ZubPCCoverageRadii::GetCapacity() const {
    return std::max<uint64_t>({m_next.size(), m_treeF.GetCapacity(), m_treeD.GetCapacity()});
}

void ZubPCCoverageRadii::Prepare(uint64_t n) {
    if (n > m_next.size()) {
        m_next.resize(n);
        m_distance.resize(n);
        m_head.resize(n);
        m_ancestry.resize(3 * n);
        m_friends.resize(n);
        m_heapPosition.resize(n);
        m_selected.resize(n);
        m_considered.resize(n);
    }
    for (uint64_t i = 0; i < n; ++i) {
        m_next[i] = kNone;
        m_head[i] = kNone;
        m_friends[i].clear();
        m_selected[i] = 0;
        m_considered[i] = kNone;
    }
    m_heap.clear();
    m_heap.reserve(n);
}

template <typename T>
HRESULT ZubPCCoverageRadii::OrderPoints(uint8_t* records, uint64_t n, uint32_t stride, uint32_t coordOffset,
                                        uint32_t radiusOffset, uint64_t start) {
    ZubPCFarthestPointTree<T>& tree = [this]() -> ZubPCFarthestPointTree<T>& {
        if constexpr (sizeof(T) == 4) return m_treeF;
        else return m_treeD;
    }();
    tree.Reserve(m_initialCapacity);
    return tree.Order(records, n, stride, coordOffset, radiusOffset, start);
}

HRESULT ZubPCCoverageRadii::OrderLeaves(const double* centres, const float* spreads, float* radii, uint64_t n,
                                        uint64_t start) {
    if (n <= start) return ZUBPCLOD_E_INVALID_NODE;
    Prepare(std::max(n, m_initialCapacity));
    LeafMetric metric{centres, spreads};
    auto out = [=](uint64_t i, float r) { radii[i] = r; };
    return ZubPCGreedyOrdering<LeafMetric>(*this, metric, n, out).Run(start);
}

template HRESULT ZubPCCoverageRadii::OrderPoints<float>(uint8_t*, uint64_t, uint32_t, uint32_t, uint32_t, uint64_t);
template HRESULT ZubPCCoverageRadii::OrderPoints<double>(uint8_t*, uint64_t, uint32_t, uint32_t, uint32_t, uint64_t);

// ---- stable sort ---------------------------------------------------------------------------------

namespace {

constexpr uint64_t kInsertionRun = 32;

struct Keyed {
    float key;
    uint64_t index;
};

// Sorts v[lo, hi) by descending key; a later entry moves before an earlier one only when its key
// is strictly greater, so equal keys keep their order. Keys travel with their indices, so the
// passes read memory in order.
void MergeSortDescending(std::vector<Keyed>& v, std::vector<Keyed>& scratch, uint64_t lo, uint64_t hi) {
    if (hi - lo < kInsertionRun) {
        for (uint64_t i = lo + 1; i < hi; ++i) {
            const Keyed held = v[i];
            uint64_t j = i;
            while (j > lo && held.key > v[j - 1].key) {
                v[j] = v[j - 1];
                --j;
            }
            v[j] = held;
        }
        return;
    }
    const uint64_t mid = lo + (hi - lo) / 2;
    MergeSortDescending(v, scratch, lo, mid);
    MergeSortDescending(v, scratch, mid, hi);
    uint64_t a = lo, b = mid, o = lo;
    while (a < mid && b < hi) scratch[o++] = v[b].key > v[a].key ? v[b++] : v[a++];
    while (a < mid) scratch[o++] = v[a++];
    while (b < hi) scratch[o++] = v[b++];
    std::copy(scratch.begin() + lo, scratch.begin() + hi, v.begin() + lo);
}

}  // namespace

void ZubPCStableSortByRadius(uint8_t* records, uint64_t n, uint32_t stride, uint32_t radiusOffset) {
    if (n < 2) return;
    std::vector<Keyed> order(n), scratch(n);
    for (uint64_t i = 0; i < n; ++i) {
        std::memcpy(&order[i].key, records + i * stride + radiusOffset, sizeof(float));
        order[i].index = i;
    }
    MergeSortDescending(order, scratch, 0, n);
    std::vector<uint8_t> sorted(n * stride);
    for (uint64_t i = 0; i < n; ++i) std::memcpy(&sorted[i * stride], records + order[i].index * stride, stride);
    std::memcpy(records, sorted.data(), sorted.size());
}
