/*
 * Measures a cloud along three axes by projecting the dispatched points on them and keeping the
 * smallest and largest value per axis. Run drops old ranges, requests the positions, stores the
 * axes and dispatches; worker threads then enter Dispatch, where each one touches only its own
 * entry of ThreadRanges. Once the dispatch has returned, Combine merges the entries and fills
 * Extent and Center, so the getters give zeros or an earlier result until a Run succeeds.
 */
#include "operators/obb_extent_computer.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "cloud/point_cloud_impl.h"
#include "core/result_codes.h"
#include "operators/operator_dispatch_config.h"

namespace {

// Minima start at the top of the double range and maxima at the bottom, so the first point sets
// both. A range that no point reached stays inverted, which Combine tests for.
constexpr std::array<double, 6> kEmptyRange = {DBL_MAX, DBL_MAX, DBL_MAX, -DBL_MAX, -DBL_MAX, -DBL_MAX};

template <typename T>
JexMathVector ReadPoint(const char* at) {
    T p[3];
    // Copied as bytes because the offset and stride of a record need not align the position for T.
    std::memcpy(p, at, sizeof(p));
    return {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
}

}  // namespace

ZubPCOBBExtentComputer::ZubPCOBBExtentComputer() : ThreadRanges(kEmptyRange) {}
ZubPCOBBExtentComputer::ZubPCOBBExtentComputer(const ZubPCOBBExtentComputer& other) = default;
ZubPCOBBExtentComputer& ZubPCOBBExtentComputer::operator=(const ZubPCOBBExtentComputer& other) = default;
ZubPCOBBExtentComputer::~ZubPCOBBExtentComputer() = default;

void ZubPCOBBExtentComputer::PrepareDispatch(const JexMathVector (&axes)[3], zubpc::CoordinateSystem system) {
    for (int k = 0; k < 3; ++k) Axes[k] = axes[k];
    CoordinateSystem = system;
    ThreadRanges.clear();
}

HRESULT ZubPCOBBExtentComputer::Run(ZubPointCloudImpl& cloud, const JexMathVector (&axes)[3]) {
    zubpc::CoordinateSystem system = zubpc::SINGLE_PRECISION;
    ThreadRanges.clear();
    ZUB_RETURN_IF_FAILED(cloud.GetCoordinateSystem(system));
    ZUB_RETURN_IF_FAILED(RequestData("DEF_POSITION", zubpc::StreamFlags(13)));
    PrepareDispatch(axes, system);
    const HRESULT hr =
        cloud.Dispatch(this, zubpc::OperatorDispatchConfig(1, zubpc::NO_NEIGHBOURS, -1.0f), zubpc::BREADTH_FIRST);
    if (FAILED(hr)) return hr;
    return Combine() ? hr : E_FAIL;
}

HRESULT ZubPCOBBExtentComputer::Dispatch(Batch batch) {
    if (batch.empty() || (CoordinateSystem != zubpc::SINGLE_PRECISION && CoordinateSystem != zubpc::DOUBLE_PRECISION))
        return S_FALSE;
    const char* records = std::get<0>(batch.front());
    const uint64_t count = std::get<1>(batch.front()).GetClusterPoints();
    if (!records || count == 0) return S_FALSE;
    const uint32_t offset = GetMetaDataOffset("DEF_POSITION");
    const uint32_t stride = GetTotalMetaDataSize();
    const bool doubles = GetMetaDataSize("DEF_POSITION") == 24;
    // A thread's first call creates its entry as a copy of kEmptyRange; later batches on that
    // thread widen the same entry, without a lock.
    Range& range = ThreadRanges.local();
    for (uint64_t i = 0; i < count; ++i) {
        const char* at = records + i * stride + offset;
        const JexMathVector p = doubles ? ReadPoint<double>(at) : ReadPoint<float>(at);
        for (int k = 0; k < 3; ++k) {
            const double a = p.Dot(Axes[k]);
            range[k] = std::min(range[k], a);
            range[3 + k] = std::max(range[3 + k], a);
        }
    }
    return S_FALSE;
}

bool ZubPCOBBExtentComputer::Combine() {
    if (ThreadRanges.empty()) return false;
    Range all = kEmptyRange;
    for (const Range& r : ThreadRanges) {
        for (int k = 0; k < 3; ++k) {
            all[k] = std::min(all[k], r[k]);
            all[3 + k] = std::max(all[3 + k], r[3 + k]);
        }
    }
    // Each point updates all three axes together, so testing the first axis is enough.
    if (all[0] > all[3]) return false;  // workers that saw no point
    JexMathVector centre;
    for (int k = 0; k < 3; ++k) {
        // A range from 2 to 10 gives the half-extent 4 and the middle 2 + 4 = 6, which then scales
        // the axis.
        Extent[k] = (all[3 + k] - all[k]) / 2;
        centre += (all[k] + Extent[k]) * Axes[k];
    }
    Center[0] = centre.x;
    Center[1] = centre.y;
    Center[2] = centre.z;
    return true;
}

void ZubPCOBBExtentComputer::GetExtent(double (&extent)[3]) const { std::memcpy(extent, Extent, sizeof(Extent)); }
void ZubPCOBBExtentComputer::GetCenter(double (&center)[3]) const { std::memcpy(center, Center, sizeof(Center)); }
