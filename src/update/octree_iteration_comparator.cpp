/*
 * Flags a main node by one linear merge of its records against the other side's records, both
 * taken in ascending Morton code. InitDoubleDispatchTraversal has to come first, as it stores the
 * offsets and strides that every later record access uses. ClusterDispatch then finds a starting
 * place on the other side with GetPointIndex and steps both sides forward. Where the codes are
 * equal it hands the whole run to ComparePoints, because different positions can share a code. A
 * main record that the merge passes without a match gets the flag value, so each record of a
 * compared node is written.
 */
#include "update/octree_iteration_comparator.h"

#include <algorithm>
#include <cmath>

#include "cloud/accelerator_impl.h"
#include "core/result_codes.h"

namespace {

constexpr int kMainSide = 0;
constexpr int kOtherSide = 1;
constexpr const char* kPositionName = "DEF_POSITION";

// One NaN coordinate is enough to keep a position out of the map. With a NaN in x, PointComparator
// answers false both ways round, so the position would count as equivalent to every key and could
// take out a foreign match.
template <typename T>
bool HasNaN(const char* position) {
    T p[3];
    std::memcpy(p, position, sizeof(p));
    return std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]);
}

template <typename T>
bool SamePosition(const char* a, const char* b) {
    T pa[3];
    T pb[3];
    std::memcpy(pa, a, sizeof(pa));
    std::memcpy(pb, b, sizeof(pb));
    // Exact comparisons: -0 equals +0, a NaN equals nothing.
    return pa[0] == pb[0] && pa[1] == pb[1] && pa[2] == pb[2];
}

// The cast also gives null for a null cloud, so both cases end in the same error. The two
// overloads let ClusterDispatch pick the functor by its T.
HRESULT GetFunctor(ZubPointCloudImpl* cloud, morton::MortonFunctorWithSeed<uint64_t, float>& out) {
    const auto* accel = dynamic_cast<const ZubPCAcceleratorImpl*>(cloud);
    return accel ? accel->GetMortonFunctor(out) : ZUBPCIMPL_E_NO_MORTON_SEED;
}
HRESULT GetFunctor(ZubPointCloudImpl* cloud, morton::MortonFunctorWithSeed<uint64_t, double>& out) {
    const auto* accel = dynamic_cast<const ZubPCAcceleratorImpl*>(cloud);
    return accel ? accel->GetMortonFunctor(out) : ZUBPCIMPL_E_NO_MORTON_SEED;
}

}  // namespace

template <typename T>
ZubPCOctreeIterationComparator<T>::ZubPCOctreeIterationComparator(ZubPointCloudImpl& cloud,
                                                                  const JexUnicodeString& metadataName,
                                                                  unsigned char flagValue)
    : m_cloud(&cloud), m_metadataName(metadataName), m_flagValue(flagValue) {}

// The copy shares the cloud pointer and carries over the stored offsets and strides.
template <typename T>
ZubPCOctreeIterationComparator<T>::ZubPCOctreeIterationComparator(const ZubPCOctreeIterationComparator& other) =
    default;

template <typename T>
ZubPCOctreeIterationComparator<T>::~ZubPCOctreeIterationComparator() = default;

template <typename T>
HRESULT ZubPCOctreeIterationComparator<T>::InitDoubleDispatchTraversal(const zubpc::DoubleDispatcherConfig&,
                                                                       const zubpc::TraversalConfig&) {
    const char* name = m_metadataName.CastToCharPtr();
    m_metadataSize = GetMetaDataSize(name);
    m_metadataOffset = GetMetaDataOffset(name);
    m_mainPositionOffset = GetMetaDataOffset(kPositionName);
    m_mainPositionSize = GetMetaDataSize(kPositionName);
    m_otherPositionOffset = GetOtherMetaDataOffset(kPositionName);
    m_otherPositionSize = GetOtherMetaDataSize(kPositionName);
    m_mainRecordStride = GetTotalMetaDataSize();
    m_otherRecordStride = GetOtherTotalMetaDataSize();
    return CheckLayout();
}

