#pragma once
// The point operators sit above the point-cloud layer: the cloud (and, through it, the builder)
// runs the few operators it needs through these entry points, which the operator layer installs
// when the library is loaded.
#include <cstdint>

#include "host/hresult.h"

class JexMathVector;
class ZubPCBuilderObserver;
class ZubPointCloudImpl;

struct ZubPCOperatorHooks {
    // Point sizes into the alpha byte of "DEF_COLOR" for the points from `firstPoint` on, with the
    // given search radius.
    HRESULT (*computePointSizes)(ZubPointCloudImpl& cloud, double radius, uint64_t firstPoint,
                                 ZubPCBuilderObserver* observer) = nullptr;
    // The planar resolution from the points per x-y tile.
    HRESULT (*estimatePlanarResolution)(ZubPointCloudImpl& cloud, double& resolution) = nullptr;
    // The half-extents along three axes and the centre of the tightest box of the cloud's points
    // in that frame.
    HRESULT (*computeOrientedExtent)(ZubPointCloudImpl& cloud, const JexMathVector (&axes)[3], double (&extent)[3],
                                     double (&center)[3]) = nullptr;
};

void ZubPCSetOperatorHooks(const ZubPCOperatorHooks& hooks);
const ZubPCOperatorHooks& ZubPCGetOperatorHooks();
