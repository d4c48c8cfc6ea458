#include "update/update_overlap_filter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "cloud/point_cloud_impl.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/update_records.h"
#include "operators/operator_dispatch_config.h"
#include "operators/point_chunks.h"
#include "update/update_overlap.h"

namespace {

// Overlap bytes are read by the batches of neighbouring nodes while their own node's batch writes
// them, so every access is atomic. Only the classification bits are read from other records.
constexpr uint8_t kClassificationBits = zubpc::kUpdOverlapUnmatched | zubpc::kUpdOverlapFar;

uint8_t LoadByte(const char* at) {
    return std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t*>(const_cast<char*>(at))).load(std::memory_order_relaxed);
}

void StoreByte(const char* at, uint8_t value) {
    std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t*>(const_cast<char*>(at))).store(value, std::memory_order_relaxed);
}

// A distance that is not a positive number widens nothing.
double Widening(double distance) { return distance > 0 ? distance : 0.0; }

// The squared horizontal distance from (x, y) to the box; 0 inside.
double SquaredDistanceToFootprint(double x, double y, const double (&min)[3], const double (&max)[3]) {
    double d2 = 0;
    const double c[2] = {x, y};
    for (int a = 0; a < 2; ++a) {
        if (c[a] < min[a]) d2 += (min[a] - c[a]) * (min[a] - c[a]);
        else if (c[a] > max[a]) d2 += (c[a] - max[a]) * (c[a] - max[a]);
    }
    return d2;
}

// Where the main node's points lie in x and y: the box of its points in each cell of a grid over the
// node's footprint. A node's footprint may cover far more than its points reach: a large node above
// the ground over many smaller ones, or a node its points fill only in part. Measured to these
// boxes, a record is never further than from the nearest main point, so every record the passes
// reach from the main node's points keeps its ring, and the records only the footprint reaches are
// left out. The cells are at least the passes' reach wide, so the nearest boxes lie in the
// record's cell or the eight around it.
class MainFootprint {
public:
    static constexpr uint32_t kMaxCells = 256;  // per axis

    MainFootprint(const double (&min)[3], const double (&max)[3], double reach) {
        const double extent = std::max(max[0] - min[0], max[1] - min[1]);
        m_cell = std::max(reach * 1.01, extent / kMaxCells);
        if (!(m_cell > 0) || !std::isfinite(m_cell) || !std::isfinite(extent)) return;  // boxes then decide alone
        for (int a = 0; a < 2; ++a) {
            m_min[a] = min[a];
            m_cells[a] = std::min<uint32_t>(kMaxCells, static_cast<uint32_t>((max[a] - min[a]) / m_cell) + 1);
        }
        m_boxes.resize(size_t{m_cells[0]} * m_cells[1]);
    }

    void Add(double x, double y) {
        if (m_boxes.empty() || !std::isfinite(x) || !std::isfinite(y)) return;
        Box& box = m_boxes[Index(Cell(x, 0), Cell(y, 1))];
        box.min[0] = std::min(box.min[0], x);
        box.min[1] = std::min(box.min[1], y);
        box.max[0] = std::max(box.max[0], x);
        box.max[1] = std::max(box.max[1], y);
    }

    // The squared horizontal distance to the nearest main point's box near (x, y): infinite when
    // none lies in the nine cells around it; 0 without a grid, which leaves the node's box to decide.
    double SquaredDistance(double x, double y) const {
        if (m_boxes.empty()) return 0;
        const int64_t cx = Cell(x, 0), cy = Cell(y, 1);
        double best = std::numeric_limits<double>::infinity();
        for (int64_t i = std::max<int64_t>(cx - 1, 0); i <= std::min<int64_t>(cx + 1, m_cells[0] - 1); ++i)
            for (int64_t j = std::max<int64_t>(cy - 1, 0); j <= std::min<int64_t>(cy + 1, m_cells[1] - 1); ++j) {
                const Box& box = m_boxes[Index(i, j)];
                if (box.min[0] > box.max[0]) continue;  // no main point in the cell
                const double lo[3] = {box.min[0], box.min[1], 0}, hi[3] = {box.max[0], box.max[1], 0};
                best = std::min(best, SquaredDistanceToFootprint(x, y, lo, hi));
            }
        return best;
    }

private:
    struct Box {
        double min[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
        double max[2] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    };