template <typename T>
HRESULT ZubPCOctreeIterationComparator<T>::CheckLayout() const {
    // The size is also 0 before initialisation, so a dispatch without it is refused here.
    if (m_metadataSize == 0) return ZUBPCOPERATOR_E_NO_REQUESTED_METADATA;
    if (m_mainPositionSize != 3 * sizeof(T) || m_otherPositionSize != 3 * sizeof(T))
        return ZUBPCOPERATOR_E_BAD_METADATA_SIZE;
    const auto fits = [](uint32_t offset, uint32_t size, uint32_t stride) {
        // The sum is taken in 64 bits: in 32 bits an offset of 4294967295 plus 12 would wrap to 11
        // and pass.
        return uint64_t{offset} + size <= stride;
    };
    // One byte of the flag field is enough, whatever its size, since Flag writes only one.
    if (!fits(m_metadataOffset, 1, m_mainRecordStride) ||
        !fits(m_mainPositionOffset, m_mainPositionSize, m_mainRecordStride) ||
        !fits(m_otherPositionOffset, m_otherPositionSize, m_otherRecordStride))
        return ZUBPCOPERATOR_E_BAD_METADATA_SIZE;
    return S_OK;
}

template <typename T>
const char* ZubPCOctreeIterationComparator<T>::GetPosition(const char* buffer, uint64_t index, int side) const {
    if (side == kMainSide) return buffer + m_mainPositionOffset + index * m_mainRecordStride;
    return buffer + m_otherPositionOffset + index * m_otherRecordStride;
}

template <typename T>
uint64_t ZubPCOctreeIterationComparator<T>::GetMortonCode(const Functor& functor, const char* buffer, uint64_t index,
                                                          int side) const {
    T p[3];
    std::memcpy(p, GetPosition(buffer, index, side), sizeof(p));
    return functor(p[0], p[1], p[2]);
}

