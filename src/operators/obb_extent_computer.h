#pragma once
// Projects every point of a cloud on three axes and gives the centre and half-extents of the
// tightest box in that frame. One breadth-first dispatch; every worker widens its own ranges, which
// are combined on the calling thread.
#include <array>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "cloud/dispatcher.h"
#include "cloud/point_cloud_types.h"
#include "core/zubpc_export.h"
#include "host/math_vector.h"

class ZubPointCloudImpl;

class ZUBPC_API ZubPCOBBExtentComputer : public ZubPCDispatcher {
public:
    ZubPCOBBExtentComputer();
    ZubPCOBBExtentComputer(const ZubPCOBBExtentComputer& other);
    ZubPCOBBExtentComputer& operator=(const ZubPCOBBExtentComputer& other);
    ~ZubPCOBBExtentComputer() override;

    // The ranges of an earlier run are forgotten first. Answers the first failure of the cloud's
    // precision query, the position request or the dispatch; E_FAIL when no point was projected.
    HRESULT Run(ZubPointCloudImpl& cloud, const JexMathVector (&axes)[3]);
    // Half of the projection range on each axis.
    void GetExtent(double (&extent)[3]) const;
    // The sum over the axes of the axis times the middle of its range. With axes that are not
    // orthonormal this is still that combination, not the box's geometric centre.
    void GetCenter(double (&center)[3]) const;

    // Widens this worker's ranges with the main node's points; S_FALSE.
    HRESULT Dispatch(Batch batch) override;

protected:
    // What Run sets before its dispatch; the ranges are cleared.
    void PrepareDispatch(const JexMathVector (&axes)[3], zubpc::CoordinateSystem system);
    // Combines the workers' ranges: false when there is none.
    bool Combine();

private:
    // {min0, min1, min2, max0, max1, max2}
    using Range = std::array<double, 6>;
    oneapi::tbb::enumerable_thread_specific<Range> ThreadRanges;
    JexMathVector Axes[3];
    uint32_t CoordinateSystem = zubpc::SINGLE_PRECISION;
    double Extent[3] = {0, 0, 0};
    double Center[3] = {0, 0, 0};
};