    int64_t Cell(double c, int axis) const {
        const double at = std::floor((c - m_min[axis]) / m_cell);
        if (!(at > 0)) return 0;
        return at >= m_cells[axis] ? m_cells[axis] - 1 : static_cast<int64_t>(at);
    }
    size_t Index(int64_t i, int64_t j) const { return static_cast<size_t>(i) * m_cells[1] + static_cast<size_t>(j); }

    double m_cell = 0;
    double m_min[2] = {0, 0};
    uint32_t m_cells[2] = {0, 0};
    std::vector<Box> m_boxes;
};

template <typename T>
HRESULT RunFilter(ZubPointCloudImpl& scan, const zubpc::UpdateConfig& config, ZubPCUpdaterObserver* observer) {
    ZubPCUpdOverlapFilter<T> filter;
    return filter.Run(scan, config, observer);
}

}  // namespace

namespace zubpc {

HRESULT FilterUpdateOverlap(ZubPointCloudImpl& scan, UpdateConfig& config, ZubPCUpdaterObserver* observer) {
    CoordinateSystem system = SINGLE_PRECISION;
    ZUB_RETURN_IF_FAILED(scan.GetCoordinateSystem(system));
    const UpdateScanType type = config.GetUpdateScanType();
    if (type == 2 || type == 3) return S_FALSE;
    if (type != 1) return ZUBPCUPDATER_E_INVALID_UPDATE_CONFIG;
    switch (config.GetUpdateMethod()) {
        case 0:
            break;
        case 1:
        case 2:
            // These methods leave no unmatched point to erode or dilate.
            config.SetFiltDilationDistance(0.0);
            config.SetFiltErosionDistance(0.0);
            config.Finalize();
            break;
        default:
            return ZUBPCUPDATER_E_INVALID_UPDATE_CONFIG;
    }
    return system == SINGLE_PRECISION ? RunFilter<float>(scan, config, observer)
                                      : RunFilter<double>(scan, config, observer);
}

}  // namespace zubpc

template <typename T>
ZubPCUpdOverlapFilter<T>::~ZubPCUpdOverlapFilter() {
    m_observer = nullptr;
}

template <typename T>
HRESULT ZubPCUpdOverlapFilter<T>::Run(ZubPointCloudImpl& scan, const zubpc::UpdateConfig& config,
                                      ZubPCUpdaterObserver* observer) {
    m_observer = observer;
    if (m_observer) m_observer->Begin(scan.GetPointCount(), 10u);
    if (!(config.GetResolutionDistance() > 0)) return ZUBPCUPDATER_E_BAD_RESOLUTION;
    m_dilationDistance = config.GetFiltDilationDistance();
    m_erosionDistance = config.GetFiltErosionDistance();
    m_boundaryDistance = config.GetFiltBoundaryDistance();
    HRESULT hr = RequestData("DEF_POSITION", zubpc::StreamFlags(13));
    if (SUCCEEDED(hr)) hr = RequestData(zubpc::kUpdOverlapName, zubpc::StreamFlags(7));
    if (SUCCEEDED(hr)) {
        const double reach = Widening(m_erosionDistance) + Widening(m_dilationDistance) + Widening(m_boundaryDistance);
        zubpc::DispatcherConfig dispatch = zubpc::OperatorDispatchConfig(1, 0x30, static_cast<float>(reach));
        if (m_threadLimit != 0) dispatch.threadLimit = m_threadLimit;
        hr = scan.Dispatch(this, dispatch, zubpc::DEPTH_FIRST);
    }
    if (m_observer) m_observer->End(hr);
    return hr;
}

template <typename T>
HRESULT ZubPCUpdOverlapFilter<T>::InitTraversal(const zubpc::TraversalConfig&) {
    m_recordStride = GetTotalMetaDataSize();
    m_positionOffset = GetMetaDataOffset("DEF_POSITION");
    m_overlapOffset = GetMetaDataOffset(zubpc::kUpdOverlapName);
    return S_OK;
}

