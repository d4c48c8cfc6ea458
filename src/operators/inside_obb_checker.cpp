#include "operators/inside_obb_checker.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cloud/point_cloud_impl.h"
#include "core/result_codes.h"
#include "operators/operator_dispatch_config.h"

ZubPCInsideOBBChecker::ZubPCInsideOBBChecker() = default;
ZubPCInsideOBBChecker::ZubPCInsideOBBChecker(const ZubPCInsideOBBChecker& other) = default;
ZubPCInsideOBBChecker& ZubPCInsideOBBChecker::operator=(const ZubPCInsideOBBChecker& other) = default;
ZubPCInsideOBBChecker::~ZubPCInsideOBBChecker() = default;

void ZubPCInsideOBBChecker::PrepareDispatch(const JexMathOBB* box, zubpc::CoordinateSystem system) {
    Box = box;
    CoordinateSystem = system;
    ThreadResults.clear();
}

HRESULT ZubPCInsideOBBChecker::Run(ZubPointCloudImpl& cloud, const JexMathOBB& box) {
    if (cloud.GetPointCount() == 0) return E_INVALIDARG;
    zubpc::CoordinateSystem system = zubpc::SINGLE_PRECISION;
    ZUB_RETURN_IF_FAILED(cloud.GetCoordinateSystem(system));
    ZUB_RETURN_IF_FAILED(RequestData("DEF_POSITION", zubpc::StreamFlags(13)));
    PrepareDispatch(&box, system);
    const HRESULT hr =
        cloud.Dispatch(this, zubpc::OperatorDispatchConfig(0, zubpc::NO_NEIGHBOURS, -1.0f), zubpc::DEPTH_FIRST);
    Box = nullptr;
    if (FAILED(hr)) {
        ThreadResults.clear();
        return hr;
    }
    Combine();
    return S_OK;
}

void ZubPCInsideOBBChecker::Combine() {
    double max2 = 0;
    uint64_t outside = 0;
    std::vector<PointInfo> points;
    for (const ThreadResult& r : ThreadResults) {
        max2 = std::max(max2, r.MaxSquaredDistance);
        outside += r.OutsideCount;
        points.insert(points.end(), r.Points.begin(), r.Points.end());
    }
    ThreadResults.clear();
    MaxDistance = std::sqrt(max2);
    OutsidePointCount = outside;
    Points = std::move(points);
}

HRESULT ZubPCInsideOBBChecker::InitTraversal(const zubpc::TraversalConfig&) {
    PositionOffset = GetMetaDataOffset("DEF_POSITION");
    RecordStride = GetTotalMetaDataSize();
    return S_OK;
}

HRESULT ZubPCInsideOBBChecker::Dispatch(Batch batch) {
    if (CoordinateSystem != zubpc::SINGLE_PRECISION && CoordinateSystem != zubpc::DOUBLE_PRECISION)
        return E_UNEXPECTED;
    if (batch.empty() || !Box || !std::get<0>(batch.front())) return S_FALSE;
    if (CoordinateSystem == zubpc::SINGLE_PRECISION)
        CheckNode<float>(std::get<0>(batch.front()), std::get<1>(batch.front()));
    else
        CheckNode<double>(std::get<0>(batch.front()), std::get<1>(batch.front()));
    return S_FALSE;
}

void ZubPCInsideOBBChecker::Offer(ThreadResult& result, const PointInfo& info) {
    if (result.Points.size() < result.Capacity) {
        result.Points.push_back(info);
        return;
    }
    auto nearest = std::min_element(result.Points.begin(), result.Points.end(),
                                    [](const PointInfo& a, const PointInfo& b) {
                                        return a.SquaredDistance < b.SquaredDistance;
                                    });
    if (info.SquaredDistance > nearest->SquaredDistance) *nearest = info;
}

template <typename T>
void ZubPCInsideOBBChecker::CheckNode(const char* records, const ZubPointCloudNode& node) {
    ThreadResult& result = ThreadResults.local();
    const uint64_t count = node.GetClusterPoints();
    for (uint64_t i = 0; i < count; ++i) {
        T c[3];
        std::memcpy(c, records + i * RecordStride + PositionOffset, sizeof(c));
        const JexMathPoint p(static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2]));
        if (Box->IsContaining(p, 0.0)) continue;
        const double d2 = Box->SquaredDistance(p);
        Offer(result, PointInfo{node.GetId(), node.GetFirstPoint() + i, d2});
        result.MaxSquaredDistance = std::max(result.MaxSquaredDistance, d2);
        ++result.OutsideCount;
    }
}