// The node must hold at least one record: record 0 is read at once and count - 1 would wrap for 0.
// ClusterDispatch drops empty nodes beforehand.
template <typename T>
std::pair<uint64_t, uint64_t> ZubPCOctreeIterationComparator<T>::GetPointIndex(const Functor& functor,
                                                                               const OtherNode& node,
                                                                               uint64_t code) const {
    const uint64_t first = GetMortonCode(functor, node.records, 0, kOtherSide);
    if (code <= first) return {0, first};
    if (code > GetMortonCode(functor, node.records, node.count - 1, kOtherSide)) return {node.count, 0};
    uint64_t lo = 0;
    uint64_t hi = node.count - 1;
    // Throughout, the code at lo is below the wanted code and the code at hi is not. For codes 2,
    // 5, 5, 9 and a wanted 5, hi goes from 3 to 1 and the result is (0, 2); the merge steps over
    // that record and meets both fives.
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (code > GetMortonCode(functor, node.records, mid, kOtherSide)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return {lo, lo == 0 ? first : GetMortonCode(functor, node.records, lo, kOtherSide)};
}

// In every branch, of several main records at one position only the first is cleared, and only if
// the other run has that position; the rest get the flag value. The branches differ in cost: no
// map for a single record on either side, otherwise a map over the smaller side. An empty other
// run flags everything.
template <typename T>
void ZubPCOctreeIterationComparator<T>::ComparePoints(char* main, uint64_t count,
                                                      const std::vector<const char*>& otherRun, PointMap& map) const {
    const uint64_t b = otherRun.size();
    const auto position = [&](uint64_t i) { return GetPosition(main, i, kMainSide); };
    if (count == 1) {
        const char* p = position(0);
        bool found = false;
        for (uint64_t k = 0; k < b && !found; ++k) found = SamePosition<T>(p, otherRun[k]);
        Flag(main, 0, found ? 0 : m_flagValue);
        return;
    }
    if (b == 1) {
        bool matched = false;
        for (uint64_t i = 0; i < count; ++i) {
            const bool hit = !matched && SamePosition<T>(position(i), otherRun[0]);
            matched = matched || hit;
            Flag(main, i, hit ? 0 : m_flagValue);
        }
        return;
    }
    // The keys are pointers into record buffers, so entries left from an earlier run must go
    // before the map is reused.
    map.clear();
    if (count >= b) {
        // The other positions, each stored once; every main position takes its match out.
        for (const char* p : otherRun) map.emplace(p, 0);
        for (uint64_t i = 0; i < count; ++i) {
            const char* p = position(i);
            const auto it = HasNaN<T>(p) ? map.end() : map.find(p);
            if (it == map.end()) {
                Flag(main, i, m_flagValue);
            } else {
                Flag(main, i, 0);
                // Without the removal, a second main record at this position would be cleared too.
                map.erase(it);
            }
        }
        return;
    }
    // The main positions (the first of each), matched off by the other records.
    for (uint64_t i = 0; i < count; ++i) {
        const char* p = position(i);
        Flag(main, i, m_flagValue);
        // emplace keeps the entry already there, so the lowest index stands for a repeated
        // position.
        if (!HasNaN<T>(p)) map.emplace(p, i);
    }
    // ClusterDispatch has left NaN positions out of this run, so find needs no check here.
    for (const char* p : otherRun) {
        const auto it = map.find(p);
        if (it == map.end()) continue;
        Flag(main, it->second, 0);
        map.erase(it);
    }
}

template <typename T>
HRESULT ZubPCOctreeIterationComparator<T>::ClusterDispatch(ZubPCNodeCluster&, Batch batch, Batch other) {
    if (batch.size() != 1) return E_UNEXPECTED;
    const auto& [mainRecords, mainNode] = batch.front();
    const uint64_t n = mainNode.GetClusterPoints();
    if (n == 0 || !mainRecords) return S_FALSE;
    ZUB_RETURN_IF_FAILED(CheckLayout());
    Functor functor;
    ZUB_RETURN_IF_FAILED(GetFunctor(m_cloud, functor));
    // The main records are the walk's own copy of the node, requested for writing: the engine
    // stores the bytes written here back into the cloud.
    char* main = const_cast<char*>(mainRecords);

    // The other records as one sequence in code order; nodes left without records are skipped.
    std::stable_sort(other.begin(), other.end(),
                     [](const auto& a, const auto& b) { return std::get<1>(a).GetCode() < std::get<1>(b).GetCode(); });
    std::vector<OtherNode> nodes;
    nodes.reserve(other.size());
    for (const auto& [records, node] : other) {
        if (records && node.GetClusterPoints() > 0) nodes.push_back({records, node.GetClusterPoints()});
    }

    uint64_t i = 0;
    uint64_t codeMain = GetMortonCode(functor, main, 0, kMainSide);
    Cursor o;
    uint64_t codeOther = 0;
    // This value means that no starting place was found. If it stays, the merge is skipped and the
    // last loop flags the whole node.
    o.node = nodes.size();
    for (size_t k = 0; k < nodes.size(); ++k) {
        const auto [index, code] = GetPointIndex(functor, nodes[k], codeMain);
        // An index equal to the count means that all of this node lies below the first main code,
        // so it can match nothing.
        if (index == nodes[k].count) continue;
        o = {k, index};
        codeOther = code;
        break;
    }
    const auto otherCode = [&](const Cursor& c) { return GetMortonCode(functor, nodes[c.node].records, c.record, kOtherSide); };
    const auto advance = [&](Cursor& c) {
        if (++c.record == nodes[c.node].count) {
            ++c.node;
            c.record = 0;
        }
        return c.node < nodes.size();
    };

    PointMap map;
    std::vector<const char*> otherRun;
    // For main codes 3, 7, 7, 9 and other codes 7, 7, 8, record 0 is flagged, records 1 and 2 are
    // compared with the two sevens, the 8 is passed over, and record 3 is left to the last loop.
    while (i < n && o.node < nodes.size()) {
        if (codeMain < codeOther) {
            Flag(main, i, m_flagValue);
            if (++i < n) codeMain = GetMortonCode(functor, main, i, kMainSide);
        } else if (codeMain > codeOther) {
            // At the end of the other side codeOther keeps its old value, which is harmless
            // because the loop condition then fails.
            if (advance(o)) codeOther = otherCode(o);
        } else {
            uint64_t j = i + 1;
            uint64_t codeNext = 0;
            while (j < n && (codeNext = GetMortonCode(functor, main, j, kMainSide)) == codeMain) ++j;
            otherRun.clear();
            bool more = true;
            while (more) {
                const char* p = GetPosition(nodes[o.node].records, o.record, kOtherSide);
                if (!HasNaN<T>(p)) otherRun.push_back(p);
                // The run may go on into the next node. The code is read only after a successful
                // advance, and when the run ends codeOther already holds the first code behind it.
                more = advance(o) && (codeOther = otherCode(o)) == codeMain;
            }
            // The pointer is moved to the start of the run, so ComparePoints counts its indices
            // from 0.
            ComparePoints(main + i * m_mainRecordStride, j - i, otherRun, map);
            i = j;
            codeMain = codeNext;
        }
    }
    for (; i < n; ++i) Flag(main, i, m_flagValue);
    return S_OK;
}

// The member templates are defined in this source file, so other users can link only against these
// two instantiations.
template class ZubPCOctreeIterationComparator<float>;
template class ZubPCOctreeIterationComparator<double>;