template <typename T>
void ZubPCUpdOverlapFilter<T>::GroupPointsByRing(const Batch& batch, const double (&min)[3], const double (&max)[3],
                                                 std::vector<Rings>& rings) const {
    const double r1 = Widening(m_boundaryDistance);
    const double r2 = r1 + Widening(m_dilationDistance);
    const double r3 = r2 + Widening(m_erosionDistance);
    const double limits[3] = {r1 * r1, r2 * r2, r3 * r3};
    rings.assign(batch.size(), {});
    const auto countOf = [](const ZubPointCloudNode& node) {
        return std::min<uint64_t>(node.GetClusterPoints(), std::numeric_limits<uint32_t>::max());
    };
    const auto positionOf = [this](const char* records, uint64_t i, double (&c)[2]) {
        T p[3];
        std::memcpy(p, records + i * m_recordStride + m_positionOffset, sizeof(p));
        c[0] = static_cast<double>(p[0]);
        c[1] = static_cast<double>(p[1]);
    };
    MainFootprint footprint(min, max, r3);
    if (const auto& [records, node] = batch.front(); node.IsValid() && records) {
        double c[2];
        for (uint64_t i = 0; i < countOf(node); ++i) {
            positionOf(records, i, c);
            footprint.Add(c[0], c[1]);
        }
    }
    for (size_t t = 0; t < batch.size(); ++t) {
        const auto& [records, node] = batch[t];
        if (!node.IsValid() || !records) continue;
        const uint64_t count = countOf(node);
        for (uint64_t i = 0; i < count; ++i) {
            double c[2];
            positionOf(records, i, c);
            double d2 = SquaredDistanceToFootprint(c[0], c[1], min, max);
            if (d2 <= limits[2] && std::isfinite(c[0]) && std::isfinite(c[1]))
                d2 = std::max(d2, footprint.SquaredDistance(c[0], c[1]));
            int ring = d2 <= 0 ? 0 : -1;
            for (int k = 0; ring < 0 && k < 3; ++k)
                if (d2 <= limits[k]) ring = k + 1;
            if (ring >= 0) rings[t][static_cast<size_t>(ring)].push_back(static_cast<uint32_t>(i));
        }
    }
}

template <typename T>
bool ZubPCUpdOverlapFilter<T>::BuildTree(const Batch& batch, const double (&min)[3], const double (&max)[3],
                                         Scratch& scratch) const {
    // The ring lists are needed only while the tree is built.
    std::vector<Rings> rings;
    GroupPointsByRing(batch, min, max, rings);
    std::vector<typename ZubPCKdTree<T>::IndexGroups> groups(batch.size());
    scratch.ringStarts.resize(batch.size());
    uint32_t number = 0;
    for (size_t t = 0; t < batch.size(); ++t) {
        for (size_t k = 0; k < 4; ++k) {
            scratch.ringStarts[t][k] = number;
            number += static_cast<uint32_t>(rings[t][k].size());
        }
        scratch.ringStarts[t][4] = number;
        groups[t].assign(std::make_move_iterator(rings[t].begin()), std::make_move_iterator(rings[t].end()));
    }
    rings.clear();
    return scratch.tree.BuildFromGroups(batch, groups, m_recordStride, m_positionOffset);
}

template <typename T>
HRESULT ZubPCUpdOverlapFilter<T>::Dispatch(Batch batch) {
    double min[3], max[3];
    if (batch.empty() || !std::get<0>(batch.front()) || !std::get<1>(batch.front()).GetBoundingBox(min, max))
        return ZUBPCUPDATER_E_INVALID_LOADABLE_NODE;
    Scratch scratch;
    if (!BuildTree(batch, min, max, scratch)) return ZUBPCUPDATER_E_INVALID_NODE_CLUSTER;
    scratch.bytes.resize(scratch.tree.PointCount());
    for (uint32_t n = 0; n < scratch.tree.PointCount(); ++n) {
        const char* record = reinterpret_cast<const char*>(scratch.tree.GetPoint(n)) - m_positionOffset;
        scratch.bytes[n] = LoadByte(record + m_overlapOffset) & kClassificationBits;
    }
    if (m_erosionDistance > 0) RunPass(scratch, 2, m_erosionDistance, &ZubPCUpdOverlapFilter::ErodeOverlap, false);
    if (m_dilationDistance > 0) RunPass(scratch, 1, m_dilationDistance, &ZubPCUpdOverlapFilter::DilateOverlap, false);
    // No pass reads the boundary bit: only the main node's records need it.
    if (m_boundaryDistance > 0)
        RunPass(scratch, 0, m_boundaryDistance, &ZubPCUpdOverlapFilter::MarkOverlapBoundary, true);

    // Only the main node's bytes are this batch's to write.
    bool changed = false;
    for (uint32_t n = scratch.ringStarts[0][0]; n < scratch.ringStarts[0][4]; ++n) {
        const char* at = reinterpret_cast<const char*>(scratch.tree.GetPoint(n)) - m_positionOffset + m_overlapOffset;
        const uint8_t old = LoadByte(at);
        const auto updated = static_cast<uint8_t>(old | scratch.bytes[n]);
        if (updated != old) {
            StoreByte(at, updated);
            changed = true;
        }
    }
    if (m_observer) m_observer->Update(std::get<1>(batch.front()).GetClusterPoints());
    return changed ? S_OK : S_FALSE;
}

