#include "update/update_overlap_filter.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "cloud/point_cloud_impl.h"
#include "core/observers.h"
#include "core/result_codes.h"
#include "core/update_records.h"
#include "operators/operator_dispatch_config.h"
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
    for (size_t t = 0; t < batch.size(); ++t) {
        const auto& [records, node] = batch[t];
        if (!node.IsValid() || !records) continue;
        const uint64_t count = std::min<uint64_t>(node.GetClusterPoints(), std::numeric_limits<uint32_t>::max());
        for (uint64_t i = 0; i < count; ++i) {
            T p[3];
            std::memcpy(p, records + i * m_recordStride + m_positionOffset, sizeof(p));
            const double d2 = SquaredDistanceToFootprint(static_cast<double>(p[0]), static_cast<double>(p[1]), min, max);
            int ring = d2 <= 0 ? 0 : -1;
            for (int k = 0; ring < 0 && k < 3; ++k)
                if (d2 <= limits[k]) ring = k + 1;
            if (ring >= 0) rings[t][static_cast<size_t>(ring)].push_back(static_cast<uint32_t>(i));
        }
    }
}

template <typename T>
HRESULT ZubPCUpdOverlapFilter<T>::Dispatch(Batch batch) {
    double min[3], max[3];
    if (batch.empty() || !std::get<0>(batch.front()) || !std::get<1>(batch.front()).GetBoundingBox(min, max))
        return ZUBPCUPDATER_E_INVALID_LOADABLE_NODE;
    std::vector<Rings> rings;
    GroupPointsByRing(batch, min, max, rings);
    std::vector<typename ZubPCKdTree<T>::IndexGroups> groups(batch.size());
    Scratch scratch;
    scratch.ringStarts.resize(batch.size());
    uint32_t number = 0;
    for (size_t t = 0; t < batch.size(); ++t) {
        for (size_t k = 0; k < 4; ++k) {
            scratch.ringStarts[t][k] = number;
            number += static_cast<uint32_t>(rings[t][k].size());
        }
        scratch.ringStarts[t][4] = number;
        groups[t].assign(rings[t].begin(), rings[t].end());
    }
    if (!scratch.tree.BuildFromGroups(batch, groups, m_recordStride, m_positionOffset))
        return ZUBPCUPDATER_E_INVALID_NODE_CLUSTER;
    scratch.bytes.resize(scratch.tree.PointCount());
    for (uint32_t n = 0; n < scratch.tree.PointCount(); ++n) {
        const char* record = reinterpret_cast<const char*>(scratch.tree.GetPoint(n)) - m_positionOffset;
        scratch.bytes[n] = LoadByte(record + m_overlapOffset) & kClassificationBits;
    }
    if (m_erosionDistance > 0) RunPass(scratch, 2, m_erosionDistance, &ZubPCUpdOverlapFilter::ErodeOverlap);
    if (m_dilationDistance > 0) RunPass(scratch, 1, m_dilationDistance, &ZubPCUpdOverlapFilter::DilateOverlap);
    if (m_boundaryDistance > 0) RunPass(scratch, 0, m_boundaryDistance, &ZubPCUpdOverlapFilter::MarkOverlapBoundary);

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
bool ZubPCUpdOverlapFilter<T>::RunPass(Scratch& scratch, uint32_t lastRing, double distance, Pass pass) const {
    const auto radius = static_cast<T>(static_cast<float>(distance));
    scratch.matches.SquaredRadius = radius * radius;
    scratch.matches.Matches.reserve(1024);  // grows past it in dense places
    bool set = false;
    for (const auto& starts : scratch.ringStarts)
        for (uint32_t n = starts[0]; n < starts[lastRing + 1]; ++n) set = (this->*pass)(scratch, n) || set;
    return set;
}

template <typename T>
void ZubPCUpdOverlapFilter<T>::Search(Scratch& scratch, uint32_t number) const {
    T q[3];
    std::memcpy(q, scratch.tree.GetPoint(number), sizeof(q));
    scratch.matches.Matches.clear();
    scratch.tree.RadiusSearch2D(scratch.tree.GetRoot(), q, scratch.matches);
}

template <typename T>
bool ZubPCUpdOverlapFilter<T>::ErodeOverlap(Scratch& scratch, uint32_t number) const {
    uint8_t& byte = scratch.bytes[number];
    if ((byte & zubpc::kUpdOverlapUnmatched) == 0) return false;
    Search(scratch, number);
    const auto& matches = scratch.matches.Matches;
    if ((byte & zubpc::kUpdOverlapFar) != 0) {
        // Points far from the existing cloud that lie together stay unmatched.
        for (const auto& match : matches)
            if (match.second != number && (scratch.bytes[match.second] & zubpc::kUpdOverlapFar) != 0) return false;
    }
    for (const auto& match : matches) {
        if ((scratch.bytes[match.second] & zubpc::kUpdOverlapUnmatched) == 0) {
            byte |= zubpc::kUpdOverlapEroded;
            return true;
        }
    }
    return false;
}

template <typename T>
bool ZubPCUpdOverlapFilter<T>::DilateOverlap(Scratch& scratch, uint32_t number) const {
    uint8_t& byte = scratch.bytes[number];
    if ((byte & zubpc::kUpdOverlapUnmatched) != 0 && (byte & zubpc::kUpdOverlapEroded) == 0) return false;
    Search(scratch, number);
    for (const auto& match : scratch.matches.Matches) {
        const uint8_t other = scratch.bytes[match.second];
        if ((other & zubpc::kUpdOverlapUnmatched) != 0 && (other & zubpc::kUpdOverlapEroded) == 0) {
            byte |= zubpc::kUpdOverlapDilated;
            return true;
        }
    }
    return false;
}

template <typename T>
bool ZubPCUpdOverlapFilter<T>::MarkOverlapBoundary(Scratch& scratch, uint32_t number) const {
    uint8_t& byte = scratch.bytes[number];
    if (!zubpc::UpdOverlapIsExcl(byte)) return false;
    Search(scratch, number);
    const auto& matches = scratch.matches.Matches;
    bool border = matches.size() <= 1;
    for (size_t i = 0; !border && i < matches.size(); ++i) border = !zubpc::UpdOverlapIsExcl(scratch.bytes[matches[i].second]);
    if (border) byte |= zubpc::kUpdOverlapBoundary;
    return border;
}

template class ZubPCUpdOverlapFilter<float>;
template class ZubPCUpdOverlapFilter<double>;
