#pragma once
// Checks a cloud against an oriented box: how many points lie outside it, how far the farthest one
// is, and which points are the farthest (up to ten per worker). One dispatch; every worker keeps
// its own results, combined on the calling thread.
#include <cstdint>
#include <vector>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "cloud/dispatcher.h"
#include "cloud/point_cloud_types.h"
#include "core/zubpc_export.h"
#include "host/math_obb.h"

class ZubPointCloudImpl;

class ZUBPC_API ZubPCInsideOBBChecker : public ZubPCDispatcher {
public:
    struct PointInfo {
        uint64_t NodeId = 0;
        uint64_t PointIndex = 0;  // the node's first point + the record's index in the node
        double SquaredDistance = 0;
    };

    ZubPCInsideOBBChecker();
    ZubPCInsideOBBChecker(const ZubPCInsideOBBChecker& other);
    ZubPCInsideOBBChecker& operator=(const ZubPCInsideOBBChecker& other);
    ~ZubPCInsideOBBChecker() override;

    // E_INVALIDARG for a cloud without points (the previous results stay); the first failure of
    // the precision query, the position request or the dispatch; else S_OK with new results.
    HRESULT Run(ZubPointCloudImpl& cloud, const JexMathOBB& box);
    double GetMaxDistance() const { return MaxDistance; }
    uint64_t GetOutsidePointCount() const { return OutsidePointCount; }
    const std::vector<PointInfo>& GetPointInfo() const { return Points; }

    HRESULT InitTraversal(const zubpc::TraversalConfig& config) override;
    // Checks the main node's points; E_UNEXPECTED for a precision other than single and double.
    HRESULT Dispatch(Batch batch) override;

protected:
    // What Run sets before its dispatch; the per-thread results are cleared.
    void PrepareDispatch(const JexMathOBB* box, zubpc::CoordinateSystem system);
    // Combines and clears the per-thread results.
    void Combine();

private:
    struct ThreadResult {
        double MaxSquaredDistance = 0;
        uint64_t OutsideCount = 0;
        uint64_t Capacity = 10;
        std::vector<PointInfo> Points;
    };
    template <typename T>
    void CheckNode(const char* records, const ZubPointCloudNode& node);
    static void Offer(ThreadResult& result, const PointInfo& info);

    const JexMathOBB* Box = nullptr;
    uint32_t PositionOffset = 0;
    uint32_t RecordStride = 0;
    uint32_t CoordinateSystem = zubpc::SINGLE_PRECISION;
    oneapi::tbb::enumerable_thread_specific<ThreadResult> ThreadResults;
    double MaxDistance = 0;
    uint64_t OutsidePointCount = 0;
    std::vector<PointInfo> Points;
};