template <typename T>
bool ZubPCUpdOverlapFilter<T>::RunPass(Scratch& scratch, uint32_t lastRing, double distance, Pass pass,
                                       bool mainOnly) const {
    const auto radius = static_cast<T>(static_cast<float>(distance));
    // No pass reads the bit it sets, so the records of a pass may be visited in any order and at
    // once: each chunk notes the bits to add, which join the bytes after the pass.
    std::vector<uint8_t> added(scratch.bytes.size(), 0);
    std::atomic<bool> set{false};
    const size_t tuples = mainOnly ? std::min<size_t>(1, scratch.ringStarts.size()) : scratch.ringStarts.size();
    for (size_t t = 0; t < tuples; ++t) {
        const uint32_t first = scratch.ringStarts[t][0], last = scratch.ringStarts[t][lastRing + 1];
        zubpc::ForEachPointChunk(last - first, [&](uint64_t begin, uint64_t end) {
            typename ZubPCKdTree<T>::RadiusResult matches;
            matches.SquaredRadius = radius * radius;
            matches.Matches.reserve(1024);  // grows past it in dense places
            bool any = false;
            for (uint64_t k = begin; k < end; ++k) {
                const auto n = static_cast<uint32_t>(first + k);
                added[n] = (this->*pass)(scratch, n, matches);
                any = any || added[n] != 0;
            }
            if (any) set.store(true, std::memory_order_relaxed);
        });
    }
    for (size_t n = 0; n < added.size(); ++n) scratch.bytes[n] |= added[n];
    return set.load();
}

template <typename T>
void ZubPCUpdOverlapFilter<T>::Search(const Scratch& scratch, uint32_t number, RadiusResult& matches) const {
    T q[3];
    std::memcpy(q, scratch.tree.GetPoint(number), sizeof(q));
    matches.Matches.clear();
    scratch.tree.RadiusSearch2D(scratch.tree.GetRoot(), q, matches);
}

template <typename T>
uint8_t ZubPCUpdOverlapFilter<T>::ErodeOverlap(const Scratch& scratch, uint32_t number, RadiusResult& found) const {
    const uint8_t byte = scratch.bytes[number];
    if ((byte & zubpc::kUpdOverlapUnmatched) == 0) return 0;
    Search(scratch, number, found);
    const auto& matches = found.Matches;
    if ((byte & zubpc::kUpdOverlapFar) != 0) {
        // Points far from the existing cloud that lie together stay unmatched.
        for (const auto& match : matches)
            if (match.second != number && (scratch.bytes[match.second] & zubpc::kUpdOverlapFar) != 0) return 0;
    }
    for (const auto& match : matches)
        if ((scratch.bytes[match.second] & zubpc::kUpdOverlapUnmatched) == 0) return zubpc::kUpdOverlapEroded;
    return 0;
}

template <typename T>
uint8_t ZubPCUpdOverlapFilter<T>::DilateOverlap(const Scratch& scratch, uint32_t number, RadiusResult& found) const {
    const uint8_t byte = scratch.bytes[number];
    if ((byte & zubpc::kUpdOverlapUnmatched) != 0 && (byte & zubpc::kUpdOverlapEroded) == 0) return 0;
    Search(scratch, number, found);
    for (const auto& match : found.Matches) {
        const uint8_t other = scratch.bytes[match.second];
        if ((other & zubpc::kUpdOverlapUnmatched) != 0 && (other & zubpc::kUpdOverlapEroded) == 0)
            return zubpc::kUpdOverlapDilated;
    }
    return 0;
}

template <typename T>
uint8_t ZubPCUpdOverlapFilter<T>::MarkOverlapBoundary(const Scratch& scratch, uint32_t number,
                                                      RadiusResult& found) const {
    if (!zubpc::UpdOverlapIsExcl(scratch.bytes[number])) return 0;
    Search(scratch, number, found);
    const auto& matches = found.Matches;
    bool border = matches.size() <= 1;
    for (size_t i = 0; !border && i < matches.size(); ++i) border = !zubpc::UpdOverlapIsExcl(scratch.bytes[matches[i].second]);
    return border ? zubpc::kUpdOverlapBoundary : 0;
}

template class ZubPCUpdOverlapFilter<float>;
template class ZubPCUpdOverlapFilter<double>;
